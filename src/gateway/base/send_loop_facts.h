#pragma once

// What the send loop tells of itself and the API shows: the state of its link to the module,
// with the words of /v1/status, and its counters.

#include <QString>
#include <QtGlobal>

#include <map>

namespace gateway::base {

enum class LinkState { Down, Connecting, Up };

// "down", "connecting", "up": the words of /v1/status.
QString linkStateName(LinkState state);

struct SenderCounters {
    quint64 partsSent = 0;        // frames handed to the socket
    quint64 acknowledgements = 0; // answers taken as acknowledgements of the part in flight
    // Failure answers of the part in flight by sub-code: "0", "1", any other code unit, or
    // "none" for a failure frame without one.
    std::map<QString, quint64> failures;
    quint64 strayAnswers = 0; // acknowledgements and failures with nothing in flight
    quint64 reconnects = 0;   // the link reopened after it was lost or closed for a quiet period
};

} // namespace gateway::base
