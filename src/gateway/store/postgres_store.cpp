#include "store/postgres_store.h"

#include "store/schema.h"

#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QTimer>

#include <algorithm>

#include <libpq-fe.h>

using namespace Qt::StringLiterals;

namespace gateway::store {

namespace {

// libpq's connection under Qt's driver; none when closed (or not Qt's PostgreSQL driver). Qt
// names the handle's type by libpq's struct, pg_conn*.
PGconn *connectionOf(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<PGconn *const *>(handle.data());
}

void tellServerNotice(void *store, const char *message)
{
    const QByteArray text = QByteArray(message).trimmed();
    if (text.startsWith("NOTICE") || text.startsWith("INFO") || text.startsWith("DEBUG"))
        qInfo("PostgreSQL: %s", text.constData());
    else
        qWarning("PostgreSQL: %s", text.constData());
    // The server ends the connection (its backend terminated, the server shutting down): told
    // while the store waits for work, and connected again at once.
    if (text.startsWith("FATAL") || text.startsWith("PANIC"))
        static_cast<PostgresStore *>(store)->serverEndedConnection();
}

using Failure = SqlStore::Failure;

// The advisory locks of this program: (LockClass, n) pairs, apart from the one-number locks of
// the gateways' names.
constexpr int LockClass = 0x766b3337; // "vk37"
constexpr int MigrationLock = 1;
constexpr int CountsLock = 2;

const QString QueueChannel = u"vk37_queue"_s;
const QString MessageChannel = u"vk37_message"_s;
const QString InboxChannel = u"vk37_inbox"_s;

constexpr std::chrono::milliseconds FirstReconnectWait{250};
constexpr std::chrono::milliseconds LongestReconnectWait{5000};

// The database's clock, in milliseconds since the epoch.
const QString DatabaseNow = u"CAST(extract(epoch FROM clock_timestamp()) * 1000 AS BIGINT)"_s;

// Whether the gateway named by `name` (a column or a placeholder) is connected: it holds its
// name's lock (PostgresStore::takeName). A subquery the planner keeps as such (OFFSET 0).
QString connectedSql(const QString &name)
{
    const QString key = u"hashtextextended('vk37-smsd gateway ' || %1, 0)"_s.arg(name);
    return u"EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.objsubid = 1"
           " AND l.granted AND CAST(l.classid AS BIGINT) = ((%1 >> 32) & 4294967295)"
           " AND CAST(l.objid AS BIGINT) = (%1 & 4294967295) OFFSET 0)"_s.arg(key);
}

// A connected gateway whose module has been idle longer than this one's (its placeholder: this
// module's name); this one counts as idle from now when it is busy.
QString idleLongerSql()
{
    return u"EXISTS (SELECT 1 FROM gateway_names o WHERE o.idle_since < COALESCE("
           "(SELECT s.idle_since FROM gateway_names s WHERE s.name = ?), %1) AND %2)"_s.arg(
               DatabaseNow, connectedSql(u"o.name"_s));
}

// What the server said, without the driver's prefix.
QString serverText(const QSqlError &error)
{
    QString text = error.databaseText().trimmed();
    if (text.isEmpty())
        text = error.driverText().trimmed();
    return text.simplified();
}

} // namespace

// PostgreSQL's own words: no index needs naming (its planner has statistics), the counts are
// the view over their deltas (schema.cpp, version 2).
PostgresStore::PostgresStore(PostgresUrl url, QString name)
    : SqlStore(
          {u"BEGIN"_s, u"message_counts_now"_s, QString(), QString(), u"GREATEST"_s, DatabaseNow,
           u" OFFSET 0"_s, u" FOR UPDATE"_s},
          u"vk37-postgres"_s),
      m_url(std::move(url)), m_name(std::move(name))
{
    setCountsCommits(true);
    setHooksOf(m_name);
}

PostgresStore::~PostgresStore()
{
    QObject::disconnect(m_listening);
    // As when connecting again (connectNow): the server frees the statements with the session.
    db() = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName());
    forgetStatements();
}

StoreResult<std::unique_ptr<Store>> PostgresStore::open(const PostgresUrl &url, const QString &name,
                                                        int schemaVersion)
{
    std::unique_ptr<PostgresStore> store(new PostgresStore(url, name));
    try {
        store->db() = QSqlDatabase::addDatabase(u"QPSQL"_s, store->connectionName());
        if (!store->db().isValid())
            throw Failure{{StoreError::Internal,
                           u"the PostgreSQL driver of Qt is missing (libqt6sql6-psql)"_s}};
        store->connectNow();
        store->m_schemaVersion = schemaVersion == 0 ? schema::latestVersion() : schemaVersion;
        store->migrate(store->m_schemaVersion);
        store->takeName();
        store->listen();
    } catch (const Failure &failure) {
        return failure.error;
    }
    return std::unique_ptr<Store>(std::move(store));
}

bool PostgresStore::connectionBroken() const
{
    PGconn *connection = connectionOf(const_cast<PostgresStore *>(this)->db());
    return !connection || PQstatus(connection) != CONNECTION_OK;
}

StoreError PostgresStore::errorOf(const QSqlError &error, const QString &what)
{
    const QString state = error.nativeErrorCode();
    // The connection gone (no SQLSTATE: the server closed it, or never answered), the server
    // shutting down or out of resources, or a read-only standby: nothing to do but wait and
    // connect again.
    const bool gone = connectionBroken() || state.isEmpty() || state.startsWith(u"08") ||
                      state.startsWith(u"57P") || state.startsWith(u"53") || state == u"25006"_s;
    if (gone)
        m_broken = true;
    const StoreError::Kind kind =
        gone || isTransient(error) ? StoreError::Unavailable : StoreError::Internal;
    return {kind, what + u": "_s + serverText(error)};
}

bool PostgresStore::isTransient(const QSqlError &error) const
{
    // A deadlock the server broke, a serialization failure: the transaction may run again.
    const QString state = error.nativeErrorCode();
    return state == u"40P01"_s || state == u"40001"_s;
}

void PostgresStore::direct(const QString &sql)
{
    QSqlQuery q(db());
    if (!q.exec(sql))
        throw Failure{errorOf(q.lastError(), u"a statement failed"_s), isTransient(q.lastError())};
}

void PostgresStore::settle()
{
    // Qt's driver leaves the end of a statement's answer (its completion and the server's
    // ready-for-query) unread in libpq's buffer, even once the query is finished. While it is
    // there libpq reads no further, and a notification that arrives behind it waits for the next
    // statement, up to the slow look's period. What the server has already sent is read to the
    // end here; nothing here waits for the network.
    PGconn *connection = connectionOf(db());
    if (!connection || PQstatus(connection) != CONNECTION_OK)
        return;
    PQconsumeInput(connection);
    while (!PQisBusy(connection)) {
        PGresult *result = PQgetResult(connection);
        if (!result)
            break;
        PQclear(result);
    }
}

void PostgresStore::control(const QString &sql)
{
    // BEGIN and COMMIT cannot be prepared (PREPARE takes queries only).
    direct(sql);
}

void PostgresStore::connectNow()
{
    // The driver of a connection that is gone goes first, and its statements after it: they have
    // nothing left to free, and would each say so in the log (Qt's "Unable to free statement")
    // while the driver lives.
    db() = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName());
    forgetStatements();
    db() = QSqlDatabase::addDatabase(u"QPSQL"_s, connectionName());
    QString options = m_url.connectionString();
    // A server that does not answer must not hold the store's thread for minutes; a TCP link
    // that died silently is noticed within half a minute, one whose data goes unacknowledged
    // within 10 s; no statement runs longer than 10 s, nor waits for a lock longer than 5 s.
    const auto given = [this](const QString &key) {
        for (const auto &parameter : m_url.parameters) {
            if (parameter.first == key)
                return true;
        }
        return false;
    };
    const std::pair<QString, QString> defaults[] = {
        {u"connect_timeout"_s, u"5"_s},          {u"keepalives_idle"_s, u"10"_s},
        {u"keepalives_interval"_s, u"5"_s},      {u"keepalives_count"_s, u"3"_s},
        {u"application_name"_s, u"vk37-smsd"_s}, {u"tcp_user_timeout"_s, u"10000"_s},
        {u"options"_s, u"-c statement_timeout=10000 -c lock_timeout=5000"_s},
    };
    for (const auto &[key, value] : defaults) {
        if (!given(key))
            options += u' ' + key + u"='"_s + value + u'\'';
    }
    db().setConnectOptions(options);
    if (!db().open()) {
        m_broken = true;
        throw Failure{
            {StoreError::Unavailable,
             u"cannot connect to %1: %2"_s.arg(m_url.displayText(), serverText(db().lastError()))}};
    }
    m_broken = false;
    // libpq prints what the server says outside a query (a FATAL as it shuts the connection, a
    // NOTICE) on standard error itself; through Qt's messages it reaches the program's log.
    if (PGconn *connection = connectionOf(db()))
        PQsetNoticeProcessor(connection, &tellServerNotice, this);
}

void PostgresStore::takeName()
{
    QSqlQuery &q = run(u"SELECT pg_try_advisory_lock(hashtextextended(?, 0))"_s,
                       {u"vk37-smsd gateway "_s + m_name});
    const bool held = q.next() && q.value(0).toBool();
    q.finish();
    if (!held) {
        // Not ours: this connection must not go on as if it were.
        m_broken = true;
        throw Failure{{StoreError::Refused,
                       u"another gateway named %1 is connected to this database (--name must "
                       "be unique in a fleet)"_s.arg(m_name)}};
    }
    // Known from now on, for the messages pinned to it; idle once its first claim finds nothing
    // (its link may not be up yet).
    if (m_schemaVersion >= 8)
        run(u"INSERT INTO gateway_names (name, first_seen) VALUES (?, %1)"
            " ON CONFLICT (name) DO UPDATE SET idle_since = NULL"
            " WHERE gateway_names.idle_since IS NOT NULL"_s.arg(DatabaseNow),
            {m_name});
    else if (m_schemaVersion >= 4)
        run(u"INSERT INTO gateway_names (name, first_seen) VALUES (?, %1)"
            " ON CONFLICT (name) DO NOTHING"_s.arg(DatabaseNow),
            {m_name});
}

void PostgresStore::tellWaits(std::vector<Message> &messages)
{
    SqlStore::tellWaits(messages);
    // A gateway that is connected holds its name's lock (takeName).
    QHash<QString, bool> connected;
    for (Message &m : messages) {
        if (m.state != MessageState::Queued || m.pinnedModule.isNull())
            continue;
        auto it = connected.find(m.pinnedModule);
        if (it == connected.end()) {
            QSqlQuery &q = run(
                u"SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory'"
                " AND objsubid = 1 AND granted"
                " AND CAST(classid AS BIGINT) = ((k >> 32) & 4294967295)"
                " AND CAST(objid AS BIGINT) = (k & 4294967295))"
                " FROM (SELECT hashtextextended(?, 0) AS k) h"_s,
                {u"vk37-smsd gateway "_s + m.pinnedModule});
            it = connected.insert(m.pinnedModule, q.next() && q.value(0).toBool());
            q.finish();
        }
        if (!*it)
            m.waiting = u"its module %1 is not connected"_s.arg(m.pinnedModule);
    }
}

bool PostgresStore::knownModule(const QString &name)
{
    if (m_schemaVersion < 4)
        return true;
    QSqlQuery &q = run(u"SELECT 1 FROM gateway_names WHERE name = ?"_s, {name});
    const bool known = q.next();
    q.finish();
    return known;
}

void PostgresStore::listen()
{
    QSqlDriver *driver = db().driver();
    QObject::disconnect(m_listening);
    m_listening =
        QObject::connect(driver, &QSqlDriver::notification, driver,
                         [this](const QString &channel, QSqlDriver::NotificationSource source,
                                const QVariant &payload) { notified(channel, source, payload); });
    for (const QString &channel : {QueueChannel, MessageChannel, InboxChannel}) {
        if (!driver->subscribeToNotification(channel))
            throw Failure{errorOf(driver->lastError(), u"cannot listen on "_s + channel)};
    }
}

void PostgresStore::serverEndedConnection()
{
    m_broken = true;
    // After the driver's handling of the socket is over: connecting closes the connection.
    QTimer::singleShot(0, db().driver(), [this] {
        if (!m_broken || !m_notice)
            return;
        // A failure is met again, and told, by the next operation.
        (void)ensureConnected();
    });
}

void PostgresStore::setNoticeHandler(std::function<void(const StoreNotice &)> handler)
{
    m_notice = std::move(handler);
}

void PostgresStore::notified(const QString &channel, QSqlDriver::NotificationSource source,
                             const QVariant &payload)
{
    // This store's own changes are told by its answers.
    if (source == QSqlDriver::SelfSource || !m_notice)
        return;
    if (channel == QueueChannel)
        m_notice({StoreNotice::QueueChanged, 0});
    else if (channel == MessageChannel)
        m_notice({StoreNotice::MessageFinished, payload.toString().toLongLong()});
    else if (channel == InboxChannel)
        m_notice({StoreNotice::InboxAppended, payload.toString().toLongLong()});
}

std::optional<StoreError> PostgresStore::ensureConnected()
{
    if (!m_broken && db().isOpen())
        return std::nullopt;
    // Connecting again at most once a wait, the wait doubling after each failure.
    if (m_lastAttempt.isValid() && m_lastAttempt.elapsed() < m_reconnectWait.count())
        return StoreError{StoreError::Unavailable,
                          u"the connection to the database is lost; connecting again"_s};
    m_lastAttempt.start();
    try {
        connectNow();
        takeName();
        listen();
    } catch (const Failure &failure) {
        m_broken = true;
        m_reconnectWait = std::clamp(m_reconnectWait * 2, FirstReconnectWait, LongestReconnectWait);
        StoreError error = failure.error;
        error.kind = StoreError::Unavailable; // a name still held by another waits for it too
        return error;
    }
    m_reconnectWait = std::chrono::milliseconds(0);
    m_lastAttempt.invalidate();
    if (m_notice)
        m_notice({StoreNotice::Reconnected, 0});
    return std::nullopt;
}

void PostgresStore::migrate(int target)
{
    // One gateway at a time: the others wait for the lock, then find the schema up to date.
    run(u"SELECT pg_advisory_lock(?, ?)"_s, {LockClass, MigrationLock}).finish();
    const auto unlock = qScopeGuard([this] {
        QSqlQuery(db()).exec(
            u"SELECT pg_advisory_unlock(%1, %2)"_s.arg(LockClass).arg(MigrationLock));
    });
    const int version = storedSchemaVersion(u"SELECT to_regclass('store_meta') IS NOT NULL"_s);
    refuseNewerSchema(version, m_url.displayText());
    if (version >= target)
        return;
    // DDL is transactional here: a migration that fails leaves the schema as it was.
    direct(u"BEGIN"_s);
    try {
        for (const schema::Migration &step : schema::migrations(schema::postgresqlDialect())) {
            if (step.version <= version || step.version > target)
                continue;
            for (const QString &statement : step.statements)
                direct(statement); // DDL cannot be prepared
            recordSchemaVersion(step.version);
        }
        direct(u"COMMIT"_s);
    } catch (const Failure &) {
        QSqlQuery(db()).exec(u"ROLLBACK"_s);
        throw;
    }
    forgetStatements();
}

// --- the send loop

StoreResult<std::optional<Message>> PostgresStore::claimNext(const QString &module, TimeMs now)
{
    // One statement, a transaction of its own: nothing due costs no more than a read, and
    // commits nothing.
    return read([&] {
        std::optional<Message> claimed = claimNextInTransaction(module, now);
        if (claimed)
            commits().fetch_add(1, std::memory_order_relaxed);
        return claimed;
    });
}

std::optional<Message> PostgresStore::claimNextInTransaction(const QString &module, TimeMs now)
{
    // The next message locked as it is read; one another gateway holds locked is skipped, so two
    // claims at once never take the same message (and neither waits for the other).
    if (const std::optional<qint64> left = budget(module, now); left && *left <= 0)
        return std::nullopt; // the module is at its limit
    QSqlQuery &q = run(claimSql(), claimValues(module, now));
    std::optional<Message> claimed;
    if (q.next())
        claimed = messageAt(q);
    q.finish();
    if (claimed)
        countSent(module, now);
    rememberHandedOver(claimed);
    return claimed;
}

QString PostgresStore::claimSql() const
{
    const QString take =
        u"UPDATE messages SET state = 'sending', part_in_flight = parts_acknowledged,"
        " module = ?, attempts = attempts + 1, updated = ?%2"
        " WHERE state = 'queued' AND id = (%3) RETURNING %1"_s;
    const QString lock = u" FOR UPDATE OF m SKIP LOCKED"_s;
    if (m_schemaVersion < 8)
        return take.arg(MessageColumns, leaseSet(Hold::Claimed),
                        nextMessageSql(lock).arg(u"m.id"_s));
    // The one idle longest takes the work. A candidate that became due a moment ago is left to a
    // connected gateway idle longer than this one, which heard of it too; one pinned here, or
    // due for longer, is this one's to take. Decided before the row is locked (in the scan's
    // condition): a message left to another is never held from it. The same statement marks
    // this module idle when it takes nothing, and busy when it takes a message (which tells the
    // others, who may have left a message to it, to look again).
    const QString spread =
        u" AND (m.pinned_module IS NOT NULL"
        " OR GREATEST(m.not_before, m.updated) <= ? OR NOT %1)"_s.arg(idleLongerSql());
    return u"WITH claimed AS (%1),"
           " marked AS (UPDATE gateway_names SET idle_since ="
           " CASE WHEN EXISTS (SELECT 1 FROM claimed) THEN NULL ELSE %2 END"
           " WHERE name = ? AND (idle_since IS NULL) = NOT EXISTS (SELECT 1 FROM claimed))"
           " SELECT %3 FROM claimed"_s.arg(take.arg(MessageColumns, leaseSet(Hold::Claimed),
                                                    nextMessageSql(lock, spread).arg(u"m.id"_s)),
                                           DatabaseNow, MessageColumns);
}

// The claim's values, in the order of its placeholders.
QVariantList PostgresStore::claimValues(const QString &module, TimeMs now) const
{
    if (m_schemaVersion < 8)
        return {module, now, now, now, module, now, module};
    return {module, now, now, now, module, now, module, now - SpreadWait.count(), module, module};
}

StoreResult<QString> PostgresStore::claimPlan(const QString &module, TimeMs now)
{
    return read([&] {
        // EXPLAIN cannot be prepared: the values go into the text, as the driver quotes them.
        const QVariantList values = claimValues(module, now);
        QString sql = claimSql();
        qsizetype at = 0;
        for (const QVariant &value : values) {
            at = sql.indexOf(u'?', at);
            QSqlField field(QString(), value.metaType());
            field.setValue(value);
            const QString literal = db().driver()->formatValue(field);
            sql.replace(at, 1, literal);
            at += literal.size();
        }
        QSqlQuery q(db());
        if (!q.exec(u"EXPLAIN "_s + sql))
            throw Failure{errorOf(q.lastError(), u"cannot explain the claim"_s)};
        QStringList lines;
        while (q.next())
            lines << q.value(0).toString();
        return lines.join(u'\n');
    });
}

StoreResult<bool> PostgresStore::renewLease(qint64 id, const QString &module, qint64 epoch)
{
    return write([&] {
        return run(u"UPDATE messages SET updated = updated%1 WHERE id = ? AND state = 'sending'"
                   " AND module = ? AND lease_epoch = ?"_s.arg(leaseSet(Hold::Renewed)),
                   {id, module, epoch})
                   .numRowsAffected() == 1;
    });
}

StoreResult<std::optional<TimeMs>> PostgresStore::nextWake(const QString &module, TimeMs now)
{
    StoreResult<std::optional<TimeMs>> wake = SqlStore::nextWake(module, now);
    if (!wake || m_schemaVersion < 8)
        return wake;
    StoreResult<std::optional<TimeMs>> waitEnd =
        read([&] { return nextSpreadWaitEnd(module, now); });
    if (!waitEnd)
        return waitEnd.error();
    if (!waitEnd.value())
        return wake;
    return std::optional<TimeMs>(wake.value() ? std::min(*wake.value(), *waitEnd.value())
                                              : *waitEnd.value());
}

std::optional<TimeMs> PostgresStore::nextSpreadWaitEnd(const QString &module, TimeMs now)
{
    // Only while a gateway idle longer is connected (the planner's one-time filter: nothing else
    // is read otherwise). The queued rows are few then: the modules are idle.
    QSqlQuery &q =
        run(u"SELECT min(GREATEST(not_before, updated)) FROM messages"
            " WHERE state = 'queued' AND pinned_module IS NULL AND not_before <= ?"
            " AND expires > ? AND GREATEST(not_before, updated) > ? AND %1"_s.arg(idleLongerSql()),
            {now, now, now - SpreadWait.count(), module});
    std::optional<TimeMs> end;
    if (q.next() && !q.value(0).isNull())
        end = q.value(0).toLongLong() + SpreadWait.count() + 1;
    q.finish();
    return end;
}

StoreResult<void> PostgresStore::leaveIdle(const QString &module)
{
    if (m_schemaVersion < 8)
        return {};
    return write([&] {
        run(u"UPDATE gateway_names SET idle_since = NULL WHERE name = ? AND idle_since IS NOT NULL"_s,
            {module})
            .finish();
    });
}

std::optional<TimeMs> PostgresStore::nextLeaseLapse(const QString &module, TimeMs now)
{
    // In the caller's clock: the time left by the database's clock, from now. A little after
    // it, so that the database finds it lapsed.
    QSqlQuery &q = run(u"SELECT min(lease_until) - %1 FROM messages"
                       " WHERE state = 'sending' AND module <> ?"_s.arg(DatabaseNow),
                       {module});
    std::optional<TimeMs> lapse;
    if (q.next() && !q.value(0).isNull())
        lapse = now + std::max<qint64>(q.value(0).toLongLong(), 0) + 50;
    q.finish();
    return lapse;
}

std::vector<Message> PostgresStore::lapseLeases(TimeMs now)
{
    return allMessages(run(u"UPDATE messages SET state = 'uncertain', part_in_flight = NULL,"
                           " updated = ?, error = 'the lease of gateway ' || module ||"
                           " ' lapsed while a part was in flight'"
                           " WHERE state = 'sending' AND lease_until < %2 RETURNING %1"_s.arg(
                               MessageColumns, DatabaseNow),
                           {now}));
}

// --- submissions

void PostgresStore::lockKeys(const std::vector<NewMessage> &batch)
{
    // The same key submitted to two gateways at once: the second waits for the first's commit,
    // then finds its key (one message, never a duplicate key's error). Taken in one order, so
    // that two batches never wait on each other.
    QStringList keys;
    for (const NewMessage &m : batch) {
        if (!m.idempotencyKey.isEmpty())
            keys << m.idempotencyKey;
    }
    keys.sort();
    keys.removeDuplicates();
    for (const QString &key : std::as_const(keys))
        run(u"SELECT pg_advisory_xact_lock(hashtextextended(?, 1))"_s, {key}).finish();
}

// --- the inbox

std::optional<qint64> PostgresStore::inboxPositions(qsizetype count)
{
    // The row stays locked until this transaction ends: the next writer reads the counter only
    // after this commit, so every position handed out later is committed later.
    QSqlQuery &q =
        run(u"UPDATE inbox_position SET last = last + ? RETURNING last"_s, {qint64(count)});
    if (!q.next())
        throw Failure{{StoreError::Corrupt, u"the inbox's position counter is missing"_s}};
    const qint64 last = q.value(0).toLongLong();
    q.finish();
    run(u"SELECT pg_notify(?, ?)"_s, {InboxChannel, QString::number(last)}).finish();
    return last - count + 1;
}

// --- upkeep

void PostgresStore::upkeep()
{
    // The count deltas folded into the counts, by one gateway at a time (the others skip it).
    QSqlQuery &lock = run(u"SELECT pg_try_advisory_xact_lock(?, ?)"_s, {LockClass, CountsLock});
    const bool mine = lock.next() && lock.value(0).toBool();
    lock.finish();
    if (!mine)
        return;
    run(u"WITH moved AS (DELETE FROM message_count_changes RETURNING state, n),"
        " sums AS (SELECT state, sum(n) AS n FROM moved GROUP BY state)"
        " UPDATE message_counts c SET n = c.n + s.n FROM sums s WHERE c.state = s.state"_s);
    analyzeAfterLargeChanges();
}

void PostgresStore::analyzeAfterLargeChanges()
{
    // The planner's statistics of the messages brought up to date once a fiftieth of them (at
    // least 1,000 rows) changed: autovacuum waits for a tenth, which a backlog on a long history
    // does not reach, and the claim's plan would then be made for a queue it thinks empty. At
    // most every 10 s, in a savepoint: a user who may not analyze keeps a working store.
    constexpr std::chrono::seconds AnalyzeSpacing{10};
    if (m_lastAnalyze.isValid() && m_lastAnalyze.elapsed() < AnalyzeSpacing.count() * 1000)
        return;
    QSqlQuery &stale = run(u"SELECT n_mod_since_analyze >= GREATEST(1000, n_live_tup / 50)"
                           " FROM pg_stat_user_tables WHERE relid = 'messages'::regclass"_s);
    const bool due = stale.next() && stale.value(0).toBool();
    stale.finish();
    if (!due)
        return;
    m_lastAnalyze.start();
    direct(u"SAVEPOINT vk37_analyze"_s);
    try {
        direct(u"ANALYZE messages"_s);
        direct(u"RELEASE SAVEPOINT vk37_analyze"_s);
    } catch (const Failure &failure) {
        direct(u"ROLLBACK TO SAVEPOINT vk37_analyze"_s);
        if (!m_analyzeRefused) {
            m_analyzeRefused = true;
            qWarning("the statistics of the messages are not updated: %s",
                     qPrintable(failure.error.text));
        }
    }
}

StoreResult<void> PostgresStore::backup(const QString &)
{
    return StoreError{StoreError::Refused,
                      u"a PostgreSQL store is backed up with pg_dump (pg_dump -Fc DBNAME > FILE), "
                      "which copies it consistently while the fleet runs"_s};
}

} // namespace gateway::store
