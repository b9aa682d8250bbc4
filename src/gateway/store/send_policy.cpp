/*
 * Works out a message's next state from the message, the answer and the time passed in, without
 * touching the store; SqlStore's acknowledge and fail write the result.
 */
#include "store/send_policy.h"

namespace gateway::store {

AcknowledgedOutcome acknowledgedOutcome(const Message &message, int part, AfterAck after,
                                        TimeMs now)
{
    AcknowledgedOutcome o;
    o.partsAcknowledged = part + 1;
    o.keepsError = message.state == MessageState::Sending;
    // Parts count from 0: with 3 parts, acknowledging part 2 makes 3 and the message is sent, even
    // past its expiry.
    if (part + 1 >= message.parts) {
        o.state = MessageState::Sent;
    } else if (message.expires <= now) {
        o.state = MessageState::Expired;
        o.attempts = 0;
    } else if (after == AfterAck::HandNext) {
        o.state = MessageState::Sending;
        o.partInFlight = part + 1;
        o.attempts = 1;
    } else {
        o.state = MessageState::Queued;
        o.attempts = 0;
    }
    return o;
}

FailedOutcome failedOutcome(const Message &message, std::optional<int> subCode, int maxAttempts,
                            TimeMs now)
{
    // An absent sub-code does not equal 0.
    if (subCode == 0 || message.attempts >= maxAttempts)
        return {MessageState::Failed, std::nullopt};
    return {MessageState::Queued, now + qint64(RetryBackoff.count()) * message.attempts};
}

} // namespace gateway::store
