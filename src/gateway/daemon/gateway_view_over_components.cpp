/*
 * Answers the API's questions about the send modules by walking the pool's members on each call,
 * so link, state and error are as fresh as the senders themselves. Only the inbox entries by kind
 * and the answer latency are stored here, fed by signals connected in the constructor. The
 * pool-wide answers fold all members into one value, while modules() gives one view per member.
 * wake() and setModulePaused() go straight to the pool.
 */
#include "daemon/gateway_view_over_components.h"

#include "inbox/hook_runner.h"
#include "inbox/inbox_receiver.h"
#include "sender/module_pool.h"

using namespace Qt::StringLiterals;

namespace gateway::daemon {

using inbox::HookRunner;
using inbox::InboxReceiver;

GatewayViewOverComponents::GatewayViewOverComponents(sender::ModulePool &pool, InboxReceiver &inbox,
                                                     HookRunner &hooks, QObject *parent)
    : QObject(parent), m_pool(pool), m_hooks(hooks)
{
    // The inbox is needed only for this signal and is not kept. One signal can carry several
    // entries, and each is counted. The kind serves directly as the index into m_inbox, which has
    // three slots, so its values must stay within 0 to 2.
    connect(&inbox, &InboxReceiver::committed, this,
            [this](const std::vector<store::InboxEntry> &entries) {
                for (const store::InboxEntry &entry : entries)
                    ++m_inbox[std::size_t(entry.kind)];
            });
    connect(&pool, &sender::ModulePool::answerLatency, this,
            [this](std::chrono::microseconds latency) { m_latency.observe(latency); });
}

namespace {

// The module whose error is the latest, if any has one.
const sender::ModuleSender *latestError(const sender::ModulePool &pool)
{
    const sender::ModuleSender *latest = nullptr;
    for (const auto &m : pool.members()) {
        const sender::ModuleSender *s = m->sender.get();
        // A null error text means none; an empty but non-null one would count as an error. The
        // comparison is strict, so on a tie the earlier member stays: with errors at 500, 800 and
        // 800 the second is returned.
        if (!s->lastError().isNull() && (!latest || s->lastErrorAt() > latest->lastErrorAt()))
            latest = s;
    }
    return latest;
}

// The order decides which word wins: paused hides blocked, and both hide whatever the sender is
// doing.
QString stateWord(const sender::ModulePool::Member &m)
{
    if (m.paused)
        return u"paused"_s;
    if (m.blocked)
        return u"blocked"_s;
    const sender::ModuleSender &s = *m.sender;
    switch (s.state()) {
    case sender::SendState::LinkDown:
        return u"link_down"_s;
    case sender::SendState::Quiet:
        return u"quiet"_s;
    case sender::SendState::Claiming:
    case sender::SendState::InFlight:
    case sender::SendState::Recording:
        // In these three states the link is not asked about: a part in flight reads as sending
        // even if the link has just dropped.
        return s.partInFlight() ? u"sending"_s : u"idle"_s;
    case sender::SendState::NotStarted:
    case sender::SendState::Recovering:
    case sender::SendState::Idle:
    case sender::SendState::StorePaused:
    case sender::SendState::Stopping:
    case sender::SendState::Stopped:
        // These states say nothing about the link, so it is checked below: Idle with a link still
        // Connecting becomes link_down. Without a default label, a compiler that warns about
        // unhandled enumerators points out a newly added state.
        break;
    }
    if (s.linkStatus() != base::LinkState::Up)
        return u"link_down"_s;
    return s.partInFlight() ? u"sending"_s : u"idle"_s;
}

} // namespace

base::LinkState GatewayViewOverComponents::linkState() const
{
    // Down is the starting value, so an empty pool reads as Down. Down, Connecting, Down gives
    // Connecting, whatever the order of the members.
    base::LinkState best = base::LinkState::Down;
    for (const auto &m : m_pool.members()) {
        const base::LinkState state = m->sender->linkStatus();
        if (state == base::LinkState::Up)
            return state;
        if (state == base::LinkState::Connecting)
            best = state;
    }
    return best;
}

QString GatewayViewOverComponents::moduleText() const
{
    return m_pool.moduleText();
}

std::optional<QString> GatewayViewOverComponents::lastError() const
{
    // This looks at the senders' own errors only; a member's lastFailure appears in modules()
    // alone, so the two can differ.
    if (const sender::ModuleSender *s = latestError(m_pool))
        return s->lastError();
    return std::nullopt;
}

std::optional<store::TimeMs> GatewayViewOverComponents::lastErrorAt() const
{
    if (const sender::ModuleSender *s = latestError(m_pool))
        return s->lastErrorAt();
    return std::nullopt;
}

QString GatewayViewOverComponents::lastErrorCode() const
{
    // With no error anywhere the code is a null string, where the text and the time are nullopt.
    if (const sender::ModuleSender *s = latestError(m_pool))
        return s->lastErrorCode();
    return {};
}

std::optional<store::TimeMs> GatewayViewOverComponents::linkChangedAt() const
{
    // Zero stands for a link that has not changed yet: times of 0, 1700 and 900 give 1700, and all
    // zeros give nullopt.
    store::TimeMs latest = 0;
    for (const auto &m : m_pool.members())
        latest = std::max(latest, m->sender->linkChangedAt());
    if (latest == 0)
        return std::nullopt;
    return latest;
}

api::GatewayCounters GatewayViewOverComponents::counters() const
{
    api::GatewayCounters c;
    for (const auto &m : m_pool.members()) {
        const base::SenderCounters s = m->sender->counters();
        c.partsSent += s.partsSent;
        c.acknowledgements += s.acknowledgements;
        // Failures are merged by code: 2 under a code in one module and 3 under the same code in
        // another make 5.
        for (const auto &[code, count] : s.failures)
            c.failures[code] += count;
        c.strayAnswers += s.strayAnswers;
        c.reconnects += s.reconnects;
    }
    c.inbox = m_inbox;
    c.hookFailures = m_hooks.failures();
    c.hooksGivenUp = m_hooks.givenUp();
    c.answerLatency = m_latency;
    return c;
}

void GatewayViewOverComponents::wake()
{
    m_pool.wake();
}

std::vector<api::ModuleView> GatewayViewOverComponents::modules() const
{
    std::vector<api::ModuleView> views;
    for (const auto &m : m_pool.members()) {
        const sender::ModuleSender &s = *m->sender;
        api::ModuleView v;
        v.name = m->settings.sender.module;
        v.module = s.moduleText();
        v.link = s.linkStatus();
        v.state = stateWord(*m);
        if (!s.lastError().isNull()) {
            v.lastError = s.lastError();
            v.lastErrorAt = s.lastErrorAt();
        }
        // The member's own failure replaces the sender's error when it is at least as recent, or
        // when the sender has none. With both at 1000 the member's failure is shown.
        if (!m->lastFailure.isNull() && (!v.lastErrorAt || m->lastFailureAt >= *v.lastErrorAt)) {
            v.lastError = m->lastFailure;
            v.lastErrorAt = m->lastFailureAt;
        }
        if (const auto part = s.partInFlight())
            v.inFlight = api::ModuleView::InFlight{part->id, part->part, part->parts};
        for (const store::ClaimRules::Limit &limit : m->settings.limits)
            v.limits.push_back({limit.minutes, limit.count});
        v.routes = m->routes;
        v.counters = s.counters();
        views.push_back(std::move(v));
    }
    return views;
}

bool GatewayViewOverComponents::setModulePaused(const QString &name, bool paused)
{
    return m_pool.setPaused(name, paused);
}

} // namespace gateway::daemon
