#pragma once

// Numbers as the frames write them. Internal to the protocol code.

#include "protocol/wire.h"

namespace protocol::detail {

// All the digits of `value`, no sign, no leading zeros.
inline Text decimal(std::size_t value)
{
    Text digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

// A length field: at least two digits, with a leading zero below 10.
inline Text twoDigits(std::size_t value)
{
    Text digits = decimal(value);
    if (digits.size() < 2)
        digits.insert(digits.begin(), u'0');
    return digits;
}

} // namespace protocol::detail
