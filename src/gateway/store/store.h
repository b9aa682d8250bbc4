#pragma once

// The store behind one interface: messages, their idempotency keys and the inbox. Synchronous:
// every call runs on the thread that opened the store and is one transaction at most. The main
// thread reaches it through AsyncStore (async_store.h), which runs it on a thread of its own.
//
// Each operation answers its outcome, or a StoreError when the store itself failed (then nothing
// of the operation was stored). Outcomes a caller expects (a key reused with other fields, a
// cancel of a message already sent) are values of the answer, not errors.

#include "store/message.h"

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::store {

struct StoreError {
    enum Kind {
        Unavailable,  // cannot read or write now: disk full, read-only, I/O error, cannot open
        Corrupt,      // the file is not a store, or is damaged
        SchemaTooNew, // written by a newer program: refused, left as it is
        Refused,      // a request the store will not carry out (a backup file that exists)
        Internal,     // a fault of this program
    };
    Kind kind = Internal;
    QString text; // for the log; never holds a message's text or number
    // The store did not answer in time (AsyncStore::setAnswerDeadline): unlike any other error,
    // the operation may still be carried out.
    bool unanswered = false;
};

// An operation's answer or its error. StoreResult<void> carries no value.
template <typename T> class [[nodiscard]] StoreResult
{
public:
    StoreResult(T value) : m_value(std::move(value)) {}
    StoreResult(StoreError error) : m_value(std::move(error)) {}

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return std::get<0>(m_value); }
    T &value() & { return std::get<0>(m_value); }
    T &&value() && { return std::get<0>(std::move(m_value)); }
    const T *operator->() const { return &value(); }
    const StoreError &error() const { return std::get<1>(m_value); }

private:
    std::variant<T, StoreError> m_value;
};

template <> class [[nodiscard]] StoreResult<void>
{
public:
    StoreResult() = default;
    StoreResult(StoreError error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const StoreError &error() const { return *m_error; }

private:
    std::optional<StoreError> m_error;
};

// One item of a submitted batch, answered in the batch's order.
struct SubmitOutcome {
    enum Status {
        Created,    // 201
        Existing,   // 200: the same key with the same fields, the message made then
        KeyReused,  // 422: the same key with other fields
        InProgress, // 409: the same key as an earlier item of the same commit
        QueueFull,  // 429: maxQueued messages are waiting
        // 422: pinned to a name no gateway of this fleet ever ran under (only a shared store
        // tells it; a store of one gateway leaves the name to its API)
        UnknownModule,
    };
    Status status = Created;
    std::optional<Message> message; // Created, Existing
};

// The answer to a change of one message's state.
struct Change {
    enum Status {
        Done,
        NotFound, // 404
        Conflict, // 409: its state does not allow the change (or the send loop's view is stale)
    };
    Status status = Done;
    std::optional<Message> message; // as it is now; none when not found
};

enum class Order { Ascending, Descending };

struct MessageQuery {
    QList<MessageState> states;  // empty: every state
    QString to;                  // null: every recipient; else only those to this number
    std::optional<qint64> after; // the cursor: ids after it in the order asked
    int limit = 100;             // 1 to 1000 (clamped)
    Order order = Order::Ascending;
};

struct MessagePage {
    std::vector<Message> messages;
    std::optional<qint64> next; // the cursor of the next page; none when this is the last
};

struct InboxQuery {
    std::optional<qint64> after;
    int limit = 100; // 1 to 1000 (clamped)
    Order order = Order::Ascending;
};

struct InboxPage {
    std::vector<InboxEntry> entries;
    std::optional<qint64> next;
};

struct QueueStatus {
    qint64 counts[MessageStateCount] = {}; // by MessageState
    std::optional<TimeMs> oldestQueued;    // the created time of the oldest queued message

    qint64 count(MessageState state) const { return counts[int(state)]; }
};

// What the send loop does after an acknowledgement.
enum class AfterAck {
    // In the same commit: the message's next part in flight, or after its last part the next
    // due message's first part. The instant path: one commit per part.
    HandNext,
    // Nothing in flight after it (the loop must wait, e.g. --min-interval): a message with parts
    // left goes back to queued with the acknowledged parts kept.
    Pause,
};

struct Acknowledged {
    // Done; NotFound; Conflict when that part of it is not in flight on this module (nothing
    // changed: a stale view of the send loop).
    Change::Status status = Change::Done;
    // As it is now: sending its next part, queued, sent or expired (Done, Conflict).
    std::optional<Message> acknowledged;
    // The message whose part partInFlight the loop hands to the module now; none: nothing is due.
    std::optional<Message> handedOver;
};

// Any epoch: a change the send loop makes without naming its claim's (a store of one gateway, the
// tests of the rules that do not depend on it).
constexpr qint64 AnyEpoch = -1;

// What a store shared by a fleet tells of changes made by the other gateways.
struct StoreNotice {
    enum Kind {
        QueueChanged,    // a message may have become due
        MessageFinished, // message `id` reached a final state
        InboxAppended,   // inbox entries up to `id` were committed
        Reconnected,     // the connection was made again: anything may have changed meanwhile
    };
    Kind kind = QueueChanged;
    qint64 id = 0;
};

struct Purged {
    qint64 messages = 0;
    qint64 inboxEntries = 0;
    qint64 keys = 0;
};

// In a fleet: how long a message that became due is left to a gateway whose module has been
// idle longer than the claiming one's (claimNext).
constexpr std::chrono::milliseconds SpreadWait{200};

// What one module of a pool may claim, besides what nextMessage's rules allow.
struct ClaimRules {
    // The routes as this module sees them: a recipient that starts with `first` goes through it
    // (true) or only through others (false); the longest prefix first, of equal ones the first
    // route's. A message pinned to a module goes by its pin, whatever the routes say.
    std::vector<std::pair<QString, bool>> routes;
    // At most `count` parts handed over in the last `minutes` whole minutes (the current one
    // among them): a message whose parts left do not fit waits for another module or the window.
    struct Limit {
        int minutes = 60;
        int count = 0;
    };
    std::vector<Limit> limits;
};

// Parts a module handed over and entries it reported, in the current minute, the current and the
// 59 minutes before, and the current and the 1,439 before.
struct ModuleUse {
    qint64 sent[3] = {};
    qint64 received[3] = {};
};

// The windows of ModuleUse, in minutes.
constexpr int UseWindowMinutes[3] = {1, 60, 1440};

// A failed part is tried again after this times the tries it had.
constexpr std::chrono::milliseconds RetryBackoff = std::chrono::seconds(30);

class Store
{
public:
    virtual ~Store() = default;

    // --- submissions and the HTTP routes

    // A batch of new messages in one commit, answered item by item. maxQueued bounds the
    // messages waiting (queued or sending), this batch's included. With `claims`, send loops
    // that found nothing due wait for these: when the batch created a message, the next due
    // message for each claim's module is claimed as claimNext() would, in the same commit.
    struct ClaimAfterSubmit {
        QString module;
        std::optional<Message> claimed;
    };
    virtual StoreResult<std::vector<SubmitOutcome>>
    submit(const std::vector<NewMessage> &batch, TimeMs now, qint64 maxQueued,
           std::vector<ClaimAfterSubmit> *claims = nullptr) = 0;
    virtual StoreResult<std::optional<Message>> message(qint64 id) = 0;
    virtual StoreResult<MessagePage> messages(const MessageQuery &query) = 0;
    // queued -> cancelled; any other state: Conflict.
    virtual StoreResult<Change> cancel(qint64 id, TimeMs now) = 0;
    // uncertain or failed -> queued from its first unacknowledged part, attempts reset, due at
    // once; its expiry moved to renewExpires when that is later (an operator's decision to send it
    // now should not expire at once). Any other state: Conflict.
    virtual StoreResult<Change> retry(qint64 id, TimeMs now, TimeMs renewExpires) = 0;
    virtual StoreResult<QueueStatus> status() = 0;

    // --- the send loop of one module

    // The next message to hand over, read only: queued, due (notBefore <= now, expires > now),
    // for any module or pinned to this one; high before normal, then oldest first; never one
    // with an unfinished (sending, or queued and not expired) earlier message to the same
    // recipient, even while that one waits for its backoff.
    virtual StoreResult<std::optional<Message>> nextMessage(const QString &module, TimeMs now) = 0;
    // nextMessage and markInFlight of its first unacknowledged part, in one commit. In a fleet
    // the one idle longest takes the work: a message due for less than SpreadWait, not pinned
    // to this module, is left to a connected gateway whose module has been idle longer (it
    // heard of the message too); past SpreadWait any gateway takes it. A claim that finds
    // nothing marks the module idle from then on, one that takes a message marks it busy.
    virtual StoreResult<std::optional<Message>> claimNext(const QString &module, TimeMs now) = 0;
    // The write-ahead mark, committed before part k goes to the socket: queued -> sending, the
    // part's tries counted. Conflict unless queued with exactly `part` parts acknowledged.
    virtual StoreResult<Change> markInFlight(qint64 id, int part, const QString &module,
                                             TimeMs now) = 0;
    // Part k acknowledged (and, by `after`, what is handed over next) in one commit. Conflict
    // unless part k of the message is in flight on this module under the claim of `epoch`
    // (Message::leaseEpoch; AnyEpoch: whichever). A message past its expiry with parts left
    // becomes expired instead of sending its next part.
    virtual StoreResult<Acknowledged> acknowledge(qint64 id, int part, const QString &module,
                                                  AfterAck after, TimeMs now,
                                                  qint64 epoch = AnyEpoch) = 0;
    // A failure frame for part k in flight. subCode 0 (too long): failed at once. Any other, or
    // none: queued again with notBefore = now + RetryBackoff x its tries, until the part had
    // maxAttempts tries: then failed. `error` is kept as the message's error either way.
    // Conflict unless part k is in flight under the claim of `epoch`.
    virtual StoreResult<Change> fail(qint64 id, int part, std::optional<int> subCode,
                                     const QString &error, int maxAttempts, TimeMs now,
                                     qint64 epoch = AnyEpoch) = 0;
    // sending -> queued, the try not counted: the part marked in flight never reached the socket
    // (the link went down, or the send loop was stopped, between the mark and the write).
    // Conflict unless part `part` of the message is in flight on this module (under `epoch`).
    virtual StoreResult<Change> release(qint64 id, int part, const QString &module, TimeMs now,
                                        qint64 epoch = AnyEpoch) = 0;
    // When the send loop has something to do next without being told: the earliest time after
    // `now` at which a queued message for this module (or any) leaves its backoff, or a queued
    // message expires, or (in a fleet) another gateway's lease lapses; none when nothing waits
    // for a time.
    virtual StoreResult<std::optional<TimeMs>> nextWake(const QString &module, TimeMs now) = 0;
    // sending -> uncertain: the part may have reached the network. Conflict unless sending
    // (under `epoch`).
    virtual StoreResult<Change> makeUncertain(qint64 id, const QString &reason, TimeMs now,
                                              qint64 epoch = AnyEpoch) = 0;
    // At start: every message with a part in flight on this module -> uncertain. A store of one
    // gateway: every message in flight, whatever name it was marked under (the gateway's name
    // may have changed since). In a fleet only this module's: the others' are theirs until
    // their leases lapse.
    virtual StoreResult<std::vector<Message>>
    recoverInFlight(const QString &module, const QString &reason, TimeMs now) = 0;
    // Every queued message past its expiry -> expired (acknowledged parts stay so). A message
    // with a part in flight is left to its answer: acknowledge expires it then. In a fleet, also
    // every sending message whose lease lapsed -> uncertain (its gateway went, or lost the
    // database for longer than the lease).
    virtual StoreResult<std::vector<Message>> expire(TimeMs now) = 0;
    // Deletes finished messages and inbox entries last changed before `before`, and idempotency
    // keys past their time. A message whose key is still kept stays.
    virtual StoreResult<Purged> purge(TimeMs before, TimeMs now) = 0;

    // --- the inbox

    // Appends entries in the given order in one commit, answering them with their ids (which
    // follow commit order) and texts cut to InboxTextLimit.
    virtual StoreResult<std::vector<InboxEntry>> appendInbox(std::vector<InboxEntry> entries) = 0;
    virtual StoreResult<InboxPage> inbox(const InboxQuery &query) = 0;
    // The oldest entries the hook has not yet run for, in order (in a fleet: of this gateway's
    // module, the one that received them).
    virtual StoreResult<std::vector<InboxEntry>> pendingHooks(int limit) = 0;
    virtual StoreResult<void> markHookDone(qint64 id) = 0;

    // --- a fleet's leases

    // How long a claim holds a message before another gateway may take it for lost; the send
    // loop renews it while the part is in flight (a store of one gateway holds it for ever).
    virtual void setLeaseLength(std::chrono::milliseconds length) = 0;
    // The hold of message `id` under the claim of `epoch` renewed: false when it is no longer
    // held (its lease lapsed and another gateway made it uncertain).
    virtual StoreResult<bool> renewLease(qint64 id, const QString &module, qint64 epoch) = 0;
    // The module takes nothing for now (its link is down, or quiet): in a fleet, its idle mark
    // (claimNext) goes, so that the others no longer leave messages to it. Nothing to do for a
    // store of one gateway.
    virtual StoreResult<void> leaveIdle(const QString &) { return {}; }
    // Whether other gateways share this store (and so what it holds changes without this one).
    virtual bool isShared() const = 0;
    // Where the notices of other gateways' changes go, called on the store's thread while it
    // waits for work; set once after opening. A store of one gateway tells none.
    virtual void setNoticeHandler(std::function<void(const StoreNotice &)> handler) = 0;

    // --- upkeep

    // An online copy to `file` (which must not exist), consistent while the store writes.
    virtual StoreResult<void> backup(const QString &file) = 0;
    // Does the store answer and write: one small write committed.
    virtual StoreResult<void> checkHealth(TimeMs now) = 0;
    // Commits made through this store since it opened (any thread may read it).
    virtual quint64 commitCount() const = 0;

    // --- a pool of modules

    // The claim rules of each module by name; a module not named claims by nextMessage's rules
    // alone.
    virtual void setClaimRules(const QHash<QString, ClaimRules> &) {}
    // Every module's use: what it handed over and reported (a restart does not reset them).
    virtual StoreResult<QHash<QString, ModuleUse>> moduleUse(TimeMs) { return QHash<QString, ModuleUse>{}; }
};

struct StoreOptions {
    QString url; // sqlite:PATH, or postgresql://... (store/postgres_url.h)
    // The schema version to migrate to; 0: the newest this program knows. Tests build old ones.
    int schemaVersion = 0;
    // The gateway's name: a store shared by a fleet holds it while it is open, and refuses to
    // open for a second gateway of the same name.
    QString name = {};
};

// Opens (creating or migrating) the store at options.url, on the calling thread. Before a
// migration of an SQLite store, a copy of it is made beside it (PATH.schema-vN-TIME.backup); a
// PostgreSQL store migrates in one transaction, under a lock that lets one gateway do it.
StoreResult<std::unique_ptr<Store>> openStore(const StoreOptions &options);

// `vk37-smsd backup`: an online copy of the store at `url` to `file`, without migrating it.
StoreResult<void> backupStore(const QString &url, const QString &file);

// The schema version this program writes.
int latestSchemaVersion();

} // namespace gateway::store
