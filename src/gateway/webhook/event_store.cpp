/*
 * Keeps the delivery state of webhook events in SQL, in SQLite or in a PostgreSQL database that
 * gateways share. Events are rows with rising ids; an endpoint's row holds the id it has got to,
 * and webhook_given_up lists events passed over undelivered. next() reads from these, delivered()
 * and givenUp() move the endpoint on, and resend() queues passed-over events again. With a shared
 * store hold() comes first, as its epoch must still match when an outcome is committed. Database
 * failures are thrown as EventStoreFailure.
 */
#include "webhook/event_store.h"

#include "api/resources.h"
#include "http/json.h"
#include "inbox/inbox_json.h"
#include "store/postgres_url.h"
#include "store/sql_store.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace gateway::webhook {

namespace {

std::optional<store::TimeMs> optionalTime(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

// The types an endpoint takes as its row keeps them: " inbox.received message.sent ".
QString typesText(const QStringList &types)
{
    // The spaces at both ends let a search for ' message.sent ' match whole names only, the first
    // and last included. An empty list matches no type.
    return u' ' + types.join(u' ') + u' ';
}

} // namespace

// Qt keeps connections by name for the whole process, so a random name keeps two stores apart.
EventStore::EventStore(QString url, QString holder)
    : m_url(std::move(url)), m_holder(std::move(holder)),
      m_connection(u"vk37-webhooks-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    m_shared = !m_url.startsWith(u"sqlite:"_s);
}

EventStore::~EventStore()
{
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

void EventStore::ensureOpen()
{
    // Runs again after exec() found a connection broken and cleared m_open; the connection stays
    // registered with Qt and is only opened anew.
    if (m_open)
        return;
    if (!QSqlDatabase::contains(m_connection)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(m_shared ? u"QPSQL"_s : u"QSQLITE"_s,
                                                    m_connection);
        if (m_shared) {
            const auto parsed = store::parsePostgresUrl(m_url);
            const auto *url = std::get_if<store::PostgresUrl>(&parsed);
            if (!url)
                throw EventStoreFailure{u"the PostgreSQL URL does not read"_s};
            db.setConnectOptions(url->connectionString() +
                                 u" connect_timeout='5' application_name='vk37-smsd webhooks'"_s);
        } else {
            db.setDatabaseName(m_url.sliced(7));
            db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=5000"_s);
        }
    }
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.open())
        throw EventStoreFailure{u"cannot open the store for the webhooks: "_s +
                                db.lastError().text()};
    m_open = true;
    if (!m_shared) {
        // Set at each opening, as SQLite keeps it per connection: a commit is synced to disk
        // before it returns, so that a position once moved stays moved after a power cut.
        exec(u"PRAGMA synchronous=FULL"_s);
    }
}

QSqlQuery EventStore::exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    bool ok = false;
    if (values.isEmpty()) {
        ok = q.exec(sql); // BEGIN and COMMIT, which PostgreSQL does not prepare
    } else {
        ok = q.prepare(sql);
        if (ok) {
            for (const QVariant &value : values)
                q.addBindValue(value);
            ok = q.exec();
        }
    }
    if (!ok) {
        const QString text = q.lastError().text();
        if (m_shared && !QSqlDatabase::database(m_connection, false).isOpen())
            m_open = false;
        if (m_shared) {
            // A broken connection is made again by the next operation.
            QSqlQuery probe(QSqlDatabase::database(m_connection, false));
            // Inside a transaction PostgreSQL refuses even this after an error, so a failed
            // statement there closes the connection as well, and the transaction ends with it.
            if (!probe.exec(u"SELECT 1"_s)) {
                QSqlDatabase::database(m_connection, false).close();
                m_open = false;
            }
        }
        throw EventStoreFailure{text};
    }
    return q;
}

// The result of f is returned only after COMMIT. A result of false commits too, so f has to throw
// to have its writes undone. Calls must not nest, as SQLite refuses a BEGIN inside a transaction.
template <typename F> auto EventStore::transaction(F &&f) -> decltype(f())
{
    ensureOpen();
    // IMMEDIATE takes SQLite's write lock at the start, so the wait for another writer happens
    // here and not between a read and a write.
    exec(m_shared ? u"BEGIN"_s : u"BEGIN IMMEDIATE"_s);
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            exec(u"COMMIT"_s);
            m_commits.fetch_add(1, std::memory_order_relaxed);
        } else {
            auto result = f();
            exec(u"COMMIT"_s);
            m_commits.fetch_add(1, std::memory_order_relaxed);
            return result;
        }
    } catch (const EventStoreFailure &) {
        // Not through exec(), whose own throw would take the place of the first failure.
        QSqlQuery(QSqlDatabase::database(m_connection, false)).exec(u"ROLLBACK"_s);
        throw;
    }
}

QString EventStore::clock() const
{
    // SQL text, not a value: leases are compared by the database server's clock, so gateways whose
    // clocks differ still agree on when one ends.
    return m_shared ? u"CAST(extract(epoch FROM clock_timestamp()) * 1000 AS BIGINT)"_s
                    : u"CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)"_s;
}

void EventStore::registerEndpoints(const QList<std::pair<QString, QStringList>> &endpoints,
                                   store::TimeMs now)
{
    transaction([&] {
        QStringList names;
        for (const auto &[name, types] : endpoints) {
            names.append(name);
            // A new endpoint starts behind the newest event: with ids up to 40 stored, its first
            // can be 41. A known one keeps its position, and one that was removed comes back where
            // it stopped.
            exec(u"INSERT INTO webhook_endpoints (name, events, delivered)"
                 " VALUES (?, ?, (SELECT COALESCE(max(id), 0) FROM webhook_events))"
                 " ON CONFLICT (name) DO UPDATE SET events = excluded.events, removed = NULL"_s,
                 {name, typesText(types)});
        }
        // Endpoints already marked removed are left out, so their time of removal, from which
        // purge() counts, does not move on.
        QSqlQuery known = exec(u"SELECT name FROM webhook_endpoints WHERE removed IS NULL"_s);
        QStringList gone;
        while (known.next()) {
            const QString name = known.value(0).toString();
            if (!names.contains(name))
                gone.append(name);
        }
        known.finish();
        for (const QString &name : gone)
            exec(u"UPDATE webhook_endpoints SET removed = ? WHERE name = ?"_s, {now, name});
    });
}

std::optional<qint64> EventStore::hold(const QString &endpoint, qint64 leaseMs)
{
    if (!m_shared)
        return 0;
    return transaction([&]() -> std::optional<qint64> {
        const QString now = clock();
        // SET reads the row as it was, so the CASE still sees the old holder. A renewal in time
        // keeps the epoch, say 4; after a lapse whoever takes the hold, the same gateway included,
        // gets 5, and a commit still carrying 4 matches no row.
        QSqlQuery q = exec(
            u"UPDATE webhook_endpoints SET"
            " lease_epoch = CASE WHEN holder = ? AND lease_until >= %1 THEN lease_epoch"
            " ELSE lease_epoch + 1 END,"
            " holder = ?, lease_until = %1 + ?"
            " WHERE name = ? AND (holder IS NULL OR holder = ? OR lease_until < %1)"
            " RETURNING lease_epoch"_s.arg(now),
            {m_holder, m_holder, leaseMs, endpoint, m_holder});
        if (!q.next())
            return std::nullopt;
        return q.value(0).toLongLong();
    });
}

std::optional<Event> EventStore::next(const QString &endpoint)
{
    ensureOpen();
    Event event;
    QSqlQuery q = exec(u"SELECT e.id, e.type, e.occurred, g.resend_since FROM webhook_given_up g"
                       " JOIN webhook_events e ON e.id = g.event_id"
                       " WHERE g.endpoint = ? AND g.resend_since IS NOT NULL"
                       " ORDER BY g.event_id LIMIT 1"_s,
                       {endpoint});
    if (q.next()) {
        event.resend = true;
        // Counted from the resend, or an old event would be over the maximum age at once.
        event.ageFrom = q.value(3).toLongLong();
    } else {
        q.finish();
        // Types the endpoint does not take are skipped without moving its position: at 7, with 8
        // unwanted and 9 wanted, 9 is returned, and committing it passes 8 as well.
        q = exec(u"SELECT e.id, e.type, e.occurred FROM webhook_endpoints p"
                 " JOIN webhook_events e ON e.id > p.delivered"
                 " AND %1 > 0 WHERE p.name = ? ORDER BY e.id LIMIT 1"_s.arg(
                     m_shared ? u"position(' ' || e.type || ' ' IN p.events)"_s
                              : u"instr(p.events, ' ' || e.type || ' ')"_s),
                 {endpoint});
        if (!q.next())
            return std::nullopt;
    }
    event.id = q.value(0).toLongLong();
    event.type = q.value(1).toString();
    event.occurred = q.value(2).toLongLong();
    if (!event.resend)
        event.ageFrom = event.occurred;
    q.finish();

    QByteArray data;
    if (event.type == u"inbox.received"_s) {
        QString columns = store::InboxColumns;
        // Reads the event's row in the column order inboxEntryAt() expects, with other values put
        // in the same places.
        columns.replace(u"id,"_s, u"subject,"_s).replace(u"hook_pending"_s, u"0"_s);
        QSqlQuery row = exec(u"SELECT %1 FROM webhook_events WHERE id = ?"_s.arg(columns),
                             {event.id});
        if (!row.next())
            throw EventStoreFailure{u"event %1 went"_s.arg(event.id)};
        data = inbox::inboxEntryJson(store::inboxEntryAt(row));
    } else {
        QString columns = store::MessageColumns;
        // The same for messages; the list must begin with "id,", as exactly three characters are
        // replaced.
        columns.replace(0, 3, u"subject,"_s).replace(u"part_ends"_s, u"NULL"_s);
        QSqlQuery row = exec(u"SELECT %1 FROM webhook_events WHERE id = ?"_s.arg(columns),
                             {event.id});
        if (!row.next())
            throw EventStoreFailure{u"event %1 went"_s.arg(event.id)};
        data = api::messageJson(store::messageAt(row));
    }
    http::json::Object body;
    body.add(u"type", event.type)
        .add(u"timestamp", api::timeText(event.occurred))
        .addRaw(u"data", data);
    event.body = body.bytes();
    return event;
}

bool EventStore::delivered(const QString &endpoint, const Event &event, qint64 epoch, int status,
                           store::TimeMs now)
{
    return transaction([&] {
        // The hold is tested in the UPDATE itself, so no other gateway can take it between the
        // test and the write.
        const QString held = m_shared ? u" AND holder = ? AND lease_epoch = ?"_s : QString();
        QVariantList values{now, status, endpoint};
        if (m_shared)
            values << m_holder << epoch;
        // A resent event lies behind the position already, so that stays, and only its given-up
        // row goes.
        if (event.resend) {
            QSqlQuery q = exec(u"UPDATE webhook_endpoints SET last_success = ?,"
                               " last_success_status = ? WHERE name = ?"_s + held,
                               values);
            if (q.numRowsAffected() != 1)
                return false;
            exec(u"DELETE FROM webhook_given_up WHERE endpoint = ? AND event_id = ?"_s,
                 {endpoint, event.id});
            return true;
        }
        values << event.id;
        // The new position is written into the text, so the bound values keep the order of the ?
        // marks with the id last: event 9 gives "delivered = 9" and "delivered < 9". A second
        // commit of the same event changes no row and returns false.
        QSqlQuery q = exec(u"UPDATE webhook_endpoints SET last_success = ?,"
                           " last_success_status = ?, delivered = ? WHERE name = ?"_s.replace(
                               u"delivered = ?"_s, u"delivered = %1"_s.arg(event.id)) +
                               held + u" AND delivered < ?"_s,
                           values);
        return q.numRowsAffected() == 1;
    });
}

void EventStore::failed(const QString &endpoint, int status, const QString &error,
                        store::TimeMs now)
{
    transaction([&] {
        exec(u"UPDATE webhook_endpoints SET last_failure = ?, last_failure_status = ?,"
             " last_failure_error = ? WHERE name = ?"_s,
             {now, status, error, endpoint});
    });
}

bool EventStore::givenUp(const QString &endpoint, const Event &event, qint64 epoch, int status,
                         const QString &reason, store::TimeMs now)
{
    return transaction([&] {
        const QString held = m_shared ? u" AND holder = ? AND lease_epoch = ?"_s : QString();
        QVariantList values{now, status, reason, endpoint};
        if (m_shared)
            values << m_holder << epoch;
        QString sql = u"UPDATE webhook_endpoints SET last_failure = ?, last_failure_status = ?,"
                      " last_failure_error = ?"_s;
        if (!event.resend)
            sql += u", delivered = %1"_s.arg(event.id);
        sql += u" WHERE name = ?"_s + held;
        if (!event.resend) {
            sql += u" AND delivered < ?"_s;
            values << event.id;
        }
        // Tested before the given-up row is written, so a gateway that lost its hold records
        // nothing.
        if (exec(sql, values).numRowsAffected() != 1)
            return false;
        // Clearing resend_since takes the event out of next() until resend() is called again.
        if (event.resend)
            exec(u"UPDATE webhook_given_up SET resend_since = NULL, given_up = ?, reason = ?"
                 " WHERE endpoint = ? AND event_id = ?"_s,
                 {now, reason, endpoint, event.id});
        else
            exec(u"INSERT INTO webhook_given_up (endpoint, event_id, given_up, reason)"
                 " VALUES (?, ?, ?, ?) ON CONFLICT (endpoint, event_id) DO UPDATE SET"
                 " given_up = excluded.given_up, reason = excluded.reason, resend_since = NULL"_s,
                 {endpoint, event.id, now, reason});
        return true;
    });
}

qint64 EventStore::resend(const QString &endpoint, store::TimeMs now)
{
    return transaction([&] {
        // Events already queued keep their first resend time, and with it their age; the count
        // returned is of newly queued ones alone.
        return qint64(exec(u"UPDATE webhook_given_up SET resend_since = ?"
                           " WHERE endpoint = ? AND resend_since IS NULL"_s,
                           {now, endpoint})
                          .numRowsAffected());
    });
}

std::vector<EndpointState> EventStore::states()
{
    ensureOpen();
    const QString wanted = m_shared ? u"position(' ' || e.type || ' ' IN p.events)"_s
                                    : u"instr(p.events, ' ' || e.type || ' ')"_s;
    QSqlQuery q = exec(
        u"SELECT p.name, p.removed, p.last_success, p.last_success_status, p.last_failure,"
        " p.last_failure_status, p.last_failure_error, p.holder,"
        " (SELECT count(*) FROM webhook_events e WHERE e.id > p.delivered AND %1 > 0),"
        " (SELECT min(e.occurred) FROM webhook_events e WHERE e.id > p.delivered AND %1 > 0),"
        " (SELECT count(*) FROM webhook_given_up g WHERE g.endpoint = p.name"
        "  AND g.resend_since IS NULL),"
        " (SELECT count(*) FROM webhook_given_up g WHERE g.endpoint = p.name"
        "  AND g.resend_since IS NOT NULL),"
        " (SELECT min(e.occurred) FROM webhook_given_up g JOIN webhook_events e"
        "  ON e.id = g.event_id WHERE g.endpoint = p.name AND g.resend_since IS NOT NULL)"
        " FROM webhook_endpoints p ORDER BY p.name"_s.arg(wanted));
    std::vector<EndpointState> found;
    while (q.next()) {
        EndpointState s;
        s.name = q.value(0).toString();
        s.removed = optionalTime(q.value(1));
        s.lastSuccess = optionalTime(q.value(2));
        s.lastSuccessStatus = q.value(3).toInt();
        s.lastFailure = optionalTime(q.value(4));
        s.lastFailureStatus = q.value(5).toInt();
        s.lastFailureError = q.value(6).toString();
        s.holder = q.value(7).toString();
        // Events not yet reached plus those resent: 3 and 2 make 5. Given-up events not resent are
        // counted apart.
        s.backlog = q.value(8).toLongLong() + q.value(11).toLongLong();
        s.oldest = optionalTime(q.value(9));
        if (const auto resent = optionalTime(q.value(12)); resent && (!s.oldest || *resent < *s.oldest))
            s.oldest = resent;
        s.givenUp = q.value(10).toLongLong();
        found.push_back(s);
    }
    return found;
}

void EventStore::purge(store::TimeMs now, qint64 maxAgeMs)
{
    transaction([&] {
        const store::TimeMs before = now - maxAgeMs;
        // Comes before the endpoints' own rows go, as the subquery needs them. A current endpoint
        // has removed NULL, which never passes the comparison.
        exec(u"DELETE FROM webhook_given_up WHERE endpoint IN"
             " (SELECT name FROM webhook_endpoints WHERE removed < ?)"_s,
             {before});
        exec(u"DELETE FROM webhook_endpoints WHERE removed < ?"_s, {before});
        exec(u"DELETE FROM webhook_given_up WHERE resend_since IS NULL AND given_up < ?"_s,
             {before});
        // Deletes up to the lowest position of the endpoints: at 12 and 30, events up to 12 go,
        // except those still in webhook_given_up. Endpoints marked removed hold events back until
        // their rows are deleted above. With no endpoints left, the limit is the highest id.
        exec(u"DELETE FROM webhook_events WHERE id <= (SELECT COALESCE(min(delivered), "
             "(SELECT COALESCE(max(id), 0) FROM webhook_events)) FROM webhook_endpoints)"
             " AND id NOT IN (SELECT event_id FROM webhook_given_up)"_s);
    });
}

} // namespace gateway::webhook
