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
// logged), lines lost, paints of the log per second meanwhile, and resident memory before the
// flood, at its peak and at the end, beside the size of the log's text.
//
// It needs an X server: DISPLAY, or Xvfb on PATH, which it then starts on a free display and
// stops at the end. Nothing is sent anywhere but 127.0.0.1; every trial is bounded in count and
// in time.
//
// Usage: vk37-flood-bench [--quick] [--platform xcb|offscreen]

#include "app/application.h"
#include "app/frm_main.h"
#include "app/text_box.h"
#include "protocol/frames.h"
#include "protocol/module_frames.h"
#include "protocol_qt/protocol_qt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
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
    // When the first datagram went out; the epoch until then.
    SteadyClock::time_point started() const
    {
        return SteadyClock::time_point(SteadyClock::duration(m_started.load()));
    }

private:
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
            if (m_rate > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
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
        log->setReadOnly(false);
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

class PaintCounter : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && counting)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
    bool counting = false;
    long long paints = 0;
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
        log = client->findChild<TextBox *>(u"TxtRecvInfo"_s);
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

    // The log's last change: its time and the paints until then.
    SteadyClock::time_point lastLine{};
    long long paintsAtLastLine = 0;
    QObject::connect(document, &QTextDocument::blockCountChanged, &app, [&] {
        lastLine = SteadyClock::now();
        paintsAtLastLine = painted.paints;
    });

    const long long rss0 = statusKiB("VmRSS");
    painted.counting = true;
    sender.start(target);

    QElapsedTimer budget;
    budget.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const bool allLogged = document->blockCount() - 1 >= count;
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
    const double seconds = lastLine > sender.started()
                               ? std::chrono::duration<double>(lastLine - sender.started()).count()
                               : 0.0;
    std::printf("RESULT sent=%lld logged=%lld inorder=%lld seconds=%.3f paints=%lld rss0=%lld "
                "peak=%lld final=%lld logchars=%d rcvbuf=%d timedout=%d platform=%s\n",
                sender.sent(), logged, inOrder, seconds, paintsAtLastLine, rss0, statusKiB("VmHWM"),
                statusKiB("VmRSS"), document->characterCount(), receiveBuffer,
                budget.elapsed() > TrialLimitMs ? 1 : 0,
                qPrintable(QGuiApplication::platformName()));
    std::fflush(stdout);
    return 0;
}

// ---- The parent: a display, the trials, the table -------------------------------------------

struct Trial {
    bool ok = false;
    std::map<std::string, double> values;
    std::string platform;
    double operator[](const char *key) const
    {
        const auto it = values.find(key);
        return it == values.end() ? 0.0 : it->second;
    }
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
            if (QFile::exists(socket)) {
                m_name = u":%1"_s.arg(n);
                std::printf("started Xvfb on %s (pid %lld)\n", qPrintable(m_name),
                            static_cast<long long>(m_xvfb.processId()));
                return true;
            }
            m_xvfb.kill();
            m_xvfb.waitForFinished(2000);
        }
        return false;
    }
    ~Display()
    {
        if (m_xvfb.state() != QProcess::NotRunning) {
            m_xvfb.terminate(); // our own child, by its handle
            if (!m_xvfb.waitForFinished(3000)) {
                m_xvfb.kill();
                m_xvfb.waitForFinished(2000);
            }
        }
    }
    QString name() const { return m_name; }

private:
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
    if (!trial.ok)
        std::printf("  %s trial failed: %s\n", kind, output.trimmed().constData());
    return trial;
}

double linesPerSecond(const Trial &t)
{
    return t["seconds"] > 0 ? t["logged"] / t["seconds"] : 0.0;
}

double paintsPerSecond(const Trial &t)
{
    return t["seconds"] > 0 ? t["paints"] / t["seconds"] : 0.0;
}

double mib(double kib)
{
    return kib / 1024.0;
}

void printTrial(const char *who, const Trial &t)
{
    std::printf("  %-9s %9.0f lines/s  lost %7.0f  out of order %5.0f  %6.1f paints/s  "
                "RSS %5.1f -> peak %6.1f, end %6.1f MiB (+%.1f)  log text %5.1f MiB%s\n",
                who, linesPerSecond(t), t["sent"] - t["logged"], t["logged"] - t["inorder"],
                paintsPerSecond(t), mib(t["rss0"]), mib(t["peak"]), mib(t["final"]),
                mib(t["final"] - t["rss0"]), t["logchars"] * 2.0 / 1048576.0,
                t["timedout"] > 0 ? "  (gave up)" : "");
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
                    "(scripts/bootstrap.sh installs it)\n");
        return 2;
    }

    struct Config {
        long long count;
        double rate;
    };
    std::vector<Config> configs{
        {50'000, 5'000}, {50'000, 20'000}, {50'000, 0}, {200'000, 20'000}, {200'000, 0}};
    if (quick)
        configs = {{20'000, 20'000}, {20'000, 0}};

    const FloodFrame frame = floodFrame();
    std::printf("vk37-flood-bench: UDP datagrams of %lld bytes from 127.0.0.1, platform %s%s\n",
                static_cast<long long>(frame.bytes.size()), qPrintable(platform),
                display.name().isEmpty() ? "" : qPrintable(u" on "_s + display.name()));
    std::printf("client: the real window; reference: QUdpSocket -> QPlainTextEdit::"
                "appendPlainText (undo off)\n");

    const QString self = QCoreApplication::applicationFilePath();
    const QTemporaryDir runtime; // the trials' XDG_RUNTIME_DIR when none is set
    for (const Config &config : configs) {
        const QString pace =
            config.rate > 0 ? u"%1/s"_s.arg(config.rate, 0, 'f', 0) : u"full speed"_s;
        std::printf("\n%lld datagrams at %s\n", config.count, qPrintable(pace));
        std::fflush(stdout);
        const Trial client = runChild(self, display.name(), platform, runtime.path(), "client",
                                      config.count, config.rate);
        const Trial reference = runChild(self, display.name(), platform, runtime.path(),
                                         "reference", config.count, config.rate);
        if (client.ok)
            printTrial("client", client);
        if (reference.ok)
            printTrial("reference", reference);
        if (client.ok && reference.ok && linesPerSecond(reference) > 0)
            std::printf("  client/reference lines per second: %.2f   receive buffers: client "
                        "%.0f KiB, reference %.0f KiB\n",
                        linesPerSecond(client) / linesPerSecond(reference),
                        client["rcvbuf"] / 1024.0, reference["rcvbuf"] / 1024.0);
        std::fflush(stdout);
    }
    return 0;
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
