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

receive_read = {
    "ack": wire("1"),
    "ack_then_sms": wire("1" + sms("12345", "10:00", "Hi")),
    "ack_then_sms_without_text": wire("1" + sms("10086", "2026-12-22 10:00:00", "")),
    "ack_then_sms_cut_in_time": wire("1" + "005" + "12345" + "19" + "2026-12"),
    "ack_then_sms_one_length_digit": wire("1" + "0" + "5"),
    "ack_then_ack": wire("11"),
    "ack_then_garbage": wire("1xyz"),
    "failure_then_sms": wire("21" + sms("13912345678", "2026-12-22 10:00:00", "你好")),
    "failure_too_long_then_sms": wire("20" + sms("1", "t", "x")),
    "failure_without_sub_code_then_sms_kind": wire("2" + "0" + "05" + "12345"),
    "failure_then_sms_letter_length": wire("21" + "0" + "0A" + "12345" + "05" + "10:00"),
    "failure_alone": wire("2"),
    "sms_then_ack": wire(sms("12345", "10:00", "Hi") + "1"),
    "sms_cut_short": wire("0" + "05" + "123"),
    "sms_bad_length": wire("0" + " 5" + "12345"),
    "unrecognised_then_sms": wire("3" + sms("12345", "10:00", "Hi")),
    "empty": b"",
    "odd_byte_after_ack": wire("1") + b"\x30",
    "ack_then_sms_longest_fields": wire("1" + sms("9" * 99, "t" * 99, "end")),
    # Reads that end inside an SMS header, some in the middle of a code unit, and one just after.
    "sms_kind_cut_in_two": b"\x30",
    "sms_cut_in_number_length_unit": wire("0") + b"\x35",
    "sms_cut_in_time_unit": wire("0" + "05" + "12345" + "05" + "10:") + b"\x30",
    "ack_then_sms_kind_cut_in_two": wire("1") + b"\x30",
    "sms_header_without_text": wire(sms("12345", "10:00", "")),
}

# The first byte of a command_reader input chooses: even, the rest is the UTF-16LE text of one
# line; odd, the rest is standard input as it is read (UTF-8 lines, a line limit of 64 bytes).


def line(text: str) -> bytes:
    return b"\x00" + wire(text)


def stdin(data: bytes) -> bytes:
    return b"\x01" + data


command_reader = {
    "sms": line("sms 10086 Hello"),
    "sms_at": line('sms-at "2026-12-22 10:00:00" 10086 Hi there'),
    "sms_quoted_text": line('sms 1 "  x  "  '),
    "sms_escapes": line("sms 1 a\\r\\nb\\t\\\\\\\"\\u4F60"),
    "sms_lone_surrogates": line("sms \ud83d x\ude00"),
    "sms_number_of_100": line("sms " + "1" * 100 + " x"),
    "sms_unclosed_quote": line('sms "10086 hi'),
    "sms_unknown_escape": line("sms 1 C:\\temp\\q"),
    "sms_escape_before_control": line("sms 1 a\\\x1b"),
    "sms_short_code_unit": line("sms 1 \\u4F6"),
    "sms_at_without_number": line("sms-at 10:00"),
    "ack": line("ACK"),
    "ack_with_argument": line("ack 1"),
    "help": line("?"),
    "quit_cr": line("quit\r"),
    "fail": line("fail"),
    "fail_quoted_blank": line('fail " "'),
    "fail_two": line("fail 1 2"),
    "raw": line("raw 31 00 aBcD"),
    "raw_odd": line("raw 310"),
    "raw_not_hex": line("raw 0x31"),
    "raw_empty": line("raw"),
    "comment": line("  # sms 1 x"),
    "blank": line(" \t "),
    "unknown_with_nul_and_escape": line("bo\x00gus\x1b[2J"),
    "stdin_lines": stdin("sms 10086 你好\r\nack\nfail 0\n\nraw 3100\nquit".encode()),
    "stdin_nul_and_invalid_utf8": stdin(b"bo\x00gus\n\xff\xfex\n"),
    "stdin_line_over_limit": stdin(b"sms 1 " + b"x" * 100 + b"\nack\n"),
    "stdin_limit_and_cr": stdin(b"x" * 64 + b"\r\n" + b"y" * 65 + b"\r\n"),
    "stdin_over_limit_at_end": stdin(b"z" * 70),
    "empty": b"",
}


# An HTTP request as MHD hands it over: the head, a blank line, the body.


def http(head: str, body: bytes = b"", token: str = "a", json: bool = True) -> bytes:
    fields = ["Host: x"]
    if token:
        fields.append("Authorization: Bearer " + token)
    if json:
        fields.append("Content-Type: application/json")
    if body:
        fields.append(f"Content-Length: {len(body)}")
    return ("\r\n".join([head] + fields) + "\r\n\r\n").encode() + body


http_request = {
    "healthz": http("GET /healthz HTTP/1.1", token="", json=False),
    "submit": http("POST /v1/messages HTTP/1.1",
                   b'{"to": "13800138000", "text": "hi", "priority": "high"}', token="s"),
    "submit_surrogates": http("POST /v1/messages HTTP/1.1",
                              b'{"text": "\\ud800\\u0000\\udfff\\ud83d\\ude00", "n": [1, {"a": null}]}'),
    "submit_not_json": http("POST /v1/messages HTTP/1.1", b"{to: 1}"),
    "submit_array": http("POST /v1/messages HTTP/1.1", b"[1, 2]"),
    "submit_text_type": http("POST /v1/messages HTTP/1.1", b"{}", json=False)
    .replace(b"Host: x", b"Host: x\r\nContent-Type: text/plain"),
    "submit_charset": http("POST /v1/messages HTTP/1.1", b"{}")
    .replace(b"application/json", b"application/json; charset=UTF-8"),
    "submit_too_large": http("POST /v1/messages HTTP/1.1", b"{}")
    .replace(b"Content-Length: 2", b"Content-Length: 16385"),
    "submit_chunked_long": http("POST /v1/messages HTTP/1.1", b"")
    .replace(b"Host: x", b"Host: x\r\nTransfer-Encoding: chunked") + b" " * 16385,
    "submit_length_and_chunked": http("POST /v1/messages HTTP/1.1", b"{}")
    .replace(b"Host: x", b"Host: x\r\nTransfer-Encoding: chunked"),
    "submit_read_token": http("POST /v1/messages HTTP/1.1", b"{}", token="r"),
    "no_token": http("GET /v1/messages/17 HTTP/1.1", token="", json=False),
    "wrong_token": http("GET /v1/messages/17 HTTP/1.1", token="nope", json=False),
    "two_tokens": http("GET /v1/messages/17 HTTP/1.1", token="r", json=False)
    .replace(b"Host: x", b"Host: x\r\nAuthorization: Bearer r"),
    "message": http("GET /v1/messages/%E4%BD%A0?wait=30 HTTP/1.1", token="r", json=False),
    "list": http("GET /v1/messages?state=queued,sent&after=5&limit=10&order=desc&x=%2B+y HTTP/1.1",
                 token="r", json=False),
    "retry": http("POST /v1/messages/9/retry HTTP/1.1", token="a", json=False),
    "retry_without_admin": http("POST /v1/messages/9/retry HTTP/1.1", token="s", json=False),
    "cancel": http("DELETE /v1/messages/9 HTTP/1.1", token="s", json=False),
    "alertmanager": http("POST /v1/alertmanager?to=1,2&parts=2 HTTP/1.1",
                         b'{"version": "4", "status": "firing", "alerts": []}', token="s"),
    "metrics": http("GET /metrics HTTP/1.1", token="a", json=False),
    "not_found": http("GET /v2/nothing HTTP/1.1", json=False),
    "wrong_method": http("PUT /v1/messages/1 HTTP/1.1", json=False),
    "bad_escape": http("GET /v1/messages/%zz HTTP/1.1", json=False),
    "absolute_form": http("GET http://x/healthz HTTP/1.1", json=False),
    "no_host": b"GET /healthz HTTP/1.1\r\n\r\n",
    "http_1_0": b"GET /healthz HTTP/1.0\r\n\r\n",
    "head_too_large": http("GET /healthz HTTP/1.1", token="", json=False)
    .replace(b"Host: x", b"Host: x\r\nX-Pad: " + b"p" * 2100),
    "gzip_coding": http("POST /v1/messages HTTP/1.1", json=True)
    .replace(b"Host: x", b"Host: x\r\nTransfer-Encoding: gzip"),
    "empty": b"",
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
write("receive_read", receive_read)
write("command_reader", command_reader)
write("http_request", http_request)
