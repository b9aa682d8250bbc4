#pragma once

// What the SQLite and the PostgreSQL stores share: every operation of Store written once over a
// Qt SQL connection, with the few words the two dialects do not share handed in (Words) and the
// few steps they take apart left to each (the hooks below). Bound parameters only; every
// statement is prepared once per connection.

#include "store/store.h"

#include <QHash>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <atomic>

namespace gateway::store {

class SqlStore : public Store
{
public:
    ~SqlStore() override;

    StoreResult<std::vector<SubmitOutcome>> submit(const std::vector<NewMessage> &batch, TimeMs now,
                                                   qint64 maxQueued,
                                                   std::vector<ClaimAfterSubmit> *claims = nullptr) override;
    StoreResult<std::optional<Message>> message(qint64 id) override;
    StoreResult<MessagePage> messages(const MessageQuery &query) override;
    StoreResult<Change> cancel(qint64 id, TimeMs now) override;
    StoreResult<Change> retry(qint64 id, TimeMs now, TimeMs renewExpires) override;
    StoreResult<QueueStatus> status() override;

    StoreResult<std::optional<Message>> nextMessage(const QString &module, TimeMs now) override;
    StoreResult<std::optional<Message>> claimNext(const QString &module, TimeMs now) override;
    StoreResult<Change> markInFlight(qint64 id, int part, const QString &module,
                                     TimeMs now) override;
    StoreResult<Acknowledged> acknowledge(qint64 id, int part, const QString &module,
                                          AfterAck after, TimeMs now, qint64 epoch) override;
    StoreResult<Change> fail(qint64 id, int part, std::optional<int> subCode, const QString &error,
                             int maxAttempts, TimeMs now, qint64 epoch) override;
    StoreResult<Change> release(qint64 id, int part, const QString &module, TimeMs now,
                                qint64 epoch) override;
    StoreResult<std::optional<TimeMs>> nextWake(const QString &module, TimeMs now) override;
    StoreResult<Change> makeUncertain(qint64 id, const QString &reason, TimeMs now,
                                      qint64 epoch) override;
    StoreResult<std::vector<Message>> recoverInFlight(const QString &module, const QString &reason,
                                                      TimeMs now) override;
    StoreResult<std::vector<Message>> expire(TimeMs now) override;
    StoreResult<Purged> purge(TimeMs before, TimeMs now) override;

    StoreResult<std::vector<InboxEntry>> appendInbox(std::vector<InboxEntry> entries) override;
    StoreResult<InboxPage> inbox(const InboxQuery &query) override;
    StoreResult<std::vector<InboxEntry>> pendingHooks(int limit) override;
    StoreResult<void> markHookDone(qint64 id) override;

    StoreResult<void> checkHealth(TimeMs now) override;
    quint64 commitCount() const override { return m_commits.load(std::memory_order_relaxed); }

    void setLeaseLength(std::chrono::milliseconds length) override { m_lease = length; }

    void setClaimRules(const QHash<QString, ClaimRules> &rules) override { m_claimRules = rules; }
    StoreResult<QHash<QString, ModuleUse>> moduleUse(TimeMs now) override;

    // Thrown inside an operation, answered as its StoreError. `transient`: the database gave up
    // the transaction on its own (a deadlock it broke, a serialization failure), and the whole
    // operation may be run again.
    struct Failure {
        StoreError error;
        bool transient = false;
    };

protected:
    // The words the dialects do not share.
    struct Words {
        QString begin;      // opens a write transaction
        QString counts;     // the counts by state (state, n)
        QString queueIndex; // after "FROM messages m": the queue's index, where it must be told
        QString queueExpiryIndex; // after "FROM messages": the index of queued expiries, likewise
        QString greatest;         // the larger of two values
        // The database's time in milliseconds since the epoch, where leases are kept (a fleet);
        // empty where none is (one gateway: nobody else takes its messages).
        QString leaseClock;
        // After a correlated subquery: what keeps the planner from turning it into a join (a
        // planner with stale statistics may join the whole table to each candidate).
        QString subqueryFence = {};
        // After a SELECT of rows the transaction goes on to change: what locks them against the
        // other writers until its end; empty where one writer at a time is all there is.
        QString rowLock = {};
    };

    SqlStore(Words words, const QString &connectionPrefix);

    const Words &words() const { return m_words; }
    QSqlDatabase &db() { return m_db; }
    const QString &connectionName() const { return m_connectionName; }
    qint64 leaseMs() const { return qint64(m_lease.count()); }
    // pendingHooks answers only the entries of this module (empty: every entry).
    void setHooksOf(const QString &module) { m_hooksOf = module; }
    // A store that cannot hook its engine's commits counts them here, after each write.
    void setCountsCommits(bool counts) { m_countsCommits = counts; }
    std::atomic<quint64> &commits() { return m_commits; }

    QSqlQuery &prepared(const QString &sql);
    QSqlQuery &run(const QString &sql, const QVariantList &values = {});
    // The same with named placeholders (":name"); a name the statement does not hold is left out.
    using NamedValues = std::initializer_list<std::pair<QString, QVariant>>;
    QSqlQuery &runNamed(const QString &sql, const NamedValues &values);
    void forgetStatements() { m_statements.clear(); }
    // The schema version store_meta holds; 0 when `metaExists` (a query answering one boolean)
    // says there is no store_meta yet.
    int storedSchemaVersion(const QString &metaExists);
    // Throws SchemaTooNew when `version` is past what this program knows; `where` names the store.
    static void refuseNewerSchema(int version, const QString &where);
    void recordSchemaVersion(int version);
    // Runs f in one write transaction; rolled back on a failure, run again (twice at most) when
    // the failure was transient.
    template <typename F> auto write(F &&f) -> StoreResult<decltype(f())>;
    template <typename F> auto read(F &&f) -> StoreResult<decltype(f())>;

    std::optional<Message> findMessage(qint64 id);
    Change changed(const QString &sql, const QVariantList &values, qint64 id);
    std::optional<Message> markInFlightInTransaction(qint64 id, int part, const QString &module,
                                                     TimeMs now);
    // The statement that reads the next message (nextMessage's), with `lock` after it; a
    // candidate (m) must also meet `condition` when one is given (" AND ...").
    QString nextMessageSql(const QString &lock, const QString &condition = {}) const;
    // The same under a pool's claim rules: the routes' verdicts (their prefixes after the
    // module, bound in the order of rules.routes) and, with `budget`, the parts left at most
    // (bound before the last two values).
    QString nextMessageSql(const QString &lock, const ClaimRules &rules, bool budget) const;
    // A part handed over by `module` (claimed now), counted for its limits and its use.
    void countSent(const QString &module, TimeMs now);
    // The parts `module` may still hand over under its limits; none when it has none.
    std::optional<qint64> budget(const QString &module, TimeMs now);
    const ClaimRules *claimRulesOf(const QString &module) const;
    // What a claim (a new epoch and lease) or a renewal sets besides, after a comma; nothing
    // where no lease is kept.
    enum class Hold { Claimed, Renewed };
    // The condition under which an answer of part k belongs to the claim that handed it over
    // (acknowledge's and fail's), after AND; its values are :part and :epoch.
    static QString answerableSql();
    // The message whose part k may be answered under `epoch` (by `module` when given), locked
    // for the transaction; none when the answer is not its claim's.
    std::optional<Message> answerable(qint64 id, int part, const QString *module, qint64 epoch);
    // The message whose part this store last handed over, as it handed it over: what its answer
    // is decided from unless the row changed since (acknowledge and fail check that it did not).
    void rememberHandedOver(const std::optional<Message> &message);
    std::optional<Message> handedOver(qint64 id, int part) const;
    QString leaseSet(Hold hold) const;

    // --- what each engine does its own way

    // The store's error for a failed statement or connection.
    virtual StoreError errorOf(const QSqlError &error, const QString &what) = 0;
    // Whether a failed statement's error was the database giving up the transaction by itself.
    virtual bool isTransient(const QSqlError &) const { return false; }
    // Before each operation: the connection is there (a store that reconnects does it here).
    virtual std::optional<StoreError> ensureConnected();
    // Begins, commits or rolls back (the statement given).
    virtual void control(const QString &sql) { run(sql); }
    // The next due message marked in flight, inside the write transaction.
    virtual std::optional<Message> claimNextInTransaction(const QString &module, TimeMs now);
    // Positions for `count` new inbox entries, in commit order: the first of them, or none when
    // the table's own ids follow commit order.
    virtual std::optional<qint64> inboxPositions(qsizetype count);
    // What nextWake adds: the earliest lapse of another gateway's lease, on the caller's clock.
    virtual std::optional<TimeMs> nextLeaseLapse(const QString &, TimeMs) { return std::nullopt; }
    // What expire adds: messages whose lease lapsed become uncertain.
    virtual std::vector<Message> lapseLeases(TimeMs) { return {}; }
    // Before a batch's idempotency keys are looked up: where other writers may submit the same
    // key at once, they wait here for each other's commit.
    virtual void lockKeys(const std::vector<NewMessage> &) {}
    // Whether a gateway ever ran under `name` on this store (inside the write transaction).
    virtual bool knownModule(const QString &) { return true; }
    // Sets the `waiting` of messages read, for what the engine can tell (here: a pool's every
    // module that may send it at its limit).
    virtual void tellWaits(std::vector<Message> &messages);
    // What checkHealth adds (inside its transaction).
    virtual void upkeep() {}
    // After an operation, once its statements are finished: what the engine needs to be idle.
    virtual void settle() {}

private:
    void commit(); // the transaction write() began, counted
    // Every statement's results let go of once an operation is over. A statement left active
    // keeps the connection busy, and PostgreSQL's notifications wait unread behind it until the
    // next operation.
    void finishStatements();
    void rollback();

    Words m_words;
    bool m_countsCommits = false;
    QString m_connectionName;
    QSqlDatabase m_db;
    QHash<QString, QSqlQuery> m_statements;
    std::atomic<quint64> m_commits{0};
    std::chrono::milliseconds m_lease = std::chrono::minutes(2);
    QString m_hooksOf;
    std::optional<Message> m_handedOver;
    QHash<QString, ClaimRules> m_claimRules;
};

// Texts kept as UTF-16LE bytes: every code unit as it is, NUL and lone surrogates too.
QVariant utf16Bytes(const QString &text);
QString fromUtf16Bytes(const QVariant &value);
QVariant textOrNull(const QString &text);

extern const QString MessageColumns;
Message messageAt(const QSqlQuery &q);
std::vector<Message> allMessages(QSqlQuery &q);
extern const QString InboxColumns;
InboxEntry inboxEntryAt(const QSqlQuery &q);

template <typename F> auto SqlStore::write(F &&f) -> StoreResult<decltype(f())>
{
    if (auto down = ensureConnected())
        return *down;
    const auto finished = qScopeGuard([this] { finishStatements(); });
    for (int attempt = 1;; ++attempt) {
        try {
            control(m_words.begin);
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                commit();
                return {};
            } else {
                auto result = f();
                commit();
                return result;
            }
        } catch (const Failure &failure) {
            rollback();
            if (!failure.transient || attempt == 3)
                return failure.error;
        }
    }
}

template <typename F> auto SqlStore::read(F &&f) -> StoreResult<decltype(f())>
{
    if (auto down = ensureConnected())
        return *down;
    const auto finished = qScopeGuard([this] { finishStatements(); });
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const Failure &failure) {
        return failure.error;
    }
}

} // namespace gateway::store
