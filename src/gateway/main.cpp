// vk37-smsd: the unattended SMS gateway beside one module. The configuration is read and checked
// here, `backup` is run, and the rest is the Gateway's (daemon/gateway.h).

#include "daemon/gateway.h"
#include "base/log.h"
#include "program/exit_status.h"
#include "program/shell.h"
#include "store/store.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using namespace Qt::StringLiterals;
using namespace gateway::program;
using gateway::base::FilePath;
using gateway::base::Log;
using gateway::base::SystemText;

namespace {

// Qt's own warnings (its SQL driver's when the database goes away, say) in the log's form, not
// bare on standard error. Its debug output is left out. Qt's handler is a plain function: the log
// it writes to is set while the program's log lives.
Log *&qtLog()
{
    static Log *log = nullptr;
    return log;
}

void logQtMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    Log *log = qtLog();
    if (!log)
        return;
    switch (type) {
    case QtDebugMsg:
        return;
    case QtInfoMsg:
        return log->info(u"Qt: %1", SystemText{text});
    case QtWarningMsg:
        return log->warning(u"Qt: %1", SystemText{text});
    case QtCriticalMsg:
    case QtFatalMsg:
        return log->error(u"Qt: %1", SystemText{text});
    }
}

// Qt's lines in the program's log while it lives. Declared after the log and before what logs,
// so it ends between.
class QtMessagesToLog
{
public:
    explicit QtMessagesToLog(Log &log)
    {
        qtLog() = &log;
        qInstallMessageHandler(logQtMessage);
    }
    ~QtMessagesToLog()
    {
        qInstallMessageHandler(nullptr);
        qtLog() = nullptr;
    }
    QtMessagesToLog(const QtMessagesToLog &) = delete;
    QtMessagesToLog &operator=(const QtMessagesToLog &) = delete;
};

int backup(const BackupRequest &request, Log &log)
{
    if (request.database.kind != DatabaseUrl::Kind::Sqlite) {
        // The server's own tool copies a live database consistently; this program has nothing
        // to add to it.
        log.error(u"backup: %1 is a PostgreSQL store: back it up with pg_dump (pg_dump -Fc "
                  "DBNAME > FILE), which copies it consistently while the fleet runs",
                  SystemText{request.database.displayText()});
        return Failure;
    }
    if (const auto done =
            gateway::store::backupStore(u"sqlite:"_s + request.database.sqlitePath, request.file);
        !done) {
        log.error(u"backup of %1 to %2 failed: %3", FilePath{request.database.sqlitePath},
                  FilePath{request.file}, SystemText{done.error().text});
        return Failure;
    }
    log.notice(u"backup of %1 written to %2", FilePath{request.database.sqlitePath},
               FilePath{request.file});
    return Done;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"vk37-smsd"_s);
    QCoreApplication::setApplicationVersion(QString::fromUtf8(VK37_VERSION));

    QFile out;
    QFile err;
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    const Log::Form form = Log::formForStandardError();

    const QStringList arguments = QCoreApplication::arguments();
    const Environment environment = Environment::ofProcess();
    const ParsedConfiguration parsed =
        withProgramsChecked(parseConfiguration(arguments, environment));
    if (const std::optional<int> status = finishWithoutRunning(parsed, out, err, form))
        return *status;

    Log log(err, form);
    const QtMessagesToLog qtMessages(log);

    if (const auto *request = std::get_if<BackupRequest>(&parsed))
        return backup(*request, log);

    const Configuration &configuration = std::get<Configuration>(parsed);
    SystemdNotifier systemd;
    ProgramShell shell(arguments, environment, configuration, log, systemd);
    gateway::daemon::Gateway gateway(configuration, log, systemd);
    QObject::connect(&shell, &ProgramShell::stopRequested, &gateway,
                     &gateway::daemon::Gateway::stop);
    QObject::connect(&shell, &ProgramShell::reconfigured, &gateway,
                     &gateway::daemon::Gateway::reconfigure);
    QObject::connect(&gateway, &gateway::daemon::Gateway::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    if (!gateway.start())
        return gateway.startFailure();
    return QCoreApplication::exec();
}
