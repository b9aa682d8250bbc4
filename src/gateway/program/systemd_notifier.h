#pragma once

// What the gateway tells systemd through sd_notify: READY=1 once it serves (the caller says when:
// the store open, the link started, HTTP listening), STATUS= lines, RELOADING=1 around a SIGHUP,
// STOPPING=1, and WATCHDOG=1 pings from the event loop. Without systemd (no NOTIFY_SOCKET) every
// call does nothing.
//
// A ping goes out at half the interval systemd asked for (WatchdogSec=, read with
// sd_watchdog_enabled), and only while the caller's check says the gateway is sound (the store's
// thread still answers): a gateway whose store hangs stops pinging and systemd restarts it. The
// check runs on the event loop, so a blocked event loop stops the pings as well; it must answer
// at once, without waiting on another thread.

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace gateway::program {

class SystemdNotifier : public QObject
{
    Q_OBJECT

public:
    explicit SystemdNotifier(QObject *parent = nullptr);

    // Whether systemd listens (NOTIFY_SOCKET is set).
    static bool isListening();

    void ready(const QString &status);
    void setStatus(const QString &status);
    void reloading();
    void reloaded(const QString &status);
    void stopping(const QString &status);

    // Starts the pings when systemd wants them; does nothing otherwise. Returns whether it
    // pings.
    bool startWatchdog(std::function<bool()> isSound);
    // The interval systemd asked for; zero when it asked for none.
    static std::chrono::microseconds watchdogInterval();

signals:
    // After each turn of the watchdog's timer: whether a ping went out.
    void watchdogChecked(bool pinged);

private:
    void checkAndPing();
    static bool notify(const QByteArray &state);

    QTimer m_watchdog;
    std::function<bool()> m_isSound;
};

} // namespace gateway::program
