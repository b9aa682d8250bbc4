#include "module-emulator/stdin_reader.h"

#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <cstdio>
#include <io.h>
#include <mutex>
#include <thread>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace emulator {

#ifdef Q_OS_WIN

// Windows cannot watch a console or a pipe for readability from the event loop: a thread reads
// and hands what it read over. It may still be blocked in a read when the reader goes, so it is
// detached and shares with the reader only this relay, which the reader clears as it goes.
struct StdinReader::Relay {
    std::mutex lock;
    StdinReader *reader = nullptr;

    // Queued to the reader's thread; Qt drops the call if the reader is gone by then.
    template <typename Call> void hand(Call call)
    {
        const std::lock_guard guard(lock);
        if (reader)
            QMetaObject::invokeMethod(
                reader, [reader = reader, call] { call(reader); }, Qt::QueuedConnection);
    }
};

StdinReader::StdinReader(QObject *parent) : QObject(parent), m_relay(std::make_shared<Relay>())
{
    m_relay->reader = this;
    std::thread([relay = m_relay] {
        char buffer[4096];
        int count;
        while ((count = ::_read(_fileno(stdin), buffer, sizeof buffer)) > 0) {
            const QByteArray bytes(buffer, count);
            relay->hand([bytes](StdinReader *reader) { reader->take(bytes); });
        }
        relay->hand([](StdinReader *reader) { reader->finish(); });
    }).detach();
}

StdinReader::~StdinReader()
{
    const std::lock_guard guard(m_relay->lock);
    m_relay->reader = nullptr;
}

void StdinReader::readAvailable() {}

#else

StdinReader::StdinReader(QObject *parent)
    : QObject(parent), m_notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinReader::readAvailable);
}

StdinReader::~StdinReader() = default;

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
