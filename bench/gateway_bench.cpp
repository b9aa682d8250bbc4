// The gateway's figures, measured on the real vk37-smsd process over loopback, each printed beside
// its goal and the reference measured in the same run:
//
//   1. durable submissions/s with 64 keep-alive clients (--seconds, 10 by default), beside the
//      same gateway committing each submission alone (one client in lock-step: the gateway has
//      no switch that turns group commit off) and the store's one-row commits on the same disk;
//   2. submit -> its first frame on the wire, the link idle: from the 201 (sent after the
//      commit) to the frame's arrival at the module;
//   3. single-part messages/s through one module answering at once, beside the store's one-row
//      commit rate on the same disk, in alternating rounds; the gateway's fsyncs per part;
//   4. a high message behind 1,000 queued normal ones, the module answering after 3 s: the
//      message handed over next;
//   5. 1,000,000 messages queued (--queued): resident memory, GET /v1/status, the start;
//   6. acknowledgement -> next part while 32 HTTP clients flood the gateway, beside the same
//      without the flood, in alternating rounds;
//   7. a fleet on one PostgreSQL database: single-part messages/s through 1, 2 and 4
//      gateway/module pairs, the emulators answering after 20 ms, beside one pair's rate;
//   8. a fleet of three, idle: submit -> first frame on the wire, woken through the database's
//      notification (the message pinned to another gateway's module, and not pinned);
//   9. a backlog on a store with history (PostgreSQL): parts/s through the store's claims and
//      acknowledgements, beside the same on an empty store;
//  10. a fleet of three, idle, messages arriving one at a time (submitted to the three in turn,
//      and all to one): each module's share, the largest over the smallest.
//
// Figures 7 to 10 need a PostgreSQL server: --pgdir names the folder of its Unix socket
// (scripts/bench.sh --fleet starts one of its own); each run makes a database of its own there
// and drops it.
//
// The module is the real emulator (1 and 4) or a peer of this benchmark's own (2, 3, 5, 6): a
// QTcpServer on a thread of its own that answers each frame with the acknowledgement's bytes
// and stamps every frame as it arrives, on the same clock as the HTTP clients. Every process is
// started by this benchmark and ended by its own handle; all traffic is on 127.0.0.1; every loop
// is bounded in count and time. State lives in temporary folders under --dir (the working
// directory by default), deleted at the end. Nothing is asserted: the figures are printed.
//
// Run: vk37-gateway-bench [--seconds S] [--round-seconds S] [--queued N] [--dir DIR]
//                         [--pgdir DIR] [--fleet-seconds S] [--only 1,2,...]

#include "loopback_http.h"
#include "protocol/frames.h"
#include "protocol/module_frames.h"
#include "protocol_qt/protocol_qt.h"
#include "store/store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using bench_http::Clock;

namespace {

struct Settings {
    double seconds = 10;     // figure 1's load
    double roundSeconds = 2; // a round of figures 3 and 6
    qint64 queued = 1'000'000;
    QString dir = QDir::currentPath();
    QString pgdir;           // figures 7 and 8: the PostgreSQL server's socket folder
    double fleetSeconds = 5; // figure 7: about how long each fleet sends
    QList<int> only;         // empty: every figure
};

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::vector<double> sorted(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples;
}

QString loadAverage()
{
    QFile file(u"/proc/loadavg"_s);
    if (!file.open(QIODevice::ReadOnly))
        return u"?"_s;
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// What each figure came to, for the summary at the end.
std::vector<std::string> summary;

void conclude(const QString &line)
{
    summary.push_back(line.toStdString());
}

// ---- the module peer -------------------------------------------------------------------------

// A module of the benchmark's own on a thread of its own: one TCP client at a time; every read
// is one frame (the gateway writes a frame at once and the next only after an answer). Held,
// it answers nothing; instant, it writes the acknowledgement as soon as a frame is read.
class ModulePeer
{
public:
    enum class Mode { Hold, Instant };
    struct Frame {
        Clock::time_point arrived;
        // From the acknowledgement of the frame before it (written by this peer) to this frame.
        std::optional<double> sinceAckMs;
        QString to;
        QString text;
    };

    ModulePeer()
    {
        m_thread.start();
        m_home.moveToThread(&m_thread);
        onThread([this] {
            m_server = new QTcpServer(&m_home);
            QObject::connect(m_server, &QTcpServer::newConnection, &m_home, [this] { accept(); });
            if (m_server->listen(QHostAddress::LocalHost, 0))
                m_port = m_server->serverPort();
        });
    }
    ~ModulePeer()
    {
        onThread([this] {
            qDeleteAll(m_home.children());
            m_home.moveToThread(QCoreApplication::instance()->thread());
        });
        m_thread.quit();
        m_thread.wait();
    }

    quint16 port() const { return m_port; }

    // Instant answers the frame held, if there is one, at once.
    void setMode(Mode mode)
    {
        onThread([this, mode] {
            m_mode = mode;
            if (mode == Mode::Instant)
                answer();
        });
    }

    qsizetype frameCount() const
    {
        std::lock_guard lock(m_mutex);
        return qsizetype(m_frames.size());
    }
    std::vector<Frame> frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    Frame frame(qsizetype i) const
    {
        std::lock_guard lock(m_mutex);
        return m_frames.at(std::size_t(i));
    }
    bool waitForFrames(qsizetype count, double seconds) const
    {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (frameCount() < count) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(20us);
        }
        return true;
    }
    bool waitConnected(double seconds) const
    {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!m_connected.load()) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    void onThread(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&m_home, work, Qt::BlockingQueuedConnection);
    }

    void accept()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            if (m_client)
                m_client->deleteLater();
            m_client = socket;
            m_held = false;
            m_acked.reset();
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            QObject::connect(socket, &QTcpSocket::readyRead, &m_home,
                             [this, socket] { read(socket); });
            m_connected.store(true);
        }
    }

    void read(QTcpSocket *socket)
    {
        const QByteArray bytes = socket->readAll();
        const Clock::time_point arrived = Clock::now();
        if (socket != m_client || bytes.isEmpty())
            return;
        Frame frame{arrived, std::nullopt, {}, {}};
        if (m_acked)
            frame.sinceAckMs = msBetween(*m_acked, arrived);
        m_acked.reset();
        if (const auto parts = protocol::parseSendFrame(protocol::qt::textOf(bytes))) {
            frame.to = protocol::qt::fromText(parts->number);
            frame.text = protocol::qt::fromText(parts->text);
        }
        {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(std::move(frame));
        }
        m_held = true;
        if (m_mode == Mode::Instant)
            answer();
    }

    void answer()
    {
        if (!m_held || !m_client)
            return;
        m_held = false;
        static const QByteArray acknowledgement =
            protocol::qt::wireBytes(protocol::acknowledgementFrame());
        m_client->write(acknowledgement);
        m_client->flush();
        m_acked = Clock::now();
    }

    QThread m_thread;
    QObject m_home; // lives on m_thread, the parent of the server and the client
    QTcpServer *m_server = nullptr;
    QTcpSocket *m_client = nullptr;
    quint16 m_port = 0;
    std::atomic<bool> m_connected{false};
    Mode m_mode = Mode::Hold;
    bool m_held = false; // a frame read and not answered
    std::optional<Clock::time_point> m_acked;
    mutable std::mutex m_mutex;
    std::vector<Frame> m_frames;
};

// ---- the processes ---------------------------------------------------------------------------

// A port nothing listens on now: the system picks one, and it is let go again.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Ends a process this benchmark started, by its own handle: SIGTERM, then SIGKILL.
void endProcess(QProcess &process, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// The real module emulator, its standard output in a file (read as lines).
class EmulatorProcess
{
public:
    explicit EmulatorProcess(const QString &dir) : m_out(dir + u"/emulator.out"_s) {}
    ~EmulatorProcess() { endProcess(m_process, 3000); }

    bool start(const QStringList &arguments)
    {
        m_process.setStandardOutputFile(m_out);
        m_process.setStandardErrorFile(m_out + u".err"_s);
        m_process.start(QString::fromUtf8(VK37_EMULATOR_PATH),
                        QStringList{u"--listen"_s, u"127.0.0.1"_s, u"--port"_s, u"0"_s} +
                            arguments);
        if (!m_process.waitForStarted(5000))
            return false;
        // "listening on 127.0.0.1: TCP port N, UDP port M; ..."
        const auto line = waitForLine(u"listening on"_s, 1, 5);
        if (!line)
            return false;
        const auto match = QRegularExpression(u"TCP port (\\d+)"_s).match(*line);
        m_port = match.hasMatch() ? match.captured(1).toUShort() : 0;
        return m_port != 0;
    }
    quint16 port() const { return m_port; }

    QStringList lines() const
    {
        QFile file(m_out);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    // The count-th line that holds `what`, once there is one (within `seconds`).
    std::optional<QString> waitForLine(const QString &what, int count, double seconds) const
    {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        do {
            int seen = 0;
            for (const QString &line : lines())
                if (line.contains(what) && ++seen == count)
                    return line;
            std::this_thread::sleep_for(1ms);
        } while (Clock::now() < end && m_process.state() == QProcess::Running);
        return std::nullopt;
    }

private:
    QString m_out;
    QProcess m_process;
    quint16 m_port = 0;
};

struct Memory {
    long residentKiB = -1;
    long peakKiB = -1;
};

// The real vk37-smsd, its state (the store, the token file it makes, its log) in a temporary
// folder of its own, HTTP on a free port of 127.0.0.1.
class GatewayProcess
{
public:
    explicit GatewayProcess(const QString &dir) : m_state(dir + u"/vk37-gateway-bench-XXXXXX"_s) {}
    ~GatewayProcess() { stop(); }

    bool isValid() const { return m_state.isValid(); }
    QString dir() const { return m_state.path(); }
    QString path(const QString &name) const { return m_state.filePath(name); }
    QString databasePath() const { return path(u"vk37-smsd.sqlite"_s); }

    // Starts it on the module at 127.0.0.1:modulePort and waits until /healthz answers 200;
    // *startMs: from the process's start to that answer.
    bool start(quint16 modulePort, const QStringList &arguments = {}, double *startMs = nullptr)
    {
        m_port = freePort();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"STATE_DIRECTORY"_s, m_state.path());
        environment.remove(u"NOTIFY_SOCKET"_s);
        environment.remove(u"JOURNAL_STREAM"_s);
        environment.remove(u"WATCHDOG_USEC"_s);
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(m_state.path());
        m_process.setStandardOutputFile(path(u"gateway.out"_s));
        m_process.setStandardErrorFile(path(u"gateway.log"_s));
        const auto started = Clock::now();
        m_process.start(QString::fromUtf8(VK37_SMSD_PATH),
                        QStringList{u"--module-host"_s, u"127.0.0.1"_s, u"--module-port"_s,
                                    QString::number(modulePort), u"--listen"_s,
                                    u"127.0.0.1:%1"_s.arg(m_port)} +
                            arguments);
        if (!m_process.waitForStarted(5000))
            return failed("did not start");
        const auto end = started + 30s;
        for (;;) {
            if (m_process.state() != QProcess::Running)
                return failed("ended");
            bench_http::Connection health(m_port, 1);
            if (health.isOpen() &&
                health.request(bench_http::requestBytes("GET", "/healthz")).status == 200)
                break;
            if (Clock::now() > end)
                return failed("was not healthy within 30 s");
            std::this_thread::sleep_for(1ms);
        }
        if (startMs)
            *startMs = msBetween(started, Clock::now());
        QFile tokens(path(u"vk37-smsd.tokens"_s));
        if (!tokens.open(QIODevice::ReadOnly))
            return failed("made no token file");
        for (const QByteArray &line : tokens.readAll().split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (!trimmed.isEmpty() && !trimmed.startsWith('#')) {
                m_token = trimmed.left(trimmed.indexOf(' ')).toStdString();
                break;
            }
        }
        return !m_token.empty() || failed("made a token file without a token");
    }

    // SIGTERM lets it drain; a part in flight that a held module never answers would keep it
    // for the ack timeout, so it is killed after a short grace.
    void stop() { endProcess(m_process, 3000); }

    qint64 pid() const { return m_process.processId(); }
    quint16 port() const { return m_port; }

    std::string get(const std::string &target) const
    {
        return bench_http::requestBytes("GET", target, {"Authorization: Bearer " + m_token});
    }
    std::string submission(const QString &to, const QString &text, bool high = false,
                           const QString &module = {}) const
    {
        QJsonObject body{{u"to"_s, to}, {u"text"_s, text}};
        if (high)
            body.insert(u"priority"_s, u"high"_s);
        if (!module.isEmpty())
            body.insert(u"module"_s, module);
        return bench_http::requestBytes(
            "POST", "/v1/messages",
            {"Authorization: Bearer " + m_token, "Content-Type: application/json"},
            QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
    }
    // A counter of /metrics (its first sample), or -1.
    double metric(const std::string &name) const
    {
        bench_http::Connection connection(m_port);
        const auto reply = connection.request(get("/metrics"));
        for (const QByteArray &line : QByteArray::fromStdString(reply.body).split('\n'))
            if (line.startsWith(QByteArray::fromStdString(name) + ' '))
                return line.mid(qsizetype(name.size()) + 1).toDouble();
        return -1;
    }

    Memory memory() const
    {
        Memory memory;
        QFile status(u"/proc/%1/status"_s.arg(pid()));
        if (!status.open(QIODevice::ReadOnly))
            return memory;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                memory.residentKiB = line.mid(6).trimmed().split(' ').at(0).toLong();
            else if (line.startsWith("VmHWM:"))
                memory.peakKiB = line.mid(6).trimmed().split(' ').at(0).toLong();
        }
        return memory;
    }

private:
    bool failed(const char *what)
    {
        std::fprintf(stderr, "vk37-smsd %s; its log:\n", what);
        QFile log(path(u"gateway.log"_s));
        if (log.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "%s\n", log.readAll().right(2000).constData());
        return false;
    }

    QTemporaryDir m_state;
    QProcess m_process;
    quint16 m_port = 0;
    std::string m_token;
};

// What a process spends from start() to finish(): its system calls by name (counted by perf's
// tracepoints; none when perf cannot count them here), the CPU time of all its threads
// (/proc/PID/task/*/schedstat, in nanoseconds) and what it wrote (/proc/PID/io: wchar, every
// write(2) and pwrite(2) of its files and sockets).
class ProcessCost
{
public:
    // The calls the send path makes; the total of every call beside them.
    static constexpr const char *Calls[] = {"read",     "write", "pwrite64", "pread64",
                                            "fcntl",    "poll",  "ppoll",    "epoll_wait",
                                            "futex",    "ioctl", "fsync",    "fdatasync",
                                            "sendto",   "recvfrom"};
    struct Figures {
        std::map<std::string, long long> calls; // empty: not counted
        long long allCalls = -1;
        double cpuMs = -1;
        long long written = -1; // bytes
        long long syncs() const
        {
            if (calls.empty())
                return -1;
            return calls.at("fsync") + calls.at("fdatasync");
        }
    };

    explicit ProcessCost(const QString &outFile) : m_out(outFile) {}
    ~ProcessCost() { endProcess(m_perf, 3000); }

    void start(qint64 pid)
    {
        m_pid = pid;
        const QString perf = QStandardPaths::findExecutable(u"perf"_s);
        if (!perf.isEmpty()) {
            QStringList events{u"raw_syscalls:sys_enter"_s};
            for (const char *call : Calls)
                events << u"syscalls:sys_enter_%1"_s.arg(QLatin1StringView(call));
            m_perf.setStandardOutputFile(QProcess::nullDevice());
            m_perf.setStandardErrorFile(QProcess::nullDevice());
            m_perf.start(perf, {u"stat"_s, u"-x,"_s, u"-o"_s, m_out, u"-e"_s, events.join(u','),
                                u"-p"_s, QString::number(pid)});
            m_perf.waitForStarted(5000);
            sleepFor(0.5); // attached to the process's threads
        }
        m_cpuNs = cpuNs();
        m_written = written();
    }

    Figures finish()
    {
        Figures figures;
        if (m_cpuNs >= 0) {
            const long long now = cpuNs();
            figures.cpuMs = now >= 0 ? double(now - m_cpuNs) / 1e6 : -1;
        }
        if (m_written >= 0)
            figures.written = written() - m_written;
        if (m_perf.state() != QProcess::Running)
            return figures;
        ::kill(pid_t(m_perf.processId()), SIGINT); // perf prints its counts and ends
        m_perf.waitForFinished(5000);
        QFile out(m_out);
        if (!out.open(QIODevice::ReadOnly))
            return figures;
        std::map<std::string, long long> calls;
        for (const QByteArray &line : out.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(',');
            bool ok = false;
            const long long n = fields.at(0).toLongLong(&ok);
            if (fields.size() < 3 || !ok)
                continue;
            const QByteArray event = fields.at(2);
            if (event == "raw_syscalls:sys_enter")
                figures.allCalls = n;
            else if (event.startsWith("syscalls:sys_enter_"))
                calls[event.mid(19).toStdString()] = n;
        }
        if (calls.size() == std::size(Calls))
            figures.calls = std::move(calls);
        return figures;
    }

private:
    long long cpuNs() const
    {
        long long total = 0;
        const QString tasks = u"/proc/%1/task"_s.arg(m_pid);
        const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (threads.isEmpty())
            return -1;
        for (const QString &thread : threads) {
            QFile stat(tasks + u'/' + thread + u"/schedstat"_s);
            if (stat.open(QIODevice::ReadOnly))
                total += stat.readAll().split(' ').at(0).toLongLong();
        }
        return total;
    }
    long long written() const
    {
        QFile io(u"/proc/%1/io"_s.arg(m_pid));
        if (!io.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : io.readAll().split('\n'))
            if (line.startsWith("wchar:"))
                return line.mid(6).trimmed().toLongLong();
        return -1;
    }

    QString m_out;
    QProcess m_perf;
    qint64 m_pid = 0;
    long long m_cpuNs = -1;
    long long m_written = -1;
};

// ---- the store, directly -----------------------------------------------------------------------

gateway::store::TimeMs wallNow()
{
    return QDateTime::currentMSecsSinceEpoch();
}

std::unique_ptr<gateway::store::Store> openStoreFile(const QString &path)
{
    auto opened = gateway::store::openStore({u"sqlite:"_s + path});
    if (!opened) {
        std::fprintf(stderr, "cannot open the store %s: %s\n", qPrintable(path),
                     qPrintable(opened.error().text));
        return nullptr;
    }
    return std::move(opened).value();
}

// `count` messages queued in the store file at `path`, `text` each, `perCommit` in a commit.
bool prefill(const QString &path, qint64 count, const QString &text, int perCommit = 10'000)
{
    const auto parts = protocol::qt::splitText(text);
    std::unique_ptr<gateway::store::Store> store = openStoreFile(path);
    if (!store || !parts)
        return false;
    std::vector<gateway::store::NewMessage> batch;
    const auto end = Clock::now() + 300s;
    for (qint64 made = 0; made < count && Clock::now() < end;) {
        batch.clear();
        const gateway::store::TimeMs now = wallNow();
        for (qint64 j = 0; j < perCommit && made + j < count; ++j) {
            gateway::store::NewMessage m;
            m.to = QString::number(13000000000LL + made + j);
            m.text = text;
            m.parts = int(parts->size());
            m.expires = now + 24 * 3'600'000LL;
            batch.push_back(std::move(m));
        }
        if (!store->submit(batch, now, 1LL << 40)) {
            std::fprintf(stderr, "prefilling the store failed\n");
            return false;
        }
        made += qint64(batch.size());
    }
    return true;
}

// The store's one-row commits on this disk for about `seconds`: the rate, and the median time of
// one (a submission of one message, from the call to its return after the commit).
struct OneRowCommits {
    double rate = 0;
    double medianMs = 0;
};

OneRowCommits oneRowCommits(gateway::store::Store &store, double seconds)
{
    gateway::store::NewMessage m;
    m.to = u"13800138000"_s;
    m.text = u"Disk /var at 91%, host db-7"_s;
    m.expires = wallNow() + 24 * 3'600'000LL;
    const std::vector<gateway::store::NewMessage> batch{m};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<double> times;
    while (Clock::now() < end && times.size() < 10'000'000) {
        const auto before = Clock::now();
        if (!store.submit(batch, wallNow(), 1LL << 40))
            return {};
        times.push_back(msBetween(before, Clock::now()));
    }
    OneRowCommits commits;
    commits.rate = double(times.size()) * 1000.0 / msBetween(start, Clock::now());
    std::nth_element(times.begin(), times.begin() + std::ptrdiff_t(times.size() / 2), times.end());
    commits.medianMs = times.empty() ? 0 : times[times.size() / 2];
    return commits;
}

const QString AlertText = u"Disk /var at 91%, host db-7"_s;

// ---- the figures -------------------------------------------------------------------------------

void printLoad(const char *what, const bench_http::LoadResult &r, int status)
{
    std::printf("  %-44s %8.0f /s   (%lld answered %d of %lld in %.1f s; latency p50 %.2f ms, "
                "p99 %.2f ms; %ld errors)\n",
                what, r.count(status) / r.seconds, r.count(status), status, r.responses, r.seconds,
                bench_http::percentile(r.latencies, 0.5), bench_http::percentile(r.latencies, 0.99),
                r.errors);
}

bool durableSubmissions(const Settings &settings)
{
    std::printf("\n== 1. Durable submissions: POST /v1/messages, each answered 201 after its "
                "commit ==\n");
    GatewayProcess gateway(settings.dir);
    EmulatorProcess module(gateway.dir());
    // A silent module: one part goes out and is never answered, so the queue only grows and
    // the store's thread does nothing but the submissions.
    if (!module.start({u"--silent"_s}) ||
        !gateway.start(module.port(), {u"--max-queued"_s, u"100000000"_s}))
        return false;
    std::unique_ptr<gateway::store::Store> reference =
        openStoreFile(gateway.path(u"reference.sqlite"_s));
    if (!reference)
        return false;
    const std::string request = gateway.submission(u"13800138000"_s, AlertText);
    const double referenceSeconds = std::max(1.0, settings.seconds / 5);

    const auto alone1 = bench_http::load(gateway.port(), 1, referenceSeconds, {request});
    const OneRowCommits commits1 = oneRowCommits(*reference, referenceSeconds / 2);
    const auto grouped = bench_http::load(gateway.port(), 64, settings.seconds, {request});
    const OneRowCommits commits2 = oneRowCommits(*reference, referenceSeconds / 2);
    const auto alone2 = bench_http::load(gateway.port(), 1, referenceSeconds, {request});

    const double alone =
        (alone1.count(201) + alone2.count(201)) / (alone1.seconds + alone2.seconds);
    const double rows1 = commits1.rate, rows2 = commits2.rate;
    const double rows = (rows1 + rows2) / 2;
    const double commitMs = (commits1.medianMs + commits2.medianMs) / 2;
    std::vector<double> aloneLatencies = alone1.latencies;
    aloneLatencies.insert(aloneLatencies.end(), alone2.latencies.begin(), alone2.latencies.end());
    const double aloneMedian = bench_http::percentile(sorted(aloneLatencies), 0.5);
    const double rate = grouped.count(201) / grouped.seconds;
    printLoad("1 client in lock-step (reference), before", alone1, 201);
    printLoad("64 keep-alive clients", grouped, 201);
    printLoad("1 client in lock-step (reference), after", alone2, 201);
    std::printf("  the store's one-row commits on this disk:    %8.0f /s   (before and after the "
                "64 clients, %.0f and %.0f)\n",
                rows, rows1, rows2);
    std::printf("  a one-row commit takes (median):              %8.3f ms\n", commitMs);
    std::printf("  64 clients: %.0f /s = %.1f x the lock-step client, %.1f x the one-row commit "
                "rate   (goal >= 5,000/s and >= 10 x the reference; >= 30,000/s on the disk of "
                "the contract)\n",
                rate, rate / alone, rate / rows);
    std::printf("  1 client in lock-step: %.0f /s = %.2f x the one-row commit rate (goal >= 0.6); "
                "the 201 median %.3f ms = the one-row commit + %.3f ms (goal <= + 0.1 ms)\n",
                alone, alone / rows, aloneMedian, aloneMedian - commitMs);
    conclude(u"1b. one client in lock-step: %1/s = %2 x the one-row commits, the 201's median "
             "%3 ms = a one-row commit's (%4 ms) + %5 ms; goal >= 0.6 x and <= + 0.1 ms: %6"_s
                 .arg(alone, 0, 'f', 0)
                 .arg(alone / rows, 0, 'f', 2)
                 .arg(aloneMedian, 0, 'f', 3)
                 .arg(commitMs, 0, 'f', 3)
                 .arg(aloneMedian - commitMs, 0, 'f', 3)
                 .arg(alone >= 0.6 * rows && aloneMedian - commitMs <= 0.1 ? u"met"_s
                                                                           : u"MISSED"_s));
    conclude(u"1. durable submissions, 64 clients: %1/s = %2 x one client in lock-step (%3/s), "
             "%4 x the store's one-row commits (%5/s); goal >= 5000/s and >= 10 x: %6"_s
                 .arg(rate, 0, 'f', 0)
                 .arg(rate / alone, 0, 'f', 1)
                 .arg(alone, 0, 'f', 0)
                 .arg(rate / rows, 0, 'f', 1)
                 .arg(rows, 0, 'f', 0)
                 .arg(rate >= 5000 && rate >= 10 * alone ? u"met"_s : u"MISSED"_s));
    return true;
}

bool firstFrame(const Settings &settings)
{
    std::printf("\n== 2. Submit -> its first frame on the wire, the link idle ==\n");
    ModulePeer peer;
    peer.setMode(ModulePeer::Mode::Instant);
    GatewayProcess gateway(settings.dir);
    if (!gateway.start(peer.port()) || !peer.waitConnected(10))
        return false;
    std::unique_ptr<gateway::store::Store> reference =
        openStoreFile(gateway.path(u"reference.sqlite"_s));
    if (!reference)
        return false;
    const OneRowCommits commits1 = oneRowCommits(*reference, 0.5);
    bench_http::Connection connection(gateway.port());
    std::vector<double> afterReply, afterRequest, replies;
    const auto end = Clock::now() + 30s;
    for (int i = 0; i < 300 && Clock::now() < end; ++i) {
        const qsizetype before = peer.frameCount();
        const auto reply =
            connection.request(gateway.submission(QString::number(13900000000LL + i), AlertText));
        if (reply.status != 201 || !peer.waitForFrames(before + 1, 5)) {
            std::fprintf(stderr, "submission %d: %d, or no frame\n", i, reply.status);
            return false;
        }
        const ModulePeer::Frame frame = peer.frame(before);
        afterReply.push_back(msBetween(reply.arrived, frame.arrived));
        afterRequest.push_back(msBetween(reply.sent, frame.arrived));
        replies.push_back(msBetween(reply.sent, reply.arrived));
        // Sent (the acknowledgement committed) before the next: the link is idle again.
        const qint64 id =
            QJsonDocument::fromJson(QByteArray::fromStdString(reply.body))[u"id"_s].toInteger();
        connection.request(gateway.get("/v1/messages/" + std::to_string(id) + "?wait=5"));
    }
    const OneRowCommits commits2 = oneRowCommits(*reference, 0.5);
    const double commitMs = (commits1.medianMs + commits2.medianMs) / 2;
    afterReply = sorted(afterReply);
    afterRequest = sorted(afterRequest);
    replies = sorted(replies);
    const auto row = [](const char *what, const std::vector<double> &v) {
        std::printf("  %-52s median %6.3f ms, p99 %6.3f ms, max %6.3f ms\n", what,
                    bench_http::percentile(v, 0.5), bench_http::percentile(v, 0.99), v.back());
    };
    std::printf("  %zu submissions, one at a time, each sent before the next:\n",
                afterReply.size());
    row("the 201 arrived -> the frame arrived at the module", afterReply);
    row("the request sent -> the 201 arrived (for scale)", replies);
    row("the request sent -> the frame arrived", afterRequest);
    std::printf("  a one-row commit on this disk takes (median, before and after): %.3f ms\n",
                commitMs);
    std::printf("  (goal: median <= 1 ms beyond the commit; the 201 is sent after the commit, so "
                "its arrival stands for it; the frame waits for its own write-ahead commit)\n");
    const double submitted = bench_http::percentile(afterRequest, 0.5);
    std::printf("  the request sent -> the frame: median %.3f ms = a one-row commit + %.3f ms "
                "(goal <= + 0.15 ms)\n",
                submitted, submitted - commitMs);
    conclude(u"2b. submission -> its first frame, idle link: median %1 ms = a one-row commit's "
             "(%2 ms) + %3 ms; goal <= + 0.15 ms: %4"_s.arg(submitted, 0, 'f', 3)
                 .arg(commitMs, 0, 'f', 3)
                 .arg(submitted - commitMs, 0, 'f', 3)
                 .arg(submitted - commitMs <= 0.15 ? u"met"_s : u"MISSED"_s));
    const double median = bench_http::percentile(afterReply, 0.5);
    conclude(u"2. submit -> first frame, idle link: median %1 ms, p99 %2 ms after the 201; goal "
             "median <= 1 ms: %3"_s.arg(median, 0, 'f', 3)
                 .arg(bench_http::percentile(afterReply, 0.99), 0, 'f', 3)
                 .arg(median <= 1 ? u"met"_s : u"MISSED"_s));
    return true;
}

bool throughOneModule(const Settings &settings)
{
    std::printf("\n== 3. Single-part messages through one module answering at once ==\n");
    ModulePeer peer;
    GatewayProcess gateway(settings.dir);
    if (!prefill(gateway.databasePath(), 200'000, AlertText))
        return false;
    if (!gateway.start(peer.port()) || !peer.waitForFrames(1, 10))
        return false;
    std::unique_ptr<gateway::store::Store> reference =
        openStoreFile(gateway.path(u"reference.sqlite"_s));
    if (!reference)
        return false;
    ProcessCost cost(gateway.path(u"perf.out"_s));
    cost.start(gateway.pid());
    const qsizetype framesBefore = peer.frameCount();

    // Rounds in turn, so that what else the disk does meanwhile falls on both alike; the
    // gateway, held, commits nothing while the reference runs.
    const int rounds = 3;
    double rows = 0, sent = 0, commitMs = 0;
    std::vector<double> turns; // the module's acknowledgement -> the next frame
    for (int round = 0; round < rounds; ++round) {
        const OneRowCommits commits = oneRowCommits(*reference, settings.roundSeconds / 2);
        rows += commits.rate / rounds;
        commitMs += commits.medianMs / rounds;
        const auto from = Clock::now();
        peer.setMode(ModulePeer::Mode::Instant);
        sleepFor(settings.roundSeconds);
        peer.setMode(ModulePeer::Mode::Hold);
        const auto to = Clock::now();
        const auto frames = peer.frames();
        qint64 parts = 0;
        for (const ModulePeer::Frame &f : frames) {
            if (f.arrived > from && f.arrived <= to) {
                ++parts;
                if (f.sinceAckMs)
                    turns.push_back(*f.sinceAckMs);
            }
        }
        sent += parts * 1000.0 / msBetween(from, to) / rounds;
        sleepFor(0.1); // the last acknowledgement committed
    }
    const ProcessCost::Figures spent = cost.finish();
    const long long fsyncs = spent.syncs();
    const qsizetype parts = peer.frameCount() - framesBefore;
    std::printf("  the store's one-row commits on this disk (reference): %8.0f /s, %.3f ms each "
                "(median)\n",
                rows, commitMs);
    std::printf("  messages/s through the gateway:                       %8.0f /s   %.2f x the "
                "reference (goal >= 0.8)\n",
                sent, sent / rows);
    turns = sorted(turns);
    std::printf("  the gateway's turn, acknowledgement -> next frame:    median %.3f ms, p99 %.3f "
                "ms (a one-row commit takes %.3f ms)\n",
                bench_http::percentile(turns, 0.5), bench_http::percentile(turns, 0.99),
                1000 / rows);
    if (fsyncs >= 0)
        std::printf("  the gateway's fsync + fdatasync calls per part:       %8.3f     (%lld for "
                    "%lld parts, counted by perf; one per commit, checkpoints add theirs; goal "
                    "<= 1 commit a part)\n",
                    double(fsyncs) / double(parts), fsyncs, qint64(parts));
    else
        std::printf("  commits per part: not counted (perf cannot count syscalls here)\n");
    // What the gateway spent on each part, from the start of the counts to their end (the
    // reference's rounds included, while the held module gets nothing).
    const double perPart = parts > 0 ? 1.0 / double(parts) : 0;
    if (spent.cpuMs >= 0)
        std::printf("  the gateway's CPU time per part (all threads):         %8.1f us\n",
                    spent.cpuMs * 1000 * perPart);
    if (spent.written >= 0)
        std::printf("  written per part (the WAL, checkpoints, sockets):     %8.1f KiB = %.1f "
                    "pages of 4 KiB\n",
                    double(spent.written) / 1024 * perPart, double(spent.written) / 4096 * perPart);
    if (!spent.calls.empty()) {
        std::printf("  system calls per part:                                %8.1f   (",
                    double(spent.allCalls) * perPart);
        const char *separator = "";
        for (const auto &[name, n] : spent.calls) {
            if (n * 10 >= parts) { // at least one part in ten
                std::printf("%s%s %.2f", separator, name.c_str(), double(n) * perPart);
                separator = ", ";
            }
        }
        std::printf(")\n");
    }
    std::printf("  stray answers: %.0f (each read was one frame)\n",
                gateway.metric("vk37_smsd_stray_answers_total"));
    conclude(u"3. single-part messages through one module: %1/s = %2 x the store's one-row "
             "commits (%3/s), %4 fsyncs a part; goal >= 0.8 x, <= 1 commit a part: %5"_s
                 .arg(sent, 0, 'f', 0)
                 .arg(sent / rows, 0, 'f', 2)
                 .arg(rows, 0, 'f', 0)
                 .arg(fsyncs >= 0 ? QString::number(double(fsyncs) / double(parts), 'f', 3)
                                  : u"(not counted)"_s)
                 .arg(sent >= 0.8 * rows ? u"met"_s : u"MISSED"_s));
    conclude(u"3b. per part: %1 us of CPU, %2 pages of 4 KiB written, %3 system calls"_s
                 .arg(spent.cpuMs * 1000 * perPart, 0, 'f', 1)
                 .arg(double(spent.written) / 4096 * perPart, 0, 'f', 1)
                 .arg(double(spent.allCalls) * perPart, 0, 'f', 1));
    return true;
}

bool highBehindNormal(const Settings &settings)
{
    std::printf("\n== 4. A high message behind 1,000 queued normal ones, the module answering "
                "after 3 s ==\n");
    GatewayProcess gateway(settings.dir);
    EmulatorProcess module(gateway.dir());
    if (!module.start({u"--delay"_s, u"3000"_s}) || !gateway.start(module.port()))
        return false;
    bench_http::Connection connection(gateway.port());
    if (connection.request(gateway.submission(u"+8613900000000"_s, u"the first, in flight"_s))
                .status != 201 ||
        !module.waitForLine(u"part #1 "_s, 1, 5))
        return false;
    const auto inFlight = Clock::now();
    std::vector<std::string> normal;
    for (int i = 0; i < 1000; ++i)
        normal.push_back(gateway.submission(QString::number(13800000000LL + i),
                                            u"normal %1 of 1000"_s.arg(i + 1)));
    // 32 clients: with this connection, 64 would pass the gateway's limit for one address.
    const auto queued = bench_http::load(gateway.port(), 32, 10, normal, 1000);
    const auto high = connection.request(gateway.submission(u"+8613700000000"_s, u"HIGH"_s, true));
    const double behindMs = msBetween(inFlight, Clock::now());
    std::printf("  1,000 normal ones answered %lld x 201, then the high one %d, %.0f ms after "
                "the first part went out (its answer comes at 3,000 ms)\n",
                queued.count(201), high.status, behindMs);
    const auto next = module.waitForLine(u"part #2 "_s, 1, 10);
    const bool isHigh = next && next->contains(u"to \"+8613700000000\""_s);
    std::printf("  the emulator got next: %s\n",
                next ? qPrintable(next->section(u' ', 1)) : "nothing within 10 s");
    std::printf("  the high message handed over next: %s (goal: yes)\n", isHigh ? "yes" : "NO");
    conclude(u"4. high behind 1,000 normal, module answering after 3 s: the next handed over "
             "is %1: %2"_s.arg(isHigh ? u"the high one"_s : u"NOT the high one"_s,
                               isHigh && behindMs < 3000 ? u"met"_s : u"MISSED"_s));
    return true;
}

bool millionQueued(const Settings &settings)
{
    std::printf("\n== 5. %lld messages queued ==\n", settings.queued);
    GatewayProcess gateway(settings.dir);
    const auto filling = Clock::now();
    if (!prefill(gateway.databasePath(), settings.queued, AlertText))
        return false;
    std::printf("  the store filled directly in %.1f s (10,000 rows a commit), %.0f MiB\n",
                msBetween(filling, Clock::now()) / 1000,
                QFileInfo(gateway.databasePath()).size() / 1048576.0);
    ModulePeer peer; // held: the first message goes out and waits
    double startMs = 0;
    if (!gateway.start(peer.port(), {u"--max-queued"_s, u"100000000"_s}, &startMs))
        return false;
    const Memory started = gateway.memory();
    bench_http::Connection connection(gateway.port());
    std::vector<double> status;
    qint64 queuedSeen = -1;
    for (int i = 0; i < 20; ++i) {
        const auto reply = connection.request(gateway.get("/v1/status"));
        if (reply.status != 200)
            return false;
        status.push_back(msBetween(reply.sent, reply.arrived));
        queuedSeen =
            QJsonDocument::fromJson(QByteArray::fromStdString(reply.body))[u"queue"_s][u"queued"_s]
                .toInteger();
    }
    status = sorted(status);
    sleepFor(1);
    const Memory later = gateway.memory();
    std::printf("  start (the process started -> /healthz 200): %8.0f ms   (goal <= 2,000)\n",
                startMs);
    std::printf("  GET /v1/status, 20 on one connection:         median %.2f ms, max %.2f ms   "
                "(goal <= 10; it counted %lld queued)\n",
                status.at(status.size() / 2), status.back(), queuedSeen);
    std::printf("  resident at /healthz 200: %.1f MiB; 1 s after the statuses %.1f MiB, its "
                "peak %.1f MiB   (goal <= 64)\n",
                started.residentKiB / 1024.0, later.residentKiB / 1024.0, later.peakKiB / 1024.0);
    const double peakMiB = later.peakKiB / 1024.0;
    const bool met = peakMiB <= 64 && status.back() <= 10 && startMs <= 2000;
    conclude(u"5. %1 queued: peak resident %2 MiB (VmHWM), status median %3 ms / max %4 ms, "
             "start %5 ms; goals <= 64 MiB, <= 10 ms, <= 2 s: %6"_s.arg(settings.queued)
                 .arg(peakMiB, 0, 'f', 1)
                 .arg(status.at(status.size() / 2), 0, 'f', 2)
                 .arg(status.back(), 0, 'f', 2)
                 .arg(startMs, 0, 'f', 0)
                 .arg(met ? u"met"_s : u"MISSED"_s));
    return true;
}

bool underFlood(const Settings &settings)
{
    std::printf("\n== 6. Acknowledgement -> next part under an HTTP flood ==\n");
    ModulePeer peer;
    GatewayProcess gateway(settings.dir);
    // Three parts each (200 code units), so that most next parts are the same message's.
    const QString text =
        QString(u"Backup of host db-7 failed at step %1; "_s).repeated(6).left(200);
    if (!prefill(gateway.databasePath(), 60'000, text))
        return false;
    if (!gateway.start(peer.port(), {u"--max-queued"_s, u"100000000"_s}) ||
        !peer.waitForFrames(1, 10))
        return false;
    peer.setMode(ModulePeer::Mode::Instant);
    struct Phase {
        Phase(const char *name, std::string request) : name(name), request(std::move(request)) {}
        const char *name;
        std::string request; // empty: no flood
        std::vector<double> latencies;
        double parts = 0, requests = 0, seconds = 0;
    };
    Phase phases[] = {
        {"no flood (reference)", {}},
        {"32 clients on GET /v1/status", gateway.get("/v1/status")},
        {"32 clients on POST /v1/messages", gateway.submission(u"13800138000"_s, AlertText)},
        {"64 clients on POST /v1/messages", gateway.submission(u"13800138000"_s, AlertText)},
    };
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        for (Phase &phase : phases) {
            const auto from = Clock::now();
            if (phase.request.empty())
                sleepFor(settings.roundSeconds);
            else
                phase.requests += bench_http::load(gateway.port(),
                                                   std::strstr(phase.name, "64") ? 64 : 32,
                                                   settings.roundSeconds, {phase.request})
                                      .responses;
            const auto to = Clock::now();
            phase.seconds += msBetween(from, to) / 1000;
            for (const ModulePeer::Frame &f : peer.frames()) {
                if (f.arrived > from && f.arrived <= to && f.sinceAckMs) {
                    phase.latencies.push_back(*f.sinceAckMs);
                    ++phase.parts;
                }
            }
        }
    }
    peer.setMode(ModulePeer::Mode::Hold);
    std::printf("  %d rounds of %.0f s of each, in turn; the module answers each part at once\n",
                rounds, settings.roundSeconds);
    double referenceP99 = 0, worstP99 = 0;
    for (Phase &phase : phases) {
        phase.latencies = sorted(phase.latencies);
        const double p99 = bench_http::percentile(phase.latencies, 0.99);
        if (phase.request.empty())
            referenceP99 = p99;
        else
            worstP99 = std::max(worstP99, p99);
        std::printf("  %-32s ack -> next part p50 %6.3f ms, p99 %6.3f ms, max %7.3f ms; %6.0f "
                    "parts/s; %7.0f requests/s\n",
                    phase.name, bench_http::percentile(phase.latencies, 0.5), p99,
                    phase.latencies.empty() ? 0 : phase.latencies.back(),
                    phase.parts / phase.seconds, phase.requests / phase.seconds);
    }
    std::printf("  (goal: p99 <= 20 ms under the flood)\n");
    const double alone = phases[0].parts / phases[0].seconds;
    const double flooded = phases[3].parts / phases[3].seconds;
    std::printf("  the module's parts/s under 64 clients' submissions: %.2f x its rate without "
                "them (goal >= 0.5), beside %.0f requests/s\n",
                flooded / alone, phases[3].requests / phases[3].seconds);
    conclude(u"6b. the module draining under 64 clients' submissions (%1 requests/s): %2 parts/s "
             "= %3 x its %4 parts/s without them; goal >= 0.5 x: %5"_s
                 .arg(phases[3].requests / phases[3].seconds, 0, 'f', 0)
                 .arg(flooded, 0, 'f', 0)
                 .arg(flooded / alone, 0, 'f', 2)
                 .arg(alone, 0, 'f', 0)
                 .arg(flooded >= 0.5 * alone ? u"met"_s : u"MISSED"_s));
    std::printf("  stray answers: %.0f (each read was one frame)\n",
                gateway.metric("vk37_smsd_stray_answers_total"));
    conclude(u"6. ack -> next part p99: %1 ms without a flood, %2 ms at worst under one; goal "
             "<= 20 ms: %3"_s.arg(referenceP99, 0, 'f', 2)
                 .arg(worstP99, 0, 'f', 2)
                 .arg(worstP99 <= 20 ? u"met"_s : u"MISSED"_s));
    return true;
}

// ---- a fleet on PostgreSQL ---------------------------------------------------------------------

// A database of the benchmark's own on the server in `folder`, made by psql and dropped (with the
// connections left to it) when this goes.
class FleetDatabase
{
public:
    FleetDatabase(const QString &folder, const QString &name) : m_folder(folder), m_name(name)
    {
        m_valid = psql(u"CREATE DATABASE %1"_s.arg(name));
    }
    ~FleetDatabase()
    {
        if (m_valid)
            psql(u"DROP DATABASE IF EXISTS %1 WITH (FORCE)"_s.arg(m_name));
    }
    bool isValid() const { return m_valid; }
    const QString &name() const { return m_name; }
    // A statement on this database, through psql.
    bool run(const QString &sql) const { return psql(sql, m_name); }
    QString url() const { return u"postgresql://postgres@/%1?host=%2"_s.arg(m_name, m_folder); }

private:
    bool psql(const QString &sql, const QString &on = u"postgres"_s) const
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(u"psql"_s, {u"-h"_s, m_folder, u"-U"_s, u"postgres"_s, u"-d"_s, on, u"-X"_s,
                                  u"-q"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, sql});
        if (!process.waitForFinished(120000)) {
            endProcess(process, 1000);
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString m_folder;
    QString m_name;
    bool m_valid = false;
};

// The moments the database tells its listeners of a commit: a connection of the benchmark's own
// on a thread of its own, listening where the gateways do (a message queued or finished is told
// on vk37_queue, a finished one on vk37_message with its id), each notification stamped as it
// arrives, on the same clock as the HTTP clients and the module peers.
class CommitListener
{
public:
    struct Heard {
        Clock::time_point arrived;
        QString channel;
        QString payload;
    };

    CommitListener(const QString &folder, const QString &database)
    {
        m_thread.start();
        m_home.moveToThread(&m_thread);
        onThread([this, folder, database] {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, Connection);
            db.setHostName(folder);
            db.setUserName(u"postgres"_s);
            db.setDatabaseName(database);
            if (!db.open())
                return;
            QSqlDriver *driver = db.driver();
            QObject::connect(driver, &QSqlDriver::notification, &m_home,
                             [this](const QString &channel, QSqlDriver::NotificationSource,
                                    const QVariant &payload) {
                                 const Clock::time_point now = Clock::now();
                                 std::lock_guard lock(m_mutex);
                                 m_heard.push_back({now, channel, payload.toString()});
                             });
            m_listening = driver->subscribeToNotification(u"vk37_queue"_s) &&
                          driver->subscribeToNotification(u"vk37_message"_s);
        });
    }
    ~CommitListener()
    {
        onThread([] { QSqlDatabase::removeDatabase(Connection); });
        m_thread.quit();
        m_thread.wait();
    }

    bool isListening() const { return m_listening; }
    std::vector<Heard> heard() const
    {
        std::lock_guard lock(m_mutex);
        return m_heard;
    }
    // Waits until `channel` has been told `payload`; its place among the notifications.
    std::optional<std::size_t> waitFor(const QString &channel, const QString &payload,
                                       double seconds) const
    {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        do {
            {
                std::lock_guard lock(m_mutex);
                for (std::size_t i = 0; i < m_heard.size(); ++i)
                    if (m_heard[i].channel == channel && m_heard[i].payload == payload)
                        return i;
            }
            std::this_thread::sleep_for(20us);
        } while (Clock::now() < end);
        return std::nullopt;
    }

private:
    static constexpr QLatin1StringView Connection{"vk37-bench-listener"};

    void onThread(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&m_home, work, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    QObject m_home;
    bool m_listening = false;
    mutable std::mutex m_mutex;
    std::vector<Heard> m_heard;
};

QString fleetName(int i)
{
    return u"fleet-%1"_s.arg(i);
}

// Gateway i of a fleet on `database`, started beside its module. The HTTP port is one the system
// had free a moment before, which the gateway's own connection to its module may take first:
// then it is tried again on another.
bool startInFleet(GatewayProcess &gateway, int i, quint16 modulePort, const FleetDatabase &database)
{
    for (int attempt = 0; attempt < 3; ++attempt)
        if (gateway.start(modulePort, {u"--name"_s, fleetName(i), u"--database"_s, database.url()}))
            return true;
    return false;
}

QString databaseName(int figure, int variant)
{
    return u"vk37_bench_%1_%2_%3"_s.arg(QCoreApplication::applicationPid())
        .arg(figure)
        .arg(variant);
}

// The fleet's count of messages in `state`, as a gateway's /v1/status tells it; -1 without an
// answer.
int fleetCount(const GatewayProcess &gateway, const QString &state)
{
    bench_http::Connection connection(gateway.port());
    const auto reply = connection.request(gateway.get("/v1/status"));
    if (reply.status != 200)
        return -1;
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body))[u"queue"_s][state].toInt(
        -1);
}

bool needsPostgres(const Settings &settings, int figure)
{
    if (!settings.pgdir.isEmpty())
        return false;
    std::printf("  not measured: no PostgreSQL server (--pgdir DIR; scripts/bench.sh --fleet "
                "starts one)\n");
    conclude(u"%1. not measured: no PostgreSQL server (scripts/bench.sh --fleet)"_s.arg(figure));
    return true;
}

// Messages/s through `pairs` gateways with their emulators, all on one new database: about
// 50 messages a pair and a second queued at once through the first gateway, the rate counted
// from 10 % to 90 % of them sent (the start and the tail left out).
std::optional<double> fleetRate(const Settings &settings, int pairs)
{
    FleetDatabase database(settings.pgdir, databaseName(7, pairs));
    if (!database.isValid())
        return std::nullopt;
    std::vector<std::unique_ptr<GatewayProcess>> gateways;
    std::vector<std::unique_ptr<EmulatorProcess>> modules;
    for (int i = 0; i < pairs; ++i) {
        gateways.push_back(std::make_unique<GatewayProcess>(settings.dir));
        modules.push_back(std::make_unique<EmulatorProcess>(gateways.back()->dir()));
        if (!modules.back()->start({u"--delay"_s, u"20"_s}) ||
            !startInFleet(*gateways.back(), i, modules.back()->port(), database))
            return std::nullopt;
    }
    const int total = std::max(50, int(50 * pairs * settings.fleetSeconds));
    std::vector<std::string> requests;
    for (int n = 0; n < total; ++n)
        requests.push_back(
            gateways[0]->submission(QString::number(13900000000LL + n), u"fleet %1"_s.arg(n)));
    const auto submitted = bench_http::load(gateways[0]->port(), 16, 60, requests, total);
    if (submitted.count(201) != total) {
        std::fprintf(stderr, "  %lld of %d submissions answered 201\n", submitted.count(201),
                     total);
        return std::nullopt;
    }
    std::optional<std::pair<Clock::time_point, int>> from, to;
    const auto end = Clock::now() + std::chrono::duration<double>(30 + 4 * settings.fleetSeconds);
    while (!to && Clock::now() < end) {
        const int sent = fleetCount(*gateways[0], u"sent"_s);
        const auto now = Clock::now();
        if (!from && sent >= total / 10)
            from.emplace(now, sent);
        if (from && sent >= total * 9 / 10)
            to.emplace(now, sent);
        std::this_thread::sleep_for(5ms);
    }
    if (!from || !to || to->second == from->second) {
        std::fprintf(stderr, "  the fleet did not send %d messages in time\n", total);
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(to->first - from->first).count();
    const double rate = (to->second - from->second) / seconds;
    std::printf("  %d pair%s: %7.1f messages/s   (%d of %d sent in %.2f s; the submissions took "
                "%.2f s)\n",
                pairs, pairs == 1 ? " " : "s", rate, to->second - from->second, total, seconds,
                submitted.seconds);
    return rate;
}

bool fleetThroughput(const Settings &settings)
{
    std::printf("\n== 7. A fleet on one PostgreSQL database: single-part messages/s, each module "
                "answering after 20 ms ==\n");
    if (needsPostgres(settings, 7))
        return true;
    std::map<int, double> rates;
    for (int pairs : {1, 2, 4}) {
        const auto rate = fleetRate(settings, pairs);
        if (!rate)
            return false;
        rates[pairs] = *rate;
    }
    const double two = rates[2] / rates[1];
    const double four = rates[4] / rates[1];
    std::printf("  2 pairs: %.2f x one pair; 4 pairs: %.2f x one pair   (goal with four: >= 3.5 x; "
                "one pair's ceiling: 1 / (20 ms + a part's round of commits))\n",
                two, four);
    conclude(u"7. fleet messages/s: 1 pair %1/s, 2 pairs %2/s (%3 x), 4 pairs %4/s (%5 x); goal "
             "4 pairs >= 3.5 x: %6"_s.arg(rates[1], 0, 'f', 1)
                 .arg(rates[2], 0, 'f', 1)
                 .arg(two, 0, 'f', 2)
                 .arg(rates[4], 0, 'f', 1)
                 .arg(four, 0, 'f', 2)
                 .arg(four >= 3.5 ? u"met"_s : u"MISSED"_s));
    return true;
}

bool fleetFirstFrame(const Settings &settings)
{
    std::printf("\n== 8. A fleet of three, idle: submit -> its first frame on the wire ==\n");
    if (needsPostgres(settings, 8))
        return true;
    FleetDatabase database(settings.pgdir, databaseName(8, 3));
    if (!database.isValid())
        return false;
    const CommitListener listener(settings.pgdir, database.name());
    if (!listener.isListening())
        std::printf("  (the benchmark's own listener could not listen: the commits are not "
                    "timed)\n");
    constexpr int Pairs = 3;
    std::vector<std::unique_ptr<ModulePeer>> peers;
    std::vector<std::unique_ptr<GatewayProcess>> gateways;
    for (int i = 0; i < Pairs; ++i) {
        peers.push_back(std::make_unique<ModulePeer>());
        peers.back()->setMode(ModulePeer::Mode::Instant);
        gateways.push_back(std::make_unique<GatewayProcess>(settings.dir));
        if (!startInFleet(*gateways.back(), i, peers.back()->port(), database) ||
            !peers.back()->waitConnected(10))
            return false;
    }
    const auto frames = [&] {
        std::vector<qsizetype> counts;
        for (const auto &peer : peers)
            counts.push_back(peer->frameCount());
        return counts;
    };
    // The first frame that arrives at any module after `before`, and that module's number.
    const auto nextFrame = [&](const std::vector<qsizetype> &before)
        -> std::optional<std::pair<ModulePeer::Frame, std::size_t>> {
        const auto end = Clock::now() + 5s;
        while (Clock::now() < end) {
            for (std::size_t i = 0; i < peers.size(); ++i)
                if (peers[i]->frameCount() > before[i])
                    return std::pair{peers[i]->frame(before[i]), i};
            std::this_thread::sleep_for(20us);
        }
        return std::nullopt;
    };

    std::vector<std::unique_ptr<bench_http::Connection>> connections;
    for (const auto &gateway : gateways)
        connections.push_back(std::make_unique<bench_http::Connection>(gateway->port()));
    bench_http::Connection &connection = *connections[0];
    std::vector<double> waitsElsewhere; // the frame -> a wait's answer at the submitting gateway
    const auto row = [](const char *what, std::vector<double> v) {
        v = sorted(v);
        std::printf("    %-50s median %7.3f ms, p99 %7.3f ms, max %7.3f ms\n", what,
                    bench_http::percentile(v, 0.5), bench_http::percentile(v, 0.99), v.back());
    };
    std::vector<double> pinnedMedians;
    for (const bool pinned : {true, false}) {
        std::vector<double> afterReply, afterRequest, replies, afterCommit, commitToReply;
        const auto end = Clock::now() + 30s;
        for (int i = 0; i < 300 && Clock::now() < end; ++i) {
            const auto before = frames();
            const std::size_t heardBefore = listener.heard().size();
            const auto reply = connection.request(
                gateways[0]->submission(QString::number(13900000000LL + i), AlertText, false,
                                        pinned ? fleetName(1) : QString()));
            const auto frame = nextFrame(before);
            if (reply.status != 201 || !frame) {
                std::fprintf(stderr, "submission %d: %d, or no frame\n", i, reply.status);
                return false;
            }
            const auto &[arrival, module] = *frame;
            afterReply.push_back(msBetween(reply.arrived, arrival.arrived));
            afterRequest.push_back(msBetween(reply.sent, arrival.arrived));
            replies.push_back(msBetween(reply.sent, reply.arrived));
            // The submission's commit: the first notification of a queued message since.
            const std::vector<CommitListener::Heard> heard = listener.heard();
            const auto committed = std::find_if(
                heard.begin() + qsizetype(std::min(heardBefore, heard.size())), heard.end(),
                [](const CommitListener::Heard &h) { return h.channel == u"vk37_queue"; });
            if (committed != heard.end()) {
                afterCommit.push_back(msBetween(committed->arrived, arrival.arrived));
                commitToReply.push_back(msBetween(committed->arrived, reply.arrived));
            }
            // Sent (its acknowledgement committed) before the next: the fleet is idle again.
            // Waited for at the gateway that sent it, and for a few at the one that took it.
            const qint64 id =
                QJsonDocument::fromJson(QByteArray::fromStdString(reply.body))[u"id"_s].toInteger();
            const std::size_t via =
                pinned && module != 0 && waitsElsewhere.size() < 10 ? 0 : module;
            const auto final = connections[via]->request(
                gateways[via]->get("/v1/messages/" + std::to_string(id) + "?wait=5"));
            if (via != module)
                waitsElsewhere.push_back(msBetween(arrival.arrived, final.arrived));
            // The notifications of its end heard, so that the next one heard is the next
            // submission's.
            if (listener.isListening())
                listener.waitFor(u"vk37_message"_s, QString::number(id), 2);
        }
        std::printf("  %zu submissions to gateway 0, %s, one at a time, each sent before the "
                    "next:\n",
                    afterReply.size(),
                    pinned ? "pinned to gateway 1's module (woken by the notification)"
                           : "for any module");
        row("the 201 arrived -> the frame arrived at a module", afterReply);
        row("the request sent -> the 201 arrived (for scale)", replies);
        row("the request sent -> the frame arrived", afterRequest);
        if (!afterCommit.empty()) {
            row("the commit heard -> the frame arrived", afterCommit);
            row("the commit heard -> the 201 arrived (for scale)", commitToReply);
        }
        const std::vector<double> &beyond = afterCommit.empty() ? afterReply : afterCommit;
        pinnedMedians.push_back(bench_http::percentile(sorted(beyond), 0.5));
        pinnedMedians.push_back(bench_http::percentile(sorted(beyond), 0.99));
    }
    std::printf("  (the commit heard: the moment a listener of the benchmark's own hears the "
                "database tell of it, as the idle gateways do; the 201 is sent after the commit; "
                "the frame also waits for its own write-ahead commit; negative: the frame came "
                "first)\n");
    if (!waitsElsewhere.empty()) {
        std::printf("  %zu of the pinned ones waited for at gateway 0 instead (GET ?wait=5), while "
                    "gateway 1 sent them:\n",
                    waitsElsewhere.size());
        row("the frame arrived -> gateway 0's answer arrived", waitsElsewhere);
    }
    conclude(u"8. fleet, idle, submit -> first frame after the commit%5: pinned to another "
             "gateway's module median %1 ms, p99 %2 ms; for any module median %3 ms, p99 %4 ms"_s
                 .arg(pinnedMedians[0], 0, 'f', 3)
                 .arg(pinnedMedians[1], 0, 'f', 3)
                 .arg(pinnedMedians[2], 0, 'f', 3)
                 .arg(pinnedMedians[3], 0, 'f', 3)
                 .arg(listener.isListening() ? u" heard"_s : u" (the 201)"_s));
    return true;
}

// Parts/s through one gateway's side of the store (the claim, then each acknowledgement with the
// next claim in its commit, as the send loop does with a module that answers at once), on a new
// database with `backlog` single-part messages queued at once: on an empty store, or after
// `history` finished messages whose statistics were gathered before the backlog came. The store's
// upkeep runs every 5 s as the gateway's health probe runs it; the rate is counted over `seconds`
// from the first claim.
std::optional<double> backlogRate(const Settings &settings, qint64 history, qint64 backlog,
                                  double seconds)
{
    FleetDatabase database(settings.pgdir, databaseName(9, history ? 1 : 0));
    if (!database.isValid())
        return std::nullopt;
    auto opened = gateway::store::openStore({database.url(), 0, u"bench"_s});
    if (!opened) {
        std::fprintf(stderr, "  cannot open the store: %s\n", qPrintable(opened.error().text));
        return std::nullopt;
    }
    std::unique_ptr<gateway::store::Store> store = std::move(opened).value();
    const QString module = u"bench"_s;
    if (history > 0 &&
        !database.run(u"INSERT INTO messages (recipient, text_utf16, state, priority, parts,"
                      " parts_acknowledged, created, updated, expires) SELECT"
                      " '1390' || (g % 100000), '\\x7800', 'sent', 0, 1, 1, 1, 1, 2"
                      " FROM generate_series(1, %1) g; ANALYZE messages"_s.arg(history))) {
        std::fprintf(stderr, "  the history could not be made\n");
        return std::nullopt;
    }
    std::vector<gateway::store::NewMessage> batch;
    for (qint64 made = 0; made < backlog; made += qint64(batch.size())) {
        batch.clear();
        const gateway::store::TimeMs now = wallNow();
        for (qint64 j = 0; j < 1000 && made + j < backlog; ++j) {
            gateway::store::NewMessage m;
            m.to = QString::number(13800000000LL + (made + j) % 5000);
            m.text = AlertText;
            m.expires = now + 24 * 3'600'000LL;
            batch.push_back(std::move(m));
        }
        if (!store->submit(batch, now, 1LL << 40)) {
            std::fprintf(stderr, "  the backlog could not be queued\n");
            return std::nullopt;
        }
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto nextUpkeep = start + 5s;
    auto claimed = store->claimNext(module, wallNow());
    if (!claimed)
        return std::nullopt;
    std::optional<gateway::store::Message> next = claimed.value();
    qint64 parts = 0;
    while (next && Clock::now() < end) {
        auto ack = store->acknowledge(next->id, 0, module, gateway::store::AfterAck::HandNext,
                                      wallNow(), next->leaseEpoch);
        if (!ack || ack->status != gateway::store::Change::Done) {
            std::fprintf(stderr, "  an acknowledgement failed\n");
            return std::nullopt;
        }
        ++parts;
        next = ack->handedOver;
        if (Clock::now() >= nextUpkeep) {
            if (!store->checkHealth(wallNow()))
                return std::nullopt;
            nextUpkeep += 5s;
        }
    }
    const double elapsed = msBetween(start, Clock::now()) / 1000.0;
    const double rate = parts / elapsed;
    std::printf("  %7lld rows of history: %8.1f parts/s   (%lld of %lld queued sent in %.2f s)\n",
                history, rate, parts, backlog, elapsed);
    return rate;
}

bool backlogOnHistory(const Settings &settings)
{
    std::printf("\n== 9. A backlog on a store with history (PostgreSQL): parts/s through the "
                "store's claims and acknowledgements ==\n");
    if (needsPostgres(settings, 9))
        return true;
    constexpr qint64 History = 500'000;
    constexpr qint64 Backlog = 20'000;
    const double seconds = std::max(10.0, settings.fleetSeconds * 2);
    const auto empty = backlogRate(settings, 0, Backlog, seconds);
    const auto full = backlogRate(settings, History, Backlog, seconds);
    if (!empty || !full || *empty <= 0)
        return false;
    const double ratio = *full / *empty;
    conclude(u"9. backlog of %1 on %2 rows of history, parts/s / on an empty store: %3 (%4 / "
             "%5); goal >= 0.8: %6"_s.arg(Backlog)
                 .arg(History)
                 .arg(ratio, 0, 'f', 2)
                 .arg(*full, 0, 'f', 0)
                 .arg(*empty, 0, 'f', 0)
                 .arg(ratio >= 0.8 ? u"met"_s : u"MISSED"_s));
    return true;
}

// The modules' shares of `messages` single-part messages that arrive one at a time (each
// submitted once the one before is sent) at a fleet of three idle gateways on a new database,
// their emulators answering after 5 ms: submitted to the three in turn, or all to gateway 0.
std::optional<std::vector<int>> fleetShares(const Settings &settings, bool inTurn, int messages)
{
    constexpr int Pairs = 3;
    FleetDatabase database(settings.pgdir, databaseName(10, inTurn ? 1 : 0));
    if (!database.isValid())
        return std::nullopt;
    std::vector<std::unique_ptr<GatewayProcess>> gateways;
    std::vector<std::unique_ptr<EmulatorProcess>> modules;
    for (int i = 0; i < Pairs; ++i) {
        gateways.push_back(std::make_unique<GatewayProcess>(settings.dir));
        modules.push_back(std::make_unique<EmulatorProcess>(gateways.back()->dir()));
        if (!modules.back()->start({u"--delay"_s, u"5"_s}) ||
            !startInFleet(*gateways.back(), i, modules.back()->port(), database))
            return std::nullopt;
    }
    // Every link up, so that every module is idle before the first message.
    const auto linkUp = [](const GatewayProcess &gateway) {
        bench_http::Connection connection(gateway.port());
        const auto reply = connection.request(gateway.get("/v1/status"));
        return reply.status == 200 &&
               QJsonDocument::fromJson(QByteArray::fromStdString(reply.body))[u"link"_s]
                       .toString() == u"up"_s;
    };
    const auto upBy = Clock::now() + 10s;
    for (const auto &gateway : gateways)
        while (!linkUp(*gateway)) {
            if (Clock::now() > upBy) {
                std::fprintf(stderr, "  a gateway's link did not come up\n");
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
    std::vector<std::unique_ptr<bench_http::Connection>> connections;
    for (const auto &gateway : gateways)
        connections.push_back(std::make_unique<bench_http::Connection>(gateway->port()));
    const auto start = Clock::now();
    for (int n = 0; n < messages; ++n) {
        const std::size_t via = inTurn ? std::size_t(n % Pairs) : 0;
        const auto created = connections[via]->request(
            gateways[via]->submission(QString::number(13900000000LL + n), u"spread %1"_s.arg(n)));
        const qint64 id =
            QJsonDocument::fromJson(QByteArray::fromStdString(created.body))[u"id"_s].toInteger();
        const auto final = connections[via]->request(
            gateways[via]->get("/v1/messages/" + std::to_string(id) + "?wait=5"));
        if (created.status != 201 ||
            QJsonDocument::fromJson(QByteArray::fromStdString(final.body))[u"state"_s].toString() !=
                u"sent"_s) {
            std::fprintf(stderr, "  message %d: %d, or not sent within 5 s\n", n, created.status);
            return std::nullopt;
        }
    }
    const double seconds = msBetween(start, Clock::now()) / 1000;
    // Each part the emulators printed, by module (their lines may still be on their way).
    std::vector<int> shares(Pairs, 0);
    const auto countedBy = Clock::now() + 10s;
    for (;;) {
        int total = 0;
        for (int i = 0; i < Pairs; ++i) {
            shares[std::size_t(i)] = 0;
            for (const QString &line : modules[std::size_t(i)]->lines())
                if (line.contains(u" part #"_s) && line.contains(u"spread "_s))
                    ++shares[std::size_t(i)];
            total += shares[std::size_t(i)];
        }
        if (total >= messages)
            break;
        if (Clock::now() > countedBy) {
            std::fprintf(stderr, "  the emulators printed %d of %d parts\n", total, messages);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto [least, most] = std::minmax_element(shares.begin(), shares.end());
    std::printf("  %-42s %4d, %4d, %4d messages; largest / smallest %s   (%.1f ms a message)\n",
                inTurn ? "submitted to the three gateways in turn:" : "all submitted to gateway 0:",
                shares[0], shares[1], shares[2],
                *least > 0 ? qPrintable(QString::number(double(*most) / *least, 'f', 2))
                           : "infinite",
                seconds * 1000 / messages);
    return shares;
}

bool fleetSpread(const Settings &settings)
{
    std::printf("\n== 10. A fleet of three idle gateways, messages arriving one at a time: each "
                "module's share ==\n");
    if (needsPostgres(settings, 10))
        return true;
    constexpr int Messages = 300;
    std::printf("  %d single-part messages, each submitted once the one before was sent; the "
                "emulators answer after 5 ms\n",
                Messages);
    QStringList parts;
    double worst = 0;
    for (const bool inTurn : {true, false}) {
        const auto shares = fleetShares(settings, inTurn, Messages);
        if (!shares)
            return false;
        const auto [least, most] = std::minmax_element(shares->begin(), shares->end());
        const double spread = *least > 0 ? double(*most) / *least : 1e9;
        worst = std::max(worst, spread);
        parts << u"%1 %2 (%3, %4, %5)"_s.arg(inTurn ? u"in turn"_s : u"through one"_s)
                     .arg(*least > 0 ? QString::number(spread, 'f', 2) : u"infinite"_s)
                     .arg(shares->at(0))
                     .arg(shares->at(1))
                     .arg(shares->at(2));
    }
    conclude(u"10. fleet of three, messages one at a time, the largest module's share / the "
             "smallest's: %1; goal <= 1.2: %2"_s.arg(parts.join(u", "_s))
                 .arg(worst <= 1.2 ? u"met"_s : u"MISSED"_s));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Settings settings;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const bool valued = i + 1 < args.size();
        if (a == u"--seconds" && valued)
            settings.seconds = std::clamp(args.at(++i).toDouble(), 1.0, 600.0);
        else if (a == u"--round-seconds" && valued)
            settings.roundSeconds = std::clamp(args.at(++i).toDouble(), 0.5, 60.0);
        else if (a == u"--queued" && valued)
            settings.queued = std::clamp(args.at(++i).toLongLong(), 1LL, 10'000'000LL);
        else if (a == u"--dir" && valued)
            settings.dir = args.at(++i);
        else if (a == u"--pgdir" && valued)
            settings.pgdir = args.at(++i);
        else if (a == u"--fleet-seconds" && valued)
            settings.fleetSeconds = std::clamp(args.at(++i).toDouble(), 1.0, 60.0);
        else if (a == u"--only" && valued)
            for (const QString &n : args.at(++i).split(u','))
                settings.only.append(n.toInt());
        else {
            std::fprintf(stderr, "usage: vk37-gateway-bench [--seconds S] [--round-seconds S] "
                                 "[--queued N] [--dir DIR] [--pgdir DIR] [--fleet-seconds S] "
                                 "[--only 1,2,...]\n");
            return 2;
        }
    }
    std::printf("vk37-smsd (Release) beside the module over loopback; %d cores; load average "
                "%s; state in temporary folders under %s\n",
                QThread::idealThreadCount(), qPrintable(loadAverage()), qPrintable(settings.dir));

    const std::pair<int, bool (*)(const Settings &)> figures[] = {
        {1, durableSubmissions}, {2, firstFrame}, {3, throughOneModule}, {4, highBehindNormal},
        {5, millionQueued},      {6, underFlood}, {7, fleetThroughput},  {8, fleetFirstFrame},
        {9, backlogOnHistory},   {10, fleetSpread},
    };
    int failures = 0;
    for (const auto &[number, measure] : figures) {
        if (!settings.only.isEmpty() && !settings.only.contains(number))
            continue;
        if (!measure(settings)) {
            std::printf("  figure %d could not be measured (see above)\n", number);
            conclude(u"%1. not measured"_s.arg(number));
            ++failures;
        }
    }
    std::printf("\n== Summary (%d cores, load average now %s) ==\n", QThread::idealThreadCount(),
                qPrintable(loadAverage()));
    for (const std::string &line : summary)
        std::printf("  %s\n", line.c_str());
    return failures ? 1 : 0;
}
