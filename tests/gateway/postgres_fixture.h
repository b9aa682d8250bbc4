#pragma once

// PostgreSQL for the tests that run gateways on it. The test command starts one server for the
// whole run and names the folder of its Unix socket in VK37_TEST_PGDIR; each test makes a
// database of its own there and drops it at the end. A test that restarts the database starts a
// server of its own (scripts/postgres.sh), so that the others never see it go.
//
// Without VK37_TEST_PGDIR such a test skips, saying why; with VK37_REQUIRE_POSTGRES=1 (the test
// command's own run) it fails instead.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace test_postgres {

// The folder of the test command's server socket; empty when there is none.
QString serverFolder();
// Whether a test that cannot have the server fails rather than skips.
bool required();
// What is wrong with the server in `folder`, or empty when it answers.
QString problemWith(const QString &folder);
// Runs one SQL command through psql on the server in `folder`; the error text, or empty.
QString runSql(const QString &folder, const QString &database, const QString &sql);

} // namespace test_postgres

// The server of the test command, checked: in a test function, skips or fails (as above) when it
// is not there, else declares `folder` with its socket's folder.
#define VK37_NEED_POSTGRES(folder)                                                                 \
    const QString folder = test_postgres::serverFolder();                                          \
    do {                                                                                           \
        const QString problem = folder.isEmpty()                                                   \
                                    ? QStringLiteral("VK37_TEST_PGDIR names no PostgreSQL server") \
                                    : test_postgres::problemWith(folder);                          \
        if (!problem.isEmpty()) {                                                                  \
            if (test_postgres::required())                                                         \
                QFAIL(qPrintable(problem + QStringLiteral(" (VK37_REQUIRE_POSTGRES is set)")));    \
            QSKIP(qPrintable(problem + QStringLiteral(": scripts/test.sh starts one")));           \
        }                                                                                          \
    } while (false)

// A database of its own on a server, made at construction under a name no other test has, and
// dropped (with whatever connections remain) when this object goes.
class PostgresDatabase
{
public:
    explicit PostgresDatabase(const QString &serverFolder);
    ~PostgresDatabase();
    PostgresDatabase(const PostgresDatabase &) = delete;
    PostgresDatabase &operator=(const PostgresDatabase &) = delete;

    bool isValid() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    const QString &name() const { return m_name; }
    // The gateway's --database: postgresql://postgres@/NAME?host=FOLDER
    QString url() const;

private:
    QString m_folder;
    QString m_name;
    QString m_error;
};

// A server of the test's own, in a short temporary folder under /tmp, started by
// scripts/postgres.sh and stopped (and removed) when this object goes.
class PostgresServer
{
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    bool isRunning() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    QString folder() const { return m_dir.path(); }

    // `scripts/postgres.sh restart` begun: every connection broken, the server back when the
    // process it gives has finished (exit code 0).
    QProcess *beginRestart();

private:
    QString script(const QString &action, int timeoutMs);

    QTemporaryDir m_dir;
    QString m_error;
    std::unique_ptr<QProcess> m_restart;
};
