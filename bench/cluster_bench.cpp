// Received SMS whose text is one letter and combining marks by the thousand, into the real
// window shown on an X server, from 127.0.0.1:
//
//   tcp       one frame of 2.9 MB (a letter and 1.5 million U+0301) written at once over TCP,
//             read by the window as TCP hands it over (here, reads of some 128 KiB: the first
//             read is the SMS, the others begin inside its text and are logged as unreadable);
//   tcp-once  the same frame in one read: the window's receive buffer raised to 8 MiB by the
//             benchmark, and the window's thread held until all of it is in that buffer;
//   udp       20 datagrams a second for 10 s, each a letter and 32,747 U+0301 (the largest
//             datagram).
//
// Each runs twice in the same run, each time in a process of its own: "before", the log laying
// out every cluster whole as it did before (VK37_BENCH_LAY_OUT_CLUSTERS set), and "after", the
// log as it is, long clusters shown as their start and a stand-in. Figures per trial, from the
// first byte sent until the log has been still for a while after the last: the longest gap
// between the ticks of a 10 ms timer of the window's event loop, the longest time a key event
// waited for the window (posted from another thread every 50 ms, as the X server's would be),
// the CPU time of the window's thread and of the whole process, how long the window was busy,
// and the lines logged. The goal,
// a key answered within half a second, is reported, never asserted.
//
// It starts an Xvfb of its own (its display chosen by Xvfb, -displayfd) unless --platform
// offscreen is given, or --display names an X server to use instead, and stops it at the end. Nothing is sent anywhere but 127.0.0.1; every
// trial is bounded in count and in time. Exits 0 when every trial ran, 1 when one could not, 2
// without an X server.
//
// Usage: vk37-cluster-bench [--platform xcb|offscreen] [--display :N] [--only tcp|tcp-once|udp]

#include "app/application.h"
#include "app/frm_main.h"
#include "app/text_box.h"
#include "protocol/module_frames.h"
#include "protocol_qt/protocol_qt.h"

#include "peer_start.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QWindow>

#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr qint64 TrialLimitMs = 120'000; // a trial gives up after two minutes
constexpr qint64 StillAfterMs = 1'500;   // the log unchanged this long after the last byte: done
constexpr int TickMs = 10;
constexpr int KeyEveryMs = 50;
constexpr double KeyGoalMs = 500;

constexpr qsizetype TcpMarks = 1'500'000;
constexpr qsizetype UdpMarks = 65507 / 2 - 5 - 1; // the largest datagram's text, less the letter
constexpr int UdpPerSecond = 20;
constexpr int UdpSeconds = 10;

double millisecondsSince(SteadyClock::time_point from)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - from).count();
}

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QByteArray smsFrame(QChar letter, qsizetype marks)
{
    const QString text = letter + QString(marks, QChar(u'\u0301'));
    return protocol::qt::wireBytes(
        *protocol::receivedSmsFrame(u"", u"", protocol::qt::toText(text)));
}

// ---- The module's side, in a thread of its own ----------------------------------------------

class Module
{
public:
    explicit Module(bool tcp) : m_tcp(tcp)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Module()
    {
        m_start.release();
        m_stop.store(true);
        m_thread.join();
    }
    quint16 port() { return m_start.port(); }
    // TCP: the window has connected, send; UDP: send to the window's `target` port.
    void start(quint16 target) { m_start.go(target); }
    bool finished() const { return m_finished.load(); }
    long long sent() const { return m_sent.load(); }

private:
    void run()
    {
        if (m_tcp)
            runTcp();
        else
            runUdp();
        m_finished.store(true);
    }

    void runTcp()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        m_start.tellPort(server.serverPort());
        if (!server.waitForNewConnection(10'000) || m_start.waitForGo() == 0)
            return;
        QTcpSocket *socket = server.nextPendingConnection();
        socket->write(smsFrame(u'a', TcpMarks));
        while (socket->bytesToWrite() > 0 && !m_stop.load())
            socket->waitForBytesWritten(200);
        m_sent.store(1);
    }

    void runUdp()
    {
        QUdpSocket socket;
        socket.bind(QHostAddress::LocalHost, 0);
        m_start.tellPort(socket.localPort());
        const quint16 target = m_start.waitForGo();
        if (target == 0)
            return;
        const SteadyClock::time_point start = SteadyClock::now();
        for (int i = 0; i < UdpPerSecond * UdpSeconds && !m_stop.load(); ++i) {
            std::this_thread::sleep_until(start +
                                          std::chrono::milliseconds(i * 1000 / UdpPerSecond));
            if (socket.writeDatagram(smsFrame(QChar(u'a' + i % 26), UdpMarks),
                                     QHostAddress::LocalHost, target) > 0)
                m_sent.fetch_add(1);
        }
    }

    bool m_tcp;
    PeerStart m_start;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<long long> m_sent{0};
};

// ---- What the window's event loop does meanwhile --------------------------------------------

// Key events posted to `target` from a thread of their own, each stamped with the time it was
// posted; the longest wait until the window took one.
class KeyProbe : public QObject
{
public:
    explicit KeyProbe(QWidget *target) : m_target(target)
    {
        target->installEventFilter(this);
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                auto *press = new QKeyEvent(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
                press->setTimestamp(quint64(steadyMs()));
                QCoreApplication::postEvent(m_target, press);
                std::this_thread::sleep_for(std::chrono::milliseconds(KeyEveryMs));
            }
        });
    }
    ~KeyProbe() { stop(); }
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    double longestMs = 0;
    qint64 countFrom = 0;            // keys posted from this steadyMs() on count; 0: none
    qint64 lastAnsweredPostedAt = 0; // steadyMs() when the last key answered was posted

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_target && event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent *>(event)->key() == Qt::Key_Shift) {
            const auto posted = qint64(static_cast<QKeyEvent *>(event)->timestamp());
            if (countFrom > 0 && posted >= countFrom)
                longestMs = std::max(longestMs, double(steadyMs() - posted));
            lastAnsweredPostedAt = std::max(lastAnsweredPostedAt, posted);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget *m_target;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

bool waitForExposure(QWidget &window)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (window.windowHandle() && window.windowHandle()->isExposed())
            return true;
    }
    return false;
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

quint16 freeLoopbackUdpPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
}

// Lets the kernel hold `bytes` for the socket, beyond the system's usual ceiling if we may.
void raiseReceiveBuffer(QAbstractSocket &socket, int bytes)
{
    const auto descriptor = int(socket.socketDescriptor());
    if (setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int runTrial(int argc, char **argv, const std::string &kind)
{
    const bool tcp = kind != "udp";
    const bool oneRead = kind == "tcp-once";
    QApplication app(argc, argv);
    setUpApplication(app);
    FrmMain window;
    window.show();
    if (!waitForExposure(window)) {
        std::printf("ERROR the window was never exposed\n");
        return 1;
    }
    TextBox *log = window.findChild<TextBox *>(u"TxtRecvInfo"_s);
    const auto field = [&](const char *name) {
        return window.findChild<QLineEdit *>(QString::fromLatin1(name));
    };
    const auto button = [&](const char *name) {
        return window.findChild<QAbstractButton *>(QString::fromLatin1(name));
    };

    Module module(tcp);
    // Loopback only, set before anything is pressed.
    field("TxtIP")->setText(u"127.0.0.1"_s);
    field("TxtRemotePort")->setText(QString::number(module.port()));
    quint16 target = 0;
    if (tcp) {
        button("CmdStart")->click();
        if (!waitUntil([&] { return window.winsock().State() == vk37::link::SocketState::Connected; },
                       10'000)) {
            std::printf("ERROR the window did not connect\n");
            return 1;
        }
    } else {
        target = freeLoopbackUdpPort();
        field("TxtLocalPort")->setText(QString::number(target));
        button("OptUDP")->click();
        button("CmdStart")->click();
        if (target == 0 || window.winsock().State() != vk37::link::SocketState::Bound) {
            std::printf("ERROR the window could not bind a UDP port on 127.0.0.1\n");
            return 1;
        }
    }

    if (oneRead) {
        auto *socket = window.winsock().findChild<QTcpSocket *>();
        if (!socket) {
            std::printf("ERROR no TCP socket in the window\n");
            return 1;
        }
        raiseReceiveBuffer(*socket, 8 * 1024 * 1024);
    }

    KeyProbe keys(field("TxtSendNum"));
    waitUntil([] { return false; }, 200); // the probe's first keys, before counting
    SteadyClock::time_point lastTick = SteadyClock::now();
    SteadyClock::time_point lastChange = SteadyClock::now();
    double longestGapMs = 0;
    bool counting = false;
    QTimer tick;
    tick.setInterval(TickMs);
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        if (counting)
            longestGapMs = std::max(longestGapMs, millisecondsSince(lastTick));
        lastTick = SteadyClock::now();
    });
    tick.start();
    QObject::connect(log->document(), &QTextDocument::blockCountChanged, &app,
                     [&] { lastChange = SteadyClock::now(); });

    const double thread0 = threadCpuSeconds();
    const double process0 = processCpuSeconds();
    const SteadyClock::time_point start = SteadyClock::now();
    lastTick = start;
    counting = true;
    keys.countFrom = steadyMs();
    module.start(tcp ? 1 : target); // TCP: any port but 0, which tells the thread to end
    if (oneRead) {
        // Held, not counted: the frame goes into the window's buffer meanwhile.
        while (!module.finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lastTick = SteadyClock::now();
        keys.countFrom = steadyMs();
    }

    bool gaveUp = false;
    qint64 stillAt = 0;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const bool still = module.finished() && window.winsock().bytesReceived() == 0 &&
                           millisecondsSince(lastChange) > StillAfterMs;
        gaveUp = millisecondsSince(start) > TrialLimitMs;
        // Still, and the keys that waited meanwhile answered: one posted since is.
        if (still && stillAt == 0)
            stillAt = steadyMs();
        if ((stillAt != 0 && keys.lastAnsweredPostedAt > stillAt) || gaveUp)
            app.quit();
    });
    poll.start();
    app.exec();
    counting = false;
    keys.countFrom = 0;
    const double seconds =
        double(stillAt -
               std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch())
                   .count() -
               StillAfterMs) /
        1000;
    const double threadCpu = threadCpuSeconds() - thread0;
    const double processCpu = processCpuSeconds() - process0;
    keys.stop();

    std::printf("RESULT gapms=%.0f keyms=%.0f threadcpu=%.2f processcpu=%.2f seconds=%.2f "
                "sent=%lld lines=%d logunits=%lld gaveup=%d\n",
                longestGapMs, keys.longestMs, threadCpu, processCpu, seconds, module.sent(),
                log->document()->blockCount() - 1, static_cast<long long>(log->text().size()),
                gaveUp ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// ---- The parent: a display, the trials, the figures -----------------------------------------

using Figures = std::map<std::string, double>;

// An Xvfb of our own: it picks a free display and tells it on its standard output.
class Display
{
public:
    bool start()
    {
        m_xvfb.setProgram(u"Xvfb"_s);
        m_xvfb.setArguments({u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1280x1024x24"_s,
                             u"-nolisten"_s, u"tcp"_s});
        m_xvfb.setStandardErrorFile(QProcess::nullDevice());
        m_xvfb.start();
        if (!m_xvfb.waitForStarted(3000))
            return false; // no Xvfb on PATH
        QByteArray number;
        QElapsedTimer clock;
        clock.start();
        while (!number.contains('\n') && clock.elapsed() < 10'000 &&
               m_xvfb.state() == QProcess::Running) {
            m_xvfb.waitForReadyRead(200);
            number += m_xvfb.readAllStandardOutput();
        }
        if (!number.contains('\n'))
            return false;
        m_name = u":"_s + QString::fromLatin1(number.trimmed());
        std::printf("started Xvfb on %s (pid %lld)\n", qPrintable(m_name),
                    static_cast<long long>(m_xvfb.processId()));
        return true;
    }
    ~Display()
    {
        // Only our own child, by its handle.
        if (m_xvfb.state() == QProcess::NotRunning)
            return;
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(3000)) {
            m_xvfb.kill();
            m_xvfb.waitForFinished(2000);
        }
    }
    // An X server that runs already, such as :0, instead of an Xvfb of our own.
    void use(const QString &name) { m_name = name; }
    QString name() const { return m_name; }

private:
    QProcess m_xvfb;
    QString m_name;
};

bool runChild(const QString &display, const QString &platform, const QString &runtimeDir,
              const char *kind, bool before, Figures &figures)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!display.isEmpty())
        environment.insert(u"DISPLAY"_s, display);
    if (!environment.contains(u"XDG_RUNTIME_DIR"_s))
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtimeDir);
    environment.insert(u"QT_QPA_PLATFORM"_s, platform);
    environment.remove(u"VK37_BENCH_LAY_OUT_CLUSTERS"_s);
    if (before)
        environment.insert(u"VK37_BENCH_LAY_OUT_CLUSTERS"_s, u"1"_s);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(), {u"--trial"_s, QString::fromLatin1(kind)});
    if (!child.waitForFinished(int(TrialLimitMs + 60'000))) {
        child.kill();
        child.waitForFinished(2000);
    }
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("ERROR"))
            std::printf("  %s %s: %s\n", kind, before ? "before" : "after", line.constData());
        if (!line.startsWith("RESULT "))
            continue;
        for (const QByteArray &pair : line.mid(7).split(' ')) {
            const qsizetype eq = pair.indexOf('=');
            if (eq > 0)
                figures[pair.left(eq).toStdString()] = pair.mid(eq + 1).toDouble();
        }
        return true;
    }
    std::printf("  %s %s: the trial did not run (exit %d)\n", kind, before ? "before" : "after",
                child.exitCode());
    return false;
}

void printFigures(const char *who, const Figures &f)
{
    const auto at = [&](const char *key) {
        const auto it = f.find(key);
        return it == f.end() ? 0.0 : it->second;
    };
    std::printf("  %-7s %10.0f %10.0f %9.2f %9.2f %8.2f %7.0f %12.0f%s\n", who, at("gapms"),
                at("keyms"), at("threadcpu"), at("processcpu"), at("seconds"), at("lines"),
                at("logunits"), at("gaveup") > 0 ? "  (gave up)" : "");
}

int runAll(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString platform = u"xcb"_s;
    QString only;
    QString displayName;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--platform") == 0 && i + 1 < argc)
            platform = QString::fromLatin1(argv[++i]);
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = QString::fromLatin1(argv[++i]);
        else if (std::strcmp(argv[i], "--display") == 0 && i + 1 < argc)
            displayName = QString::fromLocal8Bit(argv[++i]);
    }
    Display display;
    if (!displayName.isEmpty())
        display.use(displayName);
    else if (platform == u"xcb"_s && !display.start()) {
        std::printf("vk37-cluster-bench needs Xvfb on PATH (scripts/bootstrap.sh --bench "
                    "installs it)\n");
        return 2;
    }
    std::printf("vk37-cluster-bench: SMS of a letter and U+0301 marks from 127.0.0.1 into the "
                "window, platform %s%s\n",
                qPrintable(platform),
                display.name().isEmpty() ? "" : qPrintable(u" on "_s + display.name()));
    std::printf("before: every cluster laid out whole (VK37_BENCH_LAY_OUT_CLUSTERS); after: the "
                "log as built\n"
                "gap ms: longest gap between ticks of a %d ms timer; key ms: longest wait of a key "
                "event\n(one posted every %d ms); CPU s: the window's thread, and the process;\n"
                "seconds: first byte sent until the log has been still for 1.5 s, less those;\n"
                "log units: the code units text() returns\n",
                TickMs, KeyEveryMs);

    const QTemporaryDir runtime;
    struct Case {
        const char *kind;
        const char *what;
    };
    const Case cases[] = {
        {"tcp", "one frame of 2.9 MB (a letter and 1,500,000 marks) written at once over TCP"},
        {"tcp-once", "the same frame, all of it in one read of the window"},
        {"udp", "20 datagrams a second for 10 s, each a letter and 32,747 marks, over UDP"}};
    bool allRan = true;
    double worstAfter = 0;
    std::string worstBefore;
    for (const Case &c : cases) {
        if (!only.isEmpty() && only != QLatin1String(c.kind))
            continue;
        std::printf("\n%s\n  %-7s %10s %10s %9s %9s %8s %7s %12s\n", c.what, "", "gap ms", "key ms",
                    "CPU s", "process", "seconds", "lines", "log units");
        std::fflush(stdout);
        for (const bool before : {true, false}) {
            Figures figures;
            if (!runChild(display.name(), platform, runtime.path(), c.kind, before, figures)) {
                allRan = false;
                continue;
            }
            printFigures(before ? "before" : "after", figures);
            std::fflush(stdout);
            if (!before)
                worstAfter = std::max({worstAfter, figures["keyms"], figures["gapms"]});
        }
    }
    std::printf("\n  [%s] a key answered within %.0f ms in every trial after: longest wait or gap "
                "%.0f ms\n",
                allRan && worstAfter <= KeyGoalMs ? "met   " : "MISSED", KeyGoalMs, worstAfter);
    return allRan ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--trial") == 0)
            return runTrial(argc, argv, argv[i + 1]);
    }
    return runAll(argc, argv);
}
