#pragma once

// Where vk37-sms writes: the module's answers and frames on standard output, everything else on
// standard error, and every line to the --log file, after its time.
//
// Standard output and error are written without blocking the event loop, through a bounded
// buffer each: a reader that stops reading stops the program only once a buffer is full, and
// even then SIGINT and SIGTERM are answered at once. A write that fails is told once.

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace cli {

// One of the program's streams. Unless the descriptor is a regular file (or a block device),
// it is made non-blocking while the writer lives, and its flags are restored afterwards.
class StreamWriter : public QObject
{
    Q_OBJECT

public:
    // What waits unwritten before write() waits for the reader.
    static constexpr qsizetype BufferLimit = 1024 * 1024;

    explicit StreamWriter(int fd, QObject *parent = nullptr);
    ~StreamWriter() override;

    // A descriptor that becomes readable when a signal came (SignalWatcher's): it ends every
    // wait for the reader. -1: none.
    void setInterruptFd(int fd) { m_interruptFd = fd; }

    // Writes what it can now and keeps the rest. While the buffer is full it waits for the reader
    // to take some; when a signal comes first, `bytes` are dropped.
    void write(const QByteArray &bytes);
    // Waits until everything is written; false when a signal came first.
    bool flush();
    // Writes what can be written at once and drops the rest; how many bytes were dropped, with
    // those dropped before.
    qint64 dropUnwritten();

    bool hasFailed() const { return !m_failure.isEmpty(); }
    // The descriptor's flags as they were, at once.
    void restoreFlags();

signals:
    // Once, with the system's words and errno; everything written afterwards is dropped.
    void failed(const QString &why, int error);

private:
    void writeSome();
    bool waitUntilWritable();

    const int m_fd;
    int m_restoreFlags = -1;
    int m_interruptFd = -1;
    QByteArray m_pending;
    qint64 m_dropped = 0;
    QString m_failure;
    QSocketNotifier *m_notifier = nullptr;
};

class Output : public QObject
{
    Q_OBJECT

public:
    Output(int out, int err, QObject *parent = nullptr);

    // Opens `path` for appending (created when missing, never truncated); false, with the reason
    // in `error`, when it cannot be had.
    bool openLog(const QString &path, QString *error);

    // One line of output: a frame, an answer.
    void print(const QString &line, const QDateTime &when = QDateTime::currentDateTime());
    // One line on standard error, after the program's name.
    void tell(const QString &message);

    void setInterruptFd(int fd);
    // As StreamWriter's, for both streams.
    bool flush();
    qint64 dropUnwritten();

    // Standard output or the log could not be written (standard error is not counted: there
    // is nowhere to tell of it).
    bool hasFailed() const { return m_failed; }

signals:
    // Standard output or the log failed; told on standard error already. Once.
    void writeFailed();

private:
    void log(const QString &line, const QDateTime &when);
    void fail(const QString &what, const QString &why);

    StreamWriter m_out;
    StreamWriter m_err;
    QFile m_log;
    bool m_failed = false;
};

} // namespace cli
