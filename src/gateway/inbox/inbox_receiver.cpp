#include "inbox/inbox_receiver.h"

using namespace Qt::StringLiterals;
using gateway::base::LogPriority;
using gateway::base::SystemText;

namespace gateway::inbox {

namespace {

qsizetype sizeOf(const store::InboxEntry &e)
{
    return 2 * (e.from.size() + e.time.size() + e.text.size()) + e.raw.size();
}

} // namespace

InboxReceiver::InboxReceiver(store::AsyncStore &store, QString module, QObject *parent)
    : QObject(parent), m_store(store), m_module(std::move(module))
{
    connect(&m_store, &store::AsyncStore::storeUp, this, &InboxReceiver::post);
}

void InboxReceiver::take(const store::InboxEntry &arrived)
{
    store::InboxEntry entry = arrived;
    entry.received = m_store.now();
    if (entry.module.isEmpty())
        entry.module = m_module; // a pool's entries come with their module's name
    entry.hookPending = m_hookPending;
    store::cutToInboxLimit(entry); // at once, so that what waits stays small
    const qsizetype size = sizeOf(entry);
    if (qsizetype(m_waiting.size()) >= MaxWaiting || m_waitingBytes + size > MaxWaitingBytes) {
        // The newest go: those waiting keep their order, and a contiguous run is lost.
        if (m_dropped++ == m_droppedTold)
            m_log.write(LogPriority::Warning,
                        u"inbox: %1 frames wait for the store; a frame from the module is lost",
                        waiting());
        return;
    }
    m_waitingBytes += size;
    m_waiting.push_back(std::move(entry));
    post();
}

// At the end of this turn, so that what arrives in one turn goes in one commit.
void InboxReceiver::post()
{
    if (m_posted || m_committing > 0 || m_waiting.empty())
        return;
    m_posted = true;
    QMetaObject::invokeMethod(this, &InboxReceiver::commit, Qt::QueuedConnection);
}

void InboxReceiver::commit()
{
    m_posted = false;
    if (m_committing > 0 || m_waiting.empty() || !m_store.isUp())
        return; // the store's storeUp posts again
    // The batch stays in front of the queue until the store has it: one it could not write is
    // sent again, in the same order, with what came since.
    std::vector<store::InboxEntry> batch(m_waiting.begin(), m_waiting.end());
    m_committing = qsizetype(batch.size());
    m_store.appendInbox(
        std::move(batch), this,
        [this](const store::StoreResult<std::vector<store::InboxEntry>> &result) {
            const qsizetype n = m_committing;
            m_committing = 0;
            if (!result) {
                m_log.write(LogPriority::Info, u"inbox: %1 frames wait for the store: %2",
                            waiting(), SystemText{result.error().text});
                if (m_store.isUp()) // not a store that went down: try again
                    QTimer::singleShot(std::chrono::seconds(1), this, &InboxReceiver::post);
                return;
            }
            for (qsizetype i = 0; i < n; ++i) {
                m_waitingBytes -= sizeOf(m_waiting.front());
                m_waiting.pop_front();
            }
            if (m_dropped > m_droppedTold) {
                m_log.write(LogPriority::Warning,
                            u"inbox: %1 frames from the module were lost while the store could "
                            "not write",
                            m_dropped - m_droppedTold);
                m_droppedTold = m_dropped;
            }
            emit committed(result.value());
            post();
        });
}

} // namespace gateway::inbox
