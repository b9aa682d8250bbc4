/*
 * Parses the client's frames by cutting at the two-digit length, and builds the module's frames by
 * plain concatenation, each length written just before the field it measures.
 */
#include "protocol/module_frames.h"

#include "protocol/decimal.h"
#include "protocol/frames.h"

namespace protocol {

std::optional<SendFrameParts> parseSendFrame(TextView frame)
{
    if (frame.size() < 3 || frame[0] != u'0')
        return std::nullopt;
    const auto length = readLengthField(frame.substr(1, 2));
    // A frame shorter than its length field claims is rejected, so both cuts below stay in range:
    // "00213hi" gives number "13" and text "hi".
    if (!length || frame.size() < 3 + static_cast<std::size_t>(*length))
        return std::nullopt;
    const TextView rest = frame.substr(3);
    return SendFrameParts{Text(rest.substr(0, *length)), Text(rest.substr(*length))};
}

std::optional<Text> receivedSmsFrame(TextView number, TextView time, TextView text)
{
    // A length of 100 would not fit the two-digit field.
    if (number.size() > 99 || time.size() > 99)
        return std::nullopt;
    Text frame = u"0";
    frame.append(detail::twoDigits(number.size())).append(number);
    frame.append(detail::twoDigits(time.size())).append(time).append(text);
    return frame;
}

Text acknowledgementFrame()
{
    return u"1";
}

Text failureFrame(char16_t subCode)
{
    return Text{u'2', subCode};
}

Text failureFrame()
{
    return u"2";
}

} // namespace protocol
