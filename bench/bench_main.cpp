// Figures for the hot paths of the client, measured side by side in one run:
//
//   1. one append to the receive log (appendLine + moveCaretToEnd on the window's TxtRecvInfo)
//      near the start and at 50,000, 100,000 and 200,000 lines, with and without the repaint
//      that follows it, and the rewrite-the-whole-text way at small sizes for contrast;
//   2. the whole receive path: a datagram from 127.0.0.1 to the window in UDP mode until its
//      line is in the log, with an empty log and with a full one;
//   3. protocol throughput: decoding typical frames, and cutting a 700-code-unit text into
//      send frames and wire bytes.
//
// Every loop is bounded in count and in time. Nothing is sent anywhere but 127.0.0.1, and the
// window itself sends nothing (acknowledgements arrive while its queue is idle).
//
// Usage: vk37-bench [--max-lines N] [--samples N] [--only protocol|naive|log|receive]
//        (run with QT_QPA_PLATFORM=offscreen)

#include "app/application.h"
#include "app/frm_main.h"
#include "app/receive_log.h"
#include "protocol/frames.h"
#include "protocol/log_lines.h"
#include "protocol/module_frames.h"
#include "protocol/outgoing.h"
#include "protocol/wire.h"
#include "protocol_qt/protocol_qt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using Clock = QElapsedTimer;

// What the module's frames turn into, in the mix a busy module produces: received messages,
// one long enough to wrap over several lines of the box, and acknowledgements.
const QString ReceivedLine = u"[时间2026-12-22 10:00:00][号码13912345678]你好"_s;
const QString AckLine = protocol::qt::fromText(protocol::log_lines::Sent);
const QString LongLine =
    u"[时间2026-12-22 10:00:00][号码13912345678]"
    "今天下午三点在会议室开会，请准时参加，会议内容包括季度总结和下一季度的工作计划，谢谢！"_s;

const QString &lineFor(long long i)
{
    switch (i % 3) {
    case 0:
        return ReceivedLine;
    case 1:
        return AckLine;
    default:
        return LongLine;
    }
}

struct Options {
    long long maxLines = 200000;
    int samples = 400;
    std::string only; // one section: protocol, naive, log or receive
};

Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--max-lines") == 0)
            options.maxLines = std::max(1000LL, std::atoll(argv[i + 1]));
        else if (std::strcmp(argv[i], "--samples") == 0)
            options.samples = std::clamp(std::atoi(argv[i + 1]), 10, 100000);
        else if (std::strcmp(argv[i], "--only") == 0)
            options.only = argv[i + 1];
    }
    return options;
}

struct Summary {
    double median = 0; // microseconds, like the rest
    double mean = 0;
    double p90 = 0;
};

Summary summarise(std::vector<double> us)
{
    Summary s;
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    s.median = us[us.size() / 2];
    s.p90 = us[std::min(us.size() - 1, us.size() * 9 / 10)];
    s.mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
    return s;
}

double microseconds(const Clock &clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1000.0;
}

void pumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

ReceiveLog *recvBox(FrmMain &window)
{
    return window.findChild<ReceiveLog *>(u"TxtRecvInfo"_s);
}

// The log the way the receive handler grows it: one append and one caret move per frame, and
// the event loop getting its turn every so often. Stops at `target` lines or after `budgetMs`.
bool fillLog(ReceiveLog &box, long long &lines, long long target, qint64 budgetMs)
{
    Clock clock;
    clock.start();
    while (lines < target) {
        box.appendLine(lineFor(lines));
        box.moveCaretToEnd();
        ++lines;
        if (lines % 256 == 0) {
            pumpEvents();
            if (clock.elapsed() > budgetMs)
                return false;
        }
    }
    pumpEvents();
    return true;
}

struct AppendSample {
    double call;    // appendLine + moveCaretToEnd, microseconds
    double painted; // the same and the repaint and event loop's turn that follow it
};

AppendSample appendOnce(ReceiveLog &box, long long &lines)
{
    Clock clock;
    clock.start();
    box.appendLine(lineFor(lines));
    box.moveCaretToEnd();
    const double call = microseconds(clock);
    box.viewport()->repaint(); // what the next paint event would do, done now
    pumpEvents();
    ++lines;
    return {call, microseconds(clock)};
}

// One shown window per log size, each log grown the way the receive handler grows it. The
// sizes are measured in turn, one sample each round, so that whatever else the machine does
// weighs on all of them alike and the ratios between them stay fair.
struct LoggedWindow {
    std::unique_ptr<FrmMain> window;
    ReceiveLog *box = nullptr;
    long long size = 0; // the lines it was filled to
    long long lines = 0;
};

std::vector<LoggedWindow> makeLoggedWindows(const Options &options)
{
    std::vector<long long> sizes{0, 50000, 100000, 200000};
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(),
                               [&](long long c) { return c > options.maxLines; }),
                sizes.end());
    if (sizes.back() != options.maxLines)
        sizes.push_back(options.maxLines);

    std::printf("\nFilling the logs (%zu windows) by ordinary appends...\n", sizes.size());
    std::fflush(stdout);
    Clock clock;
    clock.start();
    std::vector<LoggedWindow> windows;
    for (const long long size : sizes) {
        LoggedWindow w;
        w.window = std::make_unique<FrmMain>();
        w.window->show();
        pumpEvents();
        w.box = recvBox(*w.window);
        // Unbounded, so that the log does hold the lines it is measured at (the window's
        // bounds keep a tenth of the largest).
        w.box->setAppendBounds(0, 0);
        w.size = size;
        if (!fillLog(*w.box, w.lines, size, 300000)) {
            std::printf("filling stopped at %lld lines after the time budget (5 min)\n", w.lines);
            break;
        }
        windows.push_back(std::move(w));
    }
    std::printf("filled in %.1f s\n", static_cast<double>(clock.elapsed()) / 1000.0);
    return windows;
}

long long residentKiB()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %lld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}

// ---- 1. The receive log ---------------------------------------------------------------------

void benchLogAppend(std::vector<LoggedWindow> &windows, const Options &options)
{
    std::printf("\n== Receive log: one append (appendLine + moveCaretToEnd) ==\n");
    std::printf("TxtRecvInfo of the real window, shown offscreen (undo off, wrap at widget "
                "width);\nlines cycle through a received SMS, an acknowledgement and a long SMS "
                "that wraps.\n");
    std::printf("'call' is the two calls alone; 'with paint' adds the repaint of the box and the "
                "event loop's turn.\n%d samples a size, the sizes taken in turn.\n\n",
                options.samples);

    std::vector<std::vector<double>> call(windows.size());
    std::vector<std::vector<double>> painted(windows.size());
    Clock budget;
    budget.start();
    for (int i = 0; i < options.samples && budget.elapsed() < 120000; ++i) {
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const AppendSample s = appendOnce(*windows[w].box, windows[w].lines);
            call[w].push_back(s.call);
            painted[w].push_back(s.painted);
        }
    }

    std::printf("%10s  %12s %12s %12s  %14s %14s\n", "lines", "call med us", "call mean us",
                "call p90 us", "w/ paint med", "w/ paint mean");
    std::vector<Summary> calls;
    std::vector<Summary> paints;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        calls.push_back(summarise(call[w]));
        paints.push_back(summarise(painted[w]));
        std::printf("%10lld  %12.1f %12.1f %12.1f  %14.1f %14.1f\n", windows[w].size,
                    calls[w].median, calls[w].mean, calls[w].p90, paints[w].median, paints[w].mean);
    }
    if (windows.size() > 1) {
        std::printf("\nratio of the cost at %lld lines to the first:\n", windows.back().size);
        std::printf("  median: call %.2f, with paint %.2f\n",
                    calls.back().median / calls.front().median,
                    paints.back().median / paints.front().median);
        std::printf("  mean:   call %.2f, with paint %.2f\n",
                    calls.back().mean / calls.front().mean,
                    paints.back().mean / paints.front().mean);
    }

    const ReceiveLog &box = *windows.back().box;
    const QScrollBar *bar = box.verticalScrollBar();
    std::printf("largest log: %lld lines, %d blocks, %d characters; caret at the end: %s; "
                "scrolled to the bottom: %s\n",
                windows.back().lines, box.document()->blockCount(),
                box.document()->characterCount(),
                box.textCursor().atEnd() && !box.textCursor().hasSelection() ? "yes" : "NO",
                bar->value() == bar->maximum() ? "yes" : "NO");
    std::printf("resident memory with every log: %lld MiB\n", residentKiB() / 1024);
}

// The way the log must not be written: the whole text read and written back for every line.
void benchNaiveAppend()
{
    std::printf("\n== Receive log, for contrast: setPlainText(toPlainText() + line) ==\n");
    std::printf("TxtRecvInfo of a fresh window; each size is reached by ordinary appends, then\n"
                "the naive rewrite and the real append are timed side by side.\n\n");

    FrmMain window;
    window.show();
    pumpEvents();
    ReceiveLog &box = *recvBox(window);

    std::printf("%10s  %16s  %16s  %8s\n", "lines", "naive med us", "append med us", "ratio");
    long long lines = 0;
    for (const long long size : {0LL, 1000LL, 2000LL, 5000LL, 10000LL}) {
        if (!fillLog(box, lines, size, 60000))
            break;
        // Few samples: each one costs time in proportion to the log.
        std::vector<double> naive;
        std::vector<double> real;
        Clock budget;
        budget.start();
        for (int i = 0; i < 15 && budget.elapsed() < 20000; ++i) {
            Clock clock;
            clock.start();
            box.setPlainText(box.toPlainText() + lineFor(lines) + QLatin1Char('\n'));
            box.moveCaretToEnd();
            naive.push_back(microseconds(clock));
            ++lines;
            pumpEvents();
            real.push_back(appendOnce(box, lines).call);
        }
        const double naiveMedian = summarise(naive).median;
        const double realMedian = summarise(real).median;
        std::printf("%10lld  %16.1f  %16.1f  %8.1f\n", size, naiveMedian, realMedian,
                    naiveMedian / realMedian);
        std::fflush(stdout);
        if (naiveMedian > 2e6)
            break; // two seconds a line already makes the point
    }
}

// ---- 2. The receive path --------------------------------------------------------------------

quint16 freeLoopbackUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0))
        return 0;
    return probe.localPort();
}

// Opens the window's UDP port; its module is `modulePort` on 127.0.0.1. Gives the port opened.
quint16 openUdp(FrmMain &window, quint16 modulePort)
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
    pumpEvents();
    return window.winsock().State() == vk37::link::SocketState::Bound ? port : 0;
}

void benchReceivePath(std::vector<LoggedWindow> &windows, const Options &options)
{
    std::printf("\n== Receive path: datagram from 127.0.0.1 until its line is in the log ==\n");
    std::printf("The real window in UDP mode; includes the loopback hop and the event loop.\n"
                "The smallest and the largest log, a frame to each in turn.\n\n");

    QUdpSocket module;
    if (!module.bind(QHostAddress::LocalHost, 0)) {
        std::printf("skipped: cannot bind a UDP socket on 127.0.0.1\n");
        return;
    }
    std::vector<LoggedWindow *> targets{&windows.front()};
    if (windows.size() > 1)
        targets.push_back(&windows.back());
    std::vector<quint16> ports;
    for (LoggedWindow *w : targets) {
        ports.push_back(openUdp(*w->window, module.localPort()));
        if (ports.back() == 0) {
            std::printf("skipped: a window could not open its UDP port\n");
            return;
        }
    }

    const QByteArray frames[] = {
        protocol::qt::wireBytes(
            *protocol::receivedSmsFrame(u"13912345678", u"2026-12-22 10:00:00", u"你好")),
        protocol::qt::wireBytes(protocol::acknowledgementFrame()),
        protocol::qt::wireBytes(protocol::failureFrame(u'1')),
    };

    std::vector<std::vector<double>> us(targets.size());
    std::vector<int> lost(targets.size(), 0);
    Clock budget;
    budget.start();
    for (int i = 0; i < options.samples && budget.elapsed() < 120000; ++i) {
        for (std::size_t t = 0; t < targets.size(); ++t) {
            const QTextDocument &document = *targets[t]->box->document();
            const int before = document.blockCount();
            Clock clock;
            clock.start();
            module.writeDatagram(frames[i % 3], QHostAddress::LocalHost, ports[t]);
            while (document.blockCount() == before && clock.elapsed() < 2000)
                pumpEvents();
            if (document.blockCount() == before) {
                ++lost[t];
                continue;
            }
            us[t].push_back(microseconds(clock));
            ++targets[t]->lines;
        }
    }

    std::printf("%10s  %12s %12s %12s  %8s\n", "lines", "median us", "mean us", "p90 us", "lost");
    std::vector<Summary> summaries;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        summaries.push_back(summarise(us[t]));
        std::printf("%10lld  %12.1f %12.1f %12.1f  %8d\n", targets[t]->size, summaries[t].median,
                    summaries[t].mean, summaries[t].p90, lost[t]);
    }
    if (targets.size() > 1)
        std::printf("\nratio of the cost at %lld lines to the first: median %.2f, mean %.2f\n",
                    targets.back()->size, summaries.back().median / summaries.front().median,
                    summaries.back().mean / summaries.front().mean);
    for (LoggedWindow *w : targets)
        w->window->findChild<QAbstractButton *>(u"CmdStart"_s)->click(); // closes
}

// ---- 3. Protocol throughput -----------------------------------------------------------------

volatile std::size_t sink = 0;

template <class Work> void throughput(const char *what, std::size_t unitsPerRun, Work work)
{
    // Warm up, then as many runs as fit in half a second, at most ten million.
    for (int i = 0; i < 1000; ++i)
        sink = sink + work();
    Clock clock;
    clock.start();
    long long runs = 0;
    while (runs < 10000000 && (runs % 1024 != 0 || clock.nsecsElapsed() < 500000000)) {
        sink = sink + work();
        ++runs;
    }
    const double ns = static_cast<double>(clock.nsecsElapsed()) / static_cast<double>(runs);
    std::printf("%-52s %10.1f ns  %12.0f /s  %8.1f M code units/s\n", what, ns, 1e9 / ns,
                static_cast<double>(unitsPerRun) * 1e3 / ns);
}

void benchProtocol()
{
    std::printf("\n== Protocol throughput ==\n\n");
    std::printf("%-52s %13s  %14s  %21s\n", "", "per run", "runs", "");

    const protocol::Text sms =
        *protocol::receivedSmsFrame(u"13912345678", u"2026-12-22 10:00:00", u"你好，明天见");
    const protocol::Text longSms = *protocol::receivedSmsFrame(
        u"13912345678", u"2026-12-22 10:00:00", protocol::Text(70, u'短'));
    const protocol::Text ack = protocol::acknowledgementFrame();
    const protocol::Text failure = protocol::failureFrame(u'1');
    const protocol::Bytes smsBytes = protocol::encodeWire(sms);
    const protocol::Text typical[] = {sms, ack, failure};
    std::size_t typicalUnits = 0;
    for (const auto &frame : typical)
        typicalUnits += frame.size();

    throughput("decodeFrame: received SMS (39 code units)", sms.size(),
               [&] { return protocol::decodeFrame(sms)->line.size(); });
    throughput("decodeFrame: received SMS, 70-unit text", longSms.size(),
               [&] { return protocol::decodeFrame(longSms)->line.size(); });
    throughput("decodeFrame: SMS + acknowledgement + failure", typicalUnits, [&] {
        std::size_t n = 0;
        for (const auto &frame : typical)
            n += protocol::decodeFrame(frame)->line.size();
        return n;
    });
    throughput("decodeWire + decodeFrame: received SMS bytes", sms.size(),
               [&] { return protocol::decodeFrame(protocol::decodeWire(smsBytes))->line.size(); });

    protocol::Text text;
    for (int i = 0; text.size() < 700; ++i)
        text.push_back(static_cast<char16_t>(u'一' + i % 500));
    text.resize(700);
    const protocol::Text number = u"13912345678";
    throughput("splitMessage + sendFrame + encodeWire: 700 units", text.size(), [&] {
        std::size_t n = 0;
        const auto parts = protocol::splitMessage(text);
        for (const auto &part : *parts)
            n += protocol::encodeWire(protocol::sendFrame(number, part)).size();
        return n;
    });
    throughput("splitMessage alone: 700 units", text.size(),
               [&] { return protocol::splitMessage(text)->size(); });
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    QApplication app(argc, argv);
    setUpApplication(app);

    std::printf("vk37-embed benchmarks (platform %s, up to %lld lines, %d samples a point)\n",
                qPrintable(QGuiApplication::platformName()), options.maxLines, options.samples);
    const auto wanted = [&](const char *section) {
        return options.only.empty() || options.only == section;
    };
    if (wanted("protocol"))
        benchProtocol();
    if (wanted("naive"))
        benchNaiveAppend();
    if (wanted("log") || wanted("receive")) {
        std::vector<LoggedWindow> windows = makeLoggedWindows(options);
        if (wanted("log"))
            benchLogAppend(windows, options);
        if (wanted("receive"))
            benchReceivePath(windows, options);
    }
    return 0;
}
