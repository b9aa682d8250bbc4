#pragma once

// Entry functions of the fuzz targets. Each takes arbitrary bytes, drives the protocol code or
// the emulator's command reader with them and checks what must hold whatever the bytes are; a
// broken rule prints what broke and aborts. libFuzzer calls them through LLVMFuzzerTestOneInput,
// and the corpus replay test calls them over the seed corpus in any build.

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The bytes as one incoming frame: wire decoding, the frame's kind and its log line.
int wireFrame(const std::uint8_t *data, std::size_t size);

// The bytes as the UTF-16LE text of a message: its parts, the queue that sends them, and the
// send frames that carry them.
int splitMessage(const std::uint8_t *data, std::size_t size);

// The bytes as a send frame read by the module's side, and as the pieces of frames built both
// ways (send frame, received-SMS frame) that must read back as they were built.
int parseSendFrame(const std::uint8_t *data, std::size_t size);

// The bytes as one read of the window's socket: every frame the read holds and its log line,
// the received SMS that may follow an acknowledgement or a failure included.
int receiveRead(const std::uint8_t *data, std::size_t size);

// The bytes as the emulator's standard input: the first byte chooses how the rest is taken.
// Even: the UTF-16LE text of one command line. Odd: bytes as they are read, cut into lines
// (with a small limit on a line) and read as UTF-8. Every line gives a command or an error;
// what the command reader quotes reads back, and no error shows a control character raw.
int commandReader(const std::uint8_t *data, std::size_t size);

// The bytes as an HTTP request as MHD hands it to the gateway's server: the head (request
// line and fields) up to the first blank line, the body after it. Every answer is a refusal
// with a JSON error or the route's handler; the handler's echo of the request, written by the
// program's JSON encoder, reads back as the strings the request held.
int httpRequest(const std::uint8_t *data, std::size_t size);

// What the inputs replayed so far have reached, so that the replay can tell when its corpus
// no longer covers every outcome.
struct Reached {
    bool smsLine = false;    // a received-SMS frame that decodes
    bool smsFailure = false; // a received-SMS frame that does not
    bool acknowledgement = false;
    bool failureTooLong = false;  // sub-code 0
    bool failureReported = false; // sub-code 1
    bool failureOther = false;    // any other sub-code, or none
    bool unrecognised = false;
    bool onePart = false;
    bool severalParts = false;
    bool tenParts = false;
    bool tooLong = false;       // no parts at all
    bool shortenedCut = false;  // a part that ends early to keep a surrogate pair whole
    bool sendFrameRead = false; // parseSendFrame gave parts
    bool sendFrameRefused = false;
    bool longNumber = false;   // a send frame for a number of 100 code units or more
    bool readNothing = false;  // a read whose first frame does not decode
    bool readOneFrame = false; // a read of one frame, whatever follows it
    bool smsAfterAcknowledgement = false;
    bool smsAfterFailure = false;
    bool cutSmsAfterAnswer = false;    // an answer, then the start of an SMS not all there
    bool headerCut = false;            // a read that ends between two units of an SMS header
    bool headerCutInUnit = false;      // a read that ends inside a unit of an SMS header
    bool headerCutAfterAnswer = false; // ... of an SMS after an answer, or of its "0"
    bool wholeSmsHeader = false;       // a read with an SMS whose header is all there
    bool commandSms = false;           // sms or sms-at
    bool commandFailure = false;
    bool commandRaw = false;
    bool commandWithoutArguments = false; // ack, help, quit
    bool commandNothing = false;          // a blank line or a comment
    bool commandError = false;
    bool lineRefused = false; // a line over the limit of standard input
    bool httpNoRoute = false; // 404 or 405
    bool httpUnauthorized = false;
    bool httpForbidden = false;
    bool httpTooLarge = false;
    bool httpNotJson = false;    // 415
    bool httpBadRequest = false; // 400, 431, 501
    bool httpHandled = false;
    bool httpQuery = false;    // handled, with query items
    bool httpJsonBody = false; // handled, with a JSON object that has fields
};

Reached &reached();

} // namespace fuzz
