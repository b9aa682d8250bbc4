#include "module-emulator/stdin_reader.h"

#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <iostream>
#include <string>
#include <thread>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace emulator {

#ifdef Q_OS_WIN

// Windows cannot watch a console or a pipe for readability from the event loop: a thread reads
// and hands each line over. It may still be blocked in a read when the program ends, so it is
// detached and the reader is never destroyed before the process ends (main keeps it alive).
StdinReader::StdinReader(QObject *parent) : QObject(parent)
{
    std::thread([this] {
        std::string line;
        while (std::getline(std::cin, line)) {
            QByteArray bytes = QByteArray::fromStdString(line) + '\n';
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
    m_pending += bytes;
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        emit lineRead(QString::fromUtf8(line));
    }
}

void StdinReader::finish()
{
    if (!m_pending.isEmpty())
        emit lineRead(QString::fromUtf8(std::exchange(m_pending, {})));
    emit ended();
}

} // namespace emulator
