// A flood of received-SMS datagrams from 127.0.0.1 into the real window, shown on a real X
// server, and the same flood into a plain Qt receiver measured side by side in the same run:
//
//   client     FrmMain in UDP mode, the way a user opens it;
//   reference  a window with one QPlainTextEdit of the log's size (undo off) and a QUdpSocket
//              whose readyRead reads every waiting datagram and appends its line with
//              appendPlainText, nothing else.
//
// Every datagram has the same size and carries its sequence number in the SMS text, so the log
// tells what was lost and whether the order held. Each trial runs in a process of its own (this
// program started again with --trial) so that its memory figures are its own.
//
// Figures per trial: lines logged per second (from the first datagram sent to the last line
// logged), lines lost, paints of the log per second meanwhile and the longest time without one,
// and resident memory before the flood, at its peak and at the end, beside the size of the
// log's text. At the end, what the figures say about the window's goals: at least 20,000 lines
// a second with nothing lost at 20,000 offered, no slower than the plain receiver, at least ten
// paints a second during a flood, and after the burst no more memory than the log's text and
// the socket's queue bound. The goals are reported, never asserted.
//
// It needs an X server: DISPLAY, or Xvfb on PATH, which it then starts on a free display and
// stops at the end. Nothing is sent anywhere but 127.0.0.1; every trial is bounded in count and
// in time. Exits 0 when every trial ran, 1 when one could not (no window, no port), 2 when
// there is no X server.
//
// Usage: vk37-flood-bench [--quick] [--platform xcb|offscreen]

#include "app/application.h"
#include "app/frm_main.h"
#include "app/receive_log.h"
#include "link/event_gate.h"
#include "protocol/frames.h"
#include "protocol/module_frames.h"
#include "protocol_qt/protocol_qt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr qint64 TrialLimitMs = 240'000;     // a trial gives up after four minutes
constexpr qint64 IdleAfterSendingMs = 3'000; // no new line for this long after the last send: done

// ---- The datagrams --------------------------------------------------------------------------

constexpr int SequenceDigits = 7;

// A received SMS of fixed size whose text carries a sequence number; `digitsAt` is the byte
// offset of its first digit in the wire bytes.
struct FloodFrame {
    QByteArray bytes;
    qsizetype digitsAt = 0;
};

FloodFrame floodFrame()
{
    const protocol::Text text = u"第0000000条：明天上午十点开会";
    const protocol::Text frame =
        *protocol::receivedSmsFrame(u"13912345678", u"2026-12-22 10:00:00", text);
    FloodFrame result;
    result.bytes = protocol::qt::wireBytes(frame);
    result.digitsAt = static_cast<qsizetype>(frame.find(u"0000000")) * 2;
    return result;
}

void writeSequence(FloodFrame &frame, long long sequence)
{
    for (int d = SequenceDigits - 1; d >= 0; --d) {
        frame.bytes[frame.digitsAt + 2 * d] = static_cast<char>('0' + sequence % 10);
        sequence /= 10;
    }
}

// The sequence number in a logged line, or -1.
long long sequenceIn(const QString &line)
{
    const qsizetype at = line.indexOf(u'第');
    if (at < 0 || at + 1 + SequenceDigits > line.size())
        return -1;
    long long value = 0;
    for (int d = 0; d < SequenceDigits; ++d) {
        const QChar c = line.at(at + 1 + d);
        if (!c.isDigit())
            return -1;
        value = value * 10 + c.digitValue();
    }
    return value;
}

// ---- The module's side: a thread that sends at a fixed pace --------------------------------

class Sender
{
public:
    Sender(long long count, double rate) : m_count(count), m_rate(rate)
    {
        std::promise<quint16> port;
        m_port = port.get_future();
        m_thread = std::thread([this, p = std::move(port)]() mutable { run(p); });
    }
    ~Sender()
    {
        if (!m_goSent)
            m_go.set_value(0); // never started: the thread just ends
        m_thread.join();
    }

    quint16 port() { return m_portValue ? m_portValue : (m_portValue = m_port.get()); }
    void start(quint16 target)
    {
        m_goSent = true;
        m_go.set_value(target);
    }
    bool finished() const { return m_finished.load(); }
    long long sent() const { return m_sent.load(); }
    // When the first datagram went out, and the last; the epoch until then.
    SteadyClock::time_point started() const { return timePoint(m_started); }
    SteadyClock::time_point ended() const { return timePoint(m_ended); }

private:
    static SteadyClock::time_point timePoint(const std::atomic<SteadyClock::rep> &at)
    {
        return SteadyClock::time_point(SteadyClock::duration(at.load()));
    }

    void run(std::promise<quint16> &port)
    {
        QUdpSocket socket;
        socket.bind(QHostAddress::LocalHost, 0);
        port.set_value(socket.localPort());
        const quint16 target = m_go.get_future().get();
        if (target == 0)
            return;

        FloodFrame frame = floodFrame();
        const SteadyClock::time_point start = SteadyClock::now();
        m_started.store(start.time_since_epoch().count());
        long long sent = 0;
        while (sent < m_count) {
            long long due = m_count;
            if (m_rate > 0) {
                const double seconds =
                    std::chrono::duration<double>(SteadyClock::now() - start).count();
                due = std::min(m_count, static_cast<long long>(seconds * m_rate) + 1);
            }
            while (sent < due) {
                writeSequence(frame, sent);
                if (socket.writeDatagram(frame.bytes, QHostAddress::LocalHost, target) < 0) {
                    std::this_thread::yield(); // the system's buffer is full: try again
                    continue;
                }
                ++sent;
                m_sent.store(sent);
            }
            if (m_rate > 0 && sent < m_count)
                std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
        m_ended.store(SteadyClock::now().time_since_epoch().count());
        m_finished.store(true);
    }

    long long m_count;
    double m_rate; // datagrams per second; 0: as fast as the socket takes them
    std::thread m_thread;
    std::future<quint16> m_port;
    quint16 m_portValue = 0;
    std::promise<quint16> m_go;
    bool m_goSent = false;
    std::atomic<SteadyClock::rep> m_started{0};
    std::atomic<SteadyClock::rep> m_ended{0};
    std::atomic<bool> m_finished{false};
    std::atomic<long long> m_sent{0};
};

// ---- The two receivers ----------------------------------------------------------------------

quint16 freeLoopbackUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0))
        return 0;
    return probe.localPort();
}

// The plain Qt receiver.
class ReferenceWindow : public QWidget
{
public:
    explicit ReferenceWindow(const QSize &logSize)
    {
        auto *layout = new QVBoxLayout(this);
        log = new QPlainTextEdit(this);
        log->setUndoRedoEnabled(false);
        log->setFixedSize(logSize);
        log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        layout->addWidget(log);
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                for (const auto &frame :
                     protocol::decodeRead(protocol::qt::textOf(datagram.data())))
                    log->appendPlainText(protocol::qt::fromText(frame.line));
            }
        });
    }
    quint16 open() { return socket.bind(QHostAddress::LocalHost, 0) ? socket.localPort() : 0; }

    QPlainTextEdit *log = nullptr;
    QUdpSocket socket;
};

// Opens the window's UDP port as a user would; the module is `modulePort` on 127.0.0.1.
quint16 openClient(FrmMain &window, quint16 modulePort)
{
    const quint16 port = freeLoopbackUdpPort();
    if (port == 0)
        return 0;
    // Loopback only, set before anything is pressed.
    window.findChild<QLineEdit *>(u"TxtIP"_s)->setText(u"127.0.0.1"_s);
    window.findChild<QLineEdit *>(u"TxtRemotePort"_s)->setText(QString::number(modulePort));
    window.findChild<QLineEdit *>(u"TxtLocalPort"_s)->setText(QString::number(port));
    window.findChild<QAbstractButton *>(u"OptUDP"_s)->click();
    window.findChild<QAbstractButton *>(u"CmdStart"_s)->click();
    QCoreApplication::processEvents();
    return window.winsock().State() == net::SocketState::Bound ? port : 0;
}

// Lines in a log: the client ends every line with a line break, the reference does not.
long long linesIn(const QTextDocument &document)
{
    const bool lastEmpty = document.lastBlock().length() <= 1;
    return document.blockCount() - (lastEmpty ? 1 : 0);
}

long long statusKiB(const char *field)
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The paints of the log while counting, with their times.
class PaintCounter : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && counting)
            times.push_back(SteadyClock::now());
        return QObject::eventFilter(watched, event);
    }

    long long paintsUntil(SteadyClock::time_point end) const
    {
        return std::upper_bound(times.begin(), times.end(), end) - times.begin();
    }
    // The longest time from `start` to `end` without a paint, in milliseconds.
    double longestGapMs(SteadyClock::time_point start, SteadyClock::time_point end) const
    {
        SteadyClock::time_point previous = start;
        SteadyClock::duration longest{0};
        for (const SteadyClock::time_point at : times) {
            if (at <= start)
                continue;
            if (at > end)
                break;
            longest = std::max(longest, at - previous);
            previous = at;
        }
        longest = std::max(longest, end - previous);
        return std::chrono::duration<double, std::milli>(longest).count();
    }

    bool counting = false;
    std::vector<SteadyClock::time_point> times;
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

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

int runTrial(int argc, char **argv, const std::string &kind, long long count, double rate)
{
    QApplication app(argc, argv);
    setUpApplication(app);

    Sender sender(count, rate);
    std::unique_ptr<QWidget> window;
    QPlainTextEdit *log = nullptr;
    quint16 target = 0;
    int receiveBuffer = -1;
    if (kind == "client") {
        auto client = std::make_unique<FrmMain>();
        log = client->findChild<ReceiveLog *>(u"TxtRecvInfo"_s);
        client->show();
        target = openClient(*client, sender.port());
        if (auto *socket = client->winsock().findChild<QUdpSocket *>())
            receiveBuffer =
                socket->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
        window = std::move(client);
    } else {
        const QSize logSize(249, 353); // TxtRecvInfo's size
        auto reference = std::make_unique<ReferenceWindow>(logSize);
        log = reference->log;
        reference->show();
        target = reference->open();
        receiveBuffer =
            reference->socket.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
        window = std::move(reference);
    }
    if (target == 0) {
        std::printf("ERROR could not open a UDP port on 127.0.0.1\n");
        return 1;
    }
    if (!waitForExposure(*window)) {
        std::printf("ERROR the window was never exposed\n");
        return 1;
    }

    PaintCounter painted;
    log->viewport()->installEventFilter(&painted);
    const QTextDocument *document = log->document();

    SteadyClock::time_point lastLine{}; // the log's last change
    QObject::connect(document, &QTextDocument::blockCountChanged, &app,
                     [&] { lastLine = SteadyClock::now(); });

    const long long rss0 = statusKiB("VmRSS");
    painted.counting = true;
    sender.start(target);

    QElapsedTimer budget;
    budget.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const bool allLogged = linesIn(*document) >= count;
        const auto sinceLast = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   SteadyClock::now() - std::max(lastLine, sender.started()))
                                   .count();
        if ((sender.finished() && (allLogged || sinceLast > IdleAfterSendingMs)) ||
            budget.elapsed() > TrialLimitMs)
            app.quit();
    });
    poll.start();
    app.exec();
    painted.counting = false;

    long long logged = 0;
    long long inOrder = 0;
    long long previous = -1;
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
        const long long sequence = sequenceIn(block.text());
        if (sequence < 0)
            continue;
        ++logged;
        if (sequence > previous)
            ++inOrder;
        previous = sequence;
    }
    std::printf("RESULT sent=%lld logged=%lld inorder=%lld seconds=%.4f sendseconds=%.4f "
                "lagms=%.1f paints=%lld longestgapms=%.1f rss0=%lld peak=%lld final=%lld "
                "logchars=%d rcvbuf=%d timedout=%d platform=%s\n",
                sender.sent(), logged, inOrder, secondsBetween(sender.started(), lastLine),
                secondsBetween(sender.started(), sender.ended()),
                secondsBetween(sender.ended(), lastLine) * 1000.0, painted.paintsUntil(lastLine),
                painted.longestGapMs(sender.started(), lastLine), rss0, statusKiB("VmHWM"),
                statusKiB("VmRSS"), document->characterCount(), receiveBuffer,
                budget.elapsed() > TrialLimitMs ? 1 : 0,
                qPrintable(QGuiApplication::platformName()));
    std::fflush(stdout);
    return 0;
}

// ---- The parent: a display, the trials, the figures -----------------------------------------

struct Trial {
    bool ok = false;
    std::map<std::string, double> values;
    std::string platform;
    double operator[](const char *key) const
    {
        const auto it = values.find(key);
        return it == values.end() ? 0.0 : it->second;
    }
    double linesPerSecond() const
    {
        return (*this)["seconds"] > 0 ? (*this)["logged"] / (*this)["seconds"] : 0.0;
    }
    double paintsPerSecond() const
    {
        return (*this)["seconds"] > 0 ? (*this)["paints"] / (*this)["seconds"] : 0.0;
    }
    double lost() const { return (*this)["sent"] - (*this)["logged"]; }
    double logTextBytes() const { return (*this)["logchars"] * 2.0; } // UTF-16
    double grownBytes() const { return ((*this)["final"] - (*this)["rss0"]) * 1024.0; }
};

Trial parseResult(const QByteArray &output)
{
    Trial trial;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        for (const QByteArray &pair : line.mid(7).split(' ')) {
            const qsizetype eq = pair.indexOf('=');
            if (eq < 0)
                continue;
            const std::string key = pair.left(eq).toStdString();
            if (key == "platform")
                trial.platform = pair.mid(eq + 1).toStdString();
            else
                trial.values[key] = pair.mid(eq + 1).toDouble();
        }
        trial.ok = true;
    }
    return trial;
}

class Display
{
public:
    // An X server to use: DISPLAY as given, or an Xvfb of our own.
    bool ensure()
    {
        if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
            m_name = qEnvironmentVariable("DISPLAY");
            return true;
        }
        for (int n = 90; n < 130; ++n) {
            const QString socket = u"/tmp/.X11-unix/X%1"_s.arg(n);
            if (QFile::exists(socket) || QFile::exists(u"/tmp/.X%1-lock"_s.arg(n)))
                continue;
            m_xvfb.setProgram(u"Xvfb"_s);
            m_xvfb.setArguments({u":%1"_s.arg(n), u"-screen"_s, u"0"_s, u"1280x1024x24"_s,
                                 u"-nolisten"_s, u"tcp"_s});
            m_xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            m_xvfb.start();
            if (!m_xvfb.waitForStarted(3000))
                return false; // no Xvfb on PATH
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 5000 && m_xvfb.state() == QProcess::Running &&
                   !QFile::exists(socket))
                QThread::msleep(20);
            if (QFile::exists(socket) && m_xvfb.state() == QProcess::Running) {
                m_name = u":%1"_s.arg(n);
                std::printf("started Xvfb on %s (pid %lld)\n", qPrintable(m_name),
                            static_cast<long long>(m_xvfb.processId()));
                return true;
            }
            stop();
        }
        return false;
    }
    ~Display() { stop(); }
    QString name() const { return m_name; }

private:
    // Only our own child, by its handle.
    void stop()
    {
        if (m_xvfb.state() == QProcess::NotRunning)
            return;
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(3000)) {
            m_xvfb.kill();
            m_xvfb.waitForFinished(2000);
        }
    }

    QProcess m_xvfb;
    QString m_name;
};

Trial runChild(const QString &self, const QString &display, const QString &platform,
               const QString &runtimeDir, const char *kind, long long count, double rate)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!display.isEmpty())
        environment.insert(u"DISPLAY"_s, display);
    if (!environment.contains(u"XDG_RUNTIME_DIR"_s))
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtimeDir);
    environment.insert(u"QT_QPA_PLATFORM"_s, platform);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(self, {u"--trial"_s, QString::fromLatin1(kind), u"--count"_s,
                       QString::number(count), u"--rate"_s, QString::number(rate)});
    if (!child.waitForFinished(static_cast<int>(TrialLimitMs + 60'000))) {
        child.kill();
        child.waitForFinished(2000);
    }
    const QByteArray output = child.readAllStandardOutput();
    Trial trial = parseResult(output);
    if (trial.ok && trial.platform != platform.toStdString()) {
        std::printf("  %s trial ran on platform %s, not %s\n", kind, trial.platform.c_str(),
                    qPrintable(platform));
        trial.ok = false;
    } else if (!trial.ok) {
        const QString how = child.exitStatus() == QProcess::CrashExit
                                ? u"crashed"_s
                                : u"exit %1"_s.arg(child.exitCode());
        std::printf("  %s trial failed (%s)%s%s\n", kind, qPrintable(how),
                    output.trimmed().isEmpty() ? "" : ": ", output.trimmed().constData());
    }
    return trial;
}

// 12345.6 as "12,346".
std::string grouped(double value)
{
    std::string digits = std::to_string(std::llround(std::abs(value)));
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    return (value < 0 ? "-" : "") + digits;
}

double mib(double bytes)
{
    return bytes / 1048576.0;
}

struct Config {
    long long count;
    double rate; // 0: full speed
    bool burst;  // the trial whose ending memory is held against the log and the queue bound
    std::string pace() const { return rate > 0 ? grouped(rate) + "/s" : "full speed"; }
};

struct Outcome {
    Config config;
    Trial client;
    Trial reference;
};

void printHeader()
{
    std::printf("  %-9s %9s %8s %6s %9s %8s %8s  %7s %7s %7s %8s %9s\n", "", "lines/s", "lost",
                "order", "paints/s", "gap ms", "lag ms", "RSS MiB", "peak", "end", "grown",
                "log text");
}

void printTrial(const char *who, const Trial &t)
{
    std::printf("  %-9s %9s %8s %6s %9.1f %8.0f %8.0f  %7.1f %7.1f %7.1f %8.1f %9.1f%s\n", who,
                grouped(t.linesPerSecond()).c_str(), grouped(t.lost()).c_str(),
                t["logged"] == t["inorder"] ? "kept" : "BROKEN", t.paintsPerSecond(),
                t["longestgapms"], t["lagms"], mib(t["rss0"] * 1024.0), mib(t["peak"] * 1024.0),
                mib(t["final"] * 1024.0), mib(t.grownBytes()), mib(t.logTextBytes()),
                t["timedout"] > 0 ? "  (gave up)" : "");
}

// What the figures say about the window's goals; the goals are reported, never asserted.
void printGoals(const std::vector<Outcome> &outcomes)
{
    constexpr double LinesPerSecondGoal = 20'000;
    constexpr double PaintsPerSecondGoal = 10;
    const double queueBound = static_cast<double>(net::EventGate::DefaultByteLimit);

    const auto verdict = [](bool met) { return met ? "met   " : "MISSED"; };
    std::printf("\nGoals of the window (client), from the figures above:\n");

    // Capacity: the best rate logged at full speed, and nothing lost at 20,000 offered.
    double best = 0;
    for (const Outcome &o : outcomes)
        if (o.config.rate == 0 && o.client.ok)
            best = std::max(best, o.client.linesPerSecond());
    std::printf("  [%s] at least %s lines/s logged: %s lines/s at full speed\n",
                verdict(best >= LinesPerSecondGoal), grouped(LinesPerSecondGoal).c_str(),
                grouped(best).c_str());

    bool noneLost = true;
    std::string losses;
    for (const Outcome &o : outcomes) {
        if (o.config.rate != LinesPerSecondGoal || !o.client.ok)
            continue;
        noneLost = noneLost && o.client.lost() == 0;
        losses += (losses.empty() ? "" : ", ") + grouped(o.client.lost()) + " of " +
                  grouped(o.client["sent"]) + " (" + grouped(o.client.linesPerSecond()) +
                  " lines/s)";
    }
    std::printf("  [%s] nothing lost at %s/s offered: lost %s\n",
                verdict(noneLost && !losses.empty()), grouped(LinesPerSecondGoal).c_str(),
                losses.empty() ? "(not run)" : losses.c_str());

    // Where both keep up with the pace they log at it; a ratio within 1% of 1 is "as fast".
    double lowest = 1e9;
    std::string where;
    for (const Outcome &o : outcomes) {
        if (!o.client.ok || !o.reference.ok || o.reference.linesPerSecond() <= 0)
            continue;
        const double ratio = o.client.linesPerSecond() / o.reference.linesPerSecond();
        if (ratio < lowest) {
            lowest = ratio;
            where = grouped(o.config.count) + " at " + o.config.pace();
        }
    }
    std::printf("  [%s] at least as fast as the plain Qt receiver in every trial (within 1%%): "
                "lowest client/reference %.2f (%s)\n",
                verdict(!where.empty() && lowest >= 0.99), lowest, where.c_str());

    double fewest = 1e9;
    double widestGap = 0;
    where.clear();
    for (const Outcome &o : outcomes) {
        if (!o.client.ok)
            continue;
        widestGap = std::max(widestGap, o.client["longestgapms"]);
        if (o.client.paintsPerSecond() < fewest) {
            fewest = o.client.paintsPerSecond();
            where = grouped(o.config.count) + " at " + o.config.pace();
        }
    }
    std::printf("  [%s] at least %.0f paints/s during every flood: fewest %.1f/s (%s); longest "
                "time without a paint %.0f ms\n",
                verdict(!where.empty() && fewest >= PaintsPerSecondGoal), PaintsPerSecondGoal,
                fewest, where.c_str(), widestGap);

    for (const Outcome &o : outcomes) {
        if (!o.config.burst || !o.client.ok)
            continue;
        const double allowed = o.client.logTextBytes() + queueBound;
        std::printf("  [%s] memory after the %s burst at most the log's text + the queue bound: "
                    "grew %.1f MiB, log text %.1f MiB + queue bound %.0f MiB = %.1f MiB "
                    "(%.0f bytes a logged line beyond its text)\n",
                    verdict(o.client.grownBytes() <= allowed), grouped(o.config.count).c_str(),
                    mib(o.client.grownBytes()), mib(o.client.logTextBytes()), mib(queueBound),
                    mib(allowed),
                    o.client["logged"] > 0
                        ? (o.client.grownBytes() - o.client.logTextBytes()) / o.client["logged"]
                        : 0.0);
    }
}

int runAll(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool quick = false;
    QString platform = u"xcb"_s;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--platform") == 0 && i + 1 < argc)
            platform = QString::fromLatin1(argv[++i]);
    }

    Display display;
    if (platform == u"xcb"_s && !display.ensure()) {
        std::printf("vk37-flood-bench needs an X server: set DISPLAY, or put Xvfb on PATH "
                    "(scripts/bootstrap.sh --bench installs it)\n");
        return 2;
    }

    std::vector<Config> configs{{50'000, 5'000, false},
                                {50'000, 20'000, false},
                                {50'000, 0, false},
                                {200'000, 20'000, false},
                                {200'000, 0, true}};
    if (quick)
        configs = {
            {10'000, 5'000, false}, {20'000, 20'000, false}, {20'000, 0, false}, {50'000, 0, true}};

    const FloodFrame frame = floodFrame();
    std::printf("vk37-flood-bench%s: UDP datagrams of %lld bytes from 127.0.0.1, platform %s%s\n",
                quick ? " --quick" : "", static_cast<long long>(frame.bytes.size()),
                qPrintable(platform),
                display.name().isEmpty() ? "" : qPrintable(u" on "_s + display.name()));
    std::printf("client: the real window; reference: QUdpSocket -> QPlainTextEdit::"
                "appendPlainText (undo off)\n");
    std::printf("lines/s: lines logged from the first datagram sent to the last line logged; "
                "order: sequence kept;\ngap ms: longest time without a paint of the log; lag ms: "
                "last line logged after the last datagram sent;\nRSS before the flood, at its "
                "peak and at the end; grown: end - before; log text: the log's UTF-16 bytes\n");

    const QString self = QCoreApplication::applicationFilePath();
    const QTemporaryDir runtime; // the trials' XDG_RUNTIME_DIR when none is set
    std::vector<Outcome> outcomes;
    bool allRan = true;
    for (const Config &config : configs) {
        std::printf("\n%s datagrams at %s%s\n", grouped(config.count).c_str(),
                    config.pace().c_str(), config.burst ? " (the burst)" : "");
        std::fflush(stdout);
        Outcome outcome{config,
                        runChild(self, display.name(), platform, runtime.path(), "client",
                                 config.count, config.rate),
                        runChild(self, display.name(), platform, runtime.path(), "reference",
                                 config.count, config.rate)};
        allRan = allRan && outcome.client.ok && outcome.reference.ok;
        if (!outcome.client.ok && !outcome.reference.ok) {
            std::printf("\nno window could run a trial (an X server that refuses us, no "
                        "platform plugin?): stopped\n");
            return 1;
        }
        const Trial &sent = outcome.client.ok ? outcome.client : outcome.reference;
        if (sent.ok && sent["sendseconds"] > 0)
            std::printf("  offered %s datagrams/s (sent in %.2f s)\n",
                        grouped(sent["sent"] / sent["sendseconds"]).c_str(), sent["sendseconds"]);
        printHeader();
        if (outcome.client.ok)
            printTrial("client", outcome.client);
        if (outcome.reference.ok)
            printTrial("reference", outcome.reference);
        if (outcome.client.ok && outcome.reference.ok && outcome.reference.linesPerSecond() > 0)
            std::printf("  client/reference lines per second: %.2f   receive buffers: client "
                        "%.0f KiB, reference %.0f KiB\n",
                        outcome.client.linesPerSecond() / outcome.reference.linesPerSecond(),
                        outcome.client["rcvbuf"] / 1024.0, outcome.reference["rcvbuf"] / 1024.0);
        std::fflush(stdout);
        outcomes.push_back(std::move(outcome));
    }
    printGoals(outcomes);
    if (!allRan)
        std::printf("\nsome trials did not run: the figures above are incomplete\n");
    return allRan ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trial") == 0 && i + 1 < argc) {
            const std::string kind = argv[i + 1];
            long long count = 50'000;
            double rate = 0;
            for (int j = 1; j + 1 < argc; ++j) {
                if (std::strcmp(argv[j], "--count") == 0)
                    count = std::clamp(std::atoll(argv[j + 1]), 1LL, 1'000'000LL);
                else if (std::strcmp(argv[j], "--rate") == 0)
                    rate = std::max(0.0, std::atof(argv[j + 1]));
            }
            return runTrial(argc, argv, kind, count, rate);
        }
    }
    return runAll(argc, argv);
}
