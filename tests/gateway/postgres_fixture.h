#pragma once

// The PostgreSQL server the tests use, found through the environment: VK37_TEST_PGDIR is the
// folder of its Unix socket (port 5432, user postgres, trusted on the socket, no TCP), and
// `scripts/postgres.sh restart "$VK37_TEST_PGDIR"` restarts it. Without it a test that needs it
// skips saying why, unless VK37_REQUIRE_POSTGRES=1: then it fails. A program that needs it
// throughout (VK37_POSTGRES_TEST_MAIN) then ends at once with SkipExitCode, which CTest shows as
// "Not Run (Skipped)".
//
// Each test makes a database of its own (CREATE DATABASE with a name no other test uses) and
// drops it at the end.

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QUuid>

#include <cstdio>
#include <optional>

using namespace Qt::StringLiterals;

namespace gateway::test {

inline QString postgresFolder()
{
    return qEnvironmentVariable("VK37_TEST_PGDIR");
}

// Why PostgreSQL tests cannot run here; empty when they can.
inline QString postgresMissing()
{
    if (postgresFolder().isEmpty())
        return u"no PostgreSQL server for the tests: VK37_TEST_PGDIR is not set "
               "(scripts/test.sh starts one)"_s;
    if (!QSqlDatabase::isDriverAvailable(u"QPSQL"_s))
        return u"Qt's PostgreSQL driver is missing (libqt6sql6-psql)"_s;
    return {};
}

inline bool postgresRequired()
{
    return qEnvironmentVariable("VK37_REQUIRE_POSTGRES") == QLatin1String("1");
}

// In a test function: skips (or fails, when required) without a server.
#define NEED_POSTGRES()                                                                            \
    do {                                                                                           \
        if (const QString missing = gateway::test::postgresMissing(); !missing.isEmpty()) {        \
            if (gateway::test::postgresRequired())                                                 \
                QFAIL(qPrintable(missing + u" (VK37_REQUIRE_POSTGRES=1)"_s));                      \
            QSKIP(qPrintable(missing));                                                            \
        }                                                                                          \
    } while (false)

// The exit status CTest shows as a skip (the tests' SKIP_RETURN_CODE).
constexpr int SkipExitCode = 77;

// Before a test program all of whose functions need the server: without one (and unless it is
// required) says why on standard output and standard error, and answers the skip's exit status.
inline std::optional<int> skipWithoutPostgres()
{
    const QString missing = postgresMissing();
    if (missing.isEmpty() || postgresRequired())
        return std::nullopt;
    const QByteArray line = "SKIP: " + missing.toUtf8() + '\n';
    fputs(line.constData(), stdout);
    fputs(line.constData(), stderr);
    return SkipExitCode;
}

// QTEST_GUILESS_MAIN for a test program that needs the server throughout.
#define VK37_POSTGRES_TEST_MAIN(TestObject)                                                         \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QCoreApplication app(argc, argv);                                                          \
        if (const auto skip = gateway::test::skipWithoutPostgres())                                \
            return *skip;                                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

// Restarts the server (scripts/postgres.sh restart), blocking; false when it did not.
inline bool restartPostgres()
{
    const QString script = QString::fromUtf8(VK37_SOURCE_DIR "/scripts/postgres.sh");
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(script, {u"restart"_s, postgresFolder()});
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A database of the test's own on the server, dropped with this.
class PostgresDatabase
{
public:
    PostgresDatabase()
        : name(u"vk37_test_%1_%2"_s.arg(QCoreApplication::applicationPid())
                   .arg(QUuid::createUuid().toString(QUuid::Id128).left(12)))
    {
        ok = admin(u"CREATE DATABASE %1"_s.arg(name));
    }
    ~PostgresDatabase()
    {
        if (ok)
            admin(u"DROP DATABASE IF EXISTS %1 WITH (FORCE)"_s.arg(name));
    }
    PostgresDatabase(const PostgresDatabase &) = delete;
    PostgresDatabase &operator=(const PostgresDatabase &) = delete;

    QString url() const
    {
        return u"postgresql://postgres@/%1?host=%2"_s.arg(name, postgresFolder());
    }

    // A connection of the test's own to this database, for `f`.
    template <typename F> void withConnection(F f) const
    {
        const QString connection = u"test-%1"_s.arg(name);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, connection);
            db.setHostName(postgresFolder());
            db.setUserName(u"postgres"_s);
            db.setDatabaseName(name);
            if (db.open())
                f(db);
            else
                qWarning() << "cannot connect to the test database:" << db.lastError().text();
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }

    QString name;
    bool ok = false;

private:
    static bool admin(const QString &sql)
    {
        static QAtomicInteger<int> serial;
        const QString connection = u"test-admin-%1"_s.arg(serial.fetchAndAddRelaxed(1));
        bool done = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, connection);
            db.setHostName(postgresFolder());
            db.setUserName(u"postgres"_s);
            db.setDatabaseName(u"postgres"_s);
            if (db.open()) {
                QSqlQuery q(db);
                done = q.exec(sql);
                if (!done)
                    qWarning() << sql << q.lastError().text();
            } else {
                qWarning() << "cannot connect to the test server:" << db.lastError().text();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return done;
    }
};

} // namespace gateway::test
