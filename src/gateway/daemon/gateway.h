#pragma once

// The running gateway: the store on its thread, the send loop of the module with the inbox and
// the receive hook, and the HTTP API, owned and wired here; main only reads the configuration
// and hands the signals over.
//
//     Gateway gateway(configuration, log, systemd);
//     connect(&shell, &ProgramShell::stopRequested, &gateway, &Gateway::stop);
//     connect(&shell, &ProgramShell::reconfigured, &gateway, &Gateway::reconfigure);
//     connect(&gateway, &Gateway::finished, &app, &QCoreApplication::exit);
//     if (!gateway.start())
//         return Failure;
//     return app.exec();
//
// start() opens the store (blocking until it is open), loads the token file, starts the link,
// the inbox and the hook, and listens; systemd hears READY=1 only once all of that is done. The
// watchdog pings while the store's thread answers its health probes. stop() stops taking
// submissions, lets the send loop wait for the answer in flight, then closes everything and
// emits finished(0).

#include "base/log.h"
#include "program/configuration.h"
#include "program/systemd_notifier.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

namespace gateway::daemon {

class Gateway : public QObject
{
    Q_OBJECT

public:
    // How often the store's thread is asked whether it answers and writes; the watchdog holds
    // the gateway sound while the last answer is at most three of these old.
    static constexpr std::chrono::seconds HealthInterval{5};
    // How often finished messages and inbox entries older than --keep are deleted.
    static constexpr std::chrono::hours PurgeInterval{1};

    Gateway(program::Configuration configuration, base::Log &log, program::SystemdNotifier &systemd,
            QObject *parent = nullptr);
    ~Gateway() override;

    // Everything started and listening; false when something could not start (already logged).
    bool start();
    // After start() failed: the status to end with (a webhook's unusable secret is bad
    // configuration, the rest a failure).
    int startFailure() const { return m_startFailure; }

    // SIGTERM or SIGINT: stop taking submissions, wait up to --ack-timeout for the answer in
    // flight, then finish. `atOnce` (a second signal): finish now.
    void stop(int signalNumber, bool atOnce);
    // After a SIGHUP: what may change without dropping the link, taken from `running`.
    void reconfigure(const gateway::program::Configuration &running, const QStringList &applied);

    // Whether the store's thread answered a health probe lately (the watchdog's check; it never
    // waits on that thread).
    bool isSound() const;
    bool isStopping() const;

signals:
    // The gateway is done and the program may end with `exitStatus`.
    void finished(int exitStatus);

private:
    struct Components;

    bool openStore();
    bool loadTokens();
    void startModule();
    bool listen();
    void bindRoutes();
    bool startWebhooks();
    void probeHealth();
    void purge();
    void moduleStopped();

    program::Configuration m_configuration;
    base::Log &m_log;
    program::SystemdNotifier &m_systemd;
    std::unique_ptr<Components> m_components;

    QTimer m_healthTimer;
    QElapsedTimer m_lastHealthAnswer;
    bool m_healthAsked = false;
    QTimer m_purgeTimer;
    bool m_stopping = false;
    bool m_finished = false;
    int m_startFailure = 1;
};

} // namespace gateway::daemon
