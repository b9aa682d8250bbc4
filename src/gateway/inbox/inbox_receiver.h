#pragma once

// The inbox's way into the store: every frame the module sent that is not an answer, stamped
// with its time of arrival and the module's name, committed in arrival order. What arrives in
// one turn of the event loop (and while the previous batch is being committed) goes in one
// commit.
//
// While the store cannot write, frames wait in memory, at most MaxWaiting of them and
// MaxWaitingBytes of their texts and bytes; beyond that the newest are dropped, counted and
// logged (the module has no receive acknowledgement to hold them back). Those waiting keep
// their order and go in once the store writes again.
//
//     InboxReceiver inbox(store, settings.module);
//     inbox.setHookPending(!hookWords.isEmpty());
//     connect(&sender, &ModuleSender::received, &inbox, &InboxReceiver::take);
//     connect(&inbox, &InboxReceiver::committed, &hooks, &HookRunner::entriesCommitted);

#include "base/log.h"
#include "store/async_store.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

namespace gateway::inbox {

class InboxReceiver : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxWaiting = 10'000;
    static constexpr qsizetype MaxWaitingBytes = 64 * 1024 * 1024;

    InboxReceiver(store::AsyncStore &store, QString module, QObject *parent = nullptr);

    void setLog(base::Log *log) { m_log.set(log); }
    // Entries are stored waiting for the receive hook (when one is configured).
    void setHookPending(bool pending) { m_hookPending = pending; }

    // One frame as it arrived: its text is cut to InboxTextLimit at once (and says so), so that
    // what waits stays small.
    void take(const gateway::store::InboxEntry &entry);

    // Frames not yet committed, the one batch under way included.
    qsizetype waiting() const { return qsizetype(m_waiting.size()); }
    quint64 dropped() const { return m_dropped; }

signals:
    // Entries committed, in order, with their ids.
    void committed(const std::vector<gateway::store::InboxEntry> &entries);

private:
    void post();
    void commit();

    store::AsyncStore &m_store;
    const QString m_module;
    base::LogHandle m_log;
    bool m_hookPending = false;

    std::deque<store::InboxEntry> m_waiting; // the batch under way first
    qsizetype m_waitingBytes = 0;
    qsizetype m_committing = 0; // entries at the front of m_waiting handed to the store
    bool m_posted = false;
    quint64 m_dropped = 0;
    quint64 m_droppedTold = 0;
};

} // namespace gateway::inbox
