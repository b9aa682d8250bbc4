#pragma once

// Unix signals as a Qt signal on the event loop: the handler only writes the signal's number into
// a pipe, which a socket notifier reads. The gateway watches SIGTERM, SIGINT and SIGHUP.
//
// The pipe is opened close-on-exec, so that the programs the gateway starts (its hook) never
// hold it, and the signals are caught, not blocked: a started program begins with the usual
// signal mask. This class needs nothing of the gateway: vk37-sms's watcher of SIGINT and SIGTERM
// is the same with another list.

#include <QList>
#include <QObject>

class QSocketNotifier;

namespace gateway::program {

class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    // Takes over the given signals until destroyed; one watcher at a time in a process.
    explicit SignalWatcher(const QList<int> &signalNumbers, QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool isWatching() const { return m_notifier != nullptr; }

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

} // namespace gateway::program
