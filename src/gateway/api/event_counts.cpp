/*
 * Keeps a ring of 3600 one-second slots: recording clears a slot when a new second takes it over,
 * and reading sums the slots still young enough.
 */
#include "api/event_counts.h"

namespace gateway::api {

namespace {

qint64 secondOf(store::TimeMs time)
{
    // Rounds down below zero too: -1 ms gives -(1000 / 1000) = -1, where plain division gives 0.
    return time >= 0 ? time / 1000 : -((-time + 999) / 1000);
}

} // namespace

void EventCounts::record(store::TimeMs now, quint64 count)
{
    if (count == 0)
        return;
    if (!m_used) {
        m_second.fill(-1);
        m_used = true;
    }
    const qint64 second = secondOf(now);
    const auto slot = std::size_t(((second % Seconds) + Seconds) % Seconds);
    if (m_second[slot] != second) {
        m_second[slot] = second;
        m_count[slot] = 0;
    }
    m_count[slot] += count;
}

EventCounts::Recent EventCounts::recent(store::TimeMs now) const
{
    Recent recent;
    if (!m_used)
        return recent;
    const qint64 second = secondOf(now);
    for (std::size_t slot = 0; slot < std::size_t(Seconds); ++slot) {
        const qint64 age = second - m_second[slot];
        // Slots nobody reused keep their old second, so they are told by age.
        if (m_second[slot] < 0 || age < 0 || age >= Seconds)
            continue;
        recent.lastHour += m_count[slot];
        if (age < 60)
            recent.lastMinute += m_count[slot];
    }
    return recent;
}

} // namespace gateway::api
