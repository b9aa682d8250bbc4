#pragma once

// The store as the main thread sees it: a QObject whose calls run on a thread of the store's own,
// with a connection of its own, and answer on the caller's thread.
//
// Every call returns at once. Its answer comes later as a call of `done` on the asynchronous
// store's thread (the main thread), after the work was committed; `done` is dropped when `context`
// was destroyed meanwhile (as with QTimer::singleShot). Calls run in the order they were made.
//
// An object made on the store's thread (runOnStoreThread: a send loop, whose every step waits for
// a store call) is answered there, right after its work, without crossing to the main thread and
// back, and before messageChanged tells the others of that work; its standing claim is handed to it as the submissions' commit ends, before their answers
// go to the main thread. Its calls have no answer deadline (the thread that would tell it is the
// one that does not answer).
//
//     AsyncStore store;
//     if (auto opened = store.open({u"sqlite:/var/lib/vk37-smsd/vk37-smsd.sqlite"_s});
//         !opened)
//         return fail(opened.error().text);
//     store.submit({message}, this, [this](const StoreResult<std::vector<SubmitOutcome>> &r) {
//         if (!r)
//             return answer503(r.error());   // nothing of it was stored
//         for (const SubmitOutcome &outcome : r.value()) ...
//     });
//
// Group commit: every submission made during one turn of the main thread's event loop, and those
// that arrive while the store thread is busy, go in one transaction.
//
// A store that cannot write (disk full, read-only file, the database server unreachable): the
// calls answer StoreError::Unavailable, the asynchronous store emits storeDown() and isUp() turns
// false; it then checks the store every probeInterval (a PostgreSQL store connects again then), and
// the first check whose write succeeds emits storeUp(): not any call that succeeds, since one that
// changed nothing commits on a full disk too.
//
// A store shared by a fleet (PostgreSQL) also tells what the other gateways changed:
// queueChanged() when a message may have become due, messageFinishedElsewhere() when one reached a
// final state, inboxAppended() for their inbox entries; and pollDue() every pollInterval, for
// what a lost notification would have told.

#include "base/defaults.h"
#include "store/store.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>

namespace gateway::store {

template <typename T> using Reply = std::function<void(const StoreResult<T> &)>;

class AsyncStore : public QObject
{
    Q_OBJECT

public:
    explicit AsyncStore(QObject *parent = nullptr);
    ~AsyncStore() override; // closes

    // Starts the store thread and opens the store there; blocks until it is open or failed.
    StoreResult<void> open(const StoreOptions &options);
    // Waits for the work under way (submissions waiting for their commit are committed and
    // answered), closes the connection and ends the thread. Calls made later answer Unavailable.
    void close();
    bool isOpen() const { return m_worker != nullptr; }
    bool isUp() const { return m_up.load(); } // on any thread
    // Other gateways share the store (known once open).
    bool isShared() const { return m_shared; }

    // Waiting messages (queued or sending) past which submissions answer QueueFull.
    void setMaxQueued(qint64 maxQueued) { m_maxQueued = maxQueued; }
    void setProbeInterval(std::chrono::milliseconds interval) { m_probe.setInterval(interval); }
    void setPollInterval(std::chrono::milliseconds interval) { m_poll.setInterval(interval); }
    // How long a claim holds a message in a fleet (Store::setLeaseLength).
    void setLeaseLength(std::chrono::milliseconds length);
    // Answers to `caller` come within `deadline` (none: whenever the store answers): a call of
    // its that the store has not answered by then answers Unavailable, with `unanswered` set
    // (its operation may still be carried out when the store wakes; a submission the store has
    // not begun yet is withdrawn and never stored, and answers Unavailable without it). A store
    // that has been on one operation for as long is taken for down (storeDown) until a write
    // succeeds again: a database that hangs, a disk that does not answer.
    void setAnswerDeadline(const QObject *caller, std::chrono::milliseconds deadline);
    // The clock the asynchronous store gives each call as "now"; called on the asynchronous store's
    // thread.
    void setClock(std::function<TimeMs()> clock) { m_clock = std::move(clock); }
    TimeMs now() const { return m_clock(); }
    // Commits made by the store since it opened.
    quint64 commitCount() const;
    // Runs `f` on the store's thread and waits for it to return; here when called on that thread
    // or when the store is not open. What `f` makes lives there (a send loop made so has its
    // store calls answered there), and what lives there is deleted there the same way.
    void runOnStoreThread(const std::function<void()> &f);

    // The HTTP routes (the store's operations of the same names, store.h).
    void submit(std::vector<NewMessage> batch, QObject *context,
                Reply<std::vector<SubmitOutcome>> done);
    void message(qint64 id, QObject *context, Reply<std::optional<Message>> done);
    void messages(MessageQuery query, QObject *context, Reply<MessagePage> done);
    void cancel(qint64 id, QObject *context, Reply<Change> done);
    void retry(qint64 id, TimeMs renewExpires, QObject *context, Reply<Change> done);
    void status(QObject *context, Reply<QueueStatus> done);
    void inbox(InboxQuery query, QObject *context, Reply<InboxPage> done);

    // The send loop of one module.
    void claimNext(const QString &module, QObject *context, Reply<std::optional<Message>> done);
    void acknowledge(qint64 id, int part, const QString &module, AfterAck after, QObject *context,
                     Reply<Acknowledged> done, qint64 epoch = AnyEpoch);
    void fail(qint64 id, int part, std::optional<int> subCode, const QString &error,
              int maxAttempts, QObject *context, Reply<Change> done, qint64 epoch = AnyEpoch);
    void release(qint64 id, int part, const QString &module, QObject *context, Reply<Change> done,
                 qint64 epoch = AnyEpoch);
    void renewLease(qint64 id, const QString &module, qint64 epoch, QObject *context,
                    Reply<bool> done);
    void nextWake(const QString &module, QObject *context, Reply<std::optional<TimeMs>> done);
    void leaveIdle(const QString &module, QObject *context, Reply<void> done);
    void makeUncertain(qint64 id, const QString &reason, QObject *context, Reply<Change> done,
                       qint64 epoch = AnyEpoch);
    void recoverInFlight(const QString &module, const QString &reason, QObject *context,
                         Reply<std::vector<Message>> done);
    // The send loop of `module` found nothing due: the next commit of submissions that creates
    // a message claims the next due one for it in the same commit (Store::submit's claims), and
    // `claimed` gets it on this thread, before the submissions' answers and messageChanged.
    // Until standDown(), or the one claim; a later standBy of the module takes its place. A store
    // of one gateway only (a fleet's claims hold leases): elsewhere nothing is claimed. Of
    // several modules standing by, the one of the smallest `order` claims first (a pool's
    // module idle longest: ClaimTurns' order).
    void standBy(const QString &module, QObject *context,
                 std::function<void(const Message &)> claimed, std::pair<qint64, int> order = {});
    // The standing claim withdrawn: from now on `claimed` is not called, and a claim the store's
    // thread made before it saw this is given back to the queue (release) by this store.
    void standDown(const QString &module);
    void expire(QObject *context, Reply<std::vector<Message>> done);
    void purge(std::chrono::milliseconds keep, QObject *context, Reply<Purged> done);

    // A pool: each module's claim rules (Store::setClaimRules), for the calls made after it; and
    // each module's use.
    void setClaimRules(const QHash<QString, ClaimRules> &rules);
    void moduleUse(QObject *context, Reply<QHash<QString, ModuleUse>> done);

    // What the module reported, and the receive hook.
    void appendInbox(std::vector<InboxEntry> entries, QObject *context,
                     Reply<std::vector<InboxEntry>> done);
    void pendingHooks(int limit, QObject *context, Reply<std::vector<InboxEntry>> done);
    void markHookDone(qint64 id, QObject *context, Reply<void> done);

    // Upkeep.
    void checkHealth(QObject *context, Reply<void> done);

signals:
    void storeDown(const gateway::store::StoreError &error);
    void storeUp();
    // A message was created or changed through this asynchronous store (for answers that wait on a
    // state).
    void messageChanged(const gateway::store::Message &message);
    // Inbox entries up to lastId were committed (for the long poll), here or by another gateway.
    void inboxAppended(qint64 lastId);
    // In a fleet: another gateway made a message due, or finished one (which may have held back
    // the next to its recipient).
    void queueChanged();
    // In a fleet: another gateway brought message `id` to a final state.
    void messageFinishedElsewhere(qint64 id);
    // In a fleet: time to look again at what a lost notification would have told.
    void pollDue();

private:
    class Worker;
    // Probe: the health check, a row really written; the one call whose success is "up" again
    // (a write that changed nothing commits on a full disk too).
    enum class Access { Reads, Writes, Probe };

    template <typename T, typename Op, typename Tell>
    void call(QObject *context, Reply<T> done, Access access, Op op, Tell tell);
    template <typename T, typename Op>
    void call(QObject *context, Reply<T> done, Access access, Op op);
    // A caller living on the store's thread.
    template <typename T, typename Op, typename Tell>
    void callHere(QObject *context, Reply<T> done, Access access, Op op, Tell tell);
    bool onStoreThread(const QObject *context) const
    {
        return context && m_worker && context->thread() == &m_thread;
    }
    template <typename T>
    void deliver(QObject *context, bool guarded, Reply<T> done, const StoreResult<T> &result);
    void postSubmissions();
    void note(Access access, const StoreError *error);
    void noteHere(Access access, const StoreError *error); // on the store's thread
    void probe();
    void watchStall();
    void noticed(const StoreNotice &notice);

    QThread m_thread;
    Worker *m_worker = nullptr;
    std::atomic<bool> m_up{true}; // read by the send loops on the store's thread
    qint64 m_maxQueued = base::defaults::MaxQueued;
    std::function<TimeMs()> m_clock;
    QTimer m_probe;
    QTimer m_poll;
    bool m_shared = false;
    bool m_probing = false;
    const QObject *m_deadlineCaller = nullptr;
    std::chrono::milliseconds m_deadline{0};
    QTimer m_stallWatch;

    struct Submission;
    std::vector<Submission> m_submissions; // made during this turn, posted at its end
    struct Standing {
        QPointer<QObject> context;
        std::function<void(const Message &)> claimed;
    };
    void takeClaim(const Store::ClaimAfterSubmit &claim);
    QHash<QString, Standing> m_standing; // by module
    bool m_stoodBy = false;              // a send loop has stood by since the store opened
};

} // namespace gateway::store
