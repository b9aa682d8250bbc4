#include "daemon/gateway_view_over_components.h"

#include "inbox/hook_runner.h"
#include "inbox/inbox_receiver.h"
#include "sender/module_pool.h"

using namespace Qt::StringLiterals;

namespace gateway::daemon {

using inbox::HookRunner;
using inbox::InboxReceiver;

GatewayViewOverComponents::GatewayViewOverComponents(ModulePool &pool, InboxReceiver &inbox,
                                                     HookRunner &hooks, QObject *parent)
    : QObject(parent), m_pool(pool), m_hooks(hooks)
{
    connect(&inbox, &InboxReceiver::committed, this,
            [this](const std::vector<InboxEntry> &entries) {
                for (const InboxEntry &entry : entries)
                    ++m_inbox[std::size_t(entry.kind)];
            });
    connect(&pool, &ModulePool::answerLatency, this,
            [this](std::chrono::microseconds latency) { m_latency.observe(latency); });
}

namespace {

// The module whose error is the latest, if any has one.
const ModuleSender *latestError(const ModulePool &pool)
{
    const ModuleSender *latest = nullptr;
    for (const auto &m : pool.members()) {
        const ModuleSender *s = m->sender.get();
        if (!s->lastError().isNull() && (!latest || s->lastErrorAt() > latest->lastErrorAt()))
            latest = s;
    }
    return latest;
}

QString stateWord(const ModulePool::Member &m)
{
    if (m.paused)
        return u"paused"_s;
    if (m.blocked)
        return u"blocked"_s;
    const ModuleSender &s = *m.sender;
    switch (s.state()) {
    case SendState::LinkDown:
        return u"link_down"_s;
    case SendState::Quiet:
        return u"quiet"_s;
    case SendState::Claiming:
    case SendState::InFlight:
    case SendState::Recording:
        return s.partInFlight() ? u"sending"_s : u"idle"_s;
    case SendState::NotStarted:
    case SendState::Recovering:
    case SendState::Idle:
    case SendState::StorePaused:
    case SendState::Stopping:
    case SendState::Stopped:
        break;
    }
    if (s.linkStatus() != LinkStatus::Up)
        return u"link_down"_s;
    return s.partInFlight() ? u"sending"_s : u"idle"_s;
}

} // namespace

api::LinkState GatewayViewOverComponents::linkState() const
{
    api::LinkState best = api::LinkState::Down;
    for (const auto &m : m_pool.members()) {
        const api::LinkState state = m->sender->linkStatus();
        if (state == api::LinkState::Up)
            return state;
        if (state == api::LinkState::Connecting)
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
    if (const ModuleSender *s = latestError(m_pool))
        return s->lastError();
    return std::nullopt;
}

std::optional<TimeMs> GatewayViewOverComponents::lastErrorAt() const
{
    if (const ModuleSender *s = latestError(m_pool))
        return s->lastErrorAt();
    return std::nullopt;
}

QString GatewayViewOverComponents::lastErrorCode() const
{
    if (const ModuleSender *s = latestError(m_pool))
        return s->lastErrorCode();
    return {};
}

std::optional<TimeMs> GatewayViewOverComponents::linkChangedAt() const
{
    TimeMs latest = 0;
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
        const SenderCounters s = m->sender->counters();
        c.partsSent += s.partsSent;
        c.acknowledgements += s.acknowledgements;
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
        const ModuleSender &s = *m->sender;
        api::ModuleView v;
        v.name = m->settings.sender.module;
        v.module = s.moduleText();
        v.link = s.linkStatus();
        v.state = stateWord(*m);
        if (!s.lastError().isNull()) {
            v.lastError = s.lastError();
            v.lastErrorAt = s.lastErrorAt();
        }
        if (!m->lastFailure.isNull() && (!v.lastErrorAt || m->lastFailureAt >= *v.lastErrorAt)) {
            v.lastError = m->lastFailure;
            v.lastErrorAt = m->lastFailureAt;
        }
        if (const auto part = s.partInFlight())
            v.inFlight = api::ModuleView::InFlight{part->id, part->part, part->parts};
        for (const ClaimRules::Limit &limit : m->settings.limits)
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
