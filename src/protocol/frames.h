#pragma once

// The frames exchanged with the module, and the receive-log line of every frame it sends.
//
// Client to module:  "0" + number length (at least two digits) + number + part text.
// Module to client:  the first code unit tells the kind:
//   "0" received SMS:  "0" + NL(2) + number(NL) + TL(2) + time(TL) + text
//   "1" acknowledgement of the part handed over last
//   "2" failure, with a one-code-unit sub-code
//   anything else is unrecognised.
//
// The module's side of these frames (what only tools that play the module need) is in
// module_frames.h.

#include "protocol/wire.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace protocol {

enum class FrameKind { ReceivedSms, Acknowledgement, Failure, Unrecognised };

struct DecodedFrame {
    FrameKind kind;
    Text line; // the receive-log line, without its CR LF

    // A received SMS: its fields as the frame holds them.
    Text number;
    Text time;
    Text text;
    // A failure: its sub-code, empty when the frame has none.
    Text subCode;
};

// The frame that carries one part of a message to `number`.
Text sendFrame(TextView number, TextView partText);

// The kind and log line of an incoming frame. Fails (nullopt) only for a received-SMS frame
// whose number length or time length cannot serve as a width.
std::optional<DecodedFrame> decodeFrame(TextView frame);

// Every frame that one read holds, in order. The read is one frame, as decodeFrame takes it;
// but where an acknowledgement (after its "1") or a failure (after its "2" and sub-code) is
// followed by a received-SMS frame whose fields are all there in full, that SMS is a frame of
// its own, so that it is not lost. Anything else after the first frame is ignored, and a
// received-SMS frame runs to the end of the read. Empty when the first frame does not decode.
std::vector<DecodedFrame> decodeRead(TextView read);

// Whether one read of a stream ends inside the header of a received-SMS frame (its "0", a
// length field, the number or the time, a code unit cut in two included), where decodeRead
// would find the frame: at the read's start, or after an acknowledgement or a failure. Such a
// frame cannot be whole yet, for its text begins only after the header; what the stream brings
// next belongs to it. A read that ends right after the header is a whole frame (its text may be
// empty); a length field holding anything but ASCII digits is no header, whatever follows.
bool endsInsideSmsHeader(std::span<const std::uint8_t> read);
// The most code units a read holds before the text of the received SMS it gives: an
// acknowledgement or a failure with its sub-code, then "0", and two lengths, each with its
// number or time of at most 99 code units.
inline constexpr std::size_t LongestFieldsOfRead = 2 + 1 + 2 + 99 + 2 + 99;

// The text of a read's bytes for a reader that keeps no more than the newest `newest` code
// units of any line: the whole text of a short read; of a longer one, its first
// LongestFieldsOfRead code units, which hold the fields of every frame decodeRead finds, and
// its last `newest`, where the text of the received SMS that runs to the end of the read ends.
// decodeRead finds the same frames in it, the newest `newest` code units of each line as they
// were; the code units between are never copied.
Text decodeWireForNewest(std::span<const std::uint8_t> bytes, std::size_t newest);

// A length field as the module writes it: one or two ASCII decimal digits. Anything else
// (empty, a blank, a sign, a letter) does not read.
std::optional<int> readLengthField(TextView field);

} // namespace protocol
