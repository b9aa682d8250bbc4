// A pool of modules behind one gateway: the real vk37-smsd process in front of N real module
// emulators, each answering every part after 20 ms, on 127.0.0.1. For N = 1, 4 and 16, in one
// run: every module paused, N x --per-module single-part messages queued, every module resumed,
// and the time until the last is sent; the pool's messages/s beside one module's (goal: 4 modules
// >= 3.8 x, 16 >= 14 x), and the spread, the largest module's share of the messages over the
// smallest's (goal <= 1.2). Then the spread of 3 modules with messages arriving one at a time.
// Every process is started here and ended by its own handle; every loop is bounded in count and
// time; state lives in a temporary folder under --dir. Nothing is asserted: figures are printed.
//
// Run: vk37-pool-bench [--per-module N] [--dir DIR]

#include "loopback_http.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Listening on port 0 lets the kernel pick an unused loopback port. The probe closes on return,
// which leaves that port for the gateway to bind; 0 means the listen failed.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Ends a child in bounded time: a polite request and up to 3 s, then a kill and up to 5 s more. A
// process that never started or has already ended returns at once, so the destructors can call
// this whatever start() came to.
void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// The real emulator: its first line says its port.
struct Emulator {
    QProcess process;
    quint16 port = 0;

    // The emulator is given port 0 and chooses its own, which is learnt by polling the file its
    // output goes to. The index keeps the files of emulators in one folder apart. False when the
    // process does not start, or names no port within 5 s.
    bool start(const QString &dir, int index)
    {
        const QString out = dir + u"/emulator-%1.out"_s.arg(index);
        process.setStandardOutputFile(out);
        process.setStandardErrorFile(out + u".err"_s);
        process.start(QString::fromUtf8(VK37_EMULATOR_PATH),
                      {u"--listen"_s, u"127.0.0.1"_s, u"--port"_s, u"0"_s, u"--delay"_s, u"20"_s});
        if (!process.waitForStarted(5000))
            return false;
        const auto end = Clock::now() + 5s;
        static const QRegularExpression listening(u"TCP port (\\d+)"_s);
        while (Clock::now() < end) {
            QFile file(out);
            if (file.open(QIODevice::ReadOnly)) {
                const auto match = listening.match(QString::fromUtf8(file.readAll()));
                if (match.hasMatch()) {
                    port = match.captured(1).toUShort();
                    return true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    ~Emulator() { endProcess(process); }
};

// One gateway process with a new state folder, so its counts begin at nothing in each run. The
// destructor's body ends the process before the members go, and with them the folder that the
// process writes to.
struct Gateway {
    QTemporaryDir state;
    QProcess process;
    quint16 port = 0;
    std::string token;

    explicit Gateway(const QString &dir) : state(dir + u"/vk37-pool-bench-XXXXXX"_s) {}
    ~Gateway() { endProcess(process); }

    // Takes the --module options and succeeds only once /healthz has answered 200 and a token has
    // been read, as request() needs both. The gateway has 30 s to get there.
    bool start(const QStringList &modules)
    {
        port = freePort();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"STATE_DIRECTORY"_s, state.path());
        // systemd sets these for a service it starts. If the benchmark itself runs under systemd,
        // the gateway must not inherit them and answer as that service.
        for (const char *name : {"NOTIFY_SOCKET", "JOURNAL_STREAM", "WATCHDOG_USEC"})
            environment.remove(QString::fromLatin1(name));
        process.setProcessEnvironment(environment);
        process.setStandardErrorFile(state.filePath(u"gateway.log"_s));
        // The queue limit lies far above what a run can queue: with the largest --per-module, 16 x
        // 10000 = 160000 messages wait at once.
        process.start(QString::fromUtf8(VK37_SMSD_PATH),
                      modules + QStringList{u"--listen"_s, u"127.0.0.1:%1"_s.arg(port),
                                            u"--max-queued"_s, u"1000000"_s});
        if (!process.waitForStarted(5000))
            return false;
        const auto end = Clock::now() + 30s;
        // The state check ends the wait as soon as the gateway exits, for example on an option it
        // refuses, and not only after 30 s.
        while (Clock::now() < end && process.state() == QProcess::Running) {
            // A new connection on each pass, since one that was refused before the gateway
            // listened cannot be used again.
            bench_http::Connection health(port, 1);
            if (health.isOpen() &&
                health.request(bench_http::requestBytes("GET", "/healthz")).status == 200) {
                QFile tokens(state.filePath(u"vk37-smsd.tokens"_s));
                if (!tokens.open(QIODevice::ReadOnly))
                    return false;
                // The token is the text before the first space of the first line that is neither
                // blank nor a # comment.
                for (const QByteArray &line : tokens.readAll().split('\n'))
                    if (!line.trimmed().isEmpty() && !line.startsWith('#')) {
                        token = line.left(line.indexOf(' ')).toStdString();
                        return true;
                    }
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    bench_http::Connection::Reply request(bench_http::Connection &c, const std::string &method,
                                          const std::string &target, const std::string &body = {})
    {
        // Every call carries the token, so start() must have succeeded first. The connection is
        // the caller's, which lets a whole run go over one keep-alive connection.
        std::vector<std::string> headers = {"Authorization: Bearer " + token};
        if (!body.empty())
            headers.push_back("Content-Type: application/json");
        return c.request(bench_http::requestBytes(method, target, headers, body));
    }
};

QJsonObject json(const std::string &body)
{
    // A body that is empty or not JSON gives an empty object, whose values read as 0, an empty
    // string or an empty list. The polling loops thus take a failed request as "not yet" and go on
    // until their deadline.
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// Messages sent by each module (GET /v1/modules, this hour).
std::vector<qint64> sentByModule(Gateway &g, bench_http::Connection &c)
{
    std::vector<qint64> sent;
    for (const QJsonValue &m : json(g.request(c, "GET", "/v1/modules").body)
                                   .value(u"modules"_s)
                                   .toArray())
        sent.push_back(m[u"sent"_s][u"hour"_s].toInteger());
    return sent;
}

// Largest count over smallest: 110 and 100 give 1.1, and a single module gives 1. A module that
// sent nothing makes it infinite, which no goal can hide; an empty list gives 0.
double spreadOf(const std::vector<qint64> &sent)
{
    if (sent.empty())
        return 0;
    const auto [least, most] = std::minmax_element(sent.begin(), sent.end());
    return *least > 0 ? double(*most) / double(*least) : INFINITY;
}

struct PoolRun {
    // Set last in a run, so every early return leaves it false; the other fields mean something
    // only when it is true.
    bool ok = false;
    double perSecond = 0;
    double spread = 0;
    std::vector<qint64> sent;
};

// N modules, N x perModule messages queued while every module is paused, then all resumed.
PoolRun runPool(const QString &dir, int modules, int perModule)
{
    PoolRun run;
    // Declared before the gateway and so destroyed after it: the modules outlive the process that
    // talks to them. Held by pointer because a QProcess can be neither copied nor moved into a
    // growing vector.
    std::vector<std::unique_ptr<Emulator>> emulators;
    QStringList options;
    for (int i = 0; i < modules; ++i) {
        emulators.push_back(std::make_unique<Emulator>());
        if (!emulators.back()->start(dir, i))
            return run;
        options << u"--module"_s << u"cm%1=127.0.0.1:%2"_s.arg(i + 1).arg(emulators.back()->port);
    }
    Gateway gateway(dir);
    if (!gateway.start(options))
        return run;
    bench_http::Connection c(gateway.port, 30);
    // Every link up before the clock starts.
    const auto upBy = Clock::now() + 20s;
    for (;;) {
        const auto list = json(gateway.request(c, "GET", "/v1/modules").body).value(u"modules"_s).toArray();
        // all_of is true for an empty list, so the size is compared as well; otherwise a failed
        // reply would pass for a pool with every link up.
        if (std::all_of(list.begin(), list.end(),
                        [](const QJsonValue &m) { return m[u"link"_s].toString() == u"up"_s; }) &&
            list.size() == modules)
            break;
        if (Clock::now() > upBy)
            return run;
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < modules; ++i)
        gateway.request(c, "POST", "/v1/modules/cm" + std::to_string(i + 1) + "/pause");
    const int messages = modules * perModule;
    for (int i = 0; i < messages; ++i) {
        // Each message has a recipient and a text of its own: i = 0 goes to 138000010000 with
        // "pool 0", i = 1 to 138000010001 with "pool 1".
        const std::string body =
            R"({"to": "1380000)" + std::to_string(10000 + i) + R"(", "text": "pool )" +
            std::to_string(i) + "\"}";
        if (gateway.request(c, "POST", "/v1/messages", body).status != 201)
            return run;
    }
    // Taken before the first resume, so the time spent queueing is left out and the resume
    // requests themselves are counted.
    const auto begun = Clock::now();
    for (int i = 0; i < modules; ++i)
        gateway.request(c, "POST", "/v1/modules/cm" + std::to_string(i + 1) + "/resume");
    const auto end = begun + 120s;
    for (;;) {
        const QJsonObject status = json(gateway.request(c, "GET", "/v1/status").body);
        // Tested before the deadline, so a run that finishes just as time runs out still counts.
        // The store was new, so the total holds this run's messages alone.
        if (status[u"queue"_s][u"sent"_s].toInteger() >= messages)
            break;
        if (Clock::now() > end)
            return run;
        std::this_thread::sleep_for(2ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    // For example, 400 messages in 2.5 s are 160 messages/s; the last poll's pause and round trip
    // are part of the time.
    run.perSecond = messages / seconds;
    run.sent = sentByModule(gateway, c);
    run.spread = spreadOf(run.sent);
    run.ok = true;
    return run;
}

// Three modules, messages one at a time (each submitted once the one before is sent).
PoolRun runOneAtATime(const QString &dir, int modules, int messages)
{
    PoolRun run;
    std::vector<std::unique_ptr<Emulator>> emulators;
    QStringList options;
    for (int i = 0; i < modules; ++i) {
        emulators.push_back(std::make_unique<Emulator>());
        // Numbered from 100, so that these output files do not overwrite those of runPool, which
        // uses 0 to 15 in the same folder.
        if (!emulators.back()->start(dir, 100 + i))
            return run;
        options << u"--module"_s << u"cm%1=127.0.0.1:%2"_s.arg(i + 1).arg(emulators.back()->port);
    }
    Gateway gateway(dir);
    if (!gateway.start(options))
        return run;
    bench_http::Connection c(gateway.port, 30);
    std::this_thread::sleep_for(300ms); // the links come up
    const auto begun = Clock::now();
    // With no backlog, the spread shows how the gateway chooses among idle modules, where runPool
    // shows how fast each one empties the queue.
    for (int i = 0; i < messages; ++i) {
        const auto created = gateway.request(
            c, "POST", "/v1/messages",
            R"({"to": "1390000)" + std::to_string(10000 + i) + R"(", "text": "one at a time"})");
        if (created.status != 201)
            return run;
        const qint64 id = json(created.body).value(u"id"_s).toInteger();
        // The state is read once and not polled: the wait asked for in the target has to cover the
        // sending, and any other state ends the run.
        if (json(gateway.request(c, "GET", "/v1/messages/" + std::to_string(id) + "?wait=10").body)
                .value(u"state"_s)
                .toString() != u"sent"_s)
            return run;
    }
    // One message is under way at a time, so this rate follows a single message's round trip and
    // is not comparable with runPool's.
    run.perSecond = messages / std::chrono::duration<double>(Clock::now() - begun).count();
    run.sent = sentByModule(gateway, c);
    run.spread = spreadOf(run.sent);
    run.ok = true;
    return run;
}

QString shares(const std::vector<qint64> &sent)
{
    QStringList out;
    for (const qint64 s : sent)
        out << QString::number(s);
    return out.join(u' ');
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int perModule = 100;
    // The emulators' output and the gateways' stores: in a folder of its own unless named.
    QTemporaryDir scratch(QDir::tempPath() + u"/vk37-pool-bench-XXXXXX"_s);
    QString dir = scratch.path();
    const QStringList args = app.arguments();
    // Options are read in pairs: a last one without its value is ignored, and so is a pair with an
    // unknown name. --per-module 5 becomes 10, as does a value that is not a number.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == u"--per-module"_s)
            perModule = std::clamp(args.at(i + 1).toInt(), 10, 10000);
        else if (args.at(i) == u"--dir"_s)
            dir = args.at(i + 1);
    }
    std::printf("A pool behind one gateway on SQLite, emulators answering after 20 ms, %d "
                "single-part messages per module queued, then every module resumed\n",
                perModule);
    // Run first because the larger pools are given as multiples of its rate; without it there is
    // nothing to compare, and the benchmark ends with 1.
    const PoolRun one = runPool(dir, 1, perModule);
    if (!one.ok) {
        std::printf("  one module: the run did not complete\n");
        return 1;
    }
    std::printf("  1 module:   %7.1f messages/s (the reference)\n", one.perSecond);
    for (const auto &[modules, goal] : {std::pair{4, 3.8}, std::pair{16, 14.0}}) {
        const PoolRun pool = runPool(dir, modules, perModule);
        if (!pool.ok) {
            std::printf("  %d modules: the run did not complete\n", modules);
            // A pool that fails is reported and skipped; the remaining runs still go ahead and the
            // exit code stays 0.
            continue;
        }
        std::printf("  %d modules: %7.1f messages/s, %.2f x one module's (goal >= %.1f x); "
                    "spread %.2f (largest share / smallest, goal <= 1.2): %s\n",
                    modules, pool.perSecond, pool.perSecond / one.perSecond, goal, pool.spread,
                    qPrintable(shares(pool.sent)));
    }
    // An even split is 20 messages each. Counts of 21, 20 and 19 give a spread of 1.11, within the
    // goal; 22, 20 and 18 give 1.22, just outside.
    const PoolRun arriving = runOneAtATime(dir, 3, 60);
    if (arriving.ok)
        std::printf("  3 modules, 60 messages arriving one at a time: spread %.2f (goal <= 1.2): "
                    "%s\n",
                    arriving.spread, qPrintable(shares(arriving.sent)));
    return 0;
}
