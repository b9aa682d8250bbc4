#include "protocol/frames.h"

#include "protocol/decimal.h"
#include "protocol/log_lines.h"
#include "protocol/wire.h"

#include <algorithm>

namespace protocol {

namespace {

constexpr char16_t KindReceivedSms = u'0';
constexpr char16_t KindAcknowledgement = u'1';
constexpr char16_t KindFailure = u'2';

bool isDigit(char16_t unit)
{
    return unit >= u'0' && unit <= u'9';
}

// The field at 1-based `position` with `width` code units, cut short at the end of the frame.
TextView frameField(TextView frame, std::size_t position, std::size_t width)
{
    if (position < 1 || position > frame.size())
        return {};
    return frame.substr(position - 1, width);
}

TextView failureLine(TextView subCode)
{
    if (subCode == u"0")
        return log_lines::FailureTooLong;
    if (subCode == u"1")
        return log_lines::FailureReported;
    return log_lines::Failure;
}

enum class Fields { MayBeCutShort, AllInFull };

std::optional<DecodedFrame> decodeReceivedSms(TextView frame, Fields fields)
{
    const auto field = [&](std::size_t position, std::size_t width) -> std::optional<TextView> {
        const TextView value = frameField(frame, position, width);
        if (fields == Fields::AllInFull && value.size() != width)
            return std::nullopt;
        return value;
    };
    const auto length = [&](std::size_t position) -> std::optional<std::size_t> {
        const auto value = field(position, 2);
        const auto read = value ? readLengthField(*value) : std::nullopt;
        return read ? std::optional<std::size_t>(static_cast<std::size_t>(*read)) : std::nullopt;
    };

    const auto nl = length(2);
    if (!nl)
        return std::nullopt;
    const auto number = field(4, *nl);
    if (!number)
        return std::nullopt;
    const auto tl = length(4 + *nl);
    if (!tl)
        return std::nullopt;
    const auto time = field(6 + *nl, *tl);
    if (!time)
        return std::nullopt;
    const std::size_t textStart = 6 + *nl + *tl;
    const TextView text = textStart > frame.size() ? TextView{} : frame.substr(textStart - 1);

    DecodedFrame sms{FrameKind::ReceivedSms,
                     Text(log_lines::SmsTime),
                     Text(*number),
                     Text(*time),
                     Text(text),
                     {}};
    sms.line.append(*time).append(log_lines::SmsNumber).append(*number);
    sms.line.append(log_lines::SmsEnd).append(text);
    return sms;
}

// Where a received-SMS frame would begin in a read whose first code unit is `kind`, as
// decodeRead looks for one: the read's start, or after the acknowledgement or the failure.
std::optional<std::size_t> smsStart(std::optional<char16_t> kind)
{
    if (!kind || *kind == KindReceivedSms)
        return 0;
    if (*kind == KindAcknowledgement)
        return 1;
    if (*kind == KindFailure)
        return 2;
    return std::nullopt;
}

} // namespace

bool endsInsideSmsHeader(std::span<const std::uint8_t> read)
{
    // The longest header, after the longest answer: a read as long as that holds its header.
    constexpr std::size_t LongestHeaderBytes = 2 * (2 + 1 + 2 + 99 + 2 + 99);
    if (read.size() >= LongestHeaderBytes)
        return false;
    const Text units = decodeWire(read);
    // A code unit the read cut in two: its low byte is there, its high byte is still to come.
    const bool cutUnit = read.size() % 2 != 0;
    const char16_t cutLowByte = cutUnit ? read.back() : 0;

    const auto start = smsStart(units.empty() ? std::nullopt : std::optional(units[0]));
    if (!start)
        return false;
    // The frame's code units from its start; a cut unit would come at frame.size().
    const TextView frame = *start < units.size() ? TextView(units).substr(*start) : TextView{};
    if (frame.empty() && !(*start == units.size() && cutUnit))
        return false; // nothing of a frame after the answer
    const auto ended = [&](std::size_t position) { return position >= frame.size(); };
    // Unit `position` may still read as `wanted` (or as any digit): it is there and is one, or
    // it is cut and its low byte is one (the high byte of an ASCII unit is zero), or the read
    // ended before it.
    const auto mayBe = [&](std::size_t position, auto &&accepts) {
        if (!ended(position))
            return accepts(frame[position]);
        return !(position == frame.size() && cutUnit) || accepts(cutLowByte);
    };
    const auto mayBeDigit = [&](std::size_t position) { return mayBe(position, isDigit); };

    if (!mayBe(0, [](char16_t unit) { return unit == KindReceivedSms; }))
        return false;
    if (ended(0))
        return true;
    // Each length field, then what it measures: the header goes on while the read does.
    std::size_t position = 1;
    for (int field = 0; field < 2; ++field) {
        if (!mayBeDigit(position) || !mayBeDigit(position + 1))
            return false;
        if (ended(position + 1))
            return true;
        const std::size_t width =
            static_cast<std::size_t>((frame[position] - u'0') * 10 + (frame[position + 1] - u'0'));
        position += 2 + width;
        if (position > frame.size())
            return true; // the read ends inside the number or the time
    }
    return false; // the header is all there: the text, if any, follows it
}

std::optional<int> readLengthField(TextView field)
{
    if (field.empty() || field.size() > 2 || !std::all_of(field.begin(), field.end(), isDigit))
        return std::nullopt;
    int value = 0;
    for (const char16_t unit : field)
        value = value * 10 + (unit - u'0');
    return value;
}

Text sendFrame(TextView number, TextView partText)
{
    Text frame = u"0";
    frame.append(detail::twoDigits(number.size())).append(number).append(partText);
    return frame;
}

std::optional<DecodedFrame> decodeFrame(TextView frame)
{
    const TextView kind = frameField(frame, 1, 1);
    if (kind == TextView(&KindReceivedSms, 1))
        return decodeReceivedSms(frame, Fields::MayBeCutShort);
    if (kind == TextView(&KindAcknowledgement, 1))
        return DecodedFrame{FrameKind::Acknowledgement, Text(log_lines::Sent), {}, {}, {}, {}};
    if (kind == TextView(&KindFailure, 1)) {
        const TextView subCode = frameField(frame, 2, 1);
        return DecodedFrame{FrameKind::Failure, Text(failureLine(subCode)), {}, {}, {},
                            Text(subCode)};
    }
    return DecodedFrame{FrameKind::Unrecognised, Text(log_lines::Unrecognised), {}, {}, {}, {}};
}

std::vector<DecodedFrame> decodeRead(TextView read)
{
    auto first = decodeFrame(read);
    if (!first)
        return {};

    std::size_t firstLength = read.size(); // a received SMS or an unrecognised frame: all of it
    if (first->kind == FrameKind::Acknowledgement)
        firstLength = 1;
    else if (first->kind == FrameKind::Failure)
        firstLength = 2;

    std::vector<DecodedFrame> frames{std::move(*first)};
    if (firstLength < read.size() && read[firstLength] == KindReceivedSms) {
        if (auto sms = decodeReceivedSms(read.substr(firstLength), Fields::AllInFull))
            frames.push_back(std::move(*sms));
    }
    return frames;
}

Text decodeWireForNewest(std::span<const std::uint8_t> bytes, std::size_t newest)
{
    const std::size_t units = bytes.size() / 2;
    if (newest >= units || units - newest <= LongestFieldsOfRead)
        return decodeWire(bytes);
    Text text = decodeWire(bytes.first(2 * LongestFieldsOfRead));
    text += decodeWire(bytes.subspan(2 * (units - newest), 2 * newest));
    return text;
}

} // namespace protocol
