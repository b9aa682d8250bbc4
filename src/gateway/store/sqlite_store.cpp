#include "store/sqlite_store.h"

#include "store/private_files.h"
#include "store/schema.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace gateway::store {

namespace {

using Failure = SqlStore::Failure;

StoreError sqliteError(const QSqlError &error, const QString &what)
{
    bool known = false;
    // SQLite's extended codes keep the primary code in the low byte: 778 (SQLITE_IOERR_WRITE) &
    // 0xff is 10, SQLITE_IOERR. Text that is no number leaves known false, and the error stays
    // Internal.
    const int code = error.nativeErrorCode().toInt(&known) & 0xff;
    StoreError::Kind kind = StoreError::Internal;
    if (known) {
        switch (code) {
        // StoreFace takes Unavailable and Corrupt for a store that is down, so moving a code
        // between these groups also changes when it reports that.
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_PERM:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
            kind = StoreError::Unavailable;
            break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            kind = StoreError::Corrupt;
            break;
        default:
            break;
        }
    }
    return {kind, what + u": "_s + error.text()};
}

} // namespace

// SQLite's own words: BEGIN IMMEDIATE takes the write lock at once (a transaction that reads
// first could not take it later without a busy error), the indexes its planner must be told, and
// no lease (lease_until stays NULL, lease_epoch 0).
SqliteStore::SqliteStore()
    : SqlStore({u"BEGIN IMMEDIATE"_s, u"message_counts"_s, u" INDEXED BY messages_queue"_s,
                u" INDEXED BY messages_queue_expiry"_s, u"max"_s, QString()},
               u"vk37-store"_s)
{}

StoreError SqliteStore::errorOf(const QSqlError &error, const QString &what)
{
    return sqliteError(error, what);
}

StoreResult<std::unique_ptr<Store>> SqliteStore::open(const QString &path, int schemaVersion)
{
    // The constructor is private, so std::make_unique cannot call it. If a step below throws, the
    // pointer destroys the half-opened store.
    std::unique_ptr<SqliteStore> store(new SqliteStore);
    try {
        store->configure(path);
        store->migrate(path, schemaVersion == 0 ? schema::latestVersion() : schemaVersion);
    } catch (const Failure &failure) {
        return failure.error;
    }
    // Hooked after the migration, so that its commits are not counted.
    store->hookCommits();
    return std::unique_ptr<Store>(std::move(store));
}

void SqliteStore::configure(const QString &path)
{
    db() = QSqlDatabase::addDatabase(u"QSQLITE"_s, connectionName());
    if (!db().isValid())
        throw Failure{{StoreError::Internal, u"the SQLite driver of Qt is missing"_s}};
    // Made here, before SQLite makes it with the umask's mode: it holds every text. Its WAL and
    // shared-memory files take the mode of the store.
    if (!path.startsWith(u':') && !QFileInfo::exists(path)) {
        QString error;
        if (!createPrivateFile(path, &error))
            throw Failure{{StoreError::Unavailable, error}};
    }
    db().setDatabaseName(path);
    // A writer waits for another connection's lock (a backup's read) instead of failing at once.
    db().setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=5000"_s);
    if (!db().open())
        throw Failure{errorOf(db().lastError(), u"cannot open "_s + path)};

    QSqlQuery &mode = run(u"PRAGMA journal_mode=WAL"_s);
    const QString journal = mode.next() ? mode.value(0).toString() : QString();
    mode.finish();
    if (journal != u"wal"_s)
        throw Failure{
            {StoreError::Unavailable, u"cannot put %1 in WAL mode (it stays %2)"_s.arg(
                                          path, journal.isEmpty() ? u"unknown"_s : journal)}};
    run(u"PRAGMA synchronous=FULL"_s);
}

void SqliteStore::migrate(const QString &path, int target)
{
    const auto versionNow = [this] {
        return storedSchemaVersion(u"SELECT count(*) > 0 FROM sqlite_master WHERE type = 'table' "
                                   "AND name = 'store_meta'"_s);
    };

    int version = versionNow();
    refuseNewerSchema(version, path);
    if (version >= target)
        return;

    if (version > 0) {
        const QString copy = u"%1.schema-v%2-%3.backup"_s.arg(path).arg(version).arg(
            QDateTime::currentDateTimeUtc().toString(u"yyyyMMddTHHmmsszzzZ"_s));
        QString error;
        if (!createPrivateFile(copy, &error))
            throw Failure{{StoreError::Unavailable, error}};
        run(u"VACUUM INTO ?"_s, {copy});
    }

    run(u"BEGIN IMMEDIATE"_s);
    try {
        version = versionNow(); // another process may have migrated it meanwhile
        for (const schema::Migration &step : schema::migrations(schema::sqliteDialect())) {
            if (step.version <= version || step.version > target)
                continue;
            for (const QString &statement : step.statements)
                run(statement);
            recordSchemaVersion(step.version);
        }
        run(u"COMMIT"_s);
    } catch (const Failure &) {
        QSqlQuery(db()).exec(u"ROLLBACK"_s);
        throw;
    }
    forgetStatements(); // statements prepared against the old schema
}

void SqliteStore::hookCommits()
{
    const QVariant handle = db().driver()->handle();
    // The cast below is valid just for this handle type. With any other the store opens all the
    // same, without the hook.
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    // The variant holds the pointer itself, so data() is the address of an sqlite3* and is
    // dereferenced once.
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data());
    sqlite3_commit_hook(
        db,
        [](void *counter) {
            // Relaxed order is enough for a plain count: no other data is published through it.
            static_cast<std::atomic<quint64> *>(counter)->fetch_add(1, std::memory_order_relaxed);
            // Any value but 0 would make SQLite turn the commit into a rollback.
            return 0;
        },
        &commits());
}

// --- upkeep

void SqliteStore::upkeep()
{
    // The planner's statistics, where tables grew or shrank much since they were gathered
    // (SQLite's own judgement, a cheap look when nothing changed).
    run(u"PRAGMA optimize"_s).finish();
}

StoreResult<void> SqliteStore::backup(const QString &file)
{
    if (QFileInfo::exists(file))
        return StoreError{StoreError::Refused, u"%1 exists already"_s.arg(file)};
    if (QString error; !createPrivateFile(file, &error))
        return StoreError{StoreError::Unavailable, error};
    const StoreResult<void> done = read([&] { run(u"VACUUM INTO ?"_s, {file}); });
    if (!done)
        QFile::remove(file); // the empty file made for it
    return done;
}

StoreResult<void> SqliteStore::backupWithoutOpening(const QString &path, const QString &file)
{
    if (!QFileInfo::exists(path))
        return StoreError{StoreError::Unavailable, u"no store at %1"_s.arg(path)};
    if (QFileInfo::exists(file))
        return StoreError{StoreError::Refused, u"%1 exists already"_s.arg(file)};
    // A connection of its own that neither migrates nor changes the journal mode: the
    // gateway may be running on the file.
    SqliteStore store;
    const QString &connection = store.connectionName();
    try {
        store.db() = QSqlDatabase::addDatabase(u"QSQLITE"_s, connection);
        store.db().setDatabaseName(path);
        store.db().setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=5000"_s);
        if (!store.db().open())
            throw Failure{sqliteError(store.db().lastError(), u"cannot open "_s + path)};
        QString error;
        if (!createPrivateFile(file, &error))
            throw Failure{{StoreError::Unavailable, error}};
        try {
            store.run(u"VACUUM INTO ?"_s, {file});
        } catch (const Failure &) {
            QFile::remove(file); // the empty file made for it
            throw;
        }
    } catch (const Failure &failure) {
        return failure.error;
    }
    return {};
}

} // namespace gateway::store
