/*
 * Hands out a single turn, held in m_turn, from the asks waiting in m_asks. ask() and done() only
 * arm the timer, so `go` runs from the event loop and not inside either call. A holder that never
 * calls done() or forget() keeps all others waiting.
 */
#include "sender/claim_turns.h"

#include <algorithm>

namespace gateway::sender {

ClaimTurns::ClaimTurns(QObject *parent) : QObject(parent)
{
    // At the end of the turn of the event loop: every loop woken by the same change has asked.
    m_next.setSingleShot(true);
    m_next.setInterval(0);
    connect(&m_next, &QTimer::timeout, this, &ClaimTurns::grant);
}

void ClaimTurns::ask(const void *who, qint64 idleSince, int rank, std::function<void()> go)
{
    if (m_turn == who)
        return;
    m_asks.insert_or_assign(who, Ask{idleSince, rank, std::move(go)});
    if (!m_turn && !m_next.isActive())
        m_next.start();
}

void ClaimTurns::done(const void *who)
{
    if (m_turn != who)
        return;
    m_turn = nullptr;
    if (!m_asks.empty() && !m_next.isActive())
        m_next.start();
}

void ClaimTurns::forget(const void *who)
{
    m_asks.erase(who);
    done(who);
}

void ClaimTurns::grant()
{
    if (m_turn || m_asks.empty())
        return;
    // Pairs compare idleSince first: of (500, 0), (0, 1) and (0, 0), the last wins.
    const auto first = std::min_element(m_asks.begin(), m_asks.end(), [](const auto &a, const auto &b) {
        return std::pair(a.second.idleSince, a.second.rank) <
               std::pair(b.second.idleSince, b.second.rank);
    });
    m_turn = first->first;
    // Taken out and erased before the call, since `go` may call done() or ask() at once.
    const std::function<void()> go = std::move(first->second.go);
    m_asks.erase(first);
    go();
}

} // namespace gateway::sender
