#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Every seed is the UTF-16LE bytes of a text (the way the link carries it), except the few that
are deliberately not a whole number of code units. Run it again after changing a seed; the
files it writes are committed.
"""

from pathlib import Path

ROOT = Path(__file__).resolve().parent / "corpus"


def wire(text: str) -> bytes:
    return text.encode("utf-16-le", "surrogatepass")


def sms(number: str, time: str, text: str) -> str:
    return "0" + f"{len(number):02d}" + number + f"{len(time):02d}" + time + text


EMOJI = "\U0001F600"  # one surrogate pair
HIGH, LOW = "\ud83d", "\ude00"

wire_frame = {
    "ack": wire("1"),
    "ack_with_tail": wire("1anything after it"),
    "ack_then_sms": wire("1" + sms("12345", "10:00", "Hi")),
    "failure_alone": wire("2"),
    "failure_too_long": wire("20"),
    "failure_reported": wire("21xyz"),
    "failure_other": wire("29"),
    "unrecognised_3": wire("3"),
    "unrecognised_blank": wire(" 1"),
    "unrecognised_fullwidth_digit": wire("\uff10" + "0512345"),
    "empty": b"",
    "one_byte": b"\x31",
    "seven_bytes": wire("123") + b"\x30",
    "sms": wire(sms("12345", "10:00", "Hi")),
    "sms_realistic": wire(sms("13912345678", "2026-12-22 10:00:00", "你好")),
    "sms_empty_lengths": wire("0" + "00" + "00" + "text"),
    "sms_ends_in_time": wire("0" + "05" + "12345" + "05" + "10"),
    "sms_ends_after_one_time_digit": wire("0" + "05" + "12345" + "0"),
    "sms_ends_in_number": wire("0" + "05" + "123"),
    "sms_ends_before_time_length": wire("0" + "05" + "12345"),
    "sms_kind_only": wire("0"),
    "sms_one_length_digit": wire("00"),
    "sms_letter_length": wire("0" + "0A" + "12345"),
    "sms_negative_length": wire("0" + "-1" + "12345"),
    "sms_blank_length": wire("0" + " 5" + "12345" + "05" + "10:00"),
    "sms_then_ack": wire(sms("12345", "10:00", "Hi") + "1"),
    "sms_brackets_and_breaks": wire(sms("1]2", "[x]", "line\r\nnext\rlast\n")),
    "sms_surrogates": wire(sms("123", "t" + EMOJI, EMOJI + HIGH + "x" + LOW)),
    "sms_longest_fields": wire(sms("9" * 99, "t" * 99, "end")),
    "sms_odd_byte": wire(sms("12345", "10:00", "Hi")) + b"\x41",
}

# Every cut of a text of 691 code units would split a surrogate pair, so it needs 11 parts.
eleven = ["a"] * 691
for k in range(1, 10):
    eleven[69 * k] = HIGH
    eleven[69 * k + 1] = LOW


def han(n: int) -> str:
    return "".join(chr(0x4E00 + i % 500) for i in range(n))


split_message = {
    "default": wire("你好"),
    "empty": b"",
    "69": wire(han(69)),
    "70": wire(han(70)),
    "71": wire(han(71)),
    "140": wire(han(140)),
    "150": wire(han(150)),
    "630": wire(han(630)),
    "699": wire(han(699)),
    "700": wire(han(700)),
    "701": wire(han(701)),
    "pair_across_first_cut": wire("a" * 69 + EMOJI + "b" * 10),
    "pair_before_first_cut": wire("a" * 68 + EMOJI + "b" * 10),
    "pairs_everywhere_odd": wire("a" + EMOJI * 349),
    "eleven_parts_needed": wire("".join(eleven)),
    "lone_surrogates_at_cut": wire("a" * 69 + HIGH + HIGH + LOW + "b"),
    "crlf_across_cut": wire("a" * 69 + "\r\n" + "b"),
    "odd_byte": wire(han(71)) + b"\x00",
}

parse_send_frame = {
    "example": wire("00512345你好"),
    "empty_number": wire("000"),
    "nine_digits": wire("009123456789"),
    "ten_digits": wire("0101234567890text"),
    "99_digits": wire("099" + "1" * 99 + "text"),
    "100_digits": wire("0100" + "1" * 100 + "text"),
    "number_cut_short": wire("005123"),
    "kind_only": wire("0"),
    "one_digit": wire("05"),
    "empty": b"",
    "not_a_send_frame": wire("1005abcde"),
    "letter_length": wire("0A512345"),
    "blank_length": wire("0 512345"),
    # The first code unit sets the widths of number and time used for built frames.
    "widths_5_and_19": wire(chr(5 | (19 << 7)) + "13912345678" + "2026-12-22 10:00:00你好"),
    "widths_100_and_0": wire(chr(100) + "1" * 100 + "text"),
    "widths_99_and_99": wire(chr(99 | (99 << 7)) + "1" * 99 + "t" * 99 + "text"),
    "widths_past_end": wire(chr(127 | (127 << 7)) + "short"),
}


def write(target: str, seeds: dict) -> None:
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


write("wire_frame", wire_frame)
write("split_message", split_message)
write("parse_send_frame", parse_send_frame)
