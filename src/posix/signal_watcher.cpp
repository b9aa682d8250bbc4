/*
 * Turns Unix signals into Qt signals through a pipe: the handler writes one byte per signal, and
 * the notifier on the read end has readPipe emit them from the event loop. takeSignal reads the
 * same pipe directly, so each byte is told by one of the two, not both.
 */
#include "posix/signal_watcher.h"

#include <QSocketNotifier>
#include <QString>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace vk37::posix {

namespace {

// The write end of the pipe, for the handler: a signal handler can reach nothing else.
volatile std::sig_atomic_t signalPipe = -1;

extern "C" void writeSignalNumber(int signalNumber)
{
    // The handler can interrupt code that is about to read errno, and write may change it.
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // The write end does not block, so with a full pipe the byte is lost rather than the process
    // stuck here.
    if (signalPipe >= 0)
        (void)!::write(signalPipe, &byte, 1);
    errno = savedErrno;
}

void setHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}

} // namespace

SignalWatcher::SignalWatcher(const QList<int> &signalNumbers, QObject *parent)
    : QObject(parent), m_signals(signalNumbers)
{
    // On failure no handler is installed, and isWatching stays false.
    if (::pipe(m_pipe) != 0) {
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    for (const int fd : m_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // Set before the handlers are installed, or an early signal would be swallowed.
    signalPipe = m_pipe[1];
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readPipe);
    for (const int signalNumber : m_signals)
        setHandler(signalNumber, writeSignalNumber);
}

SignalWatcher::~SignalWatcher()
{
    if (m_pipe[0] < 0)
        return;
    // The handlers go before the pipe closes, so none writes to a closed or reused descriptor. The
    // default action returns, not an earlier handler.
    for (const int signalNumber : m_signals)
        setHandler(signalNumber, SIG_DFL);
    signalPipe = -1;
    delete m_notifier;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

void SignalWatcher::readPipe()
{
    unsigned char byte = 0;
    // Drains all waiting bytes; the non-blocking read ends the loop once the pipe is empty.
    while (::read(m_pipe[0], &byte, 1) == 1)
        emit signalled(byte);
}

std::optional<int> SignalWatcher::takeSignal()
{
    unsigned char byte = 0;
    if (m_pipe[0] >= 0 && ::read(m_pipe[0], &byte, 1) == 1)
        return byte;
    return std::nullopt;
}

QString signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return u"SIGINT"_s;
    case SIGTERM:
        return u"SIGTERM"_s;
    case SIGHUP:
        return u"SIGHUP"_s;
    default:
        return u"signal %1"_s.arg(signalNumber);
    }
}

} // namespace vk37::posix
