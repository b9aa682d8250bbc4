#pragma once

// Lines from standard input, delivered on the main thread: typed at a terminal or piped in.

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace emulator {

class StdinReader : public QObject
{
    Q_OBJECT

public:
    explicit StdinReader(QObject *parent = nullptr);

signals:
    void lineRead(const QString &line); // UTF-8, without its line break
    void ended();                       // end of input: no more lines will come

private:
    void readAvailable();
    void take(const QByteArray &bytes);
    void finish();

    QByteArray m_pending; // a line not yet ended
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace emulator
