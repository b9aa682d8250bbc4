#pragma once

// The program's shell for main: what ends the program before it runs (--help, --version, a bad
// option), and, while it runs, the signals: SIGTERM and SIGINT as a request to stop, SIGHUP as
// the configuration read again with the same arguments, what may change applied and the rest
// logged as waiting for a restart, systemd told of each.

#include "program/configuration.h"
#include "base/log.h"
#include "posix/signal_watcher.h"
#include "program/systemd_notifier.h"

#include <QObject>
#include <QStringList>

#include <optional>

class QIODevice;

namespace gateway::program {

// The exit status when `parsed` is no configuration to run or back up: the help or the
// version on `out` (0), or the one line of a usage error on `err` (2), with the journal's
// priority prefix under systemd. nullopt for a Configuration or a BackupRequest.
std::optional<int> finishWithoutRunning(const ParsedConfiguration &parsed, QIODevice &out,
                                        QIODevice &err, base::Log::Form form);

class ProgramShell : public QObject
{
    Q_OBJECT

public:
    // `arguments` and `environment` as they gave `running`: a SIGHUP reads them again.
    // Takes over SIGTERM, SIGINT and SIGHUP until destroyed.
    ProgramShell(const QStringList &arguments, Environment environment, Configuration running,
                 base::Log &log, SystemdNotifier &systemd, QObject *parent = nullptr);

    const Configuration &configuration() const { return m_running; }

    // Reads the configuration again, as a SIGHUP does.
    void reload();

signals:
    // SIGTERM or SIGINT: stop taking submissions, wait up to --ack-timeout for the part in
    // flight, then end. `again` is true for every signal after the first: end at once.
    void stopRequested(int signalNumber, bool again);
    // After a SIGHUP that read: the configuration now running, and the options that changed.
    // The log already shows numbers or not as `running.logNumbers` says.
    void reconfigured(const gateway::program::Configuration &running, const QStringList &applied);

private:
    void takeSignal(int signalNumber);

    QStringList m_arguments;
    Environment m_environment;
    Configuration m_running;
    base::Log &m_log;
    SystemdNotifier &m_systemd;
    vk37::posix::SignalWatcher m_signals;
    bool m_stopping = false;
};

} // namespace gateway::program
