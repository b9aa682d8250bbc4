#pragma once

// The frames exchanged with the module, and the receive-log line of every frame it sends.
//
// Client to module:  "0" + number length (at least two digits) + number + part text.
// Module to client:  the first code unit tells the kind:
//   "0" received SMS:  "0" + NL(2) + number(NL) + TL(2) + time(TL) + text
//   "1" acknowledgement of the part handed over last
//   "2" failure, with a one-code-unit sub-code
//   anything else is unrecognised.

#include "protocol/wire.h"

#include <optional>

namespace protocol {

enum class FrameKind { ReceivedSms, Acknowledgement, Failure, Unrecognised };

struct DecodedFrame {
    FrameKind kind;
    Text line; // the receive-log line, without its CR LF
};

// The frame that carries one part of a message to `number`.
Text sendFrame(TextView number, TextView partText);

// The kind and log line of an incoming frame. Fails (nullopt) only for a received-SMS frame
// whose number length or time length cannot serve as a width.
std::optional<DecodedFrame> decodeFrame(TextView frame);

// A length field as the module writes it: one or two ASCII decimal digits. Anything else
// (empty, a blank, a sign, a letter) does not read.
std::optional<int> readLengthField(TextView field);

// The field at 1-based `position` with `width` code units, cut short at the end of the frame.
TextView frameField(TextView frame, std::size_t position, std::size_t width);

// The module's side of the link, for tools that play the module.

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
