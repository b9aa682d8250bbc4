#include "cli/output.h"

#include "cli/frame_printing.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace cli {

StreamWriter::StreamWriter(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
    // A regular file never makes a writer wait for a reader; anything else may.
    struct stat status = {};
    if (::fstat(m_fd, &status) != 0 || S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
        return;
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0)
        return;
    if (::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) == 0)
        m_restoreFlags = flags; // the descriptor may be shared with the shell
}

StreamWriter::~StreamWriter()
{
    restoreFlags();
}

void StreamWriter::restoreFlags()
{
    if (m_restoreFlags >= 0)
        ::fcntl(m_fd, F_SETFL, std::exchange(m_restoreFlags, -1));
}

void StreamWriter::write(const QByteArray &bytes)
{
    if (hasFailed())
        return;
    // Nothing more is taken from the module meanwhile: over TCP it is slowed down.
    while (!m_pending.isEmpty() && m_pending.size() + bytes.size() > BufferLimit) {
        if (!waitUntilWritable()) {
            m_dropped += bytes.size();
            return;
        }
        writeSome();
        if (hasFailed())
            return;
    }
    m_pending += bytes;
    writeSome();
}

bool StreamWriter::flush()
{
    while (!m_pending.isEmpty() && !hasFailed()) {
        if (!waitUntilWritable())
            return false;
        writeSome();
    }
    return true;
}

qint64 StreamWriter::dropUnwritten()
{
    writeSome();
    m_dropped += m_pending.size();
    m_pending.clear();
    if (m_notifier)
        m_notifier->setEnabled(false);
    return m_dropped;
}

void StreamWriter::writeSome()
{
    while (!m_pending.isEmpty() && !hasFailed()) {
        const ssize_t written = ::write(m_fd, m_pending.constData(), size_t(m_pending.size()));
        if (written > 0) {
            m_pending.remove(0, written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_notifier) {
                m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
                connect(m_notifier, &QSocketNotifier::activated, this, &StreamWriter::writeSome);
            }
            m_notifier->setEnabled(true);
            return;
        } else {
            const int error = written < 0 ? errno : EIO;
            m_failure = QString::fromLocal8Bit(std::strerror(error));
            m_dropped += m_pending.size();
            m_pending.clear();
            emit failed(m_failure, error);
        }
    }
    if (m_notifier)
        m_notifier->setEnabled(false);
}

// Blocks, and the event loop with it, until the descriptor takes more or a signal came.
bool StreamWriter::waitUntilWritable()
{
    // A signal that came before the wait began is seen too: its byte still waits in the pipe.
    pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_interruptFd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, m_interruptFd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue; // the handler has written to the pipe: the next poll sees it
        if (ready < 0)
            return true; // let the write tell what is wrong
        if (m_interruptFd >= 0 && (fds[1].revents & POLLIN) != 0)
            return false;
        if (fds[0].revents != 0)
            return true;
    }
}

Output::Output(int out, int err, QObject *parent) : QObject(parent), m_out(out), m_err(err)
{
    connect(&m_out, &StreamWriter::failed, this, [this](const QString &why, int error) {
        if (error == EPIPE) {
            // Nobody reads any more (| head): the program ends as any other would, by SIGPIPE,
            // which Qt's sockets have it ignore.
            m_out.restoreFlags();
            m_err.restoreFlags();
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        fail(u"standard output"_s, why);
    });
}

bool Output::openLog(const QString &path, QString *error)
{
    m_log.setFileName(path);
    // Unbuffered: every line is one write of its own, at the end of the file.
    if (!m_log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        *error = m_log.errorString();
        return false;
    }
    return true;
}

void Output::print(const QString &line, const QDateTime &when)
{
    m_out.write(line.toUtf8() + '\n');
    log(line, when);
}

void Output::tell(const QString &message)
{
    const QString line = u"vk37-sms: "_s + message;
    m_err.write(line.toUtf8() + '\n');
    log(line, QDateTime::currentDateTime());
}

void Output::setInterruptFd(int fd)
{
    m_out.setInterruptFd(fd);
    m_err.setInterruptFd(fd);
}

bool Output::flush()
{
    return m_out.flush() && m_err.flush();
}

qint64 Output::dropUnwritten()
{
    const qint64 out = m_out.dropUnwritten();
    if (out > 0)
        tell(u"%1 bytes of output dropped: standard output was not being read"_s.arg(out));
    return out + m_err.dropUnwritten();
}

void Output::log(const QString &line, const QDateTime &when)
{
    if (!m_log.isOpen())
        return;
    const QByteArray entry = (isoTime(when) + u' ' + line).toUtf8() + '\n';
    if (m_log.write(entry) != entry.size()) {
        const QString why = m_log.errorString();
        m_log.close();
        fail(u"the --log file \"%1\""_s.arg(m_log.fileName()), why);
    }
}

void Output::fail(const QString &what, const QString &why)
{
    tell(u"cannot write to %1: %2"_s.arg(what, why));
    if (m_failed)
        return;
    m_failed = true;
    emit writeFailed();
}

} // namespace cli
