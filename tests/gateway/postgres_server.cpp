/*
 * Starts a PostgreSQL server in the constructor and stops it in the destructor, each by running a
 * script on a temporary folder and waiting for it. beginRestart() does not wait, so the destructor
 * lets a running restart end before it stops the server.
 */
#include "postgres_server.h"

using namespace Qt::StringLiterals;

namespace {

QString scriptPath()
{
    return QString::fromUtf8(VK37_SOURCE_DIR "/scripts/postgres.sh");
}

} // namespace

PostgresServer::PostgresServer() : m_dir(u"/tmp/vk37-pg-XXXXXX"_s)
{
    // An empty m_error means the server came up, which isRunning() relies on.
    m_error = m_dir.isValid() ? script(u"start"_s) : m_dir.errorString();
}

PostgresServer::~PostgresServer()
{
    if (m_restart && m_restart->state() != QProcess::NotRunning)
        m_restart->waitForFinished(90000);
    if (m_dir.isValid())
        script(u"stop"_s);
}

QString PostgresServer::url() const
{
    return u"postgresql://postgres@/postgres?host=%1"_s.arg(m_dir.path());
}

QString PostgresServer::script(const QString &action)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(scriptPath(), {action, m_dir.path()});
    if (!process.waitForFinished(90000)) {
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
    // Replaces the earlier QProcess, so a pointer from a previous call is no longer valid.
    m_restart = std::make_unique<QProcess>();
    m_restart->setProcessChannelMode(QProcess::MergedChannels);
    m_restart->start(scriptPath(), {u"restart"_s, m_dir.path()});
    return m_restart.get();
}
