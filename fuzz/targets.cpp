#include "targets.h"

#include "check.h"
#include "protocol/frames.h"
#include "protocol/log_lines.h"
#include "protocol/module_frames.h"
#include "protocol/outgoing.h"
#include "protocol/wire.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

using protocol::Bytes;
using protocol::FrameKind;
using protocol::Text;
using protocol::TextView;

namespace fuzz {

Reached &reached()
{
    static Reached instance;
    return instance;
}

namespace {

Text textOf(const std::uint8_t *data, std::size_t size)
{
    return protocol::decodeWire(std::span<const std::uint8_t>(data, size));
}

bool isAsciiDigit(char16_t unit)
{
    return unit >= u'0' && unit <= u'9';
}

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

Text decimal(std::size_t value)
{
    const std::string digits = std::to_string(value);
    return Text(digits.begin(), digits.end());
}

// ---- Wire text ------------------------------------------------------------------------------

void checkWire(const std::uint8_t *data, std::size_t size, const Text &text)
{
    FUZZ_CHECK(text.size() == size / 2);
    for (std::size_t i = 0; i < text.size(); ++i)
        FUZZ_CHECK(text[i] == static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    const Bytes back = protocol::encodeWire(text);
    FUZZ_CHECK(back.size() == size - size % 2);
    FUZZ_CHECK(std::equal(back.begin(), back.end(), data));
}

// ---- Incoming frames ------------------------------------------------------------------------

// A length field reads only as one or two ASCII digits, as frames.h promises.
std::optional<std::size_t> expectedLength(TextView field)
{
    if (field.empty() || field.size() > 2 || !std::all_of(field.begin(), field.end(), isAsciiDigit))
        return std::nullopt;
    std::size_t value = 0;
    for (const char16_t unit : field)
        value = value * 10 + static_cast<std::size_t>(unit - u'0');
    return value;
}

// The received-SMS line worked out independently: the frame read front to back, each field
// taken as far as the frame reaches.
std::optional<Text> expectedSmsLine(TextView frame)
{
    TextView rest = frame.substr(1);
    const auto take = [&rest](std::size_t width) {
        const TextView field = rest.substr(0, std::min(width, rest.size()));
        rest.remove_prefix(field.size());
        return field;
    };
    const auto numberLength = expectedLength(take(2));
    if (!numberLength)
        return std::nullopt;
    const TextView number = take(*numberLength);
    const auto timeLength = expectedLength(take(2));
    if (!timeLength)
        return std::nullopt;
    const TextView time = take(*timeLength);
    return Text(protocol::log_lines::SmsTime) + Text(time) + Text(protocol::log_lines::SmsNumber) +
           Text(number) + Text(protocol::log_lines::SmsEnd) + Text(rest);
}

Text expectedFailureLine(TextView frame)
{
    if (frame.size() < 2)
        return Text(protocol::log_lines::Failure);
    switch (frame[1]) {
    case u'0':
        return Text(protocol::log_lines::FailureTooLong);
    case u'1':
        return Text(protocol::log_lines::FailureReported);
    default:
        return Text(protocol::log_lines::Failure);
    }
}

void checkDecodedFrame(const Text &frame)
{
    Reached &r = reached();
    const auto decoded = protocol::decodeFrame(frame);
    const char16_t kind = frame.empty() ? char16_t{0} : frame[0];

    // A line always exists, except for a received-SMS frame that does not read.
    if (frame.empty() || (kind != u'0' && kind != u'1' && kind != u'2')) {
        FUZZ_CHECK(decoded && decoded->kind == FrameKind::Unrecognised);
        FUZZ_CHECK(decoded->line == protocol::log_lines::Unrecognised);
        r.unrecognised = true;
    } else if (kind == u'1') {
        FUZZ_CHECK(decoded && decoded->kind == FrameKind::Acknowledgement);
        FUZZ_CHECK(decoded->line == protocol::log_lines::Sent);
        r.acknowledgement = true;
    } else if (kind == u'2') {
        FUZZ_CHECK(decoded && decoded->kind == FrameKind::Failure);
        FUZZ_CHECK(decoded->line == expectedFailureLine(frame));
        const char16_t sub = frame.size() < 2 ? char16_t{0} : frame[1];
        (sub == u'0' ? r.failureTooLong : sub == u'1' ? r.failureReported : r.failureOther) = true;
    } else {
        const auto expected = expectedSmsLine(frame);
        FUZZ_CHECK(decoded.has_value() == expected.has_value());
        if (decoded) {
            FUZZ_CHECK(decoded->kind == FrameKind::ReceivedSms);
            FUZZ_CHECK(decoded->line == *expected);
            r.smsLine = true;
        } else {
            r.smsFailure = true;
        }
    }

    // The length fields read exactly as they promise, whatever they hold.
    for (std::size_t width = 0; width <= std::min<std::size_t>(frame.size(), 3); ++width) {
        const TextView field = TextView(frame).substr(0, width);
        const auto value = protocol::readLengthField(field);
        const auto expected = expectedLength(field);
        FUZZ_CHECK(value.has_value() == expected.has_value());
        FUZZ_CHECK(!value || static_cast<std::size_t>(*value) == *expected);
    }
}

// ---- One read ------------------------------------------------------------------------------

// A received-SMS frame at the start of `rest` with every field there in full: "0", two ASCII
// digits, the number, two ASCII digits, the time; its text is all that follows.
struct ExpectedSms {
    TextView number;
    TextView time;
    TextView text;
};

std::optional<ExpectedSms> completeSmsAt(TextView rest)
{
    const auto twoDigits = [](TextView field) -> std::optional<std::size_t> {
        if (field.size() != 2 || !isAsciiDigit(field[0]) || !isAsciiDigit(field[1]))
            return std::nullopt;
        return static_cast<std::size_t>((field[0] - u'0') * 10 + (field[1] - u'0'));
    };
    if (rest.empty() || rest[0] != u'0' || rest.size() < 3)
        return std::nullopt;
    const auto numberLength = twoDigits(rest.substr(1, 2));
    if (!numberLength || rest.size() < 3 + *numberLength + 2)
        return std::nullopt;
    const TextView number = rest.substr(3, *numberLength);
    const auto timeLength = twoDigits(rest.substr(3 + *numberLength, 2));
    if (!timeLength || rest.size() < 5 + *numberLength + *timeLength)
        return std::nullopt;
    const TextView time = rest.substr(5 + *numberLength, *timeLength);
    return ExpectedSms{number, time, rest.substr(5 + *numberLength + *timeLength)};
}

Text smsLine(const ExpectedSms &sms)
{
    return Text(protocol::log_lines::SmsTime) + Text(sms.time) +
           Text(protocol::log_lines::SmsNumber) + Text(sms.number) +
           Text(protocol::log_lines::SmsEnd) + Text(sms.text);
}

// The lines of one read worked out independently: the first frame as decodeFrame reads it (an
// acknowledgement is its "1", a failure its "2" and sub-code, anything else the whole read);
// after an acknowledgement or a failure, a received SMS with all its fields in full.
struct ExpectedRead {
    std::vector<FrameKind> kinds;
    std::vector<Text> lines;
    std::optional<ExpectedSms> second;
};

ExpectedRead expectedRead(TextView read)
{
    ExpectedRead expected;
    const char16_t kind = read.empty() ? char16_t{0} : read[0];
    std::size_t firstLength = read.size();
    if (kind == u'0') {
        const auto line = expectedSmsLine(read);
        if (!line)
            return expected;
        expected.kinds.push_back(FrameKind::ReceivedSms);
        expected.lines.push_back(*line);
    } else if (kind == u'1') {
        expected.kinds.push_back(FrameKind::Acknowledgement);
        expected.lines.emplace_back(protocol::log_lines::Sent);
        firstLength = 1;
    } else if (kind == u'2') {
        expected.kinds.push_back(FrameKind::Failure);
        expected.lines.push_back(expectedFailureLine(read));
        firstLength = std::min<std::size_t>(2, read.size());
    } else {
        expected.kinds.push_back(FrameKind::Unrecognised);
        expected.lines.emplace_back(protocol::log_lines::Unrecognised);
    }
    if (firstLength < read.size()) {
        expected.second = completeSmsAt(read.substr(firstLength));
        if (expected.second) {
            expected.kinds.push_back(FrameKind::ReceivedSms);
            expected.lines.push_back(smsLine(*expected.second));
        }
    }
    return expected;
}

// Whether the read ends inside the header of a received SMS, worked out by completing the read:
// it does when some bytes after it make a header, as completeSmsAt reads one, where decodeRead
// looks for an SMS, that reaches past the read's end. The completion gives every field its
// best chance: a zero high byte for a code unit cut in two (an ASCII digit needs one), then
// "0"s, which serve as digits and as number or time alike, enough for the longest header.
bool expectedInsideSmsHeader(const std::uint8_t *data, std::size_t size)
{
    Bytes completed(data, data + size);
    if (size % 2)
        completed.push_back(0);
    const Bytes zeros = protocol::encodeWire(Text(2 + 1 + 2 + 99 + 2 + 99, u'0'));
    completed.insert(completed.end(), zeros.begin(), zeros.end());
    const Text units = protocol::decodeWire(completed);

    std::size_t start = 0;
    if (units[0] == u'1')
        start = 1;
    else if (units[0] == u'2')
        start = 2;
    else if (units[0] != u'0')
        return false;
    if (2 * start >= size)
        return false; // not a byte of the SMS is in the read
    const auto sms = completeSmsAt(TextView(units).substr(start));
    if (!sms)
        return false;
    const std::size_t headerEnd = start + 5 + sms->number.size() + sms->time.size();
    return 2 * headerEnd > size;
}

// ---- Send frames ----------------------------------------------------------------------------

void checkSendFrame(TextView number, TextView partText)
{
    const Text frame = protocol::sendFrame(number, partText);
    const Text length = decimal(number.size());
    const Text prefix = (number.size() < 10 ? u"00" : u"0") + length;
    FUZZ_CHECK(frame.size() == prefix.size() + number.size() + partText.size());
    FUZZ_CHECK(TextView(frame).substr(0, prefix.size()) == prefix);
    FUZZ_CHECK(TextView(frame).substr(prefix.size(), number.size()) == number);
    FUZZ_CHECK(TextView(frame).substr(prefix.size() + number.size()) == partText);

    const Bytes bytes = protocol::encodeWire(frame);
    FUZZ_CHECK(bytes.size() == 2 * frame.size());
    FUZZ_CHECK(protocol::decodeWire(bytes) == frame);

    // The module's side reads back what was built, as long as the length has two digits.
    const auto parsed = protocol::parseSendFrame(frame);
    if (number.size() <= 99) {
        FUZZ_CHECK(parsed && parsed->number == number && parsed->text == partText);
    } else {
        reached().longNumber = true;
    }
}

} // namespace

// ---- Entry functions ------------------------------------------------------------------------

int wireFrame(const std::uint8_t *data, std::size_t size)
{
    const Text frame = textOf(data, size);
    checkWire(data, size, frame);
    checkDecodedFrame(frame);
    return 0;
}

int receiveRead(const std::uint8_t *data, std::size_t size)
{
    Reached &r = reached();
    const Text read = textOf(data, size);
    const std::vector<protocol::DecodedFrame> frames = protocol::decodeRead(read);
    const ExpectedRead expected = expectedRead(read);

    FUZZ_CHECK(frames.size() == expected.lines.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        FUZZ_CHECK(frames[i].kind == expected.kinds[i]);
        FUZZ_CHECK(frames[i].line == expected.lines[i]);
    }
    if (expected.second) {
        const protocol::DecodedFrame &sms = frames.back();
        FUZZ_CHECK(sms.number == expected.second->number);
        FUZZ_CHECK(sms.time == expected.second->time);
        FUZZ_CHECK(sms.text == expected.second->text);
        (expected.kinds.front() == FrameKind::Acknowledgement ? r.smsAfterAcknowledgement
                                                              : r.smsAfterFailure) = true;
    }
    if (frames.empty()) {
        r.readNothing = true;
    } else if (frames.size() == 1) {
        r.readOneFrame = true;
        const FrameKind first = frames.front().kind;
        const bool answer = first == FrameKind::Acknowledgement || first == FrameKind::Failure;
        const std::size_t answerLength = first == FrameKind::Acknowledgement ? 1 : 2;
        r.cutSmsAfterAnswer = r.cutSmsAfterAnswer ||
                              (answer && read.size() > answerLength && read[answerLength] == u'0');
    }

    // Whether a stream holds this read back for the rest of its frame.
    const bool inside = protocol::endsInsideSmsHeader(std::span<const std::uint8_t>(data, size));
    FUZZ_CHECK(inside == expectedInsideSmsHeader(data, size));
    if (inside) {
        (size % 2 ? r.headerCutInUnit : r.headerCut) = true;
        r.headerCutAfterAnswer = r.headerCutAfterAnswer || read.empty() || read[0] != u'0';
    } else if (!frames.empty() && frames.back().kind == FrameKind::ReceivedSms) {
        r.wholeSmsHeader = true;
    }
    return 0;
}

int splitMessage(const std::uint8_t *data, std::size_t size)
{
    Reached &r = reached();
    const Text text = textOf(data, size);
    const auto parts = protocol::splitMessage(text);

    bool hasPair = false;
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        hasPair = hasPair || (isHighSurrogate(text[i]) && isLowSurrogate(text[i + 1]));

    if (!parts) {
        // Ten parts of at least 69 code units hold 690; without pairs to keep whole, 700.
        FUZZ_CHECK(text.size() > (hasPair ? 690u : 700u));
        r.tooLong = true;
        return 0;
    }
    FUZZ_CHECK(text.size() <= protocol::MaxMessageLength);
    FUZZ_CHECK(!parts->empty() && parts->size() <= protocol::PartCount);
    if (!hasPair) {
        const std::size_t expected = std::max<std::size_t>(1, (text.size() + 69) / 70);
        FUZZ_CHECK(parts->size() == expected);
    }

    Text joined;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const Text &part = (*parts)[i];
        FUZZ_CHECK(part.size() <= protocol::PartLength);
        FUZZ_CHECK(!part.empty() || text.empty());
        const std::size_t end = joined.size() + part.size();
        if (i + 1 < parts->size()) {
            // Only a part with more than 70 code units after its start is followed by another.
            FUZZ_CHECK(text.size() - joined.size() > protocol::PartLength);
            // A part ends early only where the full length would split a surrogate pair.
            const bool splitsPair = isHighSurrogate(text[joined.size() + 69]) &&
                                    isLowSurrogate(text[joined.size() + 70]);
            FUZZ_CHECK(part.size() == (splitsPair ? 69u : 70u));
            FUZZ_CHECK(!(isHighSurrogate(text[end - 1]) && isLowSurrogate(text[end])));
            r.shortenedCut = r.shortenedCut || splitsPair;
        }
        joined += part;
    }
    FUZZ_CHECK(joined == text);
    (parts->size() == 1 ? r.onePart : r.severalParts) = true;
    r.tenParts = r.tenParts || parts->size() == protocol::PartCount;

    // The queue: left-overs of an earlier message are wiped, then every acknowledgement sends
    // the next part in order, and the last one leaves the queue idle and empty.
    protocol::PartTable table;
    table.fill(u"left over");
    protocol::storeMessage(table, *parts);
    for (std::size_t i = 0; i < table.size(); ++i)
        FUZZ_CHECK(table[i] == (i < parts->size() ? (*parts)[i] : Text{}));
    std::int16_t partIndex = 0;
    std::vector<std::size_t> sent{0};
    for (std::size_t ack = 0; ack < protocol::PartCount + 1; ++ack) {
        if (!protocol::advanceOnAcknowledgement(table, partIndex))
            break;
        sent.push_back(static_cast<std::size_t>(partIndex));
    }
    FUZZ_CHECK(partIndex == 0);
    FUZZ_CHECK(sent.size() == parts->size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        FUZZ_CHECK(sent[i] == i);
    for (const Text &entry : table)
        FUZZ_CHECK(entry.empty());

    for (const Text &part : *parts)
        checkSendFrame(u"13912345678", part);
    return 0;
}

int parseSendFrame(const std::uint8_t *data, std::size_t size)
{
    Reached &r = reached();
    const Text frame = textOf(data, size);

    // The frame as it came: read when it opens with 0 and two ASCII digits and holds the number.
    const auto parsed = protocol::parseSendFrame(frame);
    std::optional<std::size_t> length;
    if (frame.size() >= 3 && frame[0] == u'0')
        length = expectedLength(TextView(frame).substr(1, 2));
    const bool readable = length && frame.size() >= 3 + *length;
    FUZZ_CHECK(parsed.has_value() == readable);
    if (parsed) {
        FUZZ_CHECK(parsed->number == TextView(frame).substr(3, *length));
        FUZZ_CHECK(parsed->text == TextView(frame).substr(3 + *length));
        FUZZ_CHECK(protocol::sendFrame(parsed->number, parsed->text) == frame);
        r.sendFrameRead = true;
    } else {
        r.sendFrameRefused = true;
    }

    // Frames built from pieces of the input read back as they were built. The first code unit
    // gives the widths of the number (low 7 bits) and of the time (next 7 bits).
    if (frame.empty())
        return 0;
    const std::size_t numberWidth = frame[0] & 0x7Fu;
    const std::size_t timeWidth = (frame[0] >> 7) & 0x7Fu;
    TextView rest = TextView(frame).substr(1);
    const TextView number = rest.substr(0, std::min(numberWidth, rest.size()));
    rest.remove_prefix(number.size());
    const TextView time = rest.substr(0, std::min(timeWidth, rest.size()));
    rest.remove_prefix(time.size());
    const TextView text = rest;

    checkSendFrame(number, text);

    const auto sms = protocol::receivedSmsFrame(number, time, text);
    FUZZ_CHECK(sms.has_value() == (number.size() <= 99 && time.size() <= 99));
    if (sms) {
        checkWire(protocol::encodeWire(*sms).data(), 2 * sms->size(), *sms);
        const auto decoded = protocol::decodeFrame(*sms);
        FUZZ_CHECK(decoded && decoded->kind == FrameKind::ReceivedSms);
        FUZZ_CHECK(decoded->line ==
                   u"[时间" + Text(time) + u"][号码" + Text(number) + u"]" + Text(text));
    }

    const auto ack = protocol::decodeFrame(protocol::acknowledgementFrame());
    FUZZ_CHECK(ack && ack->kind == FrameKind::Acknowledgement);
    const Text failure = protocol::failureFrame(frame[0]);
    const auto failed = protocol::decodeFrame(failure);
    FUZZ_CHECK(failure.size() == 2 && failed && failed->kind == FrameKind::Failure);
    FUZZ_CHECK(failed->line == expectedFailureLine(failure));
    return 0;
}

} // namespace fuzz
