#pragma once

// The gateway's defaults that more than one room starts from: the configuration's options, the
// send loop's settings, the API's and the store's limits take them from here.

#include <QtGlobal>

#include <chrono>

namespace gateway::base::defaults {

// --module-port, --local-port (UDP: where the module sends to)
inline constexpr quint16 ModulePort = 1234;
inline constexpr quint16 LocalPort = 1000;
// --ack-timeout, --max-attempts
inline constexpr std::chrono::seconds AckTimeout{60};
inline constexpr int MaxAttempts = 3;
// --max-queued, --max-age
inline constexpr qint64 MaxQueued = 100'000;
inline constexpr std::chrono::hours MaxAge{24};
// --webhook-max-age
inline constexpr std::chrono::hours WebhookMaxAge{24};

} // namespace gateway::base::defaults
