/*
 * Gives tests PostgreSQL databases and servers by running outside programs: psql for SQL and a
 * script for starting, stopping and restarting a server. Both report through a string that is
 * empty on success and holds the reason otherwise. The constructors store it in m_error, and the
 * destructors drop the database or stop the server.
 */
#include "postgres_fixture.h"

#include <QCoreApplication>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace test_postgres {

QString serverFolder()
{
    return qEnvironmentVariable("VK37_TEST_PGDIR");
}

bool required()
{
    return qEnvironmentVariable("VK37_REQUIRE_POSTGRES") == u"1"_s;
}

QString runSql(const QString &folder, const QString &database, const QString &sql)
{
    QProcess psql;
    // The host is a folder, which makes psql use the Unix socket there; -X keeps a personal psqlrc
    // from changing the session.
    psql.start(u"psql"_s, {u"-h"_s, folder, u"-U"_s, u"postgres"_s, u"-d"_s, database, u"-v"_s,
                           u"ON_ERROR_STOP=1"_s, u"-X"_s, u"-q"_s, u"-A"_s, u"-t"_s, u"-c"_s, sql});
    if (!psql.waitForStarted(5000))
        return u"psql could not be started: %1"_s.arg(psql.errorString());
    if (!psql.waitForFinished(30000)) {
        psql.kill();
        psql.waitForFinished(5000);
        return u"psql did not finish within 30 s"_s;
    }
    if (psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0)
        return u"psql: %1"_s.arg(QString::fromUtf8(psql.readAllStandardError()).trimmed());
    return {};
}

QString problemWith(const QString &folder)
{
    if (const QString error = runSql(folder, u"postgres"_s, u"SELECT 1"_s); !error.isEmpty())
        return u"the PostgreSQL server in %1 does not answer: %2"_s.arg(folder, error);
    return {};
}

} // namespace test_postgres

// The name joins the PID and eight hex digits, such as vk37_test_4711_000000ff for 255. It is all
// lower case, because PostgreSQL folds unquoted names to that and url() must still match.
PostgresDatabase::PostgresDatabase(const QString &serverFolder)
    : m_folder(serverFolder),
      m_name(u"vk37_test_%1_%2"_s.arg(QCoreApplication::applicationPid())
                 .arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0')))
{
    m_error = test_postgres::runSql(m_folder, u"postgres"_s, u"CREATE DATABASE %1"_s.arg(m_name));
}

PostgresDatabase::~PostgresDatabase()
{
    // FORCE ends connections still open to the database, which would otherwise make the drop fail.
    if (isValid())
        test_postgres::runSql(m_folder, u"postgres"_s,
                              u"DROP DATABASE IF EXISTS %1 WITH (FORCE)"_s.arg(m_name));
}

QString PostgresDatabase::url() const
{
    return u"postgresql://postgres@/%1?host=%2"_s.arg(m_name, m_folder);
}

PostgresServer::PostgresServer() : m_dir(u"/tmp/vk37-pg-XXXXXX"_s)
{
    m_error = m_dir.isValid() ? script(u"start"_s, 90000) : m_dir.errorString();
}

PostgresServer::~PostgresServer()
{
    // A restart still going is waited for first, so that stop does not run beside it on the same
    // folder.
    if (m_restart && m_restart->state() != QProcess::NotRunning)
        m_restart->waitForFinished(90000);
    if (m_dir.isValid())
        script(u"stop"_s, 90000);
}

QString PostgresServer::script(const QString &action, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromUtf8(VK37_POSTGRES_SCRIPT), {action, m_dir.path()});
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return u"postgres.sh %1 did not finish"_s.arg(action);
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return u"postgres.sh %1: %2"_s.arg(action, QString::fromUtf8(process.readAll()).trimmed());
    return {};
}

QProcess *PostgresServer::beginRestart()
{
    m_restart = std::make_unique<QProcess>();
    m_restart->setProcessChannelMode(QProcess::MergedChannels);
    // The caller gets a pointer this object still owns; the next beginRestart() replaces the
    // process behind it.
    m_restart->start(QString::fromUtf8(VK37_POSTGRES_SCRIPT), {u"restart"_s, m_dir.path()});
    return m_restart.get();
}
