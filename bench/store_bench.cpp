// Figures for the gateway's store, measured side by side in one run on the same disk:
//
//   1. durable submissions: one message per commit (the reference), and 64 per commit;
//      1. and 2. run in alternating rounds of --seconds / 6 each;
//   2. the instant send path: single-part messages handed over and acknowledged, one commit per
//      part (acknowledge with AfterAck::HandNext), beside the one-row commit rate of 1.;
//   3. with 1,000,000 messages queued, in a fresh process: the time to open the store, the
//      status (counts by state and the oldest queued, directly and through the store's thread
//      as GET /v1/status asks it), the next message (a high one behind every normal one), and
//      the resident memory.
//
// Every loop is bounded in count and time. The store is a file in a temporary folder beside
// the working directory (--dir DIR for another disk); it is deleted at the end.
//
// Usage: vk37-store-bench [--seconds S] [--queued N] [--dir DIR]

#include "store/async_store.h"
#include "store/store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace Qt::StringLiterals;

using namespace gateway;
using namespace gateway::store;

namespace {

struct Settings {
    double seconds = 3;
    qint64 queued = 1'000'000;
    QString dir = QDir::currentPath();
};

TimeMs now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

NewMessage message(qint64 i, Priority priority = Priority::Normal)
{
    NewMessage m;
    m.to = QString::number(13800000000LL + i % 100000);
    m.text = u"Disk /var at 91%, host db-%1"_s.arg(i % 1000);
    m.priority = priority;
    m.parts = 1;
    m.expires = now() + 24 * 3'600'000LL;
    return m;
}

std::unique_ptr<Store> open(const QString &path)
{
    auto opened = openStore({u"sqlite:"_s + path});
    if (!opened) {
        std::fprintf(stderr, "cannot open the store: %s\n", qPrintable(opened.error().text));
        std::exit(1);
    }
    return std::move(opened).value();
}

// Rows committed per second with `perCommit` rows in each commit, for about `seconds`.
double commitRate(Store &store, int perCommit, double seconds)
{
    std::vector<NewMessage> batch;
    for (int i = 0; i < perCommit; ++i)
        batch.push_back(message(i));
    QElapsedTimer clock;
    clock.start();
    qint64 rows = 0;
    while (clock.elapsed() < seconds * 1000 && rows < 10'000'000) {
        auto r = store.submit(batch, now(), 1LL << 40);
        if (!r) {
            std::fprintf(stderr, "submit failed: %s\n", qPrintable(r.error().text));
            std::exit(1);
        }
        rows += perCommit;
    }
    return rows * 1000.0 / clock.elapsed();
}

struct SendRound {
    qint64 parts = 0;
    quint64 commits = 0;
};

// Single-part messages handed over and acknowledged as an instantly answering module would:
// claim once, then each acknowledgement hands the next one over.
SendRound sendPath(Store &store, double seconds)
{
    const QString module = u"127.0.0.1:1234"_s;
    const quint64 commitsBefore = store.commitCount();
    QElapsedTimer clock;
    clock.start();
    auto first = store.claimNext(module, now());
    std::optional<Message> inFlight = first ? first.value() : std::nullopt;
    qint64 parts = 0;
    while (inFlight && clock.elapsed() < seconds * 1000) {
        auto ack = store.acknowledge(inFlight->id, *inFlight->partInFlight, module,
                                     AfterAck::HandNext, now());
        if (!ack || ack->status != Change::Done) {
            std::fprintf(stderr, "acknowledge failed\n");
            std::exit(1);
        }
        ++parts;
        inFlight = ack->handedOver;
    }
    // The message left in flight is answered outside the clock, so the next round claims anew.
    if (inFlight)
        (void)store.acknowledge(inFlight->id, *inFlight->partInFlight, module, AfterAck::Pause,
                                now());
    return {parts, store.commitCount() - commitsBefore - (inFlight ? 1 : 0)};
}

void queueForSending(Store &store, qint64 count)
{
    std::vector<NewMessage> batch;
    for (qint64 i = 0; i < count; i += 1000) {
        batch.clear();
        for (int j = 0; j < 1000; ++j)
            batch.push_back(message(i + j));
        (void)store.submit(batch, now(), 1LL << 40);
    }
}

long residentKiB()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').at(0).toLong();
    }
    return -1;
}

double medianOf(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.at(samples.size() / 2);
}

// The fresh process of figure 3: opens the full store and measures.
int measureFull(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<Store> store = open(path);
    const double openMs = clock.nsecsElapsed() / 1e6;

    std::vector<double> direct;
    qint64 queued = 0;
    for (int i = 0; i < 50; ++i) {
        clock.restart();
        auto s = store->status();
        direct.push_back(clock.nsecsElapsed() / 1e6);
        queued = s->count(MessageState::Queued);
    }
    clock.restart();
    auto next = store->nextMessage(u"127.0.0.1:1234"_s, now());
    const double nextMs = clock.nsecsElapsed() / 1e6;
    const bool highNext = next && next.value() && next.value()->priority == Priority::High;
    store.reset();

    // As the HTTP route asks it: from the main thread to the store's and back.
    AsyncStore face;
    clock.restart();
    if (!face.open({u"sqlite:"_s + path}))
        return 1;
    const double faceOpenMs = clock.nsecsElapsed() / 1e6;
    std::vector<double> throughFace;
    for (int i = 0; i < 50; ++i) {
        QEventLoop loop;
        clock.restart();
        face.status(&loop, [&](const StoreResult<QueueStatus> &) {
            throughFace.push_back(clock.nsecsElapsed() / 1e6);
            loop.quit();
        });
        loop.exec();
    }
    std::printf("%lld %.2f %.3f %.3f %.3f %d %ld %.2f\n", queued, openMs, medianOf(direct),
                medianOf(throughFace), nextMs, highNext ? 1 : 0, residentKiB(), faceOpenMs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Settings settings;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == u"--measure-full" && i + 1 < args.size())
            return measureFull(args.at(++i));
        if (a == u"--seconds" && i + 1 < args.size())
            settings.seconds = args.at(++i).toDouble();
        else if (a == u"--queued" && i + 1 < args.size())
            settings.queued = args.at(++i).toLongLong();
        else if (a == u"--dir" && i + 1 < args.size())
            settings.dir = args.at(++i);
        else {
            std::fprintf(stderr,
                         "usage: vk37-store-bench [--seconds S] [--queued N] [--dir DIR]\n");
            return 2;
        }
    }

    QTemporaryDir dir(settings.dir + u"/vk37-store-bench-XXXXXX"_s);
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(settings.dir));
        return 1;
    }
    std::printf("store bench: SQLite in WAL, synchronous=FULL, in %s; %d cores\n",
                qPrintable(dir.path()), QThread::idealThreadCount());

    // 1. and 2., in alternating short rounds, so that what else the disk is doing meanwhile
    // falls on each figure alike.
    const int rounds = 6;
    const double slice = settings.seconds / rounds;
    double oneRow = 0, grouped = 0, sent = 0, commitsPerPart = 0;
    {
        std::unique_ptr<Store> store = open(dir.filePath(u"rates.sqlite"_s));
        queueForSending(*store, 200'000);
        SendRound total;
        for (int round = 0; round < rounds; ++round) {
            oneRow += commitRate(*store, 1, slice) / rounds;
            grouped += commitRate(*store, 64, slice) / rounds;
            QElapsedTimer clock;
            clock.start();
            const SendRound r = sendPath(*store, slice);
            sent += r.parts * 1000.0 / clock.elapsed() / rounds;
            total.parts += r.parts;
            total.commits += r.commits;
        }
        commitsPerPart = double(total.commits) / total.parts;
    }
    std::printf("\n== Durable submissions ==\n");
    std::printf("one row per commit (reference):  %9.0f rows/s\n", oneRow);
    std::printf("64 rows per commit:              %9.0f rows/s   %.1f x the reference\n", grouped,
                grouped / oneRow);
    std::printf(
        "\n== Instant send path (single-part messages, acknowledge hands the next over) ==\n");
    std::printf("messages/s:                      %9.0f   %.2f x the one-row commit rate (goal >= "
                "0.8)\n",
                sent, sent / oneRow);
    std::printf("commits per part:                %9.3f   (goal <= 1)\n", commitsPerPart);

    // 3.
    const QString full = dir.filePath(u"full.sqlite"_s);
    {
        std::printf("\nqueueing %lld messages...\n", settings.queued);
        std::fflush(stdout);
        std::unique_ptr<Store> store = open(full);
        QElapsedTimer clock;
        clock.start();
        std::vector<NewMessage> batch;
        qint64 made = 0;
        while (made < settings.queued && clock.elapsed() < 300'000) {
            batch.clear();
            const qint64 n = std::min<qint64>(10'000, settings.queued - made);
            for (qint64 j = 0; j < n; ++j)
                batch.push_back(message(made + j));
            if (!store->submit(batch, now(), 1LL << 40)) {
                std::fprintf(stderr, "queueing failed\n");
                return 1;
            }
            made += n;
        }
        // The one high message, behind every normal one (to a recipient of its own).
        NewMessage high = message(0, Priority::High);
        high.to = u"+8610000000000"_s;
        (void)store->submit({high}, now(), 1LL << 40);
        std::printf("queued %lld in %.1f s (%.0f rows/s in commits of 10,000)\n", made + 1,
                    clock.elapsed() / 1000.0, made * 1000.0 / clock.elapsed());
    }
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {u"--measure-full"_s, full});
    if (!child.waitForFinished(120'000) || child.exitCode() != 0) {
        std::fprintf(stderr, "the measuring process failed: %s\n",
                     child.readAllStandardError().constData());
        return 1;
    }
    const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
    if (f.size() < 8)
        return 1;
    std::printf("\n== %s messages queued, in a fresh process ==\n", f.at(0).constData());
    std::printf("open (migrations checked):       %9s ms   (goal <= 2000)\n", f.at(1).constData());
    std::printf("open through the store's thread: %9s ms\n", f.at(7).constData());
    std::printf("status, direct (median of 50):   %9s ms   (goal <= 10; counts kept by triggers "
                "in message_counts, the oldest by index)\n",
                f.at(2).constData());
    std::printf("status through the store thread: %9s ms   (median of 50, main -> store -> main)\n",
                f.at(3).constData());
    std::printf("next message:                    %9s ms   high behind every normal one handed "
                "over first: %s\n",
                f.at(4).constData(), f.at(5) == "1" ? "yes" : "NO");
    std::printf("resident memory:                 %9.1f MiB (goal <= 64)\n",
                f.at(6).toLong() / 1024.0);
    std::printf("store file:                      %9.1f MiB\n", QFileInfo(full).size() / 1048576.0);
    return 0;
}
