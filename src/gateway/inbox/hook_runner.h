#pragma once

// The receive hook (--on-receive): a program run for each inbox entry after it was committed,
// without a shell (the words were split once, from the configuration), in a process group of
// its own, one at a time, with the entry as one JSON object on standard input and VK37_ID,
// VK37_KIND, VK37_FROM, VK37_TIME (and VK37_TEXT when the text is under 32 KiB in UTF-8) in its
// environment. After the timeout (30 s) its whole group is killed.
//
// Which entries still need it is kept in the store (pendingHooks): the runner takes them from
// there, oldest first, and marks each done once the hook succeeded, or failed maxTries times in
// a row (exited with another status, was killed, or could not start; tried again after
// retryWait times the tries it had, the later entries waiting): then it is given up with one
// line. A restart runs those it had not finished (and one it was running when killed runs
// again). A failing hook loses nothing: the entry is in the inbox.
//
//     HookRunner hooks(store);
//     hooks.setCommand(hookWords);           // empty: no hook
//     hooks.setLog(&log);
//     connect(&inbox, &InboxReceiver::committed, &hooks, &HookRunner::entriesCommitted);
//     hooks.start();

#include "base/log.h"
#include "store/async_store.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

namespace gateway::inbox {

class HookRunner : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype EnvironmentTextLimit = 32 * 1024; // bytes of UTF-8

    explicit HookRunner(store::AsyncStore &store, QObject *parent = nullptr);
    ~HookRunner() override; // a hook still running is killed with its group

    void setLog(base::Log *log) { m_log.set(log); }
    // The program and its arguments; empty: no hook (entries are then stored without one).
    void setCommand(const QStringList &words);
    QStringList command() const { return m_command; }
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    static constexpr int DefaultMaxTries = 3;
    void setMaxTries(int tries) { m_maxTries = qMax(1, tries); }
    void setRetryWait(std::chrono::milliseconds wait) { m_retryWait = wait; }

    // Runs what the store still has pending.
    void start();
    // Ends a hook that runs (killing its group) and runs no more; what was not marked done runs
    // at the next start.
    void stop();
    void entriesCommitted(const std::vector<gateway::store::InboxEntry> &entries);

    bool isRunning() const { return m_process != nullptr; }
    quint64 failures() const { return m_failures; } // exits other than 0, crashes, timeouts
    quint64 givenUp() const { return m_givenUp; }   // entries whose every try failed

signals:
    // The hook ended for an entry: exit code 0 or not, killed, or it could not start.
    void hookFinished(qint64 entryId, bool succeeded);
    // Nothing pending and nothing running.
    void idle();

private:
    void fetch();
    void runNext();
    void processEnded(bool succeeded, const QString &how);
    void markDone(qint64 id);

    store::AsyncStore &m_store;
    base::LogHandle m_log;
    QStringList m_command;
    std::chrono::milliseconds m_timeout = std::chrono::seconds(30);
    bool m_started = false;
    bool m_stopped = false;

    std::deque<store::InboxEntry> m_pending; // fetched from the store, not yet run
    bool m_fetching = false;
    bool m_fetchAgain = false;     // more was committed while fetching
    std::vector<qint64> m_marking; // run, their marks not yet committed
    QPointer<QProcess> m_process;
    qint64 m_running = 0; // the entry whose hook runs
    QByteArray m_output;  // its first line, as it comes
    bool m_outputDone = false;
    bool m_timedOut = false;
    QTimer m_timer;
    quint64 m_failures = 0;
    quint64 m_givenUp = 0;
    int m_maxTries = DefaultMaxTries;
    std::chrono::milliseconds m_retryWait = std::chrono::seconds(1);
    store::InboxEntry m_runningEntry; // the entry whose hook runs, for a try again
    int m_tries = 0;           // of m_running's hook, the one running included
    QTimer m_retryTimer;       // the wait before the next try of a failed one
};

} // namespace gateway::inbox
