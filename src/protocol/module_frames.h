#pragma once

// The module's side of the frames, for tools that play the module and for tests: reading the
// client's send frames and building the frames the module sends.

#include "protocol/wire.h"

#include <optional>

namespace protocol {

struct SendFrameParts {
    Text number;
    Text text;
};

// Reads a send frame with a two-digit number length. A number of 100 code units or more is
// written with all its digits and cannot be told from a shorter one; it reads as two digits.
std::optional<SendFrameParts> parseSendFrame(TextView frame);

// A received-SMS frame; fails when the number or the time is longer than 99 code units.
std::optional<Text> receivedSmsFrame(TextView number, TextView time, TextView text);
Text acknowledgementFrame();
Text failureFrame(char16_t subCode);
Text failureFrame(); // no sub-code at all: the frame "2" alone

} // namespace protocol
