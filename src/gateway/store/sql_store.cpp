/*
 * Keeps the message queue, the idempotency keys, the inbox and the modules' use in SQL, with the
 * words the engines differ in taken from m_words. The public operations hand their work to read or
 * write as a lambda, and the statements inside throw Failure to leave it. A message goes from
 * submit through a claim to acknowledge, fail or release, and each step is an UPDATE that names
 * the state it expects, so a row that has moved on is left alone. The message last handed over is
 * remembered, which lets its answer be written without reading the row first.
 */
#include "store/sql_store.h"

#include "store/schema.h"
#include "store/send_policy.h"

#include <QDateTime>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QtEndian>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace gateway::store {

namespace {

using Failure = SqlStore::Failure;

} // namespace

// A null text becomes a typed NULL, so that null and empty stay apart in the column. The byte
// order is fixed to little endian whatever the machine's: "Hi" is stored as 48 00 69 00.
QVariant utf16Bytes(const QString &text)
{
    if (text.isNull())
        return QVariant(QMetaType::fromType<QByteArray>());
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    return bytes;
}

// The reverse of utf16Bytes: NULL gives a null text. The length is halved by whole division, so an
// odd last byte is dropped (5 bytes give 2 units) and nothing is read past the end.
QString fromUtf16Bytes(const QVariant &value)
{
    if (value.isNull())
        return {};
    const QByteArray bytes = value.toByteArray();
    QString text(bytes.size() / 2, Qt::Uninitialized);
    qFromLittleEndian<char16_t>(bytes.constData(), text.size(), text.data());
    return text;
}

// For nullable text columns: a null QString is bound as NULL, an empty one as an empty text.
// nullableText reads the difference back.
QVariant textOrNull(const QString &text)
{
    return text.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

namespace {

QString nullableText(const QVariant &value)
{
    return value.isNull() ? QString() : value.toString();
}

} // namespace

// messageAt reads these columns by position, so a column added, removed or moved here needs the
// same change there. Statements that return a message paste this list in, RETURNING clauses
// included.
const QString MessageColumns =
    u"id, recipient, text_utf16, state, priority, parts, parts_acknowledged, attempts, error,"
    " created, updated, expires, not_before, part_in_flight, module, pinned_module, lease_epoch,"
    " part_ends"_s;

// Expects the query to stand on a row selected with MessageColumns. Values it cannot read do not
// stop it: an unknown state name becomes Failed, so that the row is not taken for one that waits
// or is in flight, and a priority other than 1 is Normal.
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
    // Left unset on NULL rather than read as 0, since 0 is a real part: the first one.
    if (!q.isNull(13))
        m.partInFlight = q.value(13).toInt();
    m.module = nullableText(q.value(14));
    m.pinnedModule = nullableText(q.value(15));
    m.leaseEpoch = q.value(16).toLongLong();
    // Part ends that are missing or cannot be parsed both leave the list empty.
    if (!q.isNull(17))
        m.partEnds = partEndsFromText(q.value(17).toString()).value_or(std::vector<qsizetype>());
    return m;
}

// Reads the rows that are left and finishes the query, so that the cached statement is free to run
// again. The messages come in the order the statement gives them, which an UPDATE ... RETURNING
// does not promise.
std::vector<Message> allMessages(QSqlQuery &q)
{
    std::vector<Message> found;
    while (q.next())
        found.push_back(messageAt(q));
    q.finish();
    return found;
}

// Read by position in inboxEntryAt, so the two must change together.
const QString InboxColumns =
    u"id, kind, sender_utf16, module_time_utf16, text_utf16, text_cut, raw, received, module,"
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
    // NULL stays a null array and an empty value an empty one; appendInbox makes the same
    // distinction when it writes.
    e.raw = q.isNull(6) ? QByteArray() : q.value(6).toByteArray();
    e.received = q.value(7).toLongLong();
    e.module = q.value(8).toString();
    e.hookPending = q.value(9).toInt() != 0;
    return e;
}

namespace {

// 3 gives "?, ?, ?". A count of 0 gives an empty text, which would make "IN ()", so messages
// leaves the condition out when no state is asked for.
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
        // Checked before the row is added, so the extra row is seen but not returned. With a limit
        // of 2 and the rows 7, 6, 5 the page holds 7 and 6 and next is 6; the following query then
        // asks for id < 6 and starts at 5.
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

// Keeps a page between 1 and 1000 rows: 0 becomes 1 and 5000 becomes 1000. The lower bound also
// matters to readPage, which takes the last item of a page once it has seen one row more than the
// limit.
int clampedLimit(int limit)
{
    return qBound(1, limit, 1000);
}

} // namespace

SqlStore::SqlStore(Words words, const QString &connectionPrefix)
    : m_words(std::move(words)),
      // Qt names each connection; this store's name is its address, unique while it lives (the
      // connection goes with it).
      m_connectionName(u"%1-%2"_s.arg(connectionPrefix).arg(quintptr(this), 0, 16))
{}

SqlStore::~SqlStore()
{
    // The order counts: the queries and m_db refer to the connection, and Qt wants no reference
    // left when removeDatabase is called. So the statements go first, then the handle is replaced
    // by an empty one, and the name is removed last.
    m_statements.clear();
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

// Only tells whether the connection is open; it does not try to open it.
std::optional<StoreError> SqlStore::ensureConnected()
{
    if (!m_db.isOpen())
        return StoreError{StoreError::Unavailable, u"the store is closed"_s};
    return std::nullopt;
}

// The count goes up after the COMMIT, so one that throws is not counted. Relaxed order is enough
// for a plain counter that no other data depends on.
void SqlStore::commit()
{
    control(u"COMMIT"_s);
    if (m_countsCommits)
        m_commits.fetch_add(1, std::memory_order_relaxed);
}

// Ends the cached queries that still have a result open. An unfinished SELECT can keep SQLite's
// read lock, and with it hold up what comes after.
void SqlStore::finishStatements()
{
    for (QSqlQuery &q : m_statements) {
        if (q.isActive())
            q.finish();
    }
    settle();
}

void SqlStore::rollback()
{
    // Uses a query of its own and ignores the result instead of going through run, which would
    // throw: a rollback comes after something has already failed, and a second failure must not
    // hide the first.
    if (m_db.isOpen() && m_db.driver()->handle().isValid())
        QSqlQuery(m_db).exec(u"ROLLBACK"_s); // may have ended already
}

// Returns one query object for each SQL text, prepared at its first use. A caller must therefore
// have read and finished its rows before the same text runs again, or the second run takes the
// result away from the first. A text that cannot be prepared is not cached, so the next call tries
// it again.
QSqlQuery &SqlStore::prepared(const QString &sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return *it;
    QSqlQuery q(m_db);
    // Rows are only ever read forwards here, which spares the driver from caching them for going
    // back.
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        throw Failure{errorOf(q.lastError(), u"cannot prepare a statement"_s)};
    return *m_statements.insert(sql, std::move(q));
}

// Binds the values by position, so their order must be that of the question marks in the text. The
// caller finishes the query once it has read what it needs.
QSqlQuery &SqlStore::run(const QString &sql, const QVariantList &values)
{
    QSqlQuery &q = prepared(sql);
    for (qsizetype i = 0; i < values.size(); ++i)
        q.bindValue(int(i), values.at(i));
    if (!q.exec()) {
        // Copied before finish, which resets the query's last error.
        const QSqlError error = q.lastError();
        q.finish();
        throw Failure{errorOf(error, u"a statement failed"_s), isTransient(error)};
    }
    return q;
}

// metaExists is the engine's own query, expected to give one row with a true or false value. It is
// asked first because selecting from a missing table is an error, and in PostgreSQL an error
// spoils the whole transaction. A store without the table, without the row or with a value that is
// no number counts as version 0.
int SqlStore::storedSchemaVersion(const QString &metaExists)
{
    QSqlQuery &exists = run(metaExists);
    const bool there = exists.next() && exists.value(0).toBool();
    exists.finish();
    if (!there)
        return 0;
    QSqlQuery &q = run(u"SELECT value FROM store_meta WHERE key = 'schema_version'"_s);
    const int version = q.next() ? q.value(0).toInt() : 0;
    q.finish();
    return version;
}

// An equal or older version passes. A newer one is refused by throwing, so a caller has to ask
// before it changes anything in the store.
void SqlStore::refuseNewerSchema(int version, const QString &where)
{
    if (version <= schema::latestVersion())
        return;
    throw Failure{{StoreError::SchemaTooNew,
                   u"the store %1 has schema version %2; this program knows versions up to %3 "
                   "and leaves it as it is"_s.arg(where)
                       .arg(version)
                       .arg(schema::latestVersion())}};
}

// Inserts the row the first time and overwrites it afterwards, so store_meta keeps a single
// schema_version.
void SqlStore::recordSchemaVersion(int version)
{
    run(u"INSERT INTO store_meta (key, value) VALUES ('schema_version', ?)"
        " ON CONFLICT (key) DO UPDATE SET value = excluded.value"_s,
        {QString::number(version)})
        .finish();
}

// Like run, but with values bound by name, so that a name may stand in the text several times
// (:epoch does in answerableSql).
QSqlQuery &SqlStore::runNamed(const QString &sql, const NamedValues &values)
{
    QSqlQuery &q = prepared(sql);
    for (const auto &[name, value] : values) {
        // Callers pass their full list of values while parts of the text are optional. A name that
        // the text does not hold is skipped: ":attempts" in acknowledge, for instance, when the
        // outcome leaves the attempts as they are.
        if (sql.contains(name))
            q.bindValue(name, value);
    }
    if (!q.exec()) {
        const QSqlError error = q.lastError();
        q.finish();
        throw Failure{errorOf(error, u"a statement failed"_s), isTransient(error)};
    }
    return q;
}

// Reads the row as it is stored and does not work out what the message is waiting for; the public
// message adds that through tellWaits.
std::optional<Message> SqlStore::findMessage(qint64 id)
{
    QSqlQuery &q = run(u"SELECT %1 FROM messages WHERE id = ?"_s.arg(MessageColumns), {id});
    std::optional<Message> found;
    if (q.next())
        found = messageAt(q);
    q.finish();
    return found;
}

// A conditional UPDATE ... RETURNING of one message: Done with the row it returned, else
// NotFound or Conflict with the message as it is.
Change SqlStore::changed(const QString &sql, const QVariantList &values, qint64 id)
{
    QSqlQuery &q = run(sql, values);
    Change change;
    // The statement must end in RETURNING with MessageColumns. The status keeps its initial value
    // here, and the other two results are told apart only after the UPDATE has matched nothing: a
    // row that is still there was in a state the statement does not accept.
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

StoreResult<std::vector<SubmitOutcome>> SqlStore::submit(const std::vector<NewMessage> &batch,
                                                         TimeMs now, qint64 maxQueued,
                                                         std::vector<ClaimAfterSubmit> *claims)
{
    return write([&] {
        // A claim passed in with an older message starts empty, and stays so when the batch
        // creates nothing.
        if (claims)
            for (ClaimAfterSubmit &claim : *claims)
                claim.claimed.reset();
        lockKeys(batch);
        std::vector<SubmitOutcome> outcomes;
        outcomes.reserve(batch.size());
        // What waits is the sum of two counters, not a count of rows. SUM over no rows is NULL,
        // hence COALESCE; the CAST gives both engines the same whole-number type.
        QSqlQuery &counted = run(u"SELECT CAST(COALESCE(SUM(n), 0) AS BIGINT) FROM %1"
                                 " WHERE state IN ('queued', 'sending')"_s.arg(m_words.counts));
        qint64 waiting = counted.next() ? counted.value(0).toLongLong() : 0;
        counted.finish();
        QSet<QString> keysInBatch;

        for (const NewMessage &item : batch) {
            SubmitOutcome outcome;
            if (!item.pinnedModule.isNull() && !knownModule(item.pinnedModule)) {
                outcome.status = SubmitOutcome::UnknownModule;
                outcomes.push_back(std::move(outcome));
                continue;
            }
            const bool keyed = !item.idempotencyKey.isEmpty();
            if (keyed) {
                // The same key twice in one batch: the first item decides, and later ones are
                // reported as in progress whatever their fingerprint. The set is needed because
                // the first item may have been refused for a full queue and then has no row in
                // idempotency_keys.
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
                    // A key is good until just before its expiry: with expires 1000 it still holds
                    // at 999 and is stale at 1000. A stale row is deleted before the new one is
                    // inserted, since the key is the table's primary key.
                    if (k.value(2).toLongLong() > now)
                        kept.emplace(k.value(0).toByteArray(), k.value(1).toLongLong());
                    else
                        stale = true;
                }
                k.finish();
                if (stale) {
                    run(u"DELETE FROM idempotency_keys WHERE key = ?"_s, {item.idempotencyKey});
                }
                if (kept) {
                    // The same key with the same fingerprint is a repeat and gets the message made
                    // the first time; with another fingerprint it is refused. purge keeps a
                    // message while a live key points to it, so that the repeat finds it.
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
            // waiting grows with each message created below, so the limit holds within a batch
            // too: with 8 waiting and a limit of 10, the first two new items go in and the third
            // is refused.
            if (waiting >= maxQueued) {
                outcome.status = SubmitOutcome::QueueFull;
                outcomes.push_back(std::move(outcome));
                continue;
            }
            // Only the id comes back: the rest is what was inserted (fewer columns to read
            // is most of the cost of a row in a group commit).
            static const QString insert =
                u"INSERT INTO messages (recipient, text_utf16, state, priority, parts, created,"
                " updated, expires, pinned_module, part_ends)"
                " VALUES (?, ?, 'queued', ?, ?, ?, ?, ?, ?, ?) RETURNING id"_s;
            // An empty text is bound as an empty byte array that is not null. A null QString would
            // otherwise turn into NULL in utf16Bytes, and the column is NOT NULL.
            QSqlQuery &q = run(
                insert,
                {item.to, item.text.isEmpty() ? QVariant(QByteArray("", 0)) : utf16Bytes(item.text),
                 item.priority == Priority::High ? 1 : 0, item.parts, now, now, item.expires,
                 textOrNull(item.pinnedModule), textOrNull(partEndsText(item.partEnds))});
            if (!q.next())
                throw Failure{{StoreError::Internal, u"an insert returned no row"_s}};
            // Fills in what the INSERT wrote, without reading the row again. A column added to the
            // INSERT has to be set here as well.
            Message &made = outcome.message.emplace();
            made.id = q.value(0).toLongLong();
            q.finish();
            made.to = item.to;
            made.text = item.text;
            made.priority = item.priority;
            made.parts = item.parts;
            made.partEnds = item.partEnds;
            made.created = made.updated = now;
            made.expires = item.expires;
            made.pinnedModule = item.pinnedModule;
            ++waiting;
            // Written in the same transaction as the message, so there is never a key without its
            // message or a new message that a repeat would miss.
            if (keyed) {
                run(u"INSERT INTO idempotency_keys (key, fingerprint, message_id, "
                    "expires) VALUES (?, ?, ?, ?)"_s,
                    {item.idempotencyKey, item.fingerprint, outcome.message->id,
                     now + qint64(item.keyKeep.count())});
            }
            outcomes.push_back(std::move(outcome));
        }
        // Claims are made only when something was created, in the transaction that created it,
        // which saves the send loop a commit of its own. A claim takes whatever is next for its
        // module, which may be an older message than those of this batch.
        if (claims && std::any_of(outcomes.begin(), outcomes.end(), [](const SubmitOutcome &o) {
                return o.status == SubmitOutcome::Created;
            })) {
            for (ClaimAfterSubmit &claim : *claims)
                claim.claimed = claimNextInTransaction(claim.module, now);
        }
        // Only pinned messages are looked at here. tellWaits works on a vector, so they are copied
        // out and their answers copied back; both loops must pick by the same condition, or the
        // iterator told would run out of step with the outcomes.
        std::vector<Message> pinned;
        for (const SubmitOutcome &o : outcomes)
            if (o.message && !o.message->pinnedModule.isNull())
                pinned.push_back(*o.message);
        if (!pinned.empty()) {
            tellWaits(pinned);
            auto told = pinned.begin();
            for (SubmitOutcome &o : outcomes)
                if (o.message && !o.message->pinnedModule.isNull())
                    o.message->waiting = (told++)->waiting;
        }
        return outcomes;
    });
}

StoreResult<std::optional<Message>> SqlStore::message(qint64 id)
{
    return read([&] {
        std::optional<Message> found = findMessage(id);
        if (found) {
            std::vector<Message> one{std::move(*found)};
            tellWaits(one);
            found = std::move(one.front());
        }
        return found;
    });
}

// Builds the WHERE clause from the filters that are set, adding each value as its condition is
// added, since the values are bound by position. after is exclusive and follows the order: larger
// ids when ascending, smaller ones when descending.
StoreResult<MessagePage> SqlStore::messages(const MessageQuery &query)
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
        if (!query.to.isNull()) {
            where << u"recipient = ?"_s;
            values << query.to;
        }
        if (query.after) {
            where << (ascending ? u"id > ?"_s : u"id < ?"_s);
            values << *query.after;
        }
        values << limit + 1;
        const QString sql = u"SELECT %1 FROM messages %2 ORDER BY id %3 LIMIT ?"_s.arg(
            MessageColumns, where.isEmpty() ? QString() : u"WHERE "_s + where.join(u" AND "),
            ascending ? u"ASC"_s : u"DESC"_s);
        auto page = readPage<Message>(run(sql, values), limit, messageAt);
        tellWaits(page.items);
        return MessagePage{std::move(page.items), page.next};
    });
}

// Only a queued message can be cancelled. One with a part in flight, or already finished, is a
// Conflict and comes back unchanged.
StoreResult<Change> SqlStore::cancel(qint64 id, TimeMs now)
{
    return write([&] {
        return changed(u"UPDATE messages SET state = 'cancelled', updated = ?"
                       " WHERE id = ? AND state = 'queued' RETURNING %1"_s.arg(MessageColumns),
                       {now, id}, id);
    });
}

// Puts an uncertain or failed message back in the queue with its tries and its backoff cleared.
// parts_acknowledged is left alone, so sending goes on with the first part not yet acknowledged.
// An expiry is only ever moved later: with renewExpires 900, an expiry of 500 becomes 900 and one
// of 1000 stays.
StoreResult<Change> SqlStore::retry(qint64 id, TimeMs now, TimeMs renewExpires)
{
    return write([&] {
        return changed(
            u"UPDATE messages SET state = 'queued', attempts = 0, not_before = 0,"
            " part_in_flight = NULL, error = NULL, updated = ?,"
            " expires = CASE WHEN expires < ? THEN ? ELSE expires END"
            " WHERE id = ? AND state IN ('uncertain', 'failed') RETURNING %1"_s.arg(MessageColumns),
            {now, renewExpires, renewExpires, id}, id);
    });
}

StoreResult<QueueStatus> SqlStore::status()
{
    return read([&] {
        QueueStatus status;
        QSqlQuery &counts = run(u"SELECT state, n FROM %1"_s.arg(m_words.counts));
        while (counts.next()) {
            // A state name this program does not know is skipped, since there is no place for it
            // in counts.
            if (auto state = stateFromName(counts.value(0).toString()))
                status.counts[int(*state)] = counts.value(1).toLongLong();
        }
        counts.finish();
        QSqlQuery &oldest =
            run(u"SELECT created FROM messages WHERE state = 'queued' ORDER BY id LIMIT 1"_s);
        if (oldest.next())
            status.oldestQueued = oldest.value(0).toLongLong();
        oldest.finish();
        return status;
    });
}

// --- the send loop

StoreResult<std::optional<Message>> SqlStore::nextMessage(const QString &module, TimeMs now)
{
    return read([&]() -> std::optional<Message> {
        const ClaimRules *rules = claimRulesOf(module);
        if (rules) {
            // A module of a pool: its routes and what its limits leave it.
            const std::optional<qint64> left = budget(module, now);
            // With nothing left under its limits the module gets no message, and the queue is not
            // searched.
            if (left && *left <= 0)
                return std::nullopt;
            // The order is that of the question marks after nextMessageSql has put its additions
            // in: the two times and the pin, the route prefixes, what the limits leave, and last
            // the time and the pin for the earlier messages.
            QVariantList values = {now, now, module};
            for (const auto &route : rules->routes)
                values << route.first;
            if (left)
                values << *left;
            values << now << module;
            QSqlQuery &q =
                run(nextMessageSql(QString(), *rules, left.has_value()).arg(MessageColumns), values);
            std::optional<Message> next;
            if (q.next())
                next = messageAt(q);
            q.finish();
            return next;
        }
        QSqlQuery &q = run(nextMessageSql(QString()).arg(MessageColumns),
                           {now, now, module, now, module});
        std::optional<Message> next;
        if (q.next())
            next = messageAt(q);
        q.finish();
        return next;
    });
}

// The caller fills %1 with the columns and binds now, now, module, now, module, then whatever
// condition adds. The queue goes by priority first and by age within it, while an earlier message
// to the same recipient comes first even if its priority is lower.
QString SqlStore::nextMessageSql(const QString &lock, const QString &condition) const
{
    // An earlier message to the same recipient holds this one back while it has a part in
    // flight or may still send one (queued, even in its backoff, but not past its expiry). A
    // queued one pinned to another module holds back only that module's: its module may be down
    // for long, and the others' messages to the recipient must not wait for it.
    // SQLite is told the queue's index (INDEXED BY): without statistics its planner would rather
    // read every queued row by state and sort them than walk the index in its order.
    // PostgreSQL is kept from making the look for an earlier message a join (subqueryFence): each
    // candidate's earlier messages are then one look in messages_unfinished by recipient and id,
    // whatever the statistics say; a join chosen on statistics that say nothing is queued reads
    // every unfinished message for every candidate.
    return u"SELECT %1 FROM messages m"_s + m_words.queueIndex +
           u" WHERE m.state = 'queued' AND m.not_before <= ? AND m.expires > ?"
           " AND (m.pinned_module IS NULL OR m.pinned_module = ?)"
           " AND NOT EXISTS (SELECT 1 FROM messages e WHERE e.recipient = m.recipient"
           "  AND e.id < m.id AND e.state IN ('queued', 'sending')"
           "  AND (e.state = 'sending' OR e.expires > ?)"
           "  AND (e.state = 'sending' OR e.pinned_module IS NULL OR e.pinned_module = ?)"_s +
           m_words.subqueryFence + u")"_s + condition +
           u" ORDER BY m.priority DESC, m.id LIMIT 1"_s + lock;
}

// Takes the plain statement and replaces pieces of its text. Those pieces are spelt out again
// below and must match it to the letter: Q_ASSERT checks this in debug builds only, and a piece
// that is not found would leave the text with fewer question marks than nextMessage binds values.
QString SqlStore::nextMessageSql(const QString &lock, const ClaimRules &rules, bool budget) const
{
    QString sql = nextMessageSql(lock);
    if (!rules.routes.empty()) {
        // The first prefix that matches decides (the longest first); a pin goes before routes.
        QString verdict = u"CASE"_s;
        for (const auto &route : rules.routes)
            verdict += u" WHEN substr(m.recipient, 1, %1) = ? THEN %2"_s.arg(route.first.size())
                           .arg(route.second ? 1 : 0);
        // A recipient that no prefix matches may go through this module. With the routes "+4917"
        // to this module and "+49" to another, +49171 gives 1, +4930 gives 0 and +331 gives 1.
        verdict += u" ELSE 1 END = 1"_s;
        const QString pinned = u" AND (m.pinned_module IS NULL OR m.pinned_module = ?)"_s;
        Q_ASSERT(sql.count(pinned) == 1);
        sql.replace(pinned, u" AND (m.pinned_module = ? OR m.pinned_module IS NULL AND "_s +
                                verdict + u')');
    }
    if (budget) {
        const QString recipientOrder = u" AND NOT EXISTS (SELECT 1 FROM messages e"_s;
        Q_ASSERT(sql.count(recipientOrder) == 1);
        // Compares the parts still to be acknowledged with what is left: 3 parts with 1
        // acknowledged need 2. A message too large for what is left is passed over, so a smaller
        // one to another recipient can go first. The question mark goes in before those for the
        // earlier messages, as the order of the values requires.
        sql.replace(recipientOrder,
                    u" AND m.parts - m.parts_acknowledged <= ?"_s + recipientOrder);
    }
    return sql;
}

// Sets waiting on queued messages when none of the modules that may send them has room for their
// remaining parts. Without claim rules there are no limits, and nothing is looked up.
void SqlStore::tellWaits(std::vector<Message> &messages)
{
    if (m_claimRules.isEmpty())
        return;
    QHash<QString, qint64> left; // by module, looked up once: what its limits leave it
    const TimeMs now = QDateTime::currentMSecsSinceEpoch();
    for (Message &m : messages) {
        if (m.state != MessageState::Queued)
            continue;
        QStringList may;
        if (!m.pinnedModule.isNull()) {
            may << m.pinnedModule;
        } else {
            // The C++ form of the CASE in nextMessageSql: the first matching prefix decides, and
            // no match means the module may send. The two have to agree, or the reason shown would
            // not fit what the send loop does.
            for (auto it = m_claimRules.cbegin(); it != m_claimRules.cend(); ++it) {
                bool routed = true;
                for (const auto &[prefix, mine] : it->routes) {
                    if (m.to.startsWith(prefix)) {
                        routed = mine;
                        break;
                    }
                }
                if (routed)
                    may << it.key();
            }
        }
        // A message that no module may send is not reported as held by a limit, so an empty list
        // starts as false.
        bool everyAtLimit = !may.isEmpty();
        for (const QString &module : std::as_const(may)) {
            // A module without limits gets the largest number, so it has room for any message.
            // With 1 left for each module, a message of 3 parts is marked as waiting and one of 1
            // part is not.
            if (!left.contains(module))
                left.insert(module, budget(module, now).value_or(
                                        std::numeric_limits<qint64>::max()));
            if (left.value(module) >= m.parts - m.partsAcknowledged) {
                everyAtLimit = false;
                break;
            }
        }
        if (everyAtLimit)
            m.waiting = u"every module at its limit"_s;
    }
}

// Null for a module without rules. The pointer leads into m_claimRules and holds only until that
// table is changed.
const ClaimRules *SqlStore::claimRulesOf(const QString &module) const
{
    const auto it = m_claimRules.constFind(module);
    return it == m_claimRules.cend() ? nullptr : &*it;
}

// Use is kept in one row for each module and whole minute: 125'000 ms falls into minute 2. The
// first use of a minute inserts the row, later ones add to it.
void SqlStore::countSent(const QString &module, TimeMs now)
{
    run(u"INSERT INTO module_use (module, minute, sent) VALUES (?, ?, 1)"
        " ON CONFLICT (module, minute) DO UPDATE SET sent = module_use.sent + 1"_s,
        {module, now / 60'000}).finish();
}

// What the tightest limit leaves the module, or nothing when it has no limits. The result can be
// zero or negative, so callers compare instead of testing for zero.
std::optional<qint64> SqlStore::budget(const QString &module, TimeMs now)
{
    const ClaimRules *rules = claimRulesOf(module);
    if (!rules || rules->limits.empty())
        return std::nullopt;
    int longest = 1;
    for (const ClaimRules::Limit &limit : rules->limits)
        longest = std::max(longest, limit.minutes);
    const qint64 minute = now / 60'000;
    // The longest window is read once and the shorter ones are summed from the same rows. The
    // current minute counts as one of the window: at minute 1000 a limit over 60 minutes covers
    // 941 to 1000.
    QSqlQuery &q = run(u"SELECT minute, sent FROM module_use WHERE module = ? AND minute > ?"_s,
                       {module, minute - longest});
    std::vector<std::pair<qint64, qint64>> rows;
    while (q.next())
        rows.emplace_back(q.value(0).toLongLong(), q.value(1).toLongLong());
    q.finish();
    std::optional<qint64> left;
    for (const ClaimRules::Limit &limit : rules->limits) {
        qint64 used = 0;
        for (const auto &[at, sent] : rows)
            if (at > minute - limit.minutes)
                used += sent;
        // With limits of 10 in 1 minute and 100 in 60, and 4 and 95 used, 6 and 5 are free, and
        // the result is 5.
        const qint64 free = limit.count - used;
        left = left ? std::min(*left, free) : free;
    }
    return left;
}

// Adds up each module's use over three windows that end with the current minute. One pass serves
// them all, as a recent row counts in each window it falls into. Modules without a row in that
// time are missing from the result.
StoreResult<QHash<QString, ModuleUse>> SqlStore::moduleUse(TimeMs now)
{
    return read([&] {
        const qint64 minute = now / 60'000;
        QHash<QString, ModuleUse> use;
        // Rows are read only as far back as the window at index 2, so that one must be the
        // longest; the others would otherwise come out too small.
        QSqlQuery &q = run(u"SELECT module, minute, sent, received FROM module_use"
                           " WHERE minute > ?"_s,
                           {minute - UseWindowMinutes[2]});
        while (q.next()) {
            ModuleUse &u = use[q.value(0).toString()];
            const qint64 at = q.value(1).toLongLong();
            for (int w = 0; w < 3; ++w) {
                if (at > minute - UseWindowMinutes[w]) {
                    u.sent[w] += q.value(2).toLongLong();
                    u.received[w] += q.value(3).toLongLong();
                }
            }
        }
        q.finish();
        return use;
    });
}

// For a late answer: a message claimed with epoch 4 and then made uncertain still has epoch 4, and
// the answer counts. A new claim makes it 5, and the same answer is refused. A negative epoch
// skips the check, but then only a message still in flight will do. The outer brackets keep the OR
// together when callers put AND before it.
QString SqlStore::answerableSql()
{
    // Part k in flight under the claim of the epoch given (or any). In a fleet the answer of
    // the claim's owner is still its own after the lease ran out, while the message's epoch is
    // the one it was claimed with: made uncertain by whichever gateway saw the lapse, even
    // retried by an operator, but taken by nobody since. Only a new claim refuses it.
    // Values: :part, :epoch.
    return u"(state = 'sending' AND part_in_flight = :part"
           " AND (CAST(:epoch AS BIGINT) < 0 OR lease_epoch = :epoch)"
           " OR CAST(:epoch AS BIGINT) >= 0 AND lease_epoch = :epoch AND part_in_flight IS NULL"
           " AND state IN ('uncertain', 'queued'))"_s;
}

// A piece for the SET clause, empty where the engine has no lease clock. A claim raises the epoch
// and so shuts out answers to earlier claims; a renewal only moves the end of the lease, so the
// holder's epoch stays good for the next part.
QString SqlStore::leaseSet(Hold hold) const
{
    if (m_words.leaseClock.isEmpty())
        return {};
    const QString until = u", lease_until = %1 + %2"_s.arg(m_words.leaseClock).arg(leaseMs());
    return hold == Hold::Claimed ? u", lease_epoch = lease_epoch + 1"_s + until : until;
}

std::optional<Message> SqlStore::markInFlightInTransaction(qint64 id, int part,
                                                           const QString &module, TimeMs now)
{
    // A claim: this module holds the message (in a fleet: a new epoch, until its lease lapses).
    QSqlQuery &q = run(
        u"UPDATE messages SET state = 'sending', part_in_flight = ?,"
        " module = ?, attempts = attempts + 1, updated = ?%2"
        " WHERE id = ? AND state = 'queued'"
        " AND parts_acknowledged = ? RETURNING %1"_s.arg(MessageColumns, leaseSet(Hold::Claimed)),
        {part, module, now, id, part});
    std::optional<Message> marked;
    if (q.next())
        marked = messageAt(q);
    q.finish();
    // Counted only when the UPDATE found its row, and in the same transaction, so a claim that
    // comes to nothing uses up none of the module's limits.
    if (marked)
        countSent(module, now);
    rememberHandedOver(marked);
    return marked;
}

// For use inside a write. An error of the search is thrown on as a Failure, so that it ends the
// surrounding work instead of looking like an empty queue. Nothing due gives no message.
std::optional<Message> SqlStore::claimNextInTransaction(const QString &module, TimeMs now)
{
    StoreResult<std::optional<Message>> next = nextMessage(module, now);
    if (!next)
        throw Failure{next.error()};
    if (!next.value())
        return std::nullopt;
    const Message &m = *next.value();
    return markInFlightInTransaction(m.id, m.partsAcknowledged, module, now);
}

StoreResult<std::optional<Message>> SqlStore::claimNext(const QString &module, TimeMs now)
{
    StoreResult<std::optional<Message>> next = nextMessage(module, now);
    if (!next || !next.value())
        return next; // nothing due: no commit at all
    // Searched again inside the write: the first look only told that a write is worthwhile, and
    // its message may have been taken or cancelled since.
    return write([&] { return claimNextInTransaction(module, now); });
}

StoreResult<Change> SqlStore::markInFlight(qint64 id, int part, const QString &module, TimeMs now)
{
    return write([&] {
        Change change;
        change.message = markInFlightInTransaction(id, part, module, now);
        if (!change.message) {
            // The claim matched nothing: the message is gone, is no longer queued, or has another
            // number of parts acknowledged. The first is NotFound, the others are a Conflict.
            change.message = findMessage(id);
            change.status = change.message ? Change::Conflict : Change::NotFound;
        }
        return change;
    });
}

// The message if an answer for this part may still be applied, otherwise nothing. A null module
// accepts the answer whichever module holds the message; fail asks that way, acknowledge names its
// module.
std::optional<Message> SqlStore::answerable(qint64 id, int part, const QString *module,
                                           qint64 epoch)
{
    // Locked for the rest of the transaction where other gateways write at once: what is
    // decided from it is what it is when written.
    QSqlQuery &q = runNamed(u"SELECT %1 FROM messages WHERE id = :id%2"
                            " AND parts_acknowledged = :part AND "_s.arg(
                                MessageColumns, module ? u" AND module = :module"_s : QString()) +
                                answerableSql() + m_words.rowLock,
                            {{u":id"_s, id},
                             {u":part"_s, part},
                             {u":module"_s, module ? *module : QString()},
                             {u":epoch"_s, epoch}});
    std::optional<Message> found;
    if (q.next())
        found = messageAt(q);
    q.finish();
    return found;
}

// Keeps one message, the last that went out. Nothing, or a message no longer in flight, leaves the
// older one in place; that does no harm, since the UPDATEs that rely on it check the row again.
void SqlStore::rememberHandedOver(const std::optional<Message> &message)
{
    if (message && message->state == MessageState::Sending)
        m_handedOver = message;
}

// Matches on the part too, so an answer to an earlier part is not decided from the message as it
// stands now.
std::optional<Message> SqlStore::handedOver(qint64 id, int part) const
{
    if (m_handedOver && m_handedOver->id == id && m_handedOver->partInFlight == part)
        return m_handedOver;
    return std::nullopt;
}

// An answer is decided from the message as this store handed it over, if it did, and written
// only while the row still holds what the decision was made from (one statement: the send
// path's); otherwise, or when the row changed since, from the row read and locked.
StoreResult<Acknowledged> SqlStore::acknowledge(qint64 id, int part, const QString &module,
                                                AfterAck after, TimeMs now, qint64 epoch)
{
    return write([&] {
        Acknowledged ack;
        std::optional<Message> before = handedOver(id, part);
        // Two rounds at most. The first may use the remembered message; if the UPDATE finds no
        // row, the second reads the message afresh through answerable. Failing again after that is
        // an internal error, not a reason for another round.
        for (bool locked = false;; locked = true) {
            if (!before)
                before = answerable(id, part, &module, epoch);
            if (!before) {
                ack.acknowledged = findMessage(id);
                ack.status = ack.acknowledged ? Change::Conflict : Change::NotFound;
                return ack;
            }
            const AcknowledgedOutcome outcome = acknowledgedOutcome(*before, part, after, now);
            // parts, expires and state are in the WHERE clause because acknowledgedOutcome decides
            // from them. If that function comes to read another column, the column must be
            // compared here as well, or a decision made from an old copy could be written.
            QSqlQuery &q = runNamed(
                u"UPDATE messages SET parts_acknowledged = :acknowledged, updated = :now,"
                " state = :state, part_in_flight = :in_flight%1%2%3"
                " WHERE id = :id AND module = :module AND parts_acknowledged = :part"
                " AND parts = :parts AND expires = :expires AND state = :before AND "_s.arg(
                    outcome.attempts ? u", attempts = :attempts"_s : QString(),
                    outcome.keepsError ? QString() : u", error = NULL"_s,
                    leaseSet(Hold::Renewed)) +
                    answerableSql() + u" RETURNING %1"_s.arg(MessageColumns),
                {{u":acknowledged"_s, outcome.partsAcknowledged},
                 {u":now"_s, now},
                 {u":state"_s, stateName(outcome.state)},
                 {u":in_flight"_s, outcome.partInFlight ? QVariant(*outcome.partInFlight)
                                                        : QVariant(QMetaType::fromType<int>())},
                 {u":attempts"_s, outcome.attempts.value_or(0)},
                 {u":id"_s, id},
                 {u":module"_s, module},
                 {u":part"_s, part},
                 {u":parts"_s, before->parts},
                 {u":expires"_s, before->expires},
                 {u":before"_s, stateName(before->state)},
                 {u":epoch"_s, epoch}});
            if (q.next()) {
                ack.acknowledged = messageAt(q);
                q.finish();
                break;
            }
            q.finish();
            if (locked)
                throw Failure{
                    {StoreError::Internal, u"an answerable message changed under its lock"_s}};
            before.reset();
        }
        // Either this message goes on with its next part, or, with HandNext, the module's next
        // message is claimed in the same transaction. With Pause nothing is handed over unless the
        // message is still in flight.
        if (ack.acknowledged->state == MessageState::Sending)
            ack.handedOver = ack.acknowledged;
        else if (after == AfterAck::HandNext)
            ack.handedOver = claimNextInTransaction(module, now);
        rememberHandedOver(ack.handedOver);
        return ack;
    });
}

// Works like acknowledge: first from the remembered message, then once more from the row. The
// answer is not tied to a module, and no other message is claimed afterwards.
StoreResult<Change> SqlStore::fail(qint64 id, int part, std::optional<int> subCode,
                                   const QString &error, int maxAttempts, TimeMs now, qint64 epoch)
{
    return write([&] {
        Change change;
        std::optional<Message> before = handedOver(id, part);
        for (bool locked = false;; locked = true) {
            if (!before)
                before = answerable(id, part, nullptr, epoch);
            if (!before) {
                change.message = findMessage(id);
                change.status = change.message ? Change::Conflict : Change::NotFound;
                return change;
            }
            const FailedOutcome outcome = failedOutcome(*before, subCode, maxAttempts, now);
            // attempts is compared because failedOutcome decides from it; it is the only column
            // that function reads. part_in_flight is cleared for either outcome, as the message
            // then waits or is finished.
            QSqlQuery &q = runNamed(
                u"UPDATE messages SET state = :state%1, part_in_flight = NULL, error = :error,"
                " updated = :now WHERE id = :id AND parts_acknowledged = :part"
                " AND attempts = :attempts AND "_s.arg(
                    outcome.notBefore ? u", not_before = :not_before"_s : QString()) +
                    answerableSql() + u" RETURNING %1"_s.arg(MessageColumns),
                {{u":state"_s, stateName(outcome.state)},
                 {u":not_before"_s, outcome.notBefore.value_or(0)},
                 {u":error"_s, textOrNull(error)},
                 {u":now"_s, now},
                 {u":id"_s, id},
                 {u":part"_s, part},
                 {u":attempts"_s, before->attempts},
                 {u":epoch"_s, epoch}});
            if (q.next()) {
                change.message = messageAt(q);
                q.finish();
                return change;
            }
            q.finish();
            if (locked)
                throw Failure{
                    {StoreError::Internal, u"an answerable message changed under its lock"_s}};
            before.reset();
        }
    });
}

// Gives a claimed part back as if it had not been tried: the message is queued again and its
// attempt is taken off, but never below 0. error and not_before stay as they are, so it is due
// again at once. It must still be in flight with this module and, unless the epoch is negative,
// under this claim.
StoreResult<Change> SqlStore::release(qint64 id, int part, const QString &module, TimeMs now,
                                      qint64 epoch)
{
    return write([&] {
        return changed(
            u"UPDATE messages SET state = 'queued', part_in_flight = NULL,"
            " attempts = %2(attempts - 1, 0), updated = ?"
            " WHERE id = ? AND state = 'sending' AND part_in_flight = ?"
            " AND module = ? AND (CAST(? AS BIGINT) < 0 OR lease_epoch = ?) RETURNING %1"_s.arg(
                MessageColumns, m_words.greatest),
            {now, id, part, module, epoch, epoch}, id);
    });
}

// The next time at which the queue can change by itself: a backoff ends, a message expires, or a
// lease lapses. An expiry matters even to other messages, since it frees later ones to the same
// recipient. With now 300, a backoff until 400 and an expiry at 900, the answer is 400.
StoreResult<std::optional<TimeMs>> SqlStore::nextWake(const QString &module, TimeMs now)
{
    return read([&]() -> std::optional<TimeMs> {
        // The expiry through its index; a backoff only among the queued rows, which are few
        // unless the module is down (and then nobody asks).
        QSqlQuery &q = run(u"SELECT min(t) FROM ("
                           "SELECT min(expires) AS t FROM messages%1"
                           "  WHERE state = 'queued' AND expires > ?"
                           "  AND (pinned_module IS NULL OR pinned_module = ?)"
                           " UNION ALL SELECT min(not_before) FROM messages%2"
                           "  WHERE state = 'queued' AND not_before > ?"
                           "  AND (pinned_module IS NULL OR pinned_module = ?)) w"_s.arg(
                               m_words.queueExpiryIndex, m_words.queueIndex),
                           {now, module, now, module});
        std::optional<TimeMs> wake;
        // min over no rows still gives one row, holding NULL, so both checks are needed.
        if (q.next() && !q.value(0).isNull())
            wake = q.value(0).toLongLong();
        q.finish();
        if (const std::optional<TimeMs> lapse = nextLeaseLapse(module, now))
            wake = wake ? std::min(*wake, *lapse) : *lapse;
        return wake;
    });
}

// For a part whose fate is not known. The message leaves the queue until retry puts it back, and
// so does not hold back later ones to the recipient. lease_epoch is not touched, which is what
// lets answerableSql accept a late answer from the same claim.
StoreResult<Change> SqlStore::makeUncertain(qint64 id, const QString &reason, TimeMs now,
                                            qint64 epoch)
{
    return write([&] {
        return changed(
            u"UPDATE messages SET state = 'uncertain', error = ?,"
            " part_in_flight = NULL, updated = ?"
            " WHERE id = ? AND state = 'sending' AND (CAST(? AS BIGINT) < 0 OR lease_epoch = ?)"
            " RETURNING %1"_s.arg(MessageColumns),
            {textOrNull(reason), now, id, epoch, epoch}, id);
    });
}

StoreResult<std::vector<Message>> SqlStore::recoverInFlight(const QString &module,
                                                            const QString &reason, TimeMs now)
{
    // A store of one gateway has no other sender: whatever is in flight is this one's, under
    // whichever name it was marked (the name may have changed with the module's address).
    const bool everyName = !isShared();
    return write([&] {
        // The choice between all names and one is bound as 1 or 0, so the statement's text, and
        // with it the prepared query, is the same either way.
        return allMessages(run(u"UPDATE messages SET state = 'uncertain', error = ?,"
                               " part_in_flight = NULL, updated = ?"
                               " WHERE state = 'sending' AND (? = 1 OR module = ?)"
                               " RETURNING %1"_s.arg(MessageColumns),
                               {textOrNull(reason), now, everyName ? 1 : 0, module}));
    });
}

// Takes what nextMessageSql no longer offers: there a message needs expires > now, here expires <=
// now, so none falls between. A message in flight is left alone; its expiry is looked at when a
// part is acknowledged. Messages whose lease has lapsed are returned in the same list.
StoreResult<std::vector<Message>> SqlStore::expire(TimeMs now)
{
    return write([&] {
        // Through the index of queued expiries, not every queued row (see nextMessage).
        std::vector<Message> changed =
            allMessages(run(u"UPDATE messages%2 SET state = 'expired', updated = ?"
                            " WHERE state = 'queued' AND expires <= ? RETURNING %1"_s.arg(
                                MessageColumns, m_words.queueExpiryIndex),
                            {now, now}));
        for (Message &m : lapseLeases(now))
            changed.push_back(std::move(m));
        return changed;
    });
}

StoreResult<Purged> SqlStore::purge(TimeMs before, TimeMs now)
{
    return write([&] {
        Purged purged;
        // A finished message stays while a live key points to it, however old it is, since submit
        // answers a repeat with it. Once the key has expired, the message and the key can go in
        // the same purge.
        purged.messages = run(u"DELETE FROM messages WHERE state NOT IN ('queued', 'sending')"
                              " AND updated < ? AND NOT EXISTS (SELECT 1 FROM idempotency_keys k"
                              "  WHERE k.message_id = messages.id AND k.expires > ?)"_s,
                              {before, now})
                              .numRowsAffected();
        purged.inboxEntries =
            run(u"DELETE FROM inbox WHERE received < ?"_s, {before}).numRowsAffected();
        purged.keys =
            run(u"DELETE FROM idempotency_keys WHERE expires <= ?"_s, {now}).numRowsAffected();
        // The modules' use beyond the longest window.
        run(u"DELETE FROM module_use WHERE minute <= ?"_s,
            {now / 60'000 - UseWindowMinutes[2]}).finish();
        return purged;
    });
}

// --- the inbox

StoreResult<std::vector<InboxEntry>> SqlStore::appendInbox(std::vector<InboxEntry> entries)
{
    return write([&] {
        // The first of a run of positions, one for each entry: starting at 41, three entries get
        // 41, 42 and 43. Without one, the id column is left out of the INSERT and the table
        // numbers the rows.
        std::optional<qint64> position = inboxPositions(qsizetype(entries.size()));
        for (InboxEntry &e : entries) {
            cutToInboxLimit(e); // for any caller; the gateway's inbox has cut on arrival
            // The id is the position handed out, or (where ids follow commit order by
            // themselves) the table's own.
            QVariantList values = {inboxKindName(e.kind),
                                   utf16Bytes(e.from),
                                   utf16Bytes(e.time),
                                   utf16Bytes(e.text),
                                   e.textCut ? 1 : 0,
                                   e.raw.isNull() ? QVariant(QMetaType::fromType<QByteArray>())
                                                  : QVariant(e.raw),
                                   e.received,
                                   e.module,
                                   e.hookPending ? 1 : 0};
            if (position)
                values << (*position)++;
            QSqlQuery &q =
                run(u"INSERT INTO inbox (kind, sender_utf16, module_time_utf16, "
                    "text_utf16, text_cut, raw, received, module, hook_pending%1)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?%2) RETURNING id"_s.arg(
                        position ? u", id"_s : QString(), position ? u", ?"_s : QString()),
                    values);
            if (!q.next())
                throw Failure{{StoreError::Internal, u"an insert returned no row"_s}};
            e.id = q.value(0).toLongLong();
            q.finish();
            // Counted in the minute the entry was received, not the minute it is written, so
            // entries stored late still fall into the right window. An entry without a module
            // counts for none.
            if (!e.module.isEmpty())
                run(u"INSERT INTO module_use (module, minute, received) VALUES (?, ?, 1)"
                    " ON CONFLICT (module, minute) DO UPDATE SET received = module_use.received"
                    " + 1"_s,
                    {e.module, e.received / 60'000})
                    .finish();
        }
        // The move is written out because entries is captured by reference; returning it plainly
        // from the lambda would copy the whole list.
        return std::move(entries);
    });
}

// Pages as messages does: one row more than the limit is asked for, and after excludes the entry
// it names.
StoreResult<InboxPage> SqlStore::inbox(const InboxQuery &query)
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
        const QString sql = u"SELECT %1 FROM inbox %2 ORDER BY id %3 LIMIT ?"_s.arg(
            InboxColumns, where, ascending ? u"ASC"_s : u"DESC"_s);
        auto page = readPage<InboxEntry>(run(sql, values), limit, inboxEntryAt);
        return InboxPage{std::move(page.items), page.next};
    });
}

// The oldest first, and at least one even for a limit of 0 or less. Reading changes nothing: an
// entry is returned again until markHookDone is called for it, so a hook whose end was not
// recorded can run twice.
StoreResult<std::vector<InboxEntry>> SqlStore::pendingHooks(int limit)
{
    return read([&] {
        // In a fleet each gateway runs the hook for what its own module reported; '' stands for
        // every module (a null text would bind as NULL, which compares equal to nothing).
        const QString hooksOf = m_hooksOf.isNull() ? u""_s : m_hooksOf;
        QSqlQuery &q = run(u"SELECT %1 FROM inbox WHERE hook_pending = 1"
                           " AND (? = '' OR module = ?) ORDER BY id LIMIT ?"_s.arg(InboxColumns),
                           {hooksOf, hooksOf, qMax(1, limit)});
        std::vector<InboxEntry> entries;
        while (q.next())
            entries.push_back(inboxEntryAt(q));
        q.finish();
        return entries;
    });
}

// An id that does not exist, or an entry already done, is no error.
StoreResult<void> SqlStore::markHookDone(qint64 id)
{
    return write([&] { run(u"UPDATE inbox SET hook_pending = 0 WHERE id = ?"_s, {id}); });
}

// Writes for real instead of only asking, so that a store that can be read but not written shows
// up. The same row is overwritten each time, so the table does not grow. upkeep runs in the same
// write, and an exception from it ends that write too.
StoreResult<void> SqlStore::checkHealth(TimeMs now)
{
    return write([&] {
        run(u"INSERT INTO store_meta (key, value) VALUES ('health', ?)"
            " ON CONFLICT (key) DO UPDATE SET value = excluded.value"_s,
            {QString::number(now)});
        upkeep();
    });
}

// No positions: appendInbox then lets the table give the ids.
std::optional<qint64> SqlStore::inboxPositions(qsizetype)
{
    return std::nullopt;
}

} // namespace gateway::store
