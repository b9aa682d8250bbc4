#pragma once

// How the send loop reaches its module and paces it: the options --module-host, --module-port,
// --udp, --local-port, --name, --ack-timeout, --max-attempts and --min-interval, and the fixed
// waits the tests shorten.

#include "base/defaults.h"

#include <QString>

#include <algorithm>
#include <chrono>

namespace gateway::sender {

struct SenderSettings {
    QString host; // required: nothing is sent to an address nobody typed
    quint16 port = base::defaults::ModulePort;
    bool udp = false;
    quint16 localPort = base::defaults::LocalPort;
    QString module; // the module's name in the store (default host:port, set by the caller)

    std::chrono::milliseconds ackTimeout = base::defaults::AckTimeout;
    int maxAttempts = base::defaults::MaxAttempts;
    // The least time between two parts handed to the module; 0: none.
    std::chrono::milliseconds minInterval{0};
    // With nothing due, the next submissions' commit claims the next part for the loop (one
    // commit for both, the frame out as the submission is answered) instead of the loop claiming
    // it in a commit of its own once told of them. The gateway's loop does; off, a loop claims
    // every part itself.
    bool claimWithSubmissions = false;
    // At start, parts an earlier run left in flight are made uncertain by the loop itself; a
    // pool does it once for all its modules before they start.
    bool recoverAtStart = true;

    // After an answer timed out, nothing is handed over for this long.
    std::chrono::milliseconds quietPeriod = std::chrono::seconds(5);
    // Reopening a lost link: the first wait, doubled after each attempt up to the longest.
    std::chrono::milliseconds firstReconnectWait = std::chrono::seconds(1);
    std::chrono::milliseconds longestReconnectWait = std::chrono::seconds(60);
    // How long a TCP connection attempt may take.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);

    // In a fleet, a claim holds its message for a lease the send loop renews while the part is
    // in flight: every quarter of the ack timeout (from 0.25 to 10 s), and it lasts the ack
    // timeout and three renewals, so that two renewals may fail before it lapses.
    std::chrono::milliseconds leaseRenewal() const
    {
        return std::clamp<std::chrono::milliseconds>(ackTimeout / 4, std::chrono::milliseconds(250),
                                                     std::chrono::seconds(10));
    }
    std::chrono::milliseconds leaseLength() const { return ackTimeout + 3 * leaseRenewal(); }
};

} // namespace gateway::sender
