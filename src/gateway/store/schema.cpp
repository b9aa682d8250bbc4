#include "store/schema.h"

namespace gateway::schema {

const Dialect &sqliteDialect()
{
    // AUTOINCREMENT: an id is never handed out twice, even after the newest row was purged.
    static const Dialect dialect{QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT"),
                                 QStringLiteral("BLOB")};
    return dialect;
}

namespace {

// Texts that come from clients or the module are kept as UTF-16LE bytes (the *_utf16 columns):
// they may hold NUL and lone surrogates, which a TEXT column in UTF-8 cannot carry unchanged.
const char *const Version1[] = {
    "CREATE TABLE store_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",

    "CREATE TABLE messages ("
    " id {id},"
    " recipient TEXT NOT NULL,"
    " text_utf16 {blob} NOT NULL,"
    " state TEXT NOT NULL,"
    " priority INTEGER NOT NULL," // 1 high, 0 normal: the queue's order
    " parts INTEGER NOT NULL,"
    " parts_acknowledged INTEGER NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " error TEXT,"
    " created BIGINT NOT NULL,"
    " updated BIGINT NOT NULL,"
    " expires BIGINT NOT NULL,"
    " not_before BIGINT NOT NULL DEFAULT 0,"
    " part_in_flight INTEGER,"
    " module TEXT,"
    " pinned_module TEXT)",
    // Paging by state, the oldest queued.
    "CREATE INDEX messages_by_state ON messages (state, id)",
    // The queue in the order it is sent: small, as it holds only what waits.
    "CREATE INDEX messages_queue ON messages (priority DESC, id) WHERE state = 'queued'",
    "CREATE INDEX messages_queue_expiry ON messages (expires) WHERE state = 'queued'",
    // What an earlier message to the same recipient still holds back.
    "CREATE INDEX messages_unfinished ON messages (recipient, id)"
    " WHERE state IN ('queued', 'sending')",
    "CREATE INDEX messages_in_flight ON messages (module) WHERE state = 'sending'",

    "CREATE TABLE idempotency_keys ("
    " key TEXT PRIMARY KEY,"
    " fingerprint {blob} NOT NULL,"
    " message_id BIGINT NOT NULL,"
    " expires BIGINT NOT NULL)",
    "CREATE INDEX idempotency_keys_by_expiry ON idempotency_keys (expires)",
    "CREATE INDEX idempotency_keys_by_message ON idempotency_keys (message_id)",

    // Ids follow commit order here, as one connection writes at a time; a fleet's store hands
    // out positions under a lock instead, since a sequence does not.
    "CREATE TABLE inbox ("
    " id {id},"
    " kind TEXT NOT NULL,"
    " sender_utf16 {blob},"
    " module_time_utf16 {blob},"
    " text_utf16 {blob},"
    " text_cut INTEGER NOT NULL DEFAULT 0,"
    " raw {blob},"
    " received BIGINT NOT NULL,"
    " module TEXT NOT NULL,"
    " hook_pending INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX inbox_by_received ON inbox (received)",
    "CREATE INDEX inbox_hook_pending ON inbox (id) WHERE hook_pending = 1",
};

// The counts by state kept by triggers, so that the status never counts a million rows. (The
// trigger bodies are SQLite's; PostgreSQL writes them as a function, its own step here.)
const char *const Version2[] = {
    "CREATE TABLE message_counts (state TEXT PRIMARY KEY, n BIGINT NOT NULL)",
    "INSERT INTO message_counts (state, n)"
    " SELECT s.state, (SELECT count(*) FROM messages m WHERE m.state = s.state) FROM ("
    " SELECT 'queued' AS state UNION ALL SELECT 'sending' UNION ALL SELECT 'sent'"
    " UNION ALL SELECT 'failed' UNION ALL SELECT 'uncertain' UNION ALL SELECT 'cancelled'"
    " UNION ALL SELECT 'expired') s",
    "CREATE TRIGGER messages_counted_insert AFTER INSERT ON messages BEGIN"
    " UPDATE message_counts SET n = n + 1 WHERE state = NEW.state; END",
    "CREATE TRIGGER messages_counted_delete AFTER DELETE ON messages BEGIN"
    " UPDATE message_counts SET n = n - 1 WHERE state = OLD.state; END",
    "CREATE TRIGGER messages_counted_update AFTER UPDATE OF state ON messages"
    " WHEN OLD.state <> NEW.state BEGIN"
    " UPDATE message_counts SET n = n - 1 WHERE state = OLD.state;"
    " UPDATE message_counts SET n = n + 1 WHERE state = NEW.state; END",
};

// A fleet's step comes next: the owner and lease columns of messages (owner TEXT, lease_epoch
// BIGINT, lease_until BIGINT) and the table of live gateways, as version 3.

template <std::size_t N>
QStringList filled(const char *const (&statements)[N], const Dialect &dialect)
{
    QStringList out;
    for (const char *statement : statements) {
        out << QString::fromLatin1(statement)
                   .replace(QLatin1StringView("{id}"), dialect.id)
                   .replace(QLatin1StringView("{blob}"), dialect.blob);
    }
    return out;
}

} // namespace

std::vector<Migration> migrations(const Dialect &dialect)
{
    return {
        {1, filled(Version1, dialect)},
        {2, filled(Version2, dialect)},
    };
}

int latestVersion()
{
    return 2;
}

} // namespace gateway::schema
