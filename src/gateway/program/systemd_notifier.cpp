/*
 * Builds the notification messages and sends them through notify(), which drops them when
 * NOTIFY_SOCKET is not set. Once startWatchdog() has armed the timer, each timeout runs the
 * caller's check and pings only if it passes; stopping() ends that timer before it announces the
 * stop.
 */
#include "program/systemd_notifier.h"

#include <systemd/sd-daemon.h>

#include <ctime>

using namespace Qt::StringLiterals;

namespace gateway::program {

namespace {

// A status is one line of the notification: control characters become spaces.
QByteArray statusLine(const QString &status)
{
    // A newline would start another assignment in the message. The cast below matters where char
    // is signed: the bytes of multi-byte UTF-8 characters would be negative there and be blanked.
    QByteArray line = status.toUtf8();
    for (char &c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return "STATUS=" + line;
}

QByteArray monotonicNow()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678900 ns give 12345678 microseconds.
    const qint64 microseconds = qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    return "MONOTONIC_USEC=" + QByteArray::number(microseconds);
}

} // namespace

SystemdNotifier::SystemdNotifier(QObject *parent) : QObject(parent)
{
    m_watchdog.setTimerType(Qt::PreciseTimer);
    connect(&m_watchdog, &QTimer::timeout, this, &SystemdNotifier::checkAndPing);
}

bool SystemdNotifier::isListening()
{
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
}

void SystemdNotifier::ready(const QString &status)
{
    notify("READY=1\n" + statusLine(status));
}

void SystemdNotifier::setStatus(const QString &status)
{
    notify(statusLine(status));
}

void SystemdNotifier::reloading()
{
    // systemd 253 and later want the monotonic time with RELOADING=1; earlier ones ignore it.
    notify("RELOADING=1\n" + monotonicNow());
}

void SystemdNotifier::reloaded(const QString &status)
{
    ready(status);
}

void SystemdNotifier::stopping(const QString &status)
{
    m_watchdog.stop();
    notify("STOPPING=1\n" + statusLine(status));
}

std::chrono::microseconds SystemdNotifier::watchdogInterval()
{
    uint64_t microseconds = 0;
    if (sd_watchdog_enabled(0, &microseconds) <= 0)
        return {};
    return std::chrono::microseconds(microseconds);
}

bool SystemdNotifier::startWatchdog(std::function<bool()> isSound)
{
    const auto interval = watchdogInterval();
    if (interval.count() <= 0 || !isListening())
        return false;
    m_isSound = std::move(isSound);
    // An interval of 30 s gives a check every 15000 ms. The floor matters for tiny intervals: 1500
    // microseconds halve to 750, which is cut to 0 ms, a timer that fires on every turn of the
    // event loop.
    m_watchdog.start(std::max(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2)));
    return true;
}

void SystemdNotifier::checkAndPing()
{
    const bool sound = !m_isSound || m_isSound();
    const bool pinged = sound && notify("WATCHDOG=1");
    emit watchdogChecked(pinged);
}

bool SystemdNotifier::notify(const QByteArray &state)
{
    if (!isListening())
        return false;
    // The 0 keeps NOTIFY_SOCKET in the environment; were it removed, isListening() would be false
    // after the first message.
    return sd_notify(0, state.constData()) > 0;
}

} // namespace gateway::program
