// The webhooks' figures, each beside a reference measured in the same run, in one process: the
// gateway's store (SQLite in a temporary folder) and its webhooks pushing to a receiver of the
// benchmark's own on 127.0.0.1 that answers every request at once.
//
//   1. Idle: an inbox entry committed -> its webhook request received (median of N), beside one
//      plain POST of Qt's network access to the same receiver (the floor of any client).
//   2. 10,000 events to one endpoint: events per second, beside sequential plain POSTs of the
//      same bodies; and the extra commits per event (the webhooks' own commits / events).
//
// Run: build/<dir>/bench/vk37-webhook-bench [--samples N] [--events N]

#include "store/async_store.h"
#include "webhook/webhooks.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;
using namespace gateway;
using namespace gateway::store;

namespace {

// Answers 200 to every request as soon as it is read whole; tells each one's arrival.
class Receiver : public QObject
{
public:
    // Runs once for each complete request, after its answer has been handed to the socket. While
    // it is empty, requests are answered but not counted.
    std::function<void(const QByteArray &body)> onRequest;

    // Port 0 lets the system pick a free port, so url() names a usable address only after this has
    // returned true.
    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // drained until it gives null.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                // Moves ownership from m_server to the receiver, so a socket lives until the
                // receiver is destroyed.
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return u"http://127.0.0.1:%1/hook"_s.arg(m_server.serverPort()); }

private:
    // readyRead can bring part of a request or several at once. The bytes gather in a buffer per
    // socket; the loop takes out whole requests and leaves an unfinished one for the next signal.
    void read(QTcpSocket *s)
    {
        QByteArray &b = m_buffers[s];
        b += s->readAll();
        for (;;) {
            const qsizetype end = b.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Header names may come in either case, so the search runs on a lower-case copy whose
            // offsets still fit b. The name with its colon is 15 characters: for "Content-Length:
            // 42" found at 100, the line ends at 118 and the 3 characters from 115 trim to 42.
            const qsizetype at = b.toLower().indexOf("content-length:");
            const qsizetype lineEnd = b.indexOf("\r\n", at);
            const qsizetype length = b.mid(at + 15, lineEnd - at - 15).trimmed().toLongLong();
            // A head of 120 bytes and a body of 42 need 120 + 4 + 42 = 166 bytes, the 4 being the
            // blank line's.
            if (b.size() < end + 4 + length)
                return;
            const QByteArray body = b.mid(end + 4, length);
            b.remove(0, end + 4 + length);
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            if (onRequest)
                onRequest(body);
        }
    }
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// Runs this thread's events until done() holds. The condition is tested before the time, so one
// already met returns true at once; one that is always false makes a pause during which events are
// still handled.
bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        // A round handles events for at most 10 ms, so a steady stream of them cannot keep the
        // condition and the timeout from being looked at.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

InboxEntry entry(int n)
{
    InboxEntry e;
    e.kind = InboxKind::Sms;
    e.from = u"10086"_s;
    e.time = u"2026-12-22 10:00:00"_s;
    e.text = u"benchmark entry %1"_s.arg(n);
    e.received = QDateTime::currentMSecsSinceEpoch();
    e.module = u"bench"_s;
    return e;
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values: 1, 2, 3,
// 4 gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int samples = 200;
    int events = 10000;
    const QStringList args = app.arguments();
    // An option standing last, without a value, is ignored.
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"--samples"_s)
            samples = args[i + 1].toInt();
        if (args[i] == u"--events"_s)
            events = args[i + 1].toInt();
    }

    // Declared before the store and the webhooks, so the folder is removed only after both are
    // destroyed.
    QTemporaryDir dir;
    const QString url = u"sqlite:"_s + dir.filePath(u"bench.sqlite"_s);
    AsyncStore store;
    if (!store.open({url})) {
        std::fprintf(stderr, "the store did not open\n");
        return 1;
    }
    Receiver receiver;
    if (!receiver.listen())
        return 1;
    QFile secret(dir.filePath(u"a.secret"_s));
    secret.open(QIODevice::WriteOnly);
    secret.write("whsec_" + QByteArray(32, 's').toBase64() + "\n");
    // Closing writes out the buffered secret before configure() is given the file's name.
    secret.close();

    webhook::Webhooks webhooks(url, u"bench"_s);
    bool registered = false;
    // Connected before configure(), so a signal sent during that call is not missed.
    QObject::connect(&webhooks, &webhook::Webhooks::endpointsRegistered, &webhooks,
                     [&registered] { registered = true; });
    QObject::connect(&store, &AsyncStore::inboxAppended, &webhooks,
                     &webhook::Webhooks::eventsMayBeWaiting);
    const QString refusal = webhooks.configure({{u"a"_s,
                                                 receiver.url(),
                                                 {u"inbox.received"_s},
                                                 secret.fileName(),
                                                 {},
                                                 std::chrono::seconds(10)}},
                                               std::chrono::hours(24));
    if (!refusal.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(refusal));
        return 1;
    }
    // Registered once an entry is delivered.
    int received = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 receivedAt = 0;
    // Counts webhook requests and plain POSTs alike, so each measurement below compares with a
    // count taken just before it.
    receiver.onRequest = [&](const QByteArray &) {
        ++received;
        receivedAt = clock.nsecsElapsed();
    };
    spinUntil([&] { return registered; }, 10000);
    // A first entry, not counted: the endpoint registered, the connection made.
    store.appendInbox({entry(-1)}, &store, [](const StoreResult<std::vector<InboxEntry>> &) {});
    if (!spinUntil([&] { return received > 0; }, 10000)) {
        std::fprintf(stderr, "no request came\n");
        return 1;
    }
    spinUntil([] { return false; }, 50);

    // 1. Idle latency.
    std::vector<double> latencies;
    for (int i = 0; i < samples; ++i) {
        const int before = received;
        qint64 committedAt = 0;
        store.appendInbox({entry(i)}, &store, [&](const StoreResult<std::vector<InboxEntry>> &) {
            committedAt = clock.nsecsElapsed();
        });
        // The request and the store's callback may come in either order. Waiting for both also
        // keeps committedAt, captured by reference, alive until it is written.
        if (!spinUntil([&] { return received > before && committedAt > 0; }, 10000)) {
            std::fprintf(stderr, "no request for entry %d\n", i);
            return 1;
        }
        latencies.push_back(double(receivedAt - committedAt) / 1e6);
        // Idle again: its commit done before the next entry.
        spinUntil([] { return false; }, 5);
    }
    QNetworkAccessManager plain;
    std::vector<double> reference;
    const QByteArray sampleBody =
        "{\"type\":\"inbox.received\",\"timestamp\":\"2026-12-22T10:00:00Z\","
        "\"data\":{\"id\":1,\"kind\":\"sms\",\"from\":\"10086\"}}";
    for (int i = 0; i < samples; ++i) {
        QNetworkRequest request{QUrl(receiver.url())};
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const int before = received;
        // Read before post(), so the client's own work on the request is part of the reference.
        const qint64 sentAt = clock.nsecsElapsed();
        QNetworkReply *reply = plain.post(request, sampleBody);
        spinUntil([&] { return received > before; }, 10000);
        reference.push_back(double(receivedAt - sentAt) / 1e6);
        // Waited for after the figure is taken, so the next POST does not overlap this one.
        spinUntil([&] { return reply->isFinished(); }, 10000);
        reply->deleteLater();
    }
    std::printf("webhook idle: inbox entry committed -> request received, median %.2f ms "
                "(reference: a plain POST sent -> received, median %.2f ms; ratio %.1f), %d "
                "samples\n",
                median(latencies), median(reference),
                median(reference) > 0 ? median(latencies) / median(reference) : 0.0, samples);

    // 2. Throughput.
    const int start = received;
    // Leaves the commits of the first entry and the idle samples out of the figure.
    const quint64 commitsBefore = webhooks.commitCount();
    QElapsedTimer took;
    took.start();
    // Batches are queued without waiting for the store: 1,200 events go as 500, 500 and 200.
    // Appending therefore counts in the measured time.
    for (int n = 0; n < events; n += 500) {
        std::vector<InboxEntry> batch;
        for (int k = n; k < std::min(events, n + 500); ++k)
            batch.push_back(entry(k));
        store.appendInbox(std::move(batch), &store,
                          [](const StoreResult<std::vector<InboxEntry>> &) {});
    }
    if (!spinUntil([&] { return received - start >= events; }, 600000)) {
        std::fprintf(stderr, "only %d of %d events came\n", received - start, events);
        return 1;
    }
    // Taken before the wait for commits, which can last 10 s and must not lower the rate.
    const double seconds = double(took.nsecsElapsed()) / 1e9;
    // The last one's commit.
    spinUntil([&] { return webhooks.commitCount() - commitsBefore >= quint64(events); }, 10000);
    const quint64 commits = webhooks.commitCount() - commitsBefore;

    int answered = 0;
    took.restart();
    // Each finished reply starts the next POST, so one request is under way at a time. The lambda
    // calls itself through next by reference, so next must outlive the replies; the wait below
    // keeps it in scope.
    std::function<void()> next = [&] {
        if (answered == events)
            return;
        QNetworkRequest request{QUrl(receiver.url())};
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = plain.post(request, sampleBody);
        // The reply is captured by value because the local pointer is gone when the signal comes,
        // and deleteLater() is used because the reply is still emitting it.
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            reply->deleteLater();
            ++answered;
            next();
        });
    };
    next();
    spinUntil([&] { return answered == events; }, 600000);
    const double referenceSeconds = double(took.nsecsElapsed()) / 1e9;
    // 2,500 commits for 10,000 events would print as 0.250 per event.
    std::printf("webhook throughput: %d events to one endpoint in %.2f s, %.0f events/s "
                "(reference: sequential plain POSTs, %.0f requests/s; ratio %.2f); extra commits "
                "per event %.3f\n",
                events, seconds, events / seconds, events / referenceSeconds,
                (events / seconds) / (events / referenceSeconds), double(commits) / events);
    return 0;
}
