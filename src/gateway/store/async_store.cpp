/*
 * Puts a blocking store behind asynchronous calls: each is queued as a closure to one worker
 * thread, run there against the store, and its result queued back to this object's thread for
 * signals and the reply. Callers living on the store's thread are answered there directly.
 * Submissions go their own way: gathered over an event loop turn, posted as a batch, joined with
 * other batches in one commit, then cut apart again for their callers. The threads share atomics
 * for the up state, the time under way and each submission's fate. Without an open store, calls
 * are answered with an error.
 */
#include "store/async_store.h"

#include "option_values/option_values.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <atomic>

using vk37::options::secondsText;
using namespace Qt::StringLiterals;

namespace gateway::store {

namespace {

StoreError notOpen()
{
    return {StoreError::Unavailable, u"the store is not open"_s};
}

// Tells a failure of the store itself from a refusal of one request: these two kinds take the
// store down and start the probe, other errors leave it up.
bool storeFailed(const StoreError &error)
{
    return error.kind == StoreError::Unavailable || error.kind == StoreError::Corrupt;
}

// A steady clock in milliseconds, read on both threads.
qint64 steadyMs()
{
    // Monotonic, so setting the system clock neither fakes a stall in watchStall() nor hides one.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

StoreError unanswered(std::chrono::milliseconds deadline)
{
    // The last value sets `unanswered`: the work may still be carried out, so the caller can't
    // take it as not done. submit() clears it for a submission withdrawn in time.
    return {StoreError::Unavailable,
            u"the store did not answer within %1"_s.arg(secondsText(deadline)), true};
}

// A submission's way: waiting for the store thread, taken into a commit, or withdrawn (the
// asynchronous store answered it without the store); answered once taken, or answered late by the
// asynchronous store.
enum SubmissionFate : int { Waiting, Taken, Withdrawn, AnsweredLate, Answered };

} // namespace

struct AsyncStore::Submission {
    std::vector<NewMessage> batch;
    QPointer<QObject> context;
    bool guarded = false;
    Reply<std::vector<SubmitOutcome>> done;
    // Shared with the deadline timer's closure in submit(), as the submission itself moves on to
    // the store thread. Whichever side swaps the value first decides who answers.
    std::shared_ptr<std::atomic<int>> fate = std::make_shared<std::atomic<int>>(Waiting);
};

// Lives on the store thread and owns the store there. Submissions that reach it while it is busy
// are committed together, when the last batch posted meanwhile is taken.
class AsyncStore::Worker : public QObject
{
public:
    // What one event loop turn gathered. The time and the queue limit are read as it is posted, so
    // the worker reads neither across threads.
    struct Batch {
        std::vector<Submission> submissions;
        TimeMs now;
        qint64 maxQueued;
    };

    // Set by open() and reset by close(), both on the store thread; null outside that span.
    std::unique_ptr<Store> store;
    // Batches of submissions posted to this thread and not taken yet.
    std::atomic<int> batchesPosted{0};
    // When the operation under way began (steadyMs); 0 while none is.
    std::atomic<qint64> busySince{0};
    // The send loops waiting for the next submissions (standBy), the one to claim first first.
    struct InLine {
        QString module;
        // Compared as a pair: the first number decides, the second breaks ties.
        std::pair<qint64, int> order;
    };
    std::vector<InLine> standing;

    // Gives a module its place in line, dropping its earlier entry first so that it stands there
    // once. The place is before the first greater order, so equals keep their order of arrival:
    // with (5,0) and (7,0) in line, another module's (5,0) goes between them.
    void stand(const QString &module, std::pair<qint64, int> order)
    {
        sit(module);
        const auto at = std::find_if(standing.begin(), standing.end(),
                                     [&](const InLine &s) { return order < s.order; });
        standing.insert(at, {module, order});
    }
    void sit(const QString &module)
    {
        std::erase_if(standing, [&](const InLine &s) { return s.module == module; });
    }
    // Those of them that live on this thread, told here of what was claimed for them.
    QHash<QString, Standing> here;
    // The asynchronous store's answer to a batch of submissions, called on this thread with the
    // outcomes in the order of the batches, and what the standing claims took in their commit.
    std::function<void(std::vector<Submission>, StoreResult<std::vector<SubmitOutcome>>,
                       std::vector<Store::ClaimAfterSubmit>)>
        answer;

    // Runs once for each posted batch. With three batches posted while the store is busy, the
    // counter is found at 3, 2 and 1 as they are taken, and only the third take() flushes, so all
    // three share one commit.
    void take(Batch batch)
    {
        // The time of the commits never runs back, even when the wall clock was set back between
        // two batches: 1000 followed by 990 commits at 1000. For the limit, the latest batch
        // decides.
        m_now = qMax(m_now, batch.now);
        m_maxQueued = batch.maxQueued;
        for (Submission &s : batch.submissions)
            m_pending.push_back(std::move(s));
        // The last batch posted so far is committed at once, with the ones taken before it;
        // those posted meanwhile wait for the next commit, and gather behind it.
        if (batchesPosted.fetch_sub(1) == 1)
            flush();
    }

    void flush()
    {
        if (m_pending.empty())
            return;
        std::vector<Submission> submissions;
        // The swap from Waiting to Taken settles the race with the deadline timer in submit(). A
        // submission the timer withdrew first fails the swap, is dropped here and never reaches
        // the store.
        for (Submission &s : m_pending) {
            int waiting = Waiting;
            if (s.fate->compare_exchange_strong(waiting, Taken))
                submissions.push_back(std::move(s));
        }
        m_pending.clear();
        if (submissions.empty())
            return;
        std::vector<NewMessage> all;
        // Joined in order, as the outcomes are cut apart by position later. Moving the messages
        // out leaves each batch its size, and the answer set in open() still counts by it.
        for (Submission &s : submissions)
            all.insert(all.end(), std::make_move_iterator(s.batch.begin()),
                       std::make_move_iterator(s.batch.end()));
        if (!store) {
            answer(std::move(submissions), notOpen(), {});
            return;
        }
        // One request for each loop in line, in the order they are to claim; the store fills in
        // `claimed` where it took a message for one.
        std::vector<Store::ClaimAfterSubmit> claims;
        for (const InLine &s : standing)
            claims.push_back({s.module, std::nullopt});
        // Set around the store call alone, so the time a batch spent waiting in the queue doesn't
        // count as a stall.
        busySince.store(steadyMs());
        auto result = store->submit(all, m_now, m_maxQueued, claims.empty() ? nullptr : &claims);
        busySince.store(0);
        // A claim stands until it took a message (rolled back with the rest when the commit
        // failed).
        std::erase_if(claims, [&](const Store::ClaimAfterSubmit &c) {
            return !result || !c.claimed;
        });
        for (const Store::ClaimAfterSubmit &c : claims)
            sit(c.module);
        answer(std::move(submissions), std::move(result), std::move(claims));
    }

private:
    std::vector<Submission> m_pending;
    TimeMs m_now = 0;
    qint64 m_maxQueued = 0;
};

AsyncStore::AsyncStore(QObject *parent)
    : QObject(parent), m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    m_thread.setObjectName(u"vk37-store"_s);
    // The timers are only set up here. The probe runs while an open store is down, the poll while
    // a shared store is open, and the stall watch while a store is open and a deadline is set.
    m_probe.setInterval(std::chrono::seconds(1));
    connect(&m_probe, &QTimer::timeout, this, &AsyncStore::probe);
    m_poll.setInterval(std::chrono::seconds(3));
    connect(&m_poll, &QTimer::timeout, this, &AsyncStore::pollDue);
    m_stallWatch.setInterval(std::chrono::milliseconds(100));
    connect(&m_stallWatch, &QTimer::timeout, this, &AsyncStore::watchStall);
}

// Gives one caller a deadline: calls made with another context, or with none, wait as long as the
// store takes. A deadline of 0 turns it off. Set before open(), it has its stall watch started
// there.
void AsyncStore::setAnswerDeadline(const QObject *caller, std::chrono::milliseconds deadline)
{
    m_deadlineCaller = caller;
    m_deadline = deadline;
    if (deadline.count() > 0 && m_worker)
        m_stallWatch.start();
    else
        m_stallWatch.stop();
}

// Finds the store down while a call is still stuck in it and no reply can say so through note().
// With a deadline of 5 s, an operation begun at 10000 is found by the first tick at or after
// 15000. The probe started then queues behind the stuck call, so its success shows that the store
// thread is moving again.
void AsyncStore::watchStall()
{
    if (!m_worker || !m_up || m_deadline.count() <= 0)
        return;
    // Read once, as the worker may set it back to 0 between the test and the subtraction.
    const qint64 since = m_worker->busySince.load();
    // The exchange comes last, so the flag falls only on a real stall. It also keeps storeDown
    // from being told twice when noteHere() clears the flag on the store thread at the same
    // moment.
    if (since == 0 || steadyMs() - since < m_deadline.count() || !m_up.exchange(false))
        return;
    m_probe.start();
    emit storeDown({StoreError::Unavailable,
                    u"the store has not answered for %1"_s.arg(secondsText(m_deadline))});
}

AsyncStore::~AsyncStore()
{
    close();
}

// Starts the store thread and waits until the store is open there or has failed to open. m_worker
// doubles as the mark of an open store and is set only on success, so after a failure calls are
// still answered as not open and open() may be tried again.
StoreResult<void> AsyncStore::open(const StoreOptions &options)
{
    if (m_worker)
        return StoreError{StoreError::Refused, u"the store is open already"_s};
    auto *worker = new Worker;
    worker->moveToThread(&m_thread);
    // Hands the worker's end to its own thread: it is deleted as the thread finishes, and must not
    // be deleted anywhere else.
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    worker->answer = [this, worker](std::vector<Submission> submissions,
                                    StoreResult<std::vector<SubmitOutcome>> result,
                                    std::vector<Store::ClaimAfterSubmit> claims) {
        // The send loops on this thread get what was claimed for them at once (their frames go
        // out before the submissions are answered); the others theirs on the asynchronous
        // store's thread, then each submission its share of the outcomes.
        QSet<qint64> claimedIds;
        std::vector<Store::ClaimAfterSubmit> elsewhere;
        for (Store::ClaimAfterSubmit &c : claims) {
            claimedIds.insert(c.claimed->id);
            const auto standing = worker->here.constFind(c.module);
            if (standing == worker->here.cend()) {
                elsewhere.push_back(std::move(c));
                continue;
            }
            // Copied and taken out of the hash before the call, since the loop may stand by again
            // for the same module from within it and so change the hash.
            const Standing taken = *standing;
            worker->here.erase(standing);
            const Message &m = *c.claimed;
            emit messageChanged(m);
            if (taken.context && taken.claimed)
                taken.claimed(m);
            else
                release(m.id, m.partInFlight.value_or(m.partsAcknowledged), c.module, nullptr, {},
                        m.leaseEpoch);
        }
        QMetaObject::invokeMethod(
            this,
            [this, submissions = std::move(submissions), result = std::move(result),
             claims = std::move(elsewhere), claimedIds = std::move(claimedIds)]() mutable {
                // Noted before anyone is answered, so a caller that asks for the state in its
                // reply already sees the store down.
                note(Access::Writes, result ? nullptr : &result.error());
                for (const Store::ClaimAfterSubmit &c : claims)
                    takeClaim(c);
                // Walks the outcomes in step with the submissions. With batches of 2 and 3
                // messages, the first gets outcomes 0 and 1, the second 2 to 4.
                std::size_t at = 0;
                for (Submission &s : submissions) {
                    const std::size_t n = s.batch.size();
                    // Answered already when the asynchronous store's deadline came first.
                    int taken = Taken;
                    // Only the reply is dropped when the deadline answered first. The messages
                    // were stored all the same, so their signals still go out and `at` still moves
                    // past their outcomes.
                    if (!s.fate->compare_exchange_strong(taken, Answered))
                        s.done = nullptr;
                    if (result) {
                        std::vector<SubmitOutcome> share(result.value().begin() + at,
                                                         result.value().begin() + at + n);
                        at += n;
                        for (const SubmitOutcome &o : share) {
                            // One claimed in the same commit was told as it is now (sending).
                            if (o.status == SubmitOutcome::Created &&
                                !claimedIds.contains(o.message->id))
                                emit messageChanged(*o.message);
                        }
                        if (s.done && (!s.guarded || s.context))
                            s.done(std::move(share));
                    } else if (s.done && (!s.guarded || s.context)) {
                        // The commit is shared, and so is its failure: each submission in it gets
                        // the same error.
                        s.done(result.error());
                    }
                }
            },
            Qt::QueuedConnection);
    };
    m_thread.start();

    std::optional<StoreError> failure;
    bool shared = false;
    // Blocks until the store has been opened or refused, which keeps the captured locals valid and
    // lets open() return the failure itself.
    QMetaObject::invokeMethod(
        worker,
        [this, worker, &options, &failure, &shared] {
            StoreResult<std::unique_ptr<Store>> opened = openStore(options);
            if (!opened) {
                failure = opened.error();
                return;
            }
            worker->store = std::move(opened).value();
            shared = worker->store->isShared();
            // Heard on the store's thread, told on the asynchronous store's.
            worker->store->setNoticeHandler([this](const StoreNotice &notice) {
                QMetaObject::invokeMethod(
                    this, [this, notice] { noticed(notice); }, Qt::QueuedConnection);
            });
        },
        Qt::BlockingQueuedConnection);
    // Ending the thread also deletes the worker, through the connection made above.
    if (failure) {
        m_thread.quit();
        m_thread.wait();
        return *failure;
    }
    m_worker = worker;
    m_up = true;
    m_shared = shared;
    // Changes made by others sharing the store bring no reply here, so listeners are told to look
    // again at each tick, besides the notices.
    if (m_shared)
        m_poll.start();
    if (m_deadline.count() > 0)
        m_stallWatch.start();
    return {};
}

// Runs on this object's thread, queued there by the notice handler. The signals carry an id at
// most, so a listener has to ask the store for what changed.
void AsyncStore::noticed(const StoreNotice &notice)
{
    switch (notice.kind) {
    case StoreNotice::QueueChanged:
        emit queueChanged();
        return;
    case StoreNotice::MessageFinished:
        emit messageFinishedElsewhere(notice.id);
        return;
    case StoreNotice::InboxAppended:
        emit inboxAppended(notice.id);
        return;
    case StoreNotice::Reconnected:
        // What was told while the connection was down is lost: look at everything again.
        emit queueChanged();
        emit pollDue();
        return;
    }
}

// Has no effect unless the store is open, and isn't kept for a later open(); it has to be called
// again after one.
void AsyncStore::setLeaseLength(std::chrono::milliseconds length)
{
    if (!m_worker)
        return;
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, length] {
            if (worker->store)
                worker->store->setLeaseLength(length);
        },
        Qt::QueuedConnection);
}

// Like setLeaseLength(), lost when no store is open. The worker gets its own copy of the rules, so
// the caller may go on changing its own.
void AsyncStore::setClaimRules(const QHash<QString, ClaimRules> &rules)
{
    if (!m_worker)
        return;
    Worker *worker = m_worker;
    // Queued behind the calls made before it, ahead of those made after.
    QMetaObject::invokeMethod(
        worker,
        [worker, rules] {
            if (worker->store)
                worker->store->setClaimRules(rules);
        },
        Qt::QueuedConnection);
}

void AsyncStore::moduleUse(QObject *context, Reply<QHash<QString, ModuleUse>> done)
{
    // now() is read as the call is made and not as it runs, here and in the calls below that take
    // a time, so waiting in the queue doesn't shift the moment a request is judged by.
    call<QHash<QString, ModuleUse>>(context, std::move(done), Access::Reads,
                                    [now = now()](Store &s) { return s.moduleUse(now); });
}

// Ends things in an order that leaves no gathered submission or claim behind: submissions are
// posted, claims settled, the store closed behind the calls already queued, and the thread joined.
// It must not be called on the store thread, where the blocking calls would wait for themselves.
// Replies queued by the last calls reach their callers only if this object lives on and its event
// loop runs again.
void AsyncStore::close()
{
    if (!m_worker)
        return;
    // Has to come while m_worker is still set, or the submissions gathered this turn would be
    // answered as not open instead of being stored.
    postSubmissions();
    m_probe.stop();
    m_poll.stop();
    m_stallWatch.stop();
    Worker *worker = m_worker;
    // The claims the store's thread made for loops standing by are given to them (or back to
    // the queue) while calls can still be made, not left in flight; its last commit claims
    // nothing.
    if (m_stoodBy) {
        // Emptied before the waiting answers are delivered below, so takeClaim() finds no loop for
        // them and releases each claim to the queue.
        m_standing.clear();
        // Waits behind the batches posted so far, so their commits are done and their answers
        // already queued to this object when it returns.
        QMetaObject::invokeMethod(
            worker, [worker] { worker->standing.clear(); }, Qt::BlockingQueuedConnection);
        // Delivers those answers now. The releases they cause are queued to the worker ahead of
        // the closing step, which works only because m_worker is still set.
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    // From here on, new calls are answered as not open and can't slip in behind the closing of the
    // store.
    m_worker = nullptr;
    // Queued behind every call made so far: they run first, then the store closes on its thread.
    QMetaObject::invokeMethod(
        worker,
        [worker] {
            // Nothing more is claimed for the send loops on the store's thread.
            for (auto it = worker->here.keyBegin(); it != worker->here.keyEnd(); ++it)
                worker->sit(*it);
            worker->here.clear();
            worker->flush();
            worker->store.reset();
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait(); // the worker is deleted as the thread ends
}

// Returns once `f` has run, so `f` may capture the caller's locals. On the store thread it is
// called directly, as a blocking call to one's own thread would never return. Without an open
// store it runs on the calling thread.
void AsyncStore::runOnStoreThread(const std::function<void()> &f)
{
    if (!m_worker || QThread::currentThread() == &m_thread) {
        f();
        return;
    }
    QMetaObject::invokeMethod(m_worker, f, Qt::BlockingQueuedConnection);
}

quint64 AsyncStore::commitCount() const
{
    return m_worker && m_worker->store ? m_worker->store->commitCount() : 0;
}

// Keeps the up state and tells each change of it once: three queued calls that fail in a row emit
// one storeDown. A failure in a call of any kind takes the store down, but only a successful probe
// brings it up again; an ordinary success changes nothing. After close() there is no worker, so no
// probe is started.
void AsyncStore::note(Access access, const StoreError *error)
{
    if (error && storeFailed(*error)) {
        if (m_up.exchange(false)) {
            if (m_worker)
                m_probe.start();
            emit storeDown(*error);
        }
    } else if (!error && access == Access::Probe && !m_up) {
        m_up = true;
        m_probe.stop();
        emit storeUp();
    }
}

// Does the work of note() for calls answered on the store thread. The timer and the signals are
// left to this object's thread, since a QTimer can only be started on its own thread.
void AsyncStore::noteHere(Access access, const StoreError *error)
{
    if (error && storeFailed(*error)) {
        // Down at once for the caller here (it asks isUp() next); told on the main thread.
        if (m_up.exchange(false))
            QMetaObject::invokeMethod(
                this,
                [this, error = *error] {
                    if (m_worker)
                        m_probe.start();
                    emit storeDown(error);
                },
                Qt::QueuedConnection);
    } else if (!error && access == Access::Probe && !m_up) {
        // The flag isn't raised here: note() raises it on the other thread, together with stopping
        // the probe and telling storeUp.
        QMetaObject::invokeMethod(
            this, [this] { note(Access::Probe, nullptr); }, Qt::QueuedConnection);
    }
}

void AsyncStore::probe()
{
    // One at a time: a store that hangs would gather a probe a period behind it.
    if (m_probing)
        return;
    m_probing = true;
    // The result is ignored here because it has already passed through note(), which is what
    // brings the store up. After a failure the timer simply asks again at its next tick.
    checkHealth(this, [this](const StoreResult<void> &) { m_probing = false; });
}

template <typename T>
void AsyncStore::deliver(QObject *context, bool guarded, Reply<T> done,
                         const StoreResult<T> &result)
{
    if (done && (!guarded || context))
        done(result);
}

// Serves a caller living on the store thread: the operation, the reply and the signals all run in
// one closure there, with no deadline and no second hop. The call is still queued rather than run
// at once, so it keeps its place behind earlier ones and the reply never comes before this
// returns. There must be a worker.
template <typename T, typename Op, typename Tell>
void AsyncStore::callHere(QObject *context, Reply<T> done, Access access, Op op, Tell tell)
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [this, worker, guard = QPointer<QObject>(context), done = std::move(done), access,
         op = std::move(op), tell = std::move(tell)]() mutable {
            worker->busySince.store(steadyMs());
            StoreResult<T> result = worker->store ? op(*worker->store) : StoreResult<T>(notOpen());
            worker->busySince.store(0);
            noteHere(access, result ? nullptr : &result.error());
            // The caller's next step first (a send loop's next frame), then the others are told
            // (on the main thread, which this wakes).
            if (done && guard)
                done(result);
            if constexpr (!std::is_void_v<T>) {
                if (result)
                    tell(result.value());
            }
        },
        Qt::QueuedConnection);
}

// Carries most calls: `op` runs on the store thread, then its result comes back here to be noted,
// told to listeners through `tell` (on success only) and given to the caller last. A caller on the
// store thread gets its reply before the signals instead. `op` runs after the caller has returned,
// so it must hold its arguments by value.
template <typename T, typename Op, typename Tell>
void AsyncStore::call(QObject *context, Reply<T> done, Access access, Op op, Tell tell)
{
    if (onStoreThread(context)) {
        callHere<T>(context, std::move(done), access, std::move(op), std::move(tell));
        return;
    }
    // Kept apart from the pointer, which is null both for a caller destroyed since, who gets no
    // answer, and for one that gave no context, who gets one regardless.
    const bool guarded = context != nullptr;
    QPointer<QObject> guard(context);
    // Answered once: by the store, or by the deadline when the caller has one.
    auto answered = std::make_shared<bool>(false);
    if (context && context == m_deadlineCaller && m_deadline.count() > 0 && done) {
        // Bound to the caller, so the timer is dropped if the caller is destroyed. It fires on the
        // caller's thread, and `answered` is a plain bool, so the deadline caller has to live on
        // the same thread as this object.
        QTimer::singleShot(m_deadline, context, [answered, done, deadline = m_deadline] {
            if (std::exchange(*answered, true))
                return;
            done(StoreResult<T>(unanswered(deadline)));
        });
    }
    // An answer after the deadline doesn't reach the caller again, but it is still noted and told.
    // With a deadline of 5 s and a store that takes 7, the caller hears `unanswered` at 5 s and
    // the listeners hear of the change at 7 s.
    auto answer = [this, guard, guarded, done = std::move(done), access, answered,
                   tell = std::move(tell)](const StoreResult<T> &result) {
        note(access, result ? nullptr : &result.error());
        if constexpr (!std::is_void_v<T>) {
            if (result)
                tell(result.value());
        }
        if (!std::exchange(*answered, true))
            deliver<T>(guard.data(), guarded, done, result);
    };
    // Queued even though the answer is known, so a reply never runs before the call that asked for
    // it has returned.
    if (!m_worker) {
        QMetaObject::invokeMethod(
            this, [answer = std::move(answer)] { answer(StoreResult<T>(notOpen())); },
            Qt::QueuedConnection);
        return;
    }
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [this, worker, op = std::move(op), answer = std::move(answer)]() mutable {
            worker->busySince.store(steadyMs());
            StoreResult<T> result = worker->store ? op(*worker->store) : StoreResult<T>(notOpen());
            worker->busySince.store(0);
            QMetaObject::invokeMethod(
                this, [answer = std::move(answer), result = std::move(result)] { answer(result); },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// For calls that emit no signal of their own.
template <typename T, typename Op>
void AsyncStore::call(QObject *context, Reply<T> done, Access access, Op op)
{
    call<T>(context, std::move(done), access, std::move(op), [](const auto &) {});
}

// --- submissions

void AsyncStore::submit(std::vector<NewMessage> batch, QObject *context,
                        Reply<std::vector<SubmitOutcome>> done)
{
    // The first submission of an event loop turn queues the posting; those added before it runs
    // travel in the same batch. The list is empty again after that, so the next submission queues
    // another.
    if (m_submissions.empty())
        QMetaObject::invokeMethod(this, &AsyncStore::postSubmissions, Qt::QueuedConnection);
    m_submissions.push_back({std::move(batch), context, context != nullptr, std::move(done)});
    if (context && context == m_deadlineCaller && m_deadline.count() > 0 &&
        m_submissions.back().done) {
        // The fate tells what the caller may be told. From Waiting to Withdrawn, flush() will pass
        // the submission over: it is surely not stored, `unanswered` is cleared and it can be sent
        // again. From Taken to AnsweredLate, the commit is under way and may succeed, so
        // `unanswered` stays set and the later reply is dropped. If neither swap succeeds, the
        // answer was given already.
        QTimer::singleShot(m_deadline, context,
                           [fate = m_submissions.back().fate, done = m_submissions.back().done,
                            deadline = m_deadline] {
                               // Not begun: never stored. Under way: it may be.
                               int waiting = Waiting;
                               if (fate->compare_exchange_strong(waiting, Withdrawn)) {
                                   StoreError withdrawn = unanswered(deadline);
                                   withdrawn.unanswered = false;
                                   done(withdrawn);
                                   return;
                               }
                               int taken = Taken;
                               if (fate->compare_exchange_strong(taken, AnsweredLate))
                                   done(unanswered(deadline));
                           });
    }
}

void AsyncStore::postSubmissions()
{
    if (m_submissions.empty())
        return;
    std::vector<Submission> submissions;
    // Emptied before anyone is answered, so a submission made from within a reply starts a new
    // list and queues a posting of its own.
    submissions.swap(m_submissions);
    if (!m_worker) {
        for (Submission &s : submissions) {
            if (s.done && (!s.guarded || s.context))
                s.done(notOpen());
        }
        return;
    }
    Worker *worker = m_worker;
    // Counted before it is queued: an earlier batch being taken meanwhile then finds the count
    // above 1 and leaves its commit to this one.
    worker->batchesPosted.fetch_add(1);
    QMetaObject::invokeMethod(
        worker,
        [worker, batch = Worker::Batch{std::move(submissions), now(), m_maxQueued}]() mutable {
            worker->take(std::move(batch));
        },
        Qt::QueuedConnection);
}

// --- the HTTP routes

void AsyncStore::message(qint64 id, QObject *context, Reply<std::optional<Message>> done)
{
    call<std::optional<Message>>(context, std::move(done), Access::Reads,
                                 [id](Store &s) { return s.message(id); });
}

void AsyncStore::messages(MessageQuery query, QObject *context, Reply<MessagePage> done)
{
    call<MessagePage>(context, std::move(done), Access::Reads,
                      [query = std::move(query)](Store &s) { return s.messages(query); });
}

void AsyncStore::cancel(qint64 id, QObject *context, Reply<Change> done)
{
    call<Change>(
        context, std::move(done), Access::Writes,
        [id, now = now()](Store &s) { return s.cancel(id, now); },
        [this](const Change &c) {
            // The store can answer without an error and yet have changed nothing, so the signal
            // depends on the status, while the caller gets the answer either way. The other calls
            // that return a Change work alike.
            if (c.status == Change::Done)
                emit messageChanged(*c.message);
        });
}

void AsyncStore::retry(qint64 id, TimeMs renewExpires, QObject *context, Reply<Change> done)
{
    call<Change>(
        context, std::move(done), Access::Writes,
        [id, renewExpires, now = now()](Store &s) { return s.retry(id, now, renewExpires); },
        [this](const Change &c) {
            if (c.status == Change::Done)
                emit messageChanged(*c.message);
        });
}

void AsyncStore::status(QObject *context, Reply<QueueStatus> done)
{
    call<QueueStatus>(context, std::move(done), Access::Reads, [](Store &s) { return s.status(); });
}

void AsyncStore::inbox(InboxQuery query, QObject *context, Reply<InboxPage> done)
{
    call<InboxPage>(context, std::move(done), Access::Reads,
                    [query = std::move(query)](Store &s) { return s.inbox(query); });
}

// --- the send loop

void AsyncStore::claimNext(const QString &module, QObject *context,
                           Reply<std::optional<Message>> done)
{
    call<std::optional<Message>>(
        context, std::move(done), Access::Writes,
        [module, now = now()](Store &s) { return s.claimNext(module, now); },
        [this](const std::optional<Message> &m) {
            // Finding nothing to claim is a success with an empty value: no signal, and the caller
            // is answered with the empty value.
            if (m)
                emit messageChanged(*m);
        });
}

void AsyncStore::acknowledge(qint64 id, int part, const QString &module, AfterAck after,
                             QObject *context, Reply<Acknowledged> done, qint64 epoch)
{
    call<Acknowledged>(
        context, std::move(done), Access::Writes,
        [id, part, module, after, epoch, now = now()](Store &s) {
            return s.acknowledge(id, part, module, after, now, epoch);
        },
        [this](const Acknowledged &a) {
            if (a.status != Change::Done)
                return;
            emit messageChanged(*a.acknowledged);
            // What is handed over can belong to the message just acknowledged, which has been told
            // already. Acknowledging 7 and handing over 7 gives one signal; handing over 8 gives
            // two.
            if (a.handedOver && a.handedOver->id != a.acknowledged->id)
                emit messageChanged(*a.handedOver);
        });
}

void AsyncStore::fail(qint64 id, int part, std::optional<int> subCode, const QString &error,
                      int maxAttempts, QObject *context, Reply<Change> done, qint64 epoch)
{
    call<Change>(
        context, std::move(done), Access::Writes,
        [=, now = now()](Store &s) {
            return s.fail(id, part, subCode, error, maxAttempts, now, epoch);
        },
        [this](const Change &c) {
            if (c.status == Change::Done)
                emit messageChanged(*c.message);
        });
}

// Gives a claimed part back. `epoch` is the lease epoch the message carried when it was claimed,
// as takeClaim() passes it.
void AsyncStore::release(qint64 id, int part, const QString &module, QObject *context,
                         Reply<Change> done, qint64 epoch)
{
    call<Change>(
        context, std::move(done), Access::Writes,
        [id, part, module, epoch, now = now()](Store &s) {
            return s.release(id, part, module, now, epoch);
        },
        [this](const Change &c) {
            if (c.status == Change::Done)
                emit messageChanged(*c.message);
        });
}

// An answer of false is no error and leaves the store up, so the caller has to look at the value
// as well as at the error.
void AsyncStore::renewLease(qint64 id, const QString &module, qint64 epoch, QObject *context,
                            Reply<bool> done)
{
    call<bool>(context, std::move(done), Access::Writes,
               [id, module, epoch](Store &s) { return s.renewLease(id, module, epoch); });
}

void AsyncStore::nextWake(const QString &module, QObject *context,
                          Reply<std::optional<TimeMs>> done)
{
    call<std::optional<TimeMs>>(
        context, std::move(done), Access::Reads,
        [module, now = now()](Store &s) { return s.nextWake(module, now); });
}

void AsyncStore::leaveIdle(const QString &module, QObject *context, Reply<void> done)
{
    call<void>(context, std::move(done), Access::Writes,
               [module](Store &s) { return s.leaveIdle(module); });
}

void AsyncStore::makeUncertain(qint64 id, const QString &reason, QObject *context,
                               Reply<Change> done, qint64 epoch)
{
    call<Change>(
        context, std::move(done), Access::Writes,
        [id, reason, epoch, now = now()](Store &s) {
            return s.makeUncertain(id, reason, now, epoch);
        },
        [this](const Change &c) {
            if (c.status == Change::Done)
                emit messageChanged(*c.message);
        });
}

void AsyncStore::recoverInFlight(const QString &module, const QString &reason, QObject *context,
                                 Reply<std::vector<Message>> done)
{
    call<std::vector<Message>>(
        context, std::move(done), Access::Writes,
        [module, reason, now = now()](Store &s) { return s.recoverInFlight(module, reason, now); },
        [this](const std::vector<Message> &changed) {
            for (const Message &m : changed)
                emit messageChanged(m);
        });
}

void AsyncStore::standBy(const QString &module, QObject *context,
                         std::function<void(const Message &)> claimed,
                         std::pair<qint64, int> order)
{
    // Returns without a word when no store is open or the store is shared: no claim will come, and
    // the loop has to claim for itself. Otherwise the place in line is kept by the worker, and the
    // callback by the thread that will call it: in `here` for loops on the store thread, in
    // m_standing for the others.
    if (!m_worker || m_shared)
        return;
    if (onStoreThread(context)) {
        // `here` and the line are changed without a lock, so this branch belongs to the store
        // thread alone.
        Q_ASSERT(QThread::currentThread() == &m_thread);
        m_worker->here.insert(module, {context, std::move(claimed)});
        m_worker->stand(module, order);
        return;
    }
    // Stored before the place in line is asked for, so no claim can come back without finding its
    // callback.
    m_standing.insert(module, {context, std::move(claimed)});
    // Tells close() that claims may be on their way to this thread, even if m_standing is empty by
    // then.
    m_stoodBy = true;
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, module, order] { worker->stand(module, order); },
        Qt::QueuedConnection);
}

// Goes by the calling thread, not by a context as standBy() does, so a loop has to stand down on
// the thread it lives on. From outside the store thread, the place in line is lost only when the
// queued call runs; a claim made before that comes to takeClaim(), which finds no callback and
// releases it.
void AsyncStore::standDown(const QString &module)
{
    if (m_worker && QThread::currentThread() == &m_thread) {
        m_worker->here.remove(module);
        m_worker->sit(module);
        return;
    }
    m_standing.remove(module);
    if (!m_worker)
        return;
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, module] { worker->sit(module); }, Qt::QueuedConnection);
}

// What a standing claim took: to its send loop while it stands by, else back to the queue.
void AsyncStore::takeClaim(const Store::ClaimAfterSubmit &claim)
{
    const Message &m = *claim.claimed;
    const auto standing = m_standing.constFind(claim.module);
    if (standing != m_standing.cend() && standing->context && standing->claimed) {
        // Copied because the erase destroys the entry, and erased before the call because the loop
        // may stand by again from within it.
        const std::function<void(const Message &)> claimed = standing->claimed;
        m_standing.erase(standing);
        emit messageChanged(m);
        claimed(m);
        return;
    }
    emit messageChanged(m);
    // The part given back is the one in flight or, if none is marked, the one numbered by the
    // count of acknowledged parts: with 2 acknowledged, part 2. Nobody waits for this reply;
    // listeners hear of the release through its signal.
    release(m.id, m.partInFlight.value_or(m.partsAcknowledged), claim.module, nullptr, {},
            m.leaseEpoch);
}

void AsyncStore::expire(QObject *context, Reply<std::vector<Message>> done)
{
    call<std::vector<Message>>(
        context, std::move(done), Access::Writes, [now = now()](Store &s) { return s.expire(now); },
        [this](const std::vector<Message> &changed) {
            for (const Message &m : changed)
                emit messageChanged(m);
        });
}

void AsyncStore::purge(std::chrono::milliseconds keep, QObject *context, Reply<Purged> done)
{
    // Turns the time to keep into a cut-off: at 1000000 with 60000 ms to keep, the store is given
    // 940000, and the present time beside it.
    call<Purged>(context, std::move(done), Access::Writes,
                 [keep, now = now()](Store &s) { return s.purge(now - keep.count(), now); });
}

// --- the inbox

void AsyncStore::appendInbox(std::vector<InboxEntry> entries, QObject *context,
                             Reply<std::vector<InboxEntry>> done)
{
    // The operation gives its entries away to the store, so it can run only once, which is how
    // call() uses it.
    call<std::vector<InboxEntry>>(
        context, std::move(done), Access::Writes,
        [entries = std::move(entries)](Store &s) mutable {
            return s.appendInbox(std::move(entries));
        },
        [this](const std::vector<InboxEntry> &stored) {
            // One signal for the whole batch, with the id of its last entry, so a listener must
            // not take it for a single new entry. An empty batch emits none.
            if (!stored.empty())
                emit inboxAppended(stored.back().id);
        });
}

void AsyncStore::pendingHooks(int limit, QObject *context, Reply<std::vector<InboxEntry>> done)
{
    call<std::vector<InboxEntry>>(context, std::move(done), Access::Reads,
                                  [limit](Store &s) { return s.pendingHooks(limit); });
}

void AsyncStore::markHookDone(qint64 id, QObject *context, Reply<void> done)
{
    call<void>(context, std::move(done), Access::Writes,
               [id](Store &s) { return s.markHookDone(id); });
}

// --- upkeep

void AsyncStore::checkHealth(QObject *context, Reply<void> done)
{
    // The one call made as a probe, and so the one whose success can bring the store up again. It
    // waits in the same queue as the others, so an answer also shows that the store thread is
    // free.
    call<void>(context, std::move(done), Access::Probe,
               [now = now()](Store &s) { return s.checkHealth(now); });
}

} // namespace gateway::store
