// A flood of received-SMS datagrams from 127.0.0.1 into the real window, shown on a real X
// server, and the same flood into a plain Qt receiver measured side by side in the same run:
//
//   client     FrmMain in UDP mode, the way a user opens it;
//   reference  a window with one QPlainTextEdit of the log's size (undo off) and a QUdpSocket
//              whose readyRead reads every waiting datagram and appends its line with
//              appendPlainText, nothing else.
//
// Every datagram has the same size and carries its sequence number in the SMS text, so the log
// tells what was lost and whether the order held: the lines are counted as they are appended
// (AppendedLines), so that the oldest lines the client's log drops past its bounds count as
// logged, not lost. Each trial runs in a process of its own (this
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
// Then the memory trials (runMemoryTrial): the window's resident memory sampled every 10 s
// under a UDP soak, a TCP stream of long SMS and one read of 2,500,000 line breaks, against the
// goal of staying under 200 MiB at every sample.
//
// Usage: vk37-flood-bench [--quick] [--platform xcb|offscreen] [--only flood|memory]
//                         [--soak-seconds N] [--stream-seconds N]

#include "app/application.h"
#include "app/frm_main.h"
#include "app/receive_log.h"
#include "link/event_queue.h"
#include "protocol/frames.h"
#include "protocol/module_frames.h"
#include "protocol_qt/protocol_qt.h"

#include "peer_start.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <QWindow>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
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
        m_thread = std::thread([this] { run(); });
    }
    ~Sender()
    {
        m_start.release(); // never started: the thread just ends
        m_thread.join();
    }

    quint16 port() { return m_start.port(); }
    void start(quint16 target) { m_start.go(target); }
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

    void run()
    {
        QUdpSocket socket;
        socket.bind(QHostAddress::LocalHost, 0);
        m_start.tellPort(socket.localPort());
        const quint16 target = m_start.waitForGo();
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
    PeerStart m_start;
    std::thread m_thread;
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
    return window.winsock().State() == vk37::link::SocketState::Bound ? port : 0;
}

// The lines appended to a log, counted as they come: past its bounds (2 M code units, 100,000
// lines) the client's log drops its oldest lines, which were logged and must not count as lost.
// Each poll reads the lines appended since the one before; the log never drops those (it keeps
// three quarters of its bounds, far more than a poll's worth of lines).
struct AppendedLines
{
    long long logged = 0;
    long long inOrder = 0;
    long long previous = -1;
    QTextBlock last; // the last complete line read

    void readNew(const QTextDocument &document)
    {
        QTextBlock block = last.isValid() ? last.next() : document.firstBlock();
        for (; block.isValid(); block = block.next()) {
            // The client ends every line with a line break: its empty last block is where the
            // next line will go.
            if (block == document.lastBlock() && block.length() <= 1)
                break;
            last = block;
            const long long sequence = sequenceIn(block.text());
            if (sequence < 0)
                continue;
            ++logged;
            if (sequence > previous)
                ++inOrder;
            previous = sequence;
        }
    }
};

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

    AppendedLines appended;
    QElapsedTimer budget;
    budget.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        appended.readNew(*document);
        const bool allLogged = appended.logged >= count;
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

    appended.readNew(*document);
    const long long logged = appended.logged;
    const long long inOrder = appended.inOrder;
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

// ---- Memory trials: the window's resident memory, sampled every ten seconds ---------------

constexpr auto SampleInterval = std::chrono::seconds(10);

// Samples VmRSS from a thread of its own, so that a sample is taken on time even while the
// window's thread is busy with one long append.
class RssSampler
{
public:
    RssSampler() : m_thread([this] { run(); }) {}
    ~RssSampler() { stop(); }

    // Stops sampling, with one last sample now.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
        m_samples.push_back(statusKiB("VmRSS"));
    }
    std::vector<long long> samples() const
    {
        const std::lock_guard lock(m_mutex);
        return m_samples;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        do
            m_samples.push_back(statusKiB("VmRSS"));
        while (!m_wake.wait_for(lock, SampleInterval, [this] { return m_stopping; }));
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<long long> m_samples;
    bool m_stopping = false;
    std::thread m_thread;
};

// The module's side over TCP: a listening socket on 127.0.0.1 in a thread of its own that
// plays a script to the one client that connects, once started.
class TcpModule
{
public:
    using Script = std::function<void(TcpModule &module, QTcpSocket &socket)>;

    explicit TcpModule(Script script) : m_script(std::move(script))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~TcpModule()
    {
        m_stop.store(true);
        m_start.release();
        m_thread.join();
    }

    quint16 port() { return m_start.port(); }
    void start() { m_start.go(1); }
    // Ends the script soon; the connection stays open until the module goes.
    void stop() { m_stop.store(true); }
    bool stopping() const { return m_stop.load(); }
    bool finished() const { return m_finished.load(); }
    long long written() const { return m_written.load(); }
    long long writes() const { return m_writes.load(); }
    // Waits until the script has ended, at most `timeout`.
    bool waitUntilFinished(std::chrono::milliseconds timeout) const
    {
        const auto until = SteadyClock::now() + timeout;
        while (!m_finished.load() && SteadyClock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_finished.load();
    }

    // For the script: writes `bytes` whole, waiting while the system's buffers are full; false
    // once stopped or closed.
    bool write(QTcpSocket &socket, const QByteArray &bytes)
    {
        socket.write(bytes);
        while (socket.bytesToWrite() > 0) {
            if (stopping() || socket.state() != QAbstractSocket::ConnectedState)
                return false;
            socket.waitForBytesWritten(100);
        }
        m_written.fetch_add(bytes.size());
        m_writes.fetch_add(1);
        return true;
    }

private:
    void run()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        m_start.tellPort(server.serverPort());
        std::unique_ptr<QTcpSocket> socket;
        if (server.waitForNewConnection(10'000))
            socket.reset(server.nextPendingConnection());
        m_start.waitForGo();
        if (socket && !stopping())
            m_script(*this, *socket);
        m_finished.store(true);
        while (socket && !stopping() && socket->state() == QAbstractSocket::ConnectedState)
            socket->waitForDisconnected(100);
    }

    Script m_script;
    PeerStart m_start;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<long long> m_written{0};
    std::atomic<long long> m_writes{0};
};

// A receive buffer of `bytes` for the window's socket, so that what the module writes while the
// window does not read waits there whole: beyond the system's limit for users where the program
// may (root), else as large as that limit lets it be.
void makeRoomFor(QTcpSocket &socket, int bytes)
{
#ifdef SO_RCVBUFFORCE
    if (::setsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE,
                     &bytes, sizeof bytes) == 0)
        return;
#endif
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
}

// Connects the window over TCP to `modulePort` on 127.0.0.1, as a user would.
bool connectClient(FrmMain &window, quint16 modulePort)
{
    // Loopback only, set before anything is pressed.
    window.findChild<QLineEdit *>(u"TxtIP"_s)->setText(u"127.0.0.1"_s);
    window.findChild<QLineEdit *>(u"TxtRemotePort"_s)->setText(QString::number(modulePort));
    window.findChild<QAbstractButton *>(u"OptTCP"_s)->click();
    window.findChild<QAbstractButton *>(u"CmdStart"_s)->click();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10'000 && window.winsock().State() != vk37::link::SocketState::Connected)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return window.winsock().State() == vk37::link::SocketState::Connected;
}

const protocol::Text MemoryNumber = u"13912345678";
const protocol::Text MemoryTime = u"2026-12-22 10:00:00";

// A received SMS of `bytes` wire bytes, one line without breaks of Chinese and Latin words
// that begins with `sequence`.
QByteArray longSmsFrame(qsizetype bytes, long long sequence)
{
    const std::size_t header = protocol::receivedSmsFrame(MemoryNumber, MemoryTime, u"")->size();
    const protocol::Text words = u"明天上午十点在三楼开会 please bring the report ";
    protocol::Text text = (u"第%1条："_s.arg(sequence)).toStdU16String();
    const std::size_t length = static_cast<std::size_t>(bytes / 2) - header;
    while (text.size() < length)
        text += words;
    text.resize(length);
    return protocol::qt::wireBytes(*protocol::receivedSmsFrame(MemoryNumber, MemoryTime, text));
}

constexpr double SoakRate = 2'000;              // datagrams a second
constexpr double StreamBytesPerSecond = 20e6;   // about 20 MB a second
constexpr qsizetype StreamSmallest = 64 * 1024; // bytes of one write
constexpr qsizetype StreamLargest = 1024 * 1024;
constexpr qsizetype ManyLineBreaks = 2'500'000;

// The stream's script: long SMS of random sizes, one write each, paced to the rate.
void streamLongSms(TcpModule &module, QTcpSocket &socket, double seconds)
{
    std::mt19937 random(37);
    std::uniform_int_distribution<qsizetype> size(StreamSmallest / 2, StreamLargest / 2);
    const SteadyClock::time_point start = SteadyClock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long long sequence = 0;
    while (!module.stopping() && SteadyClock::now() < end) {
        if (!module.write(socket, longSmsFrame(size(random) * 2, sequence++)))
            return;
        const auto due = start + std::chrono::duration<double>(
                                     static_cast<double>(module.written()) / StreamBytesPerSecond);
        std::this_thread::sleep_until(std::min(due, end));
    }
}

// One memory trial, in a process of its own:
//   soak    received SMS over UDP at 2,000 a second for `seconds`;
//   stream  over TCP, received SMS of 64 KiB to 1 MiB, one line each and one write each, at
//           about 20 MB a second for `seconds`;
//   breaks  over TCP, one received SMS whose text is 2,500,000 line breaks, in one read: the
//           window does not read until all of it is in the system's buffers.
// Prints the samples, the log at the end and the memory figures.
int runMemoryTrial(int argc, char **argv, const std::string &kind, double seconds)
{
    QApplication app(argc, argv);
    setUpApplication(app);

    FrmMain window;
    const auto *log = window.findChild<ReceiveLog *>(u"TxtRecvInfo"_s);
    window.show();
    if (!waitForExposure(window)) {
        std::printf("ERROR the window was never exposed\n");
        return 1;
    }
    long long arrivals = 0;
    SteadyClock::time_point lastArrival = SteadyClock::now();
    QObject::connect(&window.winsock(), &vk37::link::Winsock::DataArrival, &app, [&] {
        ++arrivals;
        lastArrival = SteadyClock::now();
    });

    const long long rss0 = statusKiB("VmRSS");
    RssSampler sampler;
    const SteadyClock::time_point start = SteadyClock::now();
    std::unique_ptr<Sender> udp;
    std::unique_ptr<TcpModule> tcp;
    const auto soakCount = static_cast<long long>(seconds * SoakRate);
    if (kind == "soak") {
        udp = std::make_unique<Sender>(soakCount, SoakRate);
        const quint16 port = openClient(window, udp->port());
        if (port == 0) {
            std::printf("ERROR could not open a UDP port on 127.0.0.1\n");
            return 1;
        }
        udp->start(port);
    } else {
        const bool breaks = kind == "breaks";
        tcp = std::make_unique<TcpModule>([=](TcpModule &module, QTcpSocket &socket) {
            if (!breaks)
                return streamLongSms(module, socket, seconds);
            // Room in the system's buffers for the whole frame, so that it is one read.
            socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 8 << 20);
            const protocol::Text text(static_cast<std::size_t>(ManyLineBreaks), u'\n');
            module.write(socket, protocol::qt::wireBytes(
                                     *protocol::receivedSmsFrame(MemoryNumber, MemoryTime, text)));
        });
        if (!connectClient(window, tcp->port())) {
            std::printf("ERROR could not connect to the module on 127.0.0.1\n");
            return 1;
        }
        if (breaks) {
            if (auto *socket = window.winsock().findChild<QTcpSocket *>())
                makeRoomFor(*socket, 16 << 20);
        }
        tcp->start();
        if (breaks)
            tcp->waitUntilFinished(std::chrono::seconds(10)); // the window reads nothing meanwhile
    }

    QElapsedTimer budget;
    budget.start();
    const qint64 limitMs = static_cast<qint64>(seconds * 1000) + TrialLimitMs;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const bool sent = udp ? udp->finished() : tcp->finished();
        const bool allArrived = udp && arrivals >= soakCount;
        const auto idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - lastArrival)
                .count();
        if ((sent && (allArrived || idle > IdleAfterSendingMs)) || budget.elapsed() > limitMs)
            app.quit();
    });
    poll.start();
    app.exec();
    const double ranSeconds = secondsBetween(start, SteadyClock::now());
    sampler.stop();
    const std::vector<long long> samples = sampler.samples();

    // The order of what the log still holds: every SMS numbered one more than the one before.
    long long lines = 0;
    long long firstSequence = -1;
    long long lastSequence = -1;
    bool consecutive = true;
    for (QTextBlock block = log->document()->firstBlock(); block.isValid(); block = block.next()) {
        ++lines;
        if (!udp)
            continue;
        const long long sequence = sequenceIn(block.text());
        if (sequence < 0)
            continue;
        if (lastSequence >= 0 && sequence != lastSequence + 1)
            consecutive = false;
        if (firstSequence < 0)
            firstSequence = sequence;
        lastSequence = sequence;
    }
    std::string sampled;
    for (const long long kib : samples) {
        if (!sampled.empty())
            sampled += ',';
        sampled += std::to_string(kib);
    }
    std::printf("RESULT sent=%lld writes=%lld arrivals=%lld seconds=%.1f rss0=%lld "
                "maxsample=%lld final=%lld hwm=%lld loglines=%lld logchars=%lld first=%lld "
                "last=%lld consecutive=%d timedout=%d platform=%s samples=%s\n",
                udp ? udp->sent() : tcp->written(), udp ? udp->sent() : tcp->writes(), arrivals,
                ranSeconds, rss0, *std::max_element(samples.begin(), samples.end()), samples.back(),
                statusKiB("VmHWM"), lines - 1,
                static_cast<long long>(log->document()->characterCount()), firstSequence,
                lastSequence, consecutive ? 1 : 0, budget.elapsed() > limitMs ? 1 : 0,
                qPrintable(QGuiApplication::platformName()), sampled.c_str());
    std::fflush(stdout);
    return 0;
}

// ---- The parent: a display, the trials, the figures -----------------------------------------

struct Trial {
    bool ok = false;
    std::map<std::string, double> values;
    std::string platform;
    std::string samples; // resident memory, KiB, comma-separated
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
            else if (key == "samples")
                trial.samples = pair.mid(eq + 1).toStdString();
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

// Where and how the trials run.
struct Children {
    QString self;
    QString display;
    QString platform;
    QString runtimeDir;
};

Trial runChild(const Children &where, const char *kind, const QStringList &arguments,
               qint64 limitMs);

Trial runChild(const QString &self, const QString &display, const QString &platform,
               const QString &runtimeDir, const char *kind, long long count, double rate)
{
    return runChild({self, display, platform, runtimeDir}, kind,
                    {u"--count"_s, QString::number(count), u"--rate"_s, QString::number(rate)},
                    TrialLimitMs);
}

Trial runChild(const Children &where, const char *kind, const QStringList &arguments,
               qint64 limitMs)
{
    const QString &self = where.self;
    const QString &display = where.display;
    const QString &platform = where.platform;
    const QString &runtimeDir = where.runtimeDir;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!display.isEmpty())
        environment.insert(u"DISPLAY"_s, display);
    if (!environment.contains(u"XDG_RUNTIME_DIR"_s))
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtimeDir);
    environment.insert(u"QT_QPA_PLATFORM"_s, platform);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(self, QStringList{u"--trial"_s, QString::fromLatin1(kind)} + arguments);
    if (!child.waitForFinished(static_cast<int>(limitMs + 60'000))) {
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
    const double queueBound = static_cast<double>(vk37::link::EventQueue::DefaultByteLimit);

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

// The memory trials and what they say about the goal: under 200 MiB resident at every sample.
bool runMemoryTrials(const Children &where, double soakSeconds, double streamSeconds)
{
    constexpr double GoalMiB = 200;
    struct Scenario {
        const char *kind;
        std::string title;
        double seconds;
    };
    const std::vector<Scenario> scenarios{
        {"soak", "UDP soak, " + grouped(SoakRate) + " SMS/s for " + grouped(soakSeconds) + " s",
         soakSeconds},
        {"stream", "TCP stream of 64 KiB-1 MiB SMS, 20 MB/s for " + grouped(streamSeconds) + " s",
         streamSeconds},
        {"breaks", "TCP, one SMS of " + grouped(ManyLineBreaks) + " line breaks", 0}};

    std::printf("\nMemory of the window, resident (VmRSS) sampled every %lld s from a thread of "
                "its own, MiB;\nstart: before the first byte; max sample, end: the largest "
                "sample and the last, taken once all that came was logged; peak: VmHWM\n",
                static_cast<long long>(SampleInterval.count()));
    bool allRan = true;
    std::vector<std::pair<std::string, double>> maxima;
    for (const Scenario &s : scenarios) {
        std::printf("\n%s\n", s.title.c_str());
        std::fflush(stdout);
        const Trial t = runChild(where, s.kind, {u"--seconds"_s, QString::number(s.seconds)},
                                 static_cast<qint64>(s.seconds * 1000) + TrialLimitMs);
        if (!t.ok) {
            allRan = false;
            continue;
        }
        const bool udp = std::strcmp(s.kind, "soak") == 0;
        if (udp)
            std::printf("  %s datagrams sent, %s handled; the log's lines numbered %s to %s, "
                        "%s\n",
                        grouped(t["sent"]).c_str(), grouped(t["arrivals"]).c_str(),
                        grouped(t["first"]).c_str(), grouped(t["last"]).c_str(),
                        t["consecutive"] > 0 && t["last"] + 1 == t["sent"]
                            ? "consecutive, the last one sent last"
                            : "NOT consecutive to the last one sent");
        else
            std::printf("  %.1f MB in %s writes, %s reads handled\n", t["sent"] / 1e6,
                        grouped(t["writes"]).c_str(), grouped(t["arrivals"]).c_str());
        std::printf("  log at the end: %s lines, %s code units (%.1f MiB of UTF-16)\n",
                    grouped(t["loglines"]).c_str(), grouped(t["logchars"]).c_str(),
                    mib(t.logTextBytes()));
        std::printf("  start %.1f   max sample %.1f   end %.1f   peak %.1f   (%.0f s%s)\n",
                    mib(t["rss0"] * 1024.0), mib(t["maxsample"] * 1024.0), mib(t["final"] * 1024.0),
                    mib(t["hwm"] * 1024.0), t["seconds"], t["timedout"] > 0 ? ", gave up" : "");
        std::string shown;
        for (const QByteArray &kib : QByteArray::fromStdString(t.samples).split(',')) {
            if (!shown.empty())
                shown += ' ';
            shown += grouped(mib(kib.toDouble() * 1024.0));
        }
        std::printf("  samples: %s\n", shown.c_str());
        maxima.emplace_back(s.kind, mib(t["maxsample"] * 1024.0));
        std::fflush(stdout);
    }
    std::printf("\nGoal of the window's memory, from the figures above:\n");
    for (const auto &[kind, maximum] : maxima)
        std::printf("  [%s] %s: under %.0f MiB at every sample: at most %.1f MiB\n",
                    maximum < GoalMiB ? "met   " : "MISSED", kind.c_str(), GoalMiB, maximum);
    return allRan;
}

int runAll(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool quick = false;
    bool flood = true;
    bool memory = true;
    double soakSeconds = -1;
    double streamSeconds = -1;
    QString platform = u"xcb"_s;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--platform") == 0 && i + 1 < argc)
            platform = QString::fromLatin1(argv[++i]);
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            flood = std::strcmp(argv[i + 1], "flood") == 0;
            memory = std::strcmp(argv[++i], "memory") == 0;
        } else if (std::strcmp(argv[i], "--soak-seconds") == 0 && i + 1 < argc)
            soakSeconds = std::clamp(std::atof(argv[++i]), 1.0, 3600.0);
        else if (std::strcmp(argv[i], "--stream-seconds") == 0 && i + 1 < argc)
            streamSeconds = std::clamp(std::atof(argv[++i]), 1.0, 600.0);
    }
    if (soakSeconds < 0)
        soakSeconds = quick ? 20 : 60;
    if (streamSeconds < 0)
        streamSeconds = quick ? 20 : 60;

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
    if (!flood)
        configs.clear();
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
    if (flood)
        printGoals(outcomes);
    if (memory)
        allRan = runMemoryTrials({self, display.name(), platform, runtime.path()}, soakSeconds,
                                 streamSeconds) &&
                 allRan;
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
            if (kind == "soak" || kind == "stream" || kind == "breaks") {
                double seconds = 0;
                for (int j = 1; j + 1 < argc; ++j)
                    if (std::strcmp(argv[j], "--seconds") == 0)
                        seconds = std::clamp(std::atof(argv[j + 1]), 0.0, 3600.0);
                return runMemoryTrial(argc, argv, kind, seconds);
            }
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
