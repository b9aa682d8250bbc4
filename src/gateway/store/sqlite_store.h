#pragma once

// The store in an SQLite file through Qt SQL: WAL, synchronous=FULL, one connection of its own,
// bound parameters only. Use it through openStore() (store.h).

#include "store/store.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <atomic>

namespace gateway {

class SqliteStore final : public Store
{
public:
    // Opens the file on the calling thread; every later call must come from that thread.
    static StoreResult<std::unique_ptr<Store>> open(const QString &path, int schemaVersion);
    static StoreResult<void> backupWithoutOpening(const QString &path, const QString &file);
    ~SqliteStore() override;

    StoreResult<std::vector<SubmitOutcome>> submit(const std::vector<NewMessage> &batch, TimeMs now,
                                                   qint64 maxQueued) override;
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
                                          AfterAck after, TimeMs now) override;
    StoreResult<Change> fail(qint64 id, int part, std::optional<int> subCode, const QString &error,
                             int maxAttempts, TimeMs now) override;
    StoreResult<Change> release(qint64 id, int part, const QString &module, TimeMs now) override;
    StoreResult<std::optional<TimeMs>> nextWake(const QString &module, TimeMs now) override;
    StoreResult<Change> makeUncertain(qint64 id, const QString &reason, TimeMs now) override;
    StoreResult<std::vector<Message>> recoverInFlight(const QString &module, const QString &reason,
                                                      TimeMs now) override;
    StoreResult<std::vector<Message>> expire(TimeMs now) override;
    StoreResult<Purged> purge(TimeMs before, TimeMs now) override;

    StoreResult<std::vector<InboxEntry>> appendInbox(std::vector<InboxEntry> entries) override;
    StoreResult<InboxPage> inbox(const InboxQuery &query) override;
    StoreResult<std::vector<InboxEntry>> pendingHooks(int limit) override;
    StoreResult<void> markHookDone(qint64 id) override;

    StoreResult<void> backup(const QString &file) override;
    StoreResult<void> checkHealth(TimeMs now) override;
    quint64 commitCount() const override { return m_commits.load(std::memory_order_relaxed); }

    class Failure; // thrown inside an operation, answered as its StoreError

private:
    SqliteStore();
    void configure(const QString &path);
    void migrate(const QString &path, int target);
    void hookCommits();

    QSqlQuery &prepared(const QString &sql);
    QSqlQuery &run(const QString &sql, const QVariantList &values = {});
    // Runs f in one write transaction (BEGIN IMMEDIATE ... COMMIT); rolled back on a failure.
    template <typename F> auto write(F &&f) -> StoreResult<decltype(f())>;
    template <typename F> auto read(F &&f) -> StoreResult<decltype(f())>;

    std::optional<Message> findMessage(qint64 id);
    Change changed(const QString &sql, const QVariantList &values, qint64 id);
    std::optional<Message> claimNextInTransaction(const QString &module, TimeMs now);
    std::optional<Message> markInFlightInTransaction(qint64 id, int part, const QString &module,
                                                     TimeMs now);

    QString m_connectionName;
    QSqlDatabase m_db;
    QHash<QString, QSqlQuery> m_statements;
    std::atomic<quint64> m_commits{0};
};

} // namespace gateway
