/*
 * Converts code units to bytes and back with shifts and masks, so the result does not depend on
 * the host's byte order.
 */
#include "protocol/wire.h"

namespace protocol {

Bytes encodeWire(TextView text)
{
    Bytes bytes;
    bytes.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFFu));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

Text decodeWire(std::span<const std::uint8_t> bytes)
{
    Text text;
    text.reserve(bytes.size() / 2);
    // Writing i + 1 avoids an unsigned wrap on empty input.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return text;
}

} // namespace protocol
