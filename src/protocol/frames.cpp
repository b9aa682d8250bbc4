#include "protocol/frames.h"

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

Text decimal(std::size_t value)
{
    Text digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

Text twoDigits(std::size_t value)
{
    return value < 10 ? u"0" + decimal(value) : decimal(value);
}

Text failureLine(TextView subCode)
{
    if (subCode == u"0")
        return u"短信内容太长！";
    if (subCode == u"1")
        return u"模块报告短信发送失败！";
    return u"短信发送失败！";
}

std::optional<DecodedFrame> decodeReceivedSms(TextView frame)
{
    const auto numberLength = readLengthField(frameField(frame, 2, 2));
    if (!numberLength)
        return std::nullopt;
    const std::size_t nl = static_cast<std::size_t>(*numberLength);
    const TextView number = frameField(frame, 4, nl);
    const auto timeLength = readLengthField(frameField(frame, 4 + nl, 2));
    if (!timeLength)
        return std::nullopt;
    const std::size_t tl = static_cast<std::size_t>(*timeLength);
    const TextView time = frameField(frame, 6 + nl, tl);
    const std::size_t textStart = 6 + nl + tl;
    const TextView text = textStart > frame.size() ? TextView{} : frame.substr(textStart - 1);

    Text line = u"[时间";
    line.append(time).append(u"][号码").append(number).append(u"]").append(text);
    return DecodedFrame{FrameKind::ReceivedSms, std::move(line)};
}

} // namespace

TextView frameField(TextView frame, std::size_t position, std::size_t width)
{
    if (position < 1 || position > frame.size())
        return {};
    return frame.substr(position - 1, width);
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
    const std::size_t length = number.size();
    Text frame = length < 10 ? u"00" : u"0";
    frame.append(decimal(length)).append(number).append(partText);
    return frame;
}

std::optional<DecodedFrame> decodeFrame(TextView frame)
{
    const TextView kind = frameField(frame, 1, 1);
    if (kind == TextView(&KindReceivedSms, 1))
        return decodeReceivedSms(frame);
    if (kind == TextView(&KindAcknowledgement, 1))
        return DecodedFrame{FrameKind::Acknowledgement, u"短信发送成功！"};
    if (kind == TextView(&KindFailure, 1))
        return DecodedFrame{FrameKind::Failure, failureLine(frameField(frame, 2, 1))};
    return DecodedFrame{FrameKind::Unrecognised, u"Unknow Error!"};
}

std::optional<SendFrameParts> parseSendFrame(TextView frame)
{
    if (frameField(frame, 1, 1) != u"0")
        return std::nullopt;
    const TextView lengthField = frameField(frame, 2, 2);
    const auto length = lengthField.size() == 2 ? readLengthField(lengthField) : std::nullopt;
    if (!length || frame.size() < 3 + static_cast<std::size_t>(*length))
        return std::nullopt;
    const TextView rest = frame.substr(3);
    return SendFrameParts{Text(rest.substr(0, *length)), Text(rest.substr(*length))};
}

std::optional<Text> receivedSmsFrame(TextView number, TextView time, TextView text)
{
    if (number.size() > 99 || time.size() > 99)
        return std::nullopt;
    Text frame(1, KindReceivedSms);
    frame.append(twoDigits(number.size())).append(number);
    frame.append(twoDigits(time.size())).append(time).append(text);
    return frame;
}

Text acknowledgementFrame()
{
    return Text(1, KindAcknowledgement);
}

Text failureFrame(char16_t subCode)
{
    return Text{KindFailure, subCode};
}

Text failureFrame()
{
    return Text(1, KindFailure);
}

} // namespace protocol
