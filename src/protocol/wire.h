#pragma once

// Text on the link: UTF-16 code units carried as little-endian byte pairs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

using Text = std::u16string;
using TextView = std::u16string_view;
using Bytes = std::vector<std::uint8_t>;

// Every code unit as two bytes, low byte first; nothing added, nothing tested.
Bytes encodeWire(TextView text);

// Bytes taken in pairs, low byte first; an odd last byte belongs to no code unit and is dropped.
Text decodeWire(std::span<const std::uint8_t> bytes);

} // namespace protocol
