#pragma once

// Unix signals as a Qt signal on the event loop: the handler only writes the signal's number into
// a pipe, which a socket notifier reads. vk37-sms watches SIGINT and SIGTERM, the gateway SIGHUP
// too.
//
// The pipe is close-on-exec, so that the programs the gateway starts (its hook) never hold it,
// and the signals are caught, not blocked: a started program begins with the usual signal mask.

#include <QList>
#include <QObject>

#include <optional>

class QSocketNotifier;

namespace vk37::posix {

class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    // Takes over the given signals until destroyed; one watcher at a time in a process.
    explicit SignalWatcher(const QList<int> &signalNumbers, QObject *parent = nullptr);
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

    QList<int> m_signals;
    int m_pipe[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
};

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
QString signalName(int signalNumber);

} // namespace vk37::posix
