/*
 * Carries SIGINT and SIGTERM out of the handler as single bytes, so that what they cause runs as
 * ordinary code. readPipe() and takeSignal() read the same pipe, so a signal is told by whichever
 * comes first, not by both. Outside Unix the watcher does nothing.
 */
#include "cli/signal_watcher.h"

#include <QSocketNotifier>
#include <QString>

#include <csignal>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace cli {

#ifdef Q_OS_UNIX

namespace {

// The write end of the pipe, for the handler: a signal handler can reach nothing else.
volatile std::sig_atomic_t signalPipe = -1;

extern "C" void writeSignalNumber(int signalNumber)
{
    // The handler may run between a failed call and the check of its errno, which write() could
    // overwrite.
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    if (signalPipe >= 0)
        (void)!::write(signalPipe, &byte, 1);
    errno = savedErrno;
}

bool setHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    if (::pipe(m_pipe) != 0)
        return;
    // Neither end may block: readPipe() reads until the pipe is empty, and the handler must not
    // hang on a full one.
    for (const int fd : m_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // Set before the handlers are installed, so that the first signal already finds the pipe.
    signalPipe = m_pipe[1];
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readPipe);
    setHandler(SIGINT, writeSignalNumber);
    setHandler(SIGTERM, writeSignalNumber);
}

SignalWatcher::~SignalWatcher()
{
    if (m_pipe[0] < 0)
        return;
    // The default actions come back before the pipe is closed, so no handler writes to a closed
    // descriptor.
    setHandler(SIGINT, SIG_DFL);
    setHandler(SIGTERM, SIG_DFL);
    signalPipe = -1;
    delete m_notifier;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

void SignalWatcher::readPipe()
{
    unsigned char byte = 0;
    while (::read(m_pipe[0], &byte, 1) == 1)
        emit signalled(byte);
}

std::optional<int> SignalWatcher::takeSignal()
{
    // Takes the oldest byte only; later ones stay in the pipe.
    unsigned char byte = 0;
    if (m_pipe[0] >= 0 && ::read(m_pipe[0], &byte, 1) == 1)
        return byte;
    return std::nullopt;
}

#else

// Elsewhere the signals keep their default action: the program ends at once.
SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent) {}
SignalWatcher::~SignalWatcher() = default;
void SignalWatcher::readPipe() {}
std::optional<int> SignalWatcher::takeSignal()
{
    return std::nullopt;
}

#endif

QString signalName(int signalNumber)
{
    if (signalNumber == SIGINT)
        return u"SIGINT"_s;
    if (signalNumber == SIGTERM)
        return u"SIGTERM"_s;
    return u"signal %1"_s.arg(signalNumber);
}

} // namespace cli
