#pragma once

// Lines from standard input, delivered on the main thread: typed at a terminal or piped in.

#include "module-emulator/line_buffer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace emulator {

class StdinReader : public QObject
{
    Q_OBJECT

public:
    explicit StdinReader(QObject *parent = nullptr);
    ~StdinReader() override;

signals:
    void lineRead(const QString &line); // UTF-8, without its line break
    void lineRefused(qsizetype limit);  // longer than `limit` bytes: skipped to its line break
    void ended();                       // end of input: no more lines will come

private:
    void readAvailable();
    void take(const QByteArray &bytes);
    void finish();
    void deliver(const LineBuffer::Line &line);

    LineBuffer m_lines;
    QSocketNotifier *m_notifier = nullptr;
#ifdef Q_OS_WIN
    struct Relay;
    std::shared_ptr<Relay> m_relay; // shared with the reading thread
#endif
};

} // namespace emulator
