#pragma once

// The store's schema as a list of migrations, each a step from the version before. The SQL is
// the common dialect of SQLite and PostgreSQL wherever they share one; the few words they do not
// share are written as {placeholders} that the dialect fills in, and the few steps they write
// apart (SQLite's triggers, PostgreSQL's functions) are each engine's own.

#include <QString>
#include <QStringList>

#include <vector>

namespace gateway::store::schema {

enum class Engine { Sqlite, PostgreSql };

struct Dialect {
    Engine engine;
    QString id;      // an id column that is never reused, in insertion order
    QString inboxId; // the inbox's id column: its position, in commit order
    QString blob;    // bytes
};

const Dialect &sqliteDialect();
const Dialect &postgresqlDialect();

struct Migration {
    int version; // the version the store has after this step
    QStringList statements;
};

// The steps in order; the last one's version is the newest this program knows.
std::vector<Migration> migrations(const Dialect &dialect);

int latestVersion();

} // namespace gateway::store::schema
