#pragma once

// A store in a fresh SQLite file of a temporary folder, or in a fresh database on the tests'
// PostgreSQL server (postgres_fixture.h), and the few steps the tests take with it.

#include "postgres_fixture.h"
#include "store/store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace gateway::test {
using namespace gateway::store;

constexpr TimeMs Start = 1'800'000'000'000; // the tests' "now"
constexpr TimeMs Hour = 3'600'000;
constexpr TimeMs Minute = 60'000;

inline NewMessage newMessage(const QString &to, Priority priority = Priority::Normal, int parts = 1,
                             TimeMs expires = Start + 24 * Hour)
{
    NewMessage m;
    m.to = to;
    m.text = u"text for %1"_s.arg(to);
    m.priority = priority;
    m.parts = parts;
    m.expires = expires;
    return m;
}

inline NewMessage keyed(NewMessage m, const QString &key,
                        std::chrono::milliseconds keep = std::chrono::hours(24))
{
    m.idempotencyKey = key;
    m.fingerprint = messageFingerprint(m.to, m.text, m.priority, m.expires);
    m.keyKeep = keep;
    return m;
}

// Fails the test (returning from it) unless the store answered.
#define STORE_OK(result)                                                                           \
    do {                                                                                           \
        if (!(result))                                                                             \
            QFAIL(qPrintable((result).error().text));                                              \
    } while (false)

enum class Engine { Sqlite, PostgreSql };

inline const char *engineName(Engine engine)
{
    return engine == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

// The name a PostgreSQL store of the tests holds: the module the tests send through.
const QString TestGatewayName = u"127.0.0.1:1234"_s;

class StoreFile
{
public:
    explicit StoreFile(Engine engine = Engine::Sqlite)
        : engine(engine), path(dir.filePath(u"store.sqlite"_s))
    {
        if (engine == Engine::PostgreSql)
            database = std::make_unique<PostgresDatabase>();
    }

    QString url() const { return database ? database->url() : u"sqlite:"_s + path; }

    // Opens (or reopens) the store; null when it failed, with the error in `lastError`.
    Store *open(int schemaVersion = 0)
    {
        store.reset();
        auto opened = openStore({url(), schemaVersion, TestGatewayName});
        if (!opened) {
            lastError = opened.error();
            return nullptr;
        }
        store = std::move(opened).value();
        return store.get();
    }
    void close() { store.reset(); }

    // Statements straight on the file, through a connection of the test's own: the rows as the
    // store wrote them, or an old program's rows.
    QVariantList column(const QString &sql)
    {
        QVariantList values;
        withConnection([&](QSqlDatabase &db) {
            QSqlQuery q(db);
            if (!q.exec(sql))
                qWarning() << "test statement failed:" << sql;
            while (q.next())
                values << q.value(0);
        });
        return values;
    }
    void exec(const QString &sql, const QVariantList &values = {})
    {
        withConnection([&](QSqlDatabase &db) {
            QSqlQuery q(db);
            q.prepare(sql);
            for (qsizetype i = 0; i < values.size(); ++i)
                q.bindValue(int(i), values.at(i));
            if (!q.exec())
                qWarning() << "test statement failed:" << sql;
        });
    }

    Engine engine;
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<PostgresDatabase> database;
    std::unique_ptr<Store> store;
    StoreError lastError;

private:
    template <typename F> void withConnection(F f, const QString &file = {})
    {
        if (database)
            return database->withConnection(f);
        const QString name = u"test-connection"_s;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name);
            db.setDatabaseName(file.isEmpty() ? path : file);
            db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=5000"_s);
            if (db.open())
                f(db);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
};

} // namespace gateway::test
