#pragma once

// A PostgreSQL server of a test's own, for a test that restarts the database under the gateways:
// the test command's server (postgres_fixture.h) is shared by tests running at the same time,
// which must never see it go. Made in a short temporary folder under /tmp by
// scripts/postgres.sh, stopped and removed when this object goes.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class PostgresServer
{
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    bool isRunning() const { return m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    // The gateway's --database for the server's own database, postgres.
    QString url() const;

    // `scripts/postgres.sh restart` begun: every connection broken, the server back when the
    // process it gives has finished (exit code 0).
    QProcess *beginRestart();

private:
    QString script(const QString &action);

    QTemporaryDir m_dir;
    QString m_error;
    std::unique_ptr<QProcess> m_restart;
};
