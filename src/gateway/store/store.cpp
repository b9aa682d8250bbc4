/*
 * Picks the storage backend from the form of a URL, for opening a store and for backing one up.
 * Both paths test for PostgreSQL first, then for an SQLite path, and refuse whatever is left.
 * Refusals come back as StoreError values before any backend is called.
 */
#include "store/store.h"

#include "store/postgres_store.h"
#include "store/postgres_url.h"
#include "store/schema.h"
#include "store/sqlite_store.h"

using namespace Qt::StringLiterals;

namespace gateway::store {

namespace {

std::optional<QString> sqlitePath(const QString &url)
{
    // The prefix is 7 characters, so a URL of size 7 names no file; "sqlite:a.db" yields "a.db".
    if (!url.startsWith(u"sqlite:"_s) || url.size() == 7)
        return std::nullopt;
    return url.mid(7);
}

StoreError badUrl(const QString &url)
{
    // A PostgreSQL URL can carry a password, so its text stays out of the message.
    return {StoreError::Refused,
            u"%1 is not a store this program opens (sqlite:PATH or postgresql://...)"_s.arg(
                isPostgresUrl(url) ? u"the URL"_s : url)};
}

} // namespace

StoreResult<std::unique_ptr<Store>> openStore(const StoreOptions &options)
{
    if (isPostgresUrl(options.url)) {
        auto parsed = parsePostgresUrl(options.url);
        // The variant holds a refusal text or a PostgresUrl; returning here keeps the std::get
        // below from throwing.
        if (const auto *refusal = std::get_if<QString>(&parsed))
            return StoreError{StoreError::Refused, u"the PostgreSQL URL "_s + *refusal};
        if (options.name.isEmpty())
            return StoreError{StoreError::Refused,
                              u"a PostgreSQL store needs the gateway's name"_s};
        return PostgresStore::open(std::get<PostgresUrl>(parsed), options.name,
                                   options.schemaVersion);
    }
    const std::optional<QString> path = sqlitePath(options.url);
    if (!path)
        return badUrl(options.url);
    return SqliteStore::open(*path, options.schemaVersion);
}

StoreResult<void> backupStore(const QString &url, const QString &file)
{
    if (isPostgresUrl(url))
        return StoreError{StoreError::Refused,
                          u"a PostgreSQL store is backed up with pg_dump (pg_dump -Fc DBNAME > "
                          "FILE), which copies it consistently while the fleet runs"_s};
    const std::optional<QString> path = sqlitePath(url);
    if (!path)
        return badUrl(url);
    // An existing `file` is refused, not overwritten.
    return SqliteStore::backupWithoutOpening(*path, file);
}

int latestSchemaVersion()
{
    return schema::latestVersion();
}

} // namespace gateway::store
