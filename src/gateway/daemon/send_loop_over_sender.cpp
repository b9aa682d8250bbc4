/*
 * Presents a single sender, with the hook runner's failure counts, as the API's view of the send
 * loop. State and errors are read from the sender on each call, while inbox entries by kind and
 * answer latency are gathered here from signals.
 */
#include "daemon/send_loop_over_sender.h"

#include "inbox/hook_runner.h"
#include "inbox/inbox_receiver.h"
#include "sender/module_sender.h"

namespace gateway::daemon {

using inbox::HookRunner;
using inbox::InboxReceiver;

// The sender and the hook runner are kept by reference and read later, so both must outlive this
// object; the inbox is used only for its signal.
SendLoopOverSender::SendLoopOverSender(ModuleSender &sender, InboxReceiver &inbox,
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

api::LinkState SendLoopOverSender::linkState() const
{
    return m_sender.linkStatus();
}

QString SendLoopOverSender::moduleText() const
{
    return m_sender.moduleText();
}

std::optional<QString> SendLoopOverSender::lastError() const
{
    const QString error = m_sender.lastError();
    if (error.isNull())
        return std::nullopt;
    return error;
}

std::optional<TimeMs> SendLoopOverSender::lastErrorAt() const
{
    // The time counts only together with an error text, so both calls give nullopt in the same
    // case.
    if (m_sender.lastError().isNull())
        return std::nullopt;
    return m_sender.lastErrorAt();
}

QString SendLoopOverSender::lastErrorCode() const
{
    return m_sender.lastErrorCode();
}

std::optional<TimeMs> SendLoopOverSender::linkChangedAt() const
{
    // Zero means the link has not changed yet.
    if (m_sender.linkChangedAt() == 0)
        return std::nullopt;
    return m_sender.linkChangedAt();
}

api::SendLoopCounters SendLoopOverSender::counters() const
{
    api::SendLoopCounters c;
    // Fills just the SenderCounters base of the result; the fields set below are those the sender
    // does not count.
    static_cast<SenderCounters &>(c) = m_sender.counters();
    c.inbox = m_inbox;
    c.hookFailures = m_hooks.failures();
    c.hooksGivenUp = m_hooks.givenUp();
    c.answerLatency = m_latency;
    return c;
}

void SendLoopOverSender::wake()
{
    m_sender.wake();
}

} // namespace gateway::daemon
