#pragma once

// What one read from the module is, as the window reads it: the read is one frame, except that
// a complete received SMS after an answer is a frame of its own. An answer (an acknowledgement
// or a failure) is the part in flight's when a part is in flight, else stray; it is clean when
// nothing else follows it, or only such an SMS: anything else after it (even one odd byte)
// makes its part uncertain, and is kept for the inbox so that nothing the module sent is dropped
// unseen. Every frame that is not an answer is an inbox entry (without its time of arrival or
// module).
//
//     const RoutedRead read = routeRead(bytes, partInFlight);
//     if (read.answer == RoutedRead::Answer::ToPartInFlight) ... read.frame, read.clean
//     if (read.entry) ... for the inbox, after the answer

#include "protocol/frames.h"
#include "store/message.h"

#include <QByteArray>

#include <optional>

namespace gateway::sender {

struct RoutedRead {
    enum class Answer { None, ToPartInFlight, Stray };
    Answer answer = Answer::None;
    protocol::DecodedFrame frame; // the answer
    bool clean = true;            // the answer's
    std::optional<store::InboxEntry> entry;
};

RoutedRead routeRead(const QByteArray &bytes, bool partInFlight);

} // namespace gateway::sender
