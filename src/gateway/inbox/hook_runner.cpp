#include "inbox/hook_runner.h"

#include "inbox/inbox_json.h"

#include "http/json.h"

#include <QProcessEnvironment>

#include <signal.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using gateway::base::LogPriority;
using gateway::base::SystemText;

namespace gateway::inbox {

namespace {

constexpr int FetchLimit = 100;
constexpr qsizetype FirstLineLimit = 1024; // bytes of output kept for the log

// The group the hook leads (it called setsid), all of it.
void killGroup(QProcess *process)
{
    const qint64 pid = process->processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
}

} // namespace

HookRunner::HookRunner(store::AsyncStore &store, QObject *parent) : QObject(parent), m_store(store)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (!m_process)
            return;
        m_log.write(LogPriority::Warning,
                    u"hook for inbox entry %1: still running after %2 s; its process group is "
                    "killed",
                    m_running, SystemText{u"%1"_s.arg(double(m_timeout.count()) / 1000.0)});
        m_timedOut = true;
        killGroup(m_process);
    });
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { runNext(); });
    connect(&m_store, &store::AsyncStore::storeUp, this, [this] {
        for (const qint64 id : std::vector<qint64>(m_marking))
            markDone(id);
        if (m_started && !m_stopped)
            fetch();
    });
}

HookRunner::~HookRunner()
{
    if (m_process) {
        killGroup(m_process);
        m_process->waitForFinished(5000);
    }
}

void HookRunner::setCommand(const QStringList &words)
{
    m_command = words;
    if (m_started && !m_stopped)
        fetch();
}

void HookRunner::start()
{
    m_started = true;
    fetch();
}

void HookRunner::stop()
{
    m_stopped = true;
    m_pending.clear();
    m_retryTimer.stop();
    if (m_process) {
        m_log.write(LogPriority::Info,
                    u"hook for inbox entry %1: stopped; it runs again at the next start",
                    m_running);
        QProcess *process = m_process;
        m_process = nullptr;
        m_timer.stop();
        process->disconnect(this);
        killGroup(process);
        process->waitForFinished(5000);
        process->deleteLater();
    }
}

void HookRunner::entriesCommitted(const std::vector<store::InboxEntry> &entries)
{
    if (!m_started || m_stopped || m_command.isEmpty())
        return;
    for (const store::InboxEntry &e : entries) {
        if (e.hookPending) {
            fetch();
            return;
        }
    }
}

void HookRunner::fetch()
{
    if (m_command.isEmpty() || m_stopped)
        return;
    if (m_fetching || !m_pending.empty() || m_process || m_retryTimer.isActive()) {
        m_fetchAgain = true; // once what is in hand has run
        return;
    }
    m_fetching = true;
    m_fetchAgain = false;
    m_store.pendingHooks(
        FetchLimit, this, [this](const store::StoreResult<std::vector<store::InboxEntry>> &result) {
            m_fetching = false;
            if (!result) {
                m_log.write(LogPriority::Warning,
                            u"hook: the entries it waits for cannot be read: %1",
                            SystemText{result.error().text});
                return; // the store's storeUp fetches again
            }
            for (const store::InboxEntry &e : result.value()) {
                // One run and not yet marked is not run twice.
                if (std::find(m_marking.begin(), m_marking.end(), e.id) == m_marking.end())
                    m_pending.push_back(e);
            }
            // A full page may have more behind it.
            if (qsizetype(result.value().size()) == FetchLimit)
                m_fetchAgain = true;
            runNext();
        });
}

void HookRunner::runNext()
{
    if (m_process || m_stopped || m_command.isEmpty() || m_retryTimer.isActive())
        return;
    if (m_pending.empty()) {
        if (m_fetchAgain && m_marking.empty()) {
            fetch();
        } else if (!m_fetching && m_marking.empty()) {
            emit idle();
        }
        return;
    }
    const store::InboxEntry entry = std::move(m_pending.front());
    m_pending.pop_front();
    m_tries = entry.id == m_runningEntry.id ? m_tries + 1 : 1;
    m_runningEntry = entry;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"VK37_ID"_s, QString::number(entry.id));
    environment.insert(u"VK37_KIND"_s, store::inboxKindName(entry.kind));
    environment.insert(u"VK37_FROM"_s, entry.from);
    environment.insert(u"VK37_TIME"_s, entry.time);
    environment.remove(u"VK37_TEXT"_s);
    // An environment string ends at NUL: a text holding one goes on standard input alone.
    if (entry.text.toUtf8().size() < EnvironmentTextLimit && !entry.text.contains(QChar(0)))
        environment.insert(u"VK37_TEXT"_s, entry.text);

    auto *process = new QProcess(this);
    m_process = process;
    m_running = entry.id;
    m_output.clear();
    m_outputDone = false;
    m_timedOut = false;
    process->setProgram(m_command.front());
    process->setArguments(m_command.mid(1));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // A group of its own, so that what it starts is killed with it.
    process->setChildProcessModifier([] { ::setsid(); });
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        const QByteArray bytes = process->readAllStandardOutput();
        if (m_outputDone)
            return; // read and dropped: only the first line is logged
        const qsizetype end = bytes.indexOf('\n');
        m_output += end < 0 ? bytes : bytes.left(end);
        if (end >= 0 || m_output.size() >= FirstLineLimit) {
            m_output.truncate(FirstLineLimit);
            m_outputDone = true;
        }
    });
    connect(process, &QProcess::finished, this,
            [this, process](int exitCode, QProcess::ExitStatus status) {
                if (process != m_process)
                    return;
                if (m_timedOut)
                    processEnded(false,
                                 u"killed after %1 s"_s.arg(double(m_timeout.count()) / 1000.0));
                else if (status == QProcess::CrashExit)
                    processEnded(false, u"ended by a signal"_s);
                else
                    processEnded(exitCode == 0, u"exited with status %1"_s.arg(exitCode));
            });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
        if (process == m_process && e == QProcess::FailedToStart)
            processEnded(false, u"could not start: %1"_s.arg(process->errorString()));
    });
    process->start(QIODevice::ReadWrite);
    if (process != m_process)
        return; // failed to start, already told
    process->write(inboxEntryJson(entry));
    process->closeWriteChannel();
    m_timer.start(m_timeout);
}

void HookRunner::processEnded(bool succeeded, const QString &how)
{
    QProcess *process = m_process;
    const qint64 id = m_running;
    m_process = nullptr;
    m_timer.stop();
    if (process) {
        if (!m_outputDone)
            m_output += process->readAllStandardOutput().left(FirstLineLimit - m_output.size());
        process->disconnect(this);
        process->deleteLater();
    }
    const qsizetype end = m_output.indexOf('\n');
    const QString firstLine = QString::fromUtf8(end < 0 ? m_output : m_output.left(end));
    if (!succeeded)
        ++m_failures;
    const bool again = !succeeded && m_tries < m_maxTries;
    m_log.write(
        succeeded ? LogPriority::Info : LogPriority::Warning, u"hook for inbox entry %1: %2%3%4",
        id, SystemText{how},
        SystemText{firstLine.isEmpty()
                       ? QString()
                       : u"; first line: "_s + QString::fromUtf8(http::json::quoted(firstLine))},
        SystemText{
            again ? u"; tried again in %1 s"_s.arg(double((m_retryWait * m_tries).count()) / 1000.0)
                  : QString()});
    emit hookFinished(id, succeeded);
    if (again) {
        // Before every later entry: they reach the hook in the inbox's order.
        m_pending.push_front(m_runningEntry);
        m_retryTimer.start(m_retryWait * m_tries);
        return;
    }
    if (!succeeded && m_maxTries > 1) {
        ++m_givenUp;
        m_log.write(LogPriority::Warning,
                    u"hook for inbox entry %1: given up after %2 tries; the entry stays in the "
                    "inbox",
                    id, m_tries);
    }
    m_runningEntry = store::InboxEntry{};
    m_tries = 0;
    markDone(id);
    runNext();
}

void HookRunner::markDone(qint64 id)
{
    if (std::find(m_marking.begin(), m_marking.end(), id) == m_marking.end())
        m_marking.push_back(id);
    m_store.markHookDone(id, this, [this, id](const store::StoreResult<void> &result) {
        if (!result) {
            // Kept, and marked once the store writes again: never run twice meanwhile.
            m_log.write(LogPriority::Warning,
                        u"hook for inbox entry %1: its end cannot be stored: %2", id,
                        SystemText{result.error().text});
            return;
        }
        std::erase(m_marking, id);
        runNext();
    });
}

} // namespace gateway::inbox
