#pragma once

// The store in an SQLite file through Qt SQL: WAL, synchronous=FULL, one connection of its own,
// bound parameters only. Use it through openStore() (store.h).

#include "store/sql_store.h"

namespace gateway::store {

class SqliteStore final : public SqlStore
{
public:
    // Opens the file on the calling thread; every later call must come from that thread.
    static StoreResult<std::unique_ptr<Store>> open(const QString &path, int schemaVersion);
    static StoreResult<void> backupWithoutOpening(const QString &path, const QString &file);

    StoreResult<void> backup(const QString &file) override;

    // One gateway: nobody else takes its messages, so a claim holds for ever.
    StoreResult<bool> renewLease(qint64, const QString &, qint64) override { return true; }
    bool isShared() const override { return false; }
    void setNoticeHandler(std::function<void(const StoreNotice &)>) override {}

protected:
    StoreError errorOf(const QSqlError &error, const QString &what) override;
    void upkeep() override;

private:
    SqliteStore();
    void configure(const QString &path);
    void migrate(const QString &path, int target);
    void hookCommits();
};

} // namespace gateway::store
