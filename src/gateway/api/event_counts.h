#pragma once

// How many events (messages sent, SMS received) fell in the last minute and the last hour: one
// count a second for an hour, so that memory stays the same whatever the rate.

#include "store/message.h"

#include <QtGlobal>

#include <array>

namespace gateway::api {

class EventCounts
{
public:
    void record(store::TimeMs now, quint64 count = 1);

    struct Recent {
        quint64 lastMinute = 0;
        quint64 lastHour = 0;
    };
    Recent recent(store::TimeMs now) const;

private:
    static constexpr int Seconds = 3600;
    std::array<qint64, Seconds> m_second{}; // the second each slot counts, -1 when never used
    std::array<quint64, Seconds> m_count{};
    bool m_used = false;
};

} // namespace gateway::api
