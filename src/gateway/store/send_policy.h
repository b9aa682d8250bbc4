#pragma once

// What the send loop's answers make of a message, decided in C++ from the message as it is: the
// store's statements only write what these say.

#include "store/message.h"
#include "store/store.h"

#include <optional>

namespace gateway::store {

// Part `part` of `message` acknowledged. The last part: sent. Parts left: the next one in flight
// at once (HandNext, its first try counted), or back to queued with no try of it yet (Pause);
// past the expiry, expired instead. The error of an earlier try of the part is kept only while
// the message goes on sending.
struct AcknowledgedOutcome {
    MessageState state = MessageState::Sent;
    int partsAcknowledged = 0;
    std::optional<int> partInFlight;
    std::optional<int> attempts; // none: kept as they are
    bool keepsError = false;
};
AcknowledgedOutcome acknowledgedOutcome(const Message &message, int part, AfterAck after,
                                        TimeMs now);

// A failure frame for the part in flight. Sub-code 0 (the text is too long): failed at once.
// Any other, or none: queued again, not before now + RetryBackoff x the tries it had, until it
// had maxAttempts tries: then failed (notBefore as it was).
struct FailedOutcome {
    MessageState state = MessageState::Failed;
    std::optional<TimeMs> notBefore; // none: kept as it is
};
FailedOutcome failedOutcome(const Message &message, std::optional<int> subCode, int maxAttempts,
                            TimeMs now);

} // namespace gateway::store
