#pragma once

// SIGINT and SIGTERM as a signal on the event loop: the handler only writes the signal's number
// into a pipe, which a socket notifier reads.

#include <QObject>

#include <optional>

class QSocketNotifier;

namespace cli {

class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    // Takes over SIGINT and SIGTERM until destroyed; one watcher at a time.
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool isWatching() const { return m_notifier != nullptr; }
    // Readable from the moment a signal came until it was told: for a wait outside the event
    // loop. -1 when not watching.
    int pendingFd() const { return m_pipe[0]; }
    // A signal that came and was not told yet, taken without the event loop.
    std::optional<int> takeSignal();

signals:
    void signalled(int signalNumber);

private:
    void readPipe();

    int m_pipe[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
};

// "SIGINT", "SIGTERM", or "signal N".
QString signalName(int signalNumber);

} // namespace cli
