#pragma once

// The store on a PostgreSQL server through Qt SQL's QPSQL driver, shared by a fleet of gateways:
// the same schema and operations as the SQLite store (sql_store.h), with what sharing needs.
//
// - Claims take the oldest due message in one statement (FOR UPDATE SKIP LOCKED), so that no two
//   gateways ever take the same one; the claim holds it for a lease in the database's clock,
//   which the send loop renews while the part is in flight. A message whose lease lapsed (its
//   gateway died, or lost the database) becomes uncertain, by whichever gateway sees it first.
// - The gateway's name is held by a session-level advisory lock for as long as the connection
//   lives: a second live gateway of the same name is refused, and a killed one's name is free
//   the moment its connection drops.
// - Inbox positions come from a counter row updated in the inserting transaction: the next
//   writer waits for the commit, so positions follow commit order.
// - Other gateways' changes are heard through LISTEN/NOTIFY (vk37_queue, vk37_message,
//   vk37_inbox) on this store's thread, told by the notice handler.
// - A broken connection answers Unavailable; the next operation connects again (waiting longer
//   after each failure, up to a few seconds), listens again and takes its name again.

#include "store/postgres_url.h"
#include "store/sql_store.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QSqlDriver>

namespace gateway::store {

class PostgresStore final : public SqlStore
{
public:
    static StoreResult<std::unique_ptr<Store>> open(const PostgresUrl &url, const QString &name,
                                                    int schemaVersion);
    ~PostgresStore() override;

    StoreResult<std::optional<Message>> claimNext(const QString &module, TimeMs now) override;
    StoreResult<bool> renewLease(qint64 id, const QString &module, qint64 epoch) override;
    StoreResult<std::optional<TimeMs>> nextWake(const QString &module, TimeMs now) override;
    StoreResult<void> leaveIdle(const QString &module) override;
    bool isShared() const override { return true; }
    void setNoticeHandler(std::function<void(const StoreNotice &)> handler) override;
    StoreResult<void> backup(const QString &file) override;
    // The plan the database makes now for the claim's statement (EXPLAIN, one line a step).
    StoreResult<QString> claimPlan(const QString &module, TimeMs now);
    // The server said it ends the connection (libpq's notice while idle): connect again and
    // listen again at once, on the store's thread, rather than at the next operation.
    void serverEndedConnection();

protected:
    StoreError errorOf(const QSqlError &error, const QString &what) override;
    bool isTransient(const QSqlError &error) const override;
    std::optional<StoreError> ensureConnected() override;
    void control(const QString &sql) override;
    void settle() override;
    std::optional<Message> claimNextInTransaction(const QString &module, TimeMs now) override;
    std::optional<qint64> inboxPositions(qsizetype count) override;
    std::optional<TimeMs> nextLeaseLapse(const QString &module, TimeMs now) override;
    std::vector<Message> lapseLeases(TimeMs now) override;
    void upkeep() override;
    void lockKeys(const std::vector<NewMessage> &batch) override;
    bool knownModule(const QString &name) override;
    void tellWaits(std::vector<Message> &messages) override;

private:
    PostgresStore(PostgresUrl url, QString name);
    void connectNow();
    void takeName();
    void listen();
    void migrate(int target);
    void direct(const QString &sql);
    void analyzeAfterLargeChanges();
    QString claimSql() const;
    QVariantList claimValues(const QString &module, TimeMs now) const;
    // In the caller's clock: when the first message left to a gateway idle longer may be taken
    // by this one after all (SpreadWait after it became due).
    std::optional<TimeMs> nextSpreadWaitEnd(const QString &module, TimeMs now);
    bool connectionBroken() const;
    void notified(const QString &channel, QSqlDriver::NotificationSource source,
                  const QVariant &payload);

    PostgresUrl m_url;
    QString m_name;
    int m_schemaVersion = 0; // the version it was opened at
    bool m_broken = false;
    QElapsedTimer m_lastAttempt;
    std::chrono::milliseconds m_reconnectWait{0};
    std::function<void(const StoreNotice &)> m_notice;
    QMetaObject::Connection m_listening;
    QElapsedTimer m_lastAnalyze;
    bool m_analyzeRefused = false;
};

} // namespace gateway::store
