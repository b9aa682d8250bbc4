#include "daemon/gateway_view_over_components.h"

#include "inbox/hook_runner.h"
#include "inbox/inbox_receiver.h"
#include "sender/module_sender.h"

namespace gateway::daemon {

using inbox::HookRunner;
using inbox::InboxReceiver;

GatewayViewOverComponents::GatewayViewOverComponents(ModuleSender &sender, InboxReceiver &inbox,
                                                     HookRunner &hooks, QObject *parent)
    : QObject(parent), m_sender(sender), m_hooks(hooks)
{
    connect(&inbox, &InboxReceiver::committed, this,
            [this](const std::vector<InboxEntry> &entries) {
                for (const InboxEntry &entry : entries)
                    ++m_inbox[std::size_t(entry.kind)];
            });
    connect(&sender, &ModuleSender::answerLatency, this,
            [this](std::chrono::microseconds latency) { m_latency.observe(latency); });
}

api::LinkState GatewayViewOverComponents::linkState() const
{
    return m_sender.linkStatus();
}

QString GatewayViewOverComponents::moduleText() const
{
    return m_sender.moduleText();
}

std::optional<QString> GatewayViewOverComponents::lastError() const
{
    const QString error = m_sender.lastError();
    if (error.isNull())
        return std::nullopt;
    return error;
}

std::optional<TimeMs> GatewayViewOverComponents::lastErrorAt() const
{
    if (m_sender.lastError().isNull())
        return std::nullopt;
    return m_sender.lastErrorAt();
}

QString GatewayViewOverComponents::lastErrorCode() const
{
    return m_sender.lastErrorCode();
}

std::optional<TimeMs> GatewayViewOverComponents::linkChangedAt() const
{
    if (m_sender.linkChangedAt() == 0)
        return std::nullopt;
    return m_sender.linkChangedAt();
}

api::GatewayCounters GatewayViewOverComponents::counters() const
{
    api::GatewayCounters c;
    static_cast<SenderCounters &>(c) = m_sender.counters();
    c.inbox = m_inbox;
    c.hookFailures = m_hooks.failures();
    c.hooksGivenUp = m_hooks.givenUp();
    c.answerLatency = m_latency;
    return c;
}

void GatewayViewOverComponents::wake()
{
    m_sender.wake();
}

} // namespace gateway::daemon
