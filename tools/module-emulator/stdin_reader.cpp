#include "module-emulator/stdin_reader.h"

#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <cstdio>
#include <io.h>
#include <thread>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace emulator {

#ifdef Q_OS_WIN

// Windows cannot watch a console or a pipe for readability from the event loop: a thread reads
// and hands what it read over. It may still be blocked in a read when the program ends, so it
// is detached and the reader is never destroyed before the process ends (main keeps it alive).
StdinReader::StdinReader(QObject *parent) : QObject(parent)
{
    std::thread([this] {
        char buffer[4096];
        int count;
        while ((count = ::_read(_fileno(stdin), buffer, sizeof buffer)) > 0) {
            const QByteArray bytes(buffer, count);
            QMetaObject::invokeMethod(
                this, [this, bytes] { take(bytes); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(this, &StdinReader::finish, Qt::QueuedConnection);
    }).detach();
}

void StdinReader::readAvailable() {}

#else

StdinReader::StdinReader(QObject *parent)
    : QObject(parent), m_notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinReader::readAvailable);
}

void StdinReader::readAvailable()
{
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0) {
        take(QByteArray(buffer, static_cast<qsizetype>(count)));
        return;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    m_notifier->setEnabled(false);
    finish();
}

#endif

void StdinReader::take(const QByteArray &bytes)
{
    for (const LineBuffer::Line &line : m_lines.take(bytes))
        deliver(line);
}

void StdinReader::finish()
{
    if (const auto line = m_lines.finish())
        deliver(*line);
    emit ended();
}

void StdinReader::deliver(const LineBuffer::Line &line)
{
    if (line.refused)
        emit lineRefused(m_lines.limit());
    else
        emit lineRead(QString::fromUtf8(line.bytes));
}

} // namespace emulator
