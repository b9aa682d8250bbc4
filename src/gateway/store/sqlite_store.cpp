#include "store/sqlite_store.h"

#include "store/schema.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QtEndian>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace gateway {

class SqliteStore::Failure
{
public:
    StoreError error;
};

namespace {

using Failure = SqliteStore::Failure;

StoreError errorOf(const QSqlError &error, const QString &what)
{
    bool known = false;
    const int code = error.nativeErrorCode().toInt(&known) & 0xff;
    StoreError::Kind kind = StoreError::Internal;
    if (known) {
        switch (code) {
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

// UTF-16LE bytes: every code unit kept as it is, NUL and lone surrogates too.
QVariant utf16Bytes(const QString &text)
{
    if (text.isNull())
        return QVariant(QMetaType::fromType<QByteArray>());
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    return bytes;
}

QString fromUtf16Bytes(const QVariant &value)
{
    if (value.isNull())
        return {};
    const QByteArray bytes = value.toByteArray();
    QString text(bytes.size() / 2, Qt::Uninitialized);
    qFromLittleEndian<char16_t>(bytes.constData(), text.size(), text.data());
    return text;
}

QVariant textOrNull(const QString &text)
{
    return text.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

QString nullableText(const QVariant &value)
{
    return value.isNull() ? QString() : value.toString();
}

const QString MessageColumns = u"id, recipient, text_utf16, state, priority, parts, parts_acknowledged, attempts, error,"
    " created, updated, expires, not_before, part_in_flight, module, pinned_module"_s;

Message messageAt(const QSqlQuery &q)
{
    Message m;
    m.id = q.value(0).toLongLong();
    m.to = q.value(1).toString();
    m.text = fromUtf16Bytes(q.value(2));
    m.state = stateFromName(q.value(3).toString()).value_or(MessageState::Failed);
    m.priority = q.value(4).toInt() == 1 ? Priority::High : Priority::Normal;
    m.parts = q.value(5).toInt();
    m.partsAcknowledged = q.value(6).toInt();
    m.attempts = q.value(7).toInt();
    m.error = nullableText(q.value(8));
    m.created = q.value(9).toLongLong();
    m.updated = q.value(10).toLongLong();
    m.expires = q.value(11).toLongLong();
    m.notBefore = q.value(12).toLongLong();
    if (!q.isNull(13))
        m.partInFlight = q.value(13).toInt();
    m.module = nullableText(q.value(14));
    m.pinnedModule = nullableText(q.value(15));
    return m;
}

const QString InboxColumns = u"id, kind, sender_utf16, module_time_utf16, text_utf16, text_cut, raw, received, module,"
    " hook_pending"_s;

InboxEntry inboxEntryAt(const QSqlQuery &q)
{
    InboxEntry e;
    e.id = q.value(0).toLongLong();
    e.kind = inboxKindFromName(q.value(1).toString()).value_or(InboxKind::Unrecognised);
    e.from = fromUtf16Bytes(q.value(2));
    e.time = fromUtf16Bytes(q.value(3));
    e.text = fromUtf16Bytes(q.value(4));
    e.textCut = q.value(5).toInt() != 0;
    e.raw = q.isNull(6) ? QByteArray() : q.value(6).toByteArray();
    e.received = q.value(7).toLongLong();
    e.module = q.value(8).toString();
    e.hookPending = q.value(9).toInt() != 0;
    return e;
}

// Cut to InboxTextLimit code units, never between the halves of a surrogate pair.
bool cutText(QString &text)
{
    if (text.size() <= InboxTextLimit)
        return false;
    qsizetype end = InboxTextLimit;
    if (text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate())
        --end;
    text.truncate(end);
    return true;
}

QString placeholders(qsizetype count)
{
    QString list;
    for (qsizetype i = 0; i < count; ++i)
        list += i == 0 ? u"?"_s : u", ?"_s;
    return list;
}

template <typename T> struct PageOf {
    std::vector<T> items;
    std::optional<qint64> next;
};

// Reads a page asked for limit + 1 rows: the extra row only tells that there is a next page.
template <typename T, typename RowReader>
PageOf<T> readPage(QSqlQuery &q, int limit, RowReader rowAt)
{
    PageOf<T> page;
    bool more = false;
    while (q.next()) {
        if (int(page.items.size()) == limit) {
            more = true;
            break;
        }
        page.items.push_back(rowAt(q));
    }
    q.finish();
    if (more)
        page.next = page.items.back().id;
    return page;
}

int clampedLimit(int limit)
{
    return qBound(1, limit, 1000);
}

} // namespace

// Qt names each connection; this store's name is its address, unique while it lives (the
// connection goes with it).
SqliteStore::SqliteStore()
    : m_connectionName(u"vk37-store-%1"_s.arg(quintptr(this), 0, 16))
{
}

SqliteStore::~SqliteStore()
{
    m_statements.clear();
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

StoreResult<std::unique_ptr<Store>> SqliteStore::open(const QString &path, int schemaVersion)
{
    std::unique_ptr<SqliteStore> store(new SqliteStore);
    try {
        store->configure(path);
        store->migrate(path, schemaVersion == 0 ? schema::latestVersion() : schemaVersion);
    } catch (const Failure &failure) {
        return failure.error;
    }
    store->hookCommits();
    return std::unique_ptr<Store>(std::move(store));
}

void SqliteStore::configure(const QString &path)
{
    m_db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_connectionName);
    if (!m_db.isValid())
        throw Failure{{StoreError::Internal, u"the SQLite driver of Qt is missing"_s}};
    m_db.setDatabaseName(path);
    // A writer waits for another connection's lock (a backup's read) instead of failing at once.
    m_db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=5000"_s);
    if (!m_db.open())
        throw Failure{errorOf(m_db.lastError(), u"cannot open "_s + path)};

    QSqlQuery &mode = run(u"PRAGMA journal_mode=WAL"_s);
    const QString journal = mode.next() ? mode.value(0).toString() : QString();
    mode.finish();
    if (journal != u"wal"_s)
        throw Failure{{StoreError::Unavailable,
                       u"cannot put %1 in WAL mode (it stays %2)"_s
                           .arg(path, journal.isEmpty() ? u"unknown"_s : journal)}};
    run(u"PRAGMA synchronous=FULL"_s);
}

void SqliteStore::migrate(const QString &path, int target)
{
    const auto versionNow = [this] {
        QSqlQuery &tables = run(u"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'store_meta'"_s);
        const bool exists = tables.next() && tables.value(0).toInt() > 0;
        tables.finish();
        if (!exists)
            return 0;
        QSqlQuery &q =
            run(u"SELECT value FROM store_meta WHERE key = 'schema_version'"_s);
        const int version = q.next() ? q.value(0).toInt() : 0;
        q.finish();
        return version;
    };

    int version = versionNow();
    if (version > schema::latestVersion()) {
        throw Failure{{StoreError::SchemaTooNew,
                       u"the store %1 has schema version %2; this program knows "
                                      "versions up to %3 and leaves it as it is"_s
                           .arg(path)
                           .arg(version)
                           .arg(schema::latestVersion())}};
    }
    if (version >= target)
        return;

    if (version > 0) {
        const QString copy = u"%1.schema-v%2-%3.backup"_s
                                 .arg(path)
                                 .arg(version)
                                 .arg(QDateTime::currentDateTimeUtc().toString(
                                     u"yyyyMMddTHHmmsszzzZ"_s));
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
            run(u"INSERT INTO store_meta (key, value) VALUES ('schema_version', ?)"
                               " ON CONFLICT (key) DO UPDATE SET value = excluded.value"_s,
                {QString::number(step.version)});
        }
        run(u"COMMIT"_s);
    } catch (const Failure &) {
        QSqlQuery(m_db).exec(u"ROLLBACK"_s);
        throw;
    }
    m_statements.clear(); // statements prepared against the old schema
}

void SqliteStore::hookCommits()
{
    const QVariant handle = m_db.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data());
    sqlite3_commit_hook(
        db,
        [](void *counter) {
            static_cast<std::atomic<quint64> *>(counter)->fetch_add(1, std::memory_order_relaxed);
            return 0;
        },
        &m_commits);
}

QSqlQuery &SqliteStore::prepared(const QString &sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return *it;
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        throw Failure{errorOf(q.lastError(), u"cannot prepare a statement"_s)};
    return *m_statements.insert(sql, std::move(q));
}

QSqlQuery &SqliteStore::run(const QString &sql, const QVariantList &values)
{
    QSqlQuery &q = prepared(sql);
    for (qsizetype i = 0; i < values.size(); ++i)
        q.bindValue(int(i), values.at(i));
    if (!q.exec()) {
        const QSqlError error = q.lastError();
        q.finish();
        throw Failure{errorOf(error, u"a statement failed"_s)};
    }
    return q;
}

template <typename F> auto SqliteStore::write(F &&f) -> StoreResult<decltype(f())>
{
    if (!m_db.isOpen())
        return StoreError{StoreError::Unavailable, u"the store is closed"_s};
    try {
        run(u"BEGIN IMMEDIATE"_s);
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            run(u"COMMIT"_s);
            return {};
        } else {
            auto result = f();
            run(u"COMMIT"_s);
            return result;
        }
    } catch (const Failure &failure) {
        if (m_db.driver()->handle().isValid())
            QSqlQuery(m_db).exec(u"ROLLBACK"_s); // may have ended already
        return failure.error;
    }
}

template <typename F> auto SqliteStore::read(F &&f) -> StoreResult<decltype(f())>
{
    if (!m_db.isOpen())
        return StoreError{StoreError::Unavailable, u"the store is closed"_s};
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

std::optional<Message> SqliteStore::findMessage(qint64 id)
{
    QSqlQuery &q =
        run(u"SELECT %1 FROM messages WHERE id = ?"_s.arg(MessageColumns), {id});
    std::optional<Message> found;
    if (q.next())
        found = messageAt(q);
    q.finish();
    return found;
}

// A conditional UPDATE ... RETURNING of one message: Done with the row it returned, else
// NotFound or Conflict with the message as it is.
Change SqliteStore::changed(const QString &sql, const QVariantList &values, qint64 id)
{
    QSqlQuery &q = run(sql, values);
    Change change;
    if (q.next()) {
        change.message = messageAt(q);
        q.finish();
        return change;
    }
    q.finish();
    change.message = findMessage(id);
    change.status = change.message ? Change::Conflict : Change::NotFound;
    return change;
}

// --- submissions and the HTTP routes

StoreResult<std::vector<SubmitOutcome>> SqliteStore::submit(const std::vector<NewMessage> &batch,
                                                            TimeMs now, qint64 maxQueued)
{
    return write([&] {
        std::vector<SubmitOutcome> outcomes;
        outcomes.reserve(batch.size());
        QSqlQuery &counted = run(u"SELECT COALESCE(SUM(n), 0) FROM message_counts WHERE state IN ('queued', 'sending')"_s);
        qint64 waiting = counted.next() ? counted.value(0).toLongLong() : 0;
        counted.finish();
        QSet<QString> keysInBatch;

        for (const NewMessage &item : batch) {
            SubmitOutcome outcome;
            const bool keyed = !item.idempotencyKey.isEmpty();
            if (keyed) {
                if (keysInBatch.contains(item.idempotencyKey)) {
                    outcome.status = SubmitOutcome::InProgress;
                    outcomes.push_back(std::move(outcome));
                    continue;
                }
                keysInBatch.insert(item.idempotencyKey);
                QSqlQuery &k = run(u"SELECT fingerprint, message_id, expires FROM "
                                                  "idempotency_keys WHERE key = ?"_s,
                                   {item.idempotencyKey});
                std::optional<std::pair<QByteArray, qint64>> kept;
                bool stale = false;
                if (k.next()) {
                    if (k.value(2).toLongLong() > now)
                        kept.emplace(k.value(0).toByteArray(), k.value(1).toLongLong());
                    else
                        stale = true;
                }
                k.finish();
                if (stale) {
                    run(u"DELETE FROM idempotency_keys WHERE key = ?"_s,
                        {item.idempotencyKey});
                }
                if (kept) {
                    if (kept->first == item.fingerprint) {
                        outcome.status = SubmitOutcome::Existing;
                        outcome.message = findMessage(kept->second);
                    } else {
                        outcome.status = SubmitOutcome::KeyReused;
                    }
                    outcomes.push_back(std::move(outcome));
                    continue;
                }
            }
            if (waiting >= maxQueued) {
                outcome.status = SubmitOutcome::QueueFull;
                outcomes.push_back(std::move(outcome));
                continue;
            }
            // Only the id comes back: the rest is what was inserted (fewer columns to read
            // is most of the cost of a row in a group commit).
            static const QString insert = u"INSERT INTO messages (recipient, text_utf16, state, priority, parts, created,"
                " updated, expires, pinned_module) VALUES (?, ?, 'queued', ?, ?, ?, ?, ?, ?)"
                " RETURNING id"_s;
            QSqlQuery &q = run(
                insert,
                {item.to, item.text.isEmpty() ? QVariant(QByteArray("", 0)) : utf16Bytes(item.text),
                 item.priority == Priority::High ? 1 : 0, item.parts, now, now, item.expires,
                 textOrNull(item.pinnedModule)});
            if (!q.next())
                throw Failure{{StoreError::Internal, u"an insert returned no row"_s}};
            Message &made = outcome.message.emplace();
            made.id = q.value(0).toLongLong();
            q.finish();
            made.to = item.to;
            made.text = item.text;
            made.priority = item.priority;
            made.parts = item.parts;
            made.created = made.updated = now;
            made.expires = item.expires;
            made.pinnedModule = item.pinnedModule;
            ++waiting;
            if (keyed) {
                run(u"INSERT INTO idempotency_keys (key, fingerprint, message_id, "
                                   "expires) VALUES (?, ?, ?, ?)"_s,
                    {item.idempotencyKey, item.fingerprint, outcome.message->id,
                     now + qint64(item.keyKeep.count())});
            }
            outcomes.push_back(std::move(outcome));
        }
        return outcomes;
    });
}

StoreResult<std::optional<Message>> SqliteStore::message(qint64 id)
{
    return read([&] { return findMessage(id); });
}

StoreResult<MessagePage> SqliteStore::messages(const MessageQuery &query)
{
    return read([&] {
        const int limit = clampedLimit(query.limit);
        const bool ascending = query.order == Order::Ascending;
        QStringList where;
        QVariantList values;
        if (!query.states.isEmpty()) {
            where << u"state IN (%1)"_s.arg(placeholders(query.states.size()));
            for (MessageState state : query.states)
                values << stateName(state);
        }
        if (query.after) {
            where << (ascending ? u"id > ?"_s : u"id < ?"_s);
            values << *query.after;
        }
        values << limit + 1;
        const QString sql =
            u"SELECT %1 FROM messages %2 ORDER BY id %3 LIMIT ?"_s
                .arg(MessageColumns,
                     where.isEmpty() ? QString() : u"WHERE "_s + where.join(u" AND "),
                     ascending ? u"ASC"_s : u"DESC"_s);
        auto page = readPage<Message>(run(sql, values), limit, messageAt);
        return MessagePage{std::move(page.items), page.next};
    });
}

StoreResult<Change> SqliteStore::cancel(qint64 id, TimeMs now)
{
    return write([&] {
        return changed(u"UPDATE messages SET state = 'cancelled', updated = ?"
                                      " WHERE id = ? AND state = 'queued' RETURNING %1"_s
                           .arg(MessageColumns),
                       {now, id}, id);
    });
}

StoreResult<Change> SqliteStore::retry(qint64 id, TimeMs now, TimeMs renewExpires)
{
    return write([&] {
        return changed(
            u"UPDATE messages SET state = 'queued', attempts = 0, not_before = 0,"
                           " part_in_flight = NULL, error = NULL, updated = ?,"
                           " expires = CASE WHEN expires < ? THEN ? ELSE expires END"
                           " WHERE id = ? AND state IN ('uncertain', 'failed') RETURNING %1"_s
                .arg(MessageColumns),
            {now, renewExpires, renewExpires, id}, id);
    });
}

StoreResult<QueueStatus> SqliteStore::status()
{
    return read([&] {
        QueueStatus status;
        QSqlQuery &counts = run(u"SELECT state, n FROM message_counts"_s);
        while (counts.next()) {
            if (auto state = stateFromName(counts.value(0).toString()))
                status.counts[int(*state)] = counts.value(1).toLongLong();
        }
        counts.finish();
        QSqlQuery &oldest = run(u"SELECT created FROM messages WHERE state = 'queued' ORDER BY id LIMIT 1"_s);
        if (oldest.next())
            status.oldestQueued = oldest.value(0).toLongLong();
        oldest.finish();
        return status;
    });
}

// --- the send loop

StoreResult<std::optional<Message>> SqliteStore::nextMessage(const QString &module, TimeMs now)
{
    return read([&]() -> std::optional<Message> {
        // An earlier message to the same recipient holds this one back while it has a part in
        // flight or may still send one (queued, even in its backoff, but not past its expiry).
        // INDEXED BY (SQLite's own words): without statistics the planner would rather read
        // every queued row by state and sort them than walk the queue's index in its order.
        QSqlQuery &q =
            run(u"SELECT %1 FROM messages m INDEXED BY messages_queue"
                    " WHERE m.state = 'queued' AND m.not_before <= ? AND m.expires > ?"
                    " AND (m.pinned_module IS NULL OR m.pinned_module = ?)"
                    " AND NOT EXISTS (SELECT 1 FROM messages e WHERE e.recipient = m.recipient"
                    "  AND e.id < m.id AND e.state IN ('queued', 'sending')"
                    "  AND (e.state = 'sending' OR e.expires > ?))"
                    " ORDER BY m.priority DESC, m.id LIMIT 1"_s
                    .arg(MessageColumns),
                {now, now, module, now});
        std::optional<Message> next;
        if (q.next())
            next = messageAt(q);
        q.finish();
        return next;
    });
}

std::optional<Message> SqliteStore::markInFlightInTransaction(qint64 id, int part,
                                                              const QString &module, TimeMs now)
{
    QSqlQuery &q = run(u"UPDATE messages SET state = 'sending', part_in_flight = ?,"
                                      " module = ?, attempts = attempts + 1, updated = ?"
                                      " WHERE id = ? AND state = 'queued'"
                                      " AND parts_acknowledged = ? RETURNING %1"_s
                           .arg(MessageColumns),
                       {part, module, now, id, part});
    std::optional<Message> marked;
    if (q.next())
        marked = messageAt(q);
    q.finish();
    return marked;
}

std::optional<Message> SqliteStore::claimNextInTransaction(const QString &module, TimeMs now)
{
    StoreResult<std::optional<Message>> next = nextMessage(module, now);
    if (!next)
        throw Failure{next.error()};
    if (!next.value())
        return std::nullopt;
    const Message &m = *next.value();
    return markInFlightInTransaction(m.id, m.partsAcknowledged, module, now);
}

StoreResult<std::optional<Message>> SqliteStore::claimNext(const QString &module, TimeMs now)
{
    StoreResult<std::optional<Message>> next = nextMessage(module, now);
    if (!next || !next.value())
        return next; // nothing due: no commit at all
    return write([&] { return claimNextInTransaction(module, now); });
}

StoreResult<Change> SqliteStore::markInFlight(qint64 id, int part, const QString &module,
                                              TimeMs now)
{
    return write([&] {
        Change change;
        change.message = markInFlightInTransaction(id, part, module, now);
        if (!change.message) {
            change.message = findMessage(id);
            change.status = change.message ? Change::Conflict : Change::NotFound;
        }
        return change;
    });
}

StoreResult<Acknowledged> SqliteStore::acknowledge(qint64 id, int part, const QString &module,
                                                   AfterAck after, TimeMs now)
{
    return write([&] {
        const bool handNext = after == AfterAck::HandNext;
        // The last part: sent. Parts left: the next one in flight at once (HandNext), or back
        // to queued (Pause); past the expiry, expired instead.
        QSqlQuery &q =
            run(u"UPDATE messages SET parts_acknowledged = ? + 1, updated = ?,"
                    " state = CASE WHEN ? + 1 >= parts THEN 'sent' WHEN expires <= ? THEN 'expired'"
                    "  WHEN ? = 1 THEN 'sending' ELSE 'queued' END,"
                    " part_in_flight = CASE WHEN ? + 1 < parts AND expires > ? AND ? = 1"
                    "  THEN ? + 1 ELSE NULL END,"
                    " attempts = CASE WHEN ? + 1 >= parts THEN attempts"
                    "  WHEN expires > ? AND ? = 1 THEN 1 ELSE 0 END"
                    " WHERE id = ? AND state = 'sending' AND part_in_flight = ? AND module = ?"
                    " RETURNING %1"_s
                    .arg(MessageColumns),
                {part, now, part, now, handNext ? 1 : 0, part, now, handNext ? 1 : 0, part, part,
                 now, handNext ? 1 : 0, id, part, module});
        Acknowledged ack;
        if (!q.next()) {
            q.finish();
            ack.acknowledged = findMessage(id);
            ack.status = ack.acknowledged ? Change::Conflict : Change::NotFound;
            return ack;
        }
        ack.acknowledged = messageAt(q);
        q.finish();
        if (ack.acknowledged->state == MessageState::Sending)
            ack.handedOver = ack.acknowledged;
        else if (handNext)
            ack.handedOver = claimNextInTransaction(module, now);
        return ack;
    });
}

StoreResult<Change> SqliteStore::fail(qint64 id, int part, std::optional<int> subCode,
                                      const QString &error, int maxAttempts, TimeMs now)
{
    return write([&] {
        const int failNow = subCode == 0 ? 1 : 0;
        return changed(
            u"UPDATE messages SET"
                " state = CASE WHEN ? = 1 OR attempts >= ? THEN 'failed' ELSE 'queued' END,"
                " not_before = CASE WHEN ? = 1 OR attempts >= ? THEN not_before"
                "  ELSE ? + ? * attempts END,"
                " part_in_flight = NULL, error = ?, updated = ?"
                " WHERE id = ? AND state = 'sending' AND part_in_flight = ? RETURNING %1"_s
                .arg(MessageColumns),
            {failNow, maxAttempts, failNow, maxAttempts, now, qint64(RetryBackoff.count()),
             textOrNull(error), now, id, part},
            id);
    });
}

StoreResult<Change> SqliteStore::release(qint64 id, int part, const QString &module, TimeMs now)
{
    return write([&] {
        return changed(u"UPDATE messages SET state = 'queued', part_in_flight = NULL,"
                                      " attempts = max(attempts - 1, 0), updated = ?"
                                      " WHERE id = ? AND state = 'sending' AND part_in_flight = ?"
                                      " AND module = ? RETURNING %1"_s
                           .arg(MessageColumns),
                       {now, id, part, module}, id);
    });
}

StoreResult<std::optional<TimeMs>> SqliteStore::nextWake(const QString &module, TimeMs now)
{
    return read([&]() -> std::optional<TimeMs> {
        // The expiry through its index; a backoff only among the queued rows, which are few
        // unless the module is down (and then nobody asks).
        QSqlQuery &q =
            run(u"SELECT min(t) FROM ("
                    " SELECT min(expires) AS t FROM messages INDEXED BY messages_queue_expiry"
                    "  WHERE state = 'queued' AND expires > ?"
                    "  AND (pinned_module IS NULL OR pinned_module = ?)"
                    " UNION ALL SELECT min(not_before) FROM messages INDEXED BY messages_queue"
                    "  WHERE state = 'queued' AND not_before > ?"
                    "  AND (pinned_module IS NULL OR pinned_module = ?))"_s,
                {now, module, now, module});
        std::optional<TimeMs> wake;
        if (q.next() && !q.value(0).isNull())
            wake = q.value(0).toLongLong();
        q.finish();
        return wake;
    });
}

StoreResult<Change> SqliteStore::makeUncertain(qint64 id, const QString &reason, TimeMs now)
{
    return write([&] {
        return changed(u"UPDATE messages SET state = 'uncertain', error = ?,"
                                      " part_in_flight = NULL, updated = ?"
                                      " WHERE id = ? AND state = 'sending' RETURNING %1"_s
                           .arg(MessageColumns),
                       {textOrNull(reason), now, id}, id);
    });
}

namespace {

std::vector<Message> allMessages(QSqlQuery &q)
{
    std::vector<Message> found;
    while (q.next())
        found.push_back(messageAt(q));
    q.finish();
    return found;
}

} // namespace

StoreResult<std::vector<Message>> SqliteStore::recoverInFlight(const QString &module,
                                                               const QString &reason, TimeMs now)
{
    return write([&] {
        return allMessages(run(u"UPDATE messages SET state = 'uncertain', error = ?,"
                                              " part_in_flight = NULL, updated = ?"
                                              " WHERE state = 'sending' AND module = ?"
                                              " RETURNING %1"_s
                                   .arg(MessageColumns),
                               {textOrNull(reason), now, module}));
    });
}

StoreResult<std::vector<Message>> SqliteStore::expire(TimeMs now)
{
    return write([&] {
        // Through the index of queued expiries, not every queued row (see nextMessage).
        return allMessages(run(u"UPDATE messages INDEXED BY messages_queue_expiry"
                                              " SET state = 'expired', updated = ?"
                                              " WHERE state = 'queued' AND expires <= ?"
                                              " RETURNING %1"_s
                                   .arg(MessageColumns),
                               {now, now}));
    });
}

StoreResult<Purged> SqliteStore::purge(TimeMs before, TimeMs now)
{
    return write([&] {
        Purged purged;
        purged.messages =
            run(u"DELETE FROM messages WHERE state NOT IN ('queued', 'sending')"
                               " AND updated < ? AND NOT EXISTS (SELECT 1 FROM idempotency_keys k"
                               "  WHERE k.message_id = messages.id AND k.expires > ?)"_s,
                {before, now})
                .numRowsAffected();
        purged.inboxEntries =
            run(u"DELETE FROM inbox WHERE received < ?"_s, {before}).numRowsAffected();
        purged.keys = run(u"DELETE FROM idempotency_keys WHERE expires <= ?"_s, {now})
                          .numRowsAffected();
        return purged;
    });
}

// --- the inbox

StoreResult<std::vector<InboxEntry>> SqliteStore::appendInbox(std::vector<InboxEntry> entries)
{
    return write([&] {
        for (InboxEntry &e : entries) {
            e.textCut = cutText(e.text) || e.textCut;
            QSqlQuery &q =
                run(u"INSERT INTO inbox (kind, sender_utf16, module_time_utf16, "
                                   "text_utf16, text_cut, raw, received, module, hook_pending)"
                                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"_s,
                    {inboxKindName(e.kind), utf16Bytes(e.from), utf16Bytes(e.time),
                     utf16Bytes(e.text), e.textCut ? 1 : 0,
                     e.raw.isNull() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(e.raw),
                     e.received, e.module, e.hookPending ? 1 : 0});
            if (!q.next())
                throw Failure{{StoreError::Internal, u"an insert returned no row"_s}};
            e.id = q.value(0).toLongLong();
            q.finish();
        }
        return std::move(entries);
    });
}

StoreResult<InboxPage> SqliteStore::inbox(const InboxQuery &query)
{
    return read([&] {
        const int limit = clampedLimit(query.limit);
        const bool ascending = query.order == Order::Ascending;
        QVariantList values;
        QString where;
        if (query.after) {
            where = ascending ? u"WHERE id > ?"_s : u"WHERE id < ?"_s;
            values << *query.after;
        }
        values << limit + 1;
        const QString sql = u"SELECT %1 FROM inbox %2 ORDER BY id %3 LIMIT ?"_s
                                .arg(InboxColumns, where,
                                     ascending ? u"ASC"_s : u"DESC"_s);
        auto page = readPage<InboxEntry>(run(sql, values), limit, inboxEntryAt);
        return InboxPage{std::move(page.items), page.next};
    });
}

StoreResult<std::vector<InboxEntry>> SqliteStore::pendingHooks(int limit)
{
    return read([&] {
        QSqlQuery &q = run(u"SELECT %1 FROM inbox WHERE hook_pending = 1"
                                          " ORDER BY id LIMIT ?"_s
                               .arg(InboxColumns),
                           {qMax(1, limit)});
        std::vector<InboxEntry> entries;
        while (q.next())
            entries.push_back(inboxEntryAt(q));
        q.finish();
        return entries;
    });
}

StoreResult<void> SqliteStore::markHookDone(qint64 id)
{
    return write(
        [&] { run(u"UPDATE inbox SET hook_pending = 0 WHERE id = ?"_s, {id}); });
}

// --- upkeep

StoreResult<void> SqliteStore::backup(const QString &file)
{
    if (QFileInfo::exists(file))
        return StoreError{StoreError::Refused, u"%1 exists already"_s.arg(file)};
    return read([&] { run(u"VACUUM INTO ?"_s, {file}); });
}

StoreResult<void> SqliteStore::checkHealth(TimeMs now)
{
    return write([&] {
        run(u"INSERT INTO store_meta (key, value) VALUES ('health', ?)"
                           " ON CONFLICT (key) DO UPDATE SET value = excluded.value"_s,
            {QString::number(now)});
    });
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
    try {
        store.m_db = QSqlDatabase::addDatabase(u"QSQLITE"_s, store.m_connectionName);
        store.m_db.setDatabaseName(path);
        store.m_db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=5000"_s);
        if (!store.m_db.open())
            throw Failure{errorOf(store.m_db.lastError(), u"cannot open "_s + path)};
        store.run(u"VACUUM INTO ?"_s, {file});
    } catch (const Failure &failure) {
        return failure.error;
    }
    return {};
}

// --- the factory

namespace {

std::optional<QString> sqlitePath(const QString &url)
{
    if (!url.startsWith(u"sqlite:"_s) || url.size() == 7)
        return std::nullopt;
    return url.mid(7);
}

StoreError badUrl(const QString &url)
{
    return {StoreError::Refused,
            u"%1 is not a store this program opens (sqlite:PATH)"_s.arg(url)};
}

} // namespace

StoreResult<std::unique_ptr<Store>> openStore(const StoreOptions &options)
{
    const std::optional<QString> path = sqlitePath(options.url);
    if (!path)
        return badUrl(options.url);
    return SqliteStore::open(*path, options.schemaVersion);
}

StoreResult<void> backupStore(const QString &url, const QString &file)
{
    const std::optional<QString> path = sqlitePath(url);
    if (!path)
        return badUrl(url);
    return SqliteStore::backupWithoutOpening(*path, file);
}

int latestSchemaVersion()
{
    return schema::latestVersion();
}

} // namespace gateway
