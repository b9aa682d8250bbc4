// The gateway's webhooks as a receiver meets them: the real vk37-smsd process beside the real
// module emulator, pushing to a receiver of the test's own on loopback (plain, and TLS with a
// certificate the test makes). Every event once per id in commit order, the API's JSON, the
// signatures checked by a separate implementation, a receiver that fails in each way, one that
// is down for a while, give-ups and the retry route, rotation, SIGHUP, and a SIGKILL mid-delivery.

#include "emulator_process.h"
#include "fleet.h"
#include "gateway_process.h"
#include "postgres_fixture.h"
#include "webhook_receiver.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

namespace {

// Two secrets as the file holds them (24 and 32 bytes).
const QByteArray SecretA = "whsec_" + QByteArray(24, 'a').toBase64();
const QByteArray SecretB = "whsec_" + QByteArray(32, 'b').toBase64();

QJsonObject bodyOf(const ReceivedRequest &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

QStringList typesOf(const QList<ReceivedRequest> &requests)
{
    QStringList types;
    for (const ReceivedRequest &r : requests)
        types << bodyOf(r).value(u"type"_s).toString();
    return types;
}

qint64 eventNumber(const ReceivedRequest &r)
{
    const QByteArray id = r.header("webhook-id");
    return id.startsWith("evt_") ? id.sliced(4).toLongLong() : -1;
}

// The bytes of "data" in a body {"type":...,"timestamp":...,"data":{...}}.
QByteArray dataBytes(const QByteArray &body)
{
    const qsizetype at = body.indexOf(",\"data\":");
    if (at < 0 || !body.endsWith('}'))
        return {};
    return body.sliced(at + 8).chopped(1);
}

qint64 idOf(const std::optional<test_http::Reply> &reply)
{
    return reply ? jsonObject(*reply).value(u"id"_s).toInteger() : 0;
}

QByteArray section(const QByteArray &name, const QByteArray &url, const QByteArray &events,
                   const QByteArray &more = {})
{
    return "[webhook " + name + "]\nurl = " + url + "\nevents = " + events +
           "\nsecret-file = " + name + ".secret\ntimeout = 1\n" + more + "\n";
}

QJsonObject webhookState(GatewayProcess &gateway, const QString &name)
{
    const auto reply = gateway.request("GET", "/v1/webhooks");
    if (!reply || reply->status != 200)
        return {};
    for (const QJsonValue &v : jsonObject(*reply).value(u"webhooks"_s).toArray())
        if (v.toObject().value(u"name"_s).toString() == name)
            return v.toObject();
    return {};
}

} // namespace

class TstGatewayWebhooks : public QObject
{
    Q_OBJECT

private slots:
    void everyEventOnceInCommitOrder();
    void failedAttemptsAreRetried_data();
    void failedAttemptsAreRetried();
    void receiverDownForAWhile();
    void givenUpAndSentAgain();
    void givenUpWhenTooOld();
    void killedMidDelivery();
    void rotatedSecretsSignBoth();
    void overTlsWithTheTestsCertificate();
    void sighupAddsChangesAndRemoves();
    void unusableSecretIsBadConfiguration();
    void fleetDeliversEachEventOnce();

private:
    bool startWith(GatewayProcess &gateway, const EmulatorProcess &emulator,
                   const QByteArray &sections, const QStringList &more = {});
};

bool TstGatewayWebhooks::startWith(GatewayProcess &gateway, const EmulatorProcess &emulator,
                                   const QByteArray &sections, const QStringList &more)
{
    const QString config = gateway.writeConfig(sections);
    return gateway.start(emulator.tcpPort(), QStringList{u"--config"_s, config} + more);
}

// A message's every state and two inbox entries reach the receiver once each, in commit order,
// on one connection, each body the type, the time and the API's own JSON of the message or the
// entry, signed so that a separate implementation verifies it.
void TstGatewayWebhooks::everyEventOnceInCommitOrder()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    WebhookReceiver receiver;
    QVERIFY(receiver.listen());
    GatewayProcess gateway;
    QVERIFY(startWith(gateway, emulator, section("a", receiver.url(), "inbox message")));
    QVERIFY(gateway.waitForLog(QRegularExpression(u"link up to "_s)));
    QVERIFY(QFile::exists(gateway.statePath(u"a.secret"_s)));
    QCOMPARE(QFile(gateway.statePath(u"a.secret"_s)).permissions() & 0x0077, 0);

    const qint64 id = idOf(gateway.submit(u"10086"_s, u"hello"_s));
    QVERIFY(id > 0);
    const auto final = gateway.waitFinal(id);
    QVERIFY(final);
    QCOMPARE(final->value(u"state"_s).toString(), u"sent"_s);
    emulator.command(u"sms-at \"2026-12-22 10:00:00\" 10086 \"first\""_s);
    QVERIFY(receiver.waitForRequests(4)); // the module reports one SMS at a time
    emulator.command(u"sms-at \"2026-12-22 10:00:01\" 10087 \"second\""_s);

    QVERIFY(receiver.waitForRequests(5));
    const QList<ReceivedRequest> got = receiver.requests();
    QCOMPARE(typesOf(got), (QStringList{u"message.queued"_s, u"message.sending"_s,
                                        u"message.sent"_s, u"inbox.received"_s,
                                        u"inbox.received"_s}));
    for (qsizetype i = 0; i < got.size(); ++i) {
        const ReceivedRequest &r = got[i];
        QCOMPARE(r.method, "POST");
        QCOMPARE(r.target, "/hook");
        QCOMPARE(r.header("content-type"), "application/json");
        QCOMPARE(r.connection, 1);
        if (i > 0)
            QVERIFY(eventNumber(r) > eventNumber(got[i - 1]));
        const qint64 timestamp = r.header("webhook-timestamp").toLongLong();
        QVERIFY(qAbs(timestamp - QDateTime::currentSecsSinceEpoch()) < 60);
        QVERIFY(r.body.startsWith("{\"type\":\"" + bodyOf(r).value(u"type"_s).toString().toLatin1() +
                                  "\",\"timestamp\":\""));
    }
    QCOMPARE(receiver.connections(), 1);

    // The message as the API writes it, byte for byte, at the time of each change.
    const auto now = gateway.request("GET", "/v1/messages/" + QByteArray::number(id));
    QVERIFY(now);
    QCOMPARE(dataBytes(got[2].body), now->body);
    const QJsonObject sending = QJsonDocument::fromJson(dataBytes(got[1].body)).object();
    QCOMPARE(sending.value(u"id"_s).toInteger(), id);
    QCOMPARE(sending.value(u"state"_s).toString(), u"sending"_s);
    const auto inbox = gateway.request("GET", "/v1/inbox");
    QVERIFY(inbox);
    const QJsonArray entries = jsonObject(*inbox).value(u"messages"_s).toArray();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(QJsonDocument::fromJson(dataBytes(got[3].body)).object(), entries[0].toObject());
    QCOMPARE(QJsonDocument::fromJson(dataBytes(got[4].body)).object(), entries[1].toObject());
    QCOMPARE(entries[1].toObject().value(u"text"_s).toString(), u"second"_s);

    QCOMPARE(verifiedBySeparateCheck(got, gateway.statePath(u"a.secret"_s)), 5);
    // A body changed by one byte no longer verifies.
    QList<ReceivedRequest> forged{got[0]};
    forged[0].body.replace("queued", "sent!!");
    QCOMPARE(verifiedBySeparateCheck(forged, gateway.statePath(u"a.secret"_s)), 0);

    const QJsonObject state = webhookState(gateway, u"a"_s);
    QCOMPARE(state.value(u"backlog"_s).toInt(), 0);
    QCOMPARE(state.value(u"failing"_s).toBool(), false);
    QCOMPARE(state.value(u"last_success"_s).toObject().value(u"status"_s).toInt(), 200);
    QCOMPARE(state.value(u"url"_s).toString(), QString::fromLatin1(receiver.url()));
    QCOMPARE(state.value(u"events"_s).toArray().size(), 8);
    const auto metrics = gateway.request("GET", "/metrics");
    QVERIFY(metrics);
    QVERIFY(metrics->body.contains("\nvk37_smsd_webhook_deliveries_total{webhook=\"a\"} 5\n"));
    QVERIFY(metrics->body.contains("\nvk37_smsd_webhook_backlog{webhook=\"a\"} 0\n"));
    QCOMPARE(receiver.requests().size(), 5); // nothing twice
}

void TstGatewayWebhooks::failedAttemptsAreRetried_data()
{
    QTest::addColumn<int>("way");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logged");

    using Way = WebhookReceiver::Way;
    QTest::newRow("hangs") << int(Way::Hang) << 0 << u"no whole answer within 1 s"_s;
    QTest::newRow("trickles") << int(Way::Trickle) << 0 << u"no whole answer within 1 s"_s;
    QTest::newRow("answers 1 GB") << int(Way::Huge) << 0 << u"an answer over 64 KiB"_s;
    QTest::newRow("resets") << int(Way::Reset) << 0 << u"closed"_s;
    QTest::newRow("redirects") << int(Way::Redirect) << 0
                               << u"HTTP 302, a redirect \\(not followed\\)"_s;
    QTest::newRow("503") << int(Way::Status) << 503 << u"HTTP 503"_s;
    QTest::newRow("429") << int(Way::Status) << 429 << u"HTTP 429"_s;
    QTest::newRow("408") << int(Way::Status) << 408 << u"HTTP 408"_s;
}

// A receiver that fails in one way: bounded by the timeout or the 64 KiB, logged, and the same
// event (the same webhook-id and body) tried again until it is answered 2xx.
void TstGatewayWebhooks::failedAttemptsAreRetried()
{
    QFETCH(int, way);
    QFETCH(int, status);
    QFETCH(QString, logged);

    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    WebhookReceiver receiver;
    QVERIFY(receiver.listen());
    // Twice: Qt sends a request again once by itself when its connection closes before any
    // answer (the same request, the same webhook-id).
    receiver.answerNext({{WebhookReceiver::Way(way), status}, {WebhookReceiver::Way(way), status}});
    GatewayProcess gateway;
    QVERIFY(startWith(gateway, emulator, section("a", receiver.url(), "queued")));

    QVERIFY(idOf(gateway.submit(u"10086"_s, u"once"_s)) > 0);
    QVERIFY(gateway.waitForLog(QRegularExpression(
        u"webhook a: event evt_\\d+ \\(message.queued\\) not delivered \\(attempt 1\\): .*"_s +
        logged + u".*; tried again in \\d"_s)));
    // Delivered in the end: the next event follows, after every attempt of the first, each
    // with its id and body.
    QVERIFY(idOf(gateway.submit(u"10086"_s, u"twice"_s)) > 0);
    QVERIFY(QTest::qWaitFor([&] {
        const auto &r = receiver.requests();
        return !r.isEmpty() && r.back().header("webhook-id") != r.front().header("webhook-id");
    }, 20000));
    const QList<ReceivedRequest> got = receiver.requests();
    QVERIFY(got.size() >= 3);
    for (qsizetype i = 1; i + 1 < got.size(); ++i) {
        QCOMPARE(got[i].header("webhook-id"), got[0].header("webhook-id"));
        QCOMPARE(got[i].body, got[0].body);
    }
    QVERIFY(eventNumber(got.back()) > eventNumber(got[0]));
    const auto metrics = gateway.request("GET", "/metrics");
    QVERIFY(metrics);
    QVERIFY(metrics->body.contains("\nvk37_smsd_webhook_failures_total{webhook=\"a\"} 2\n") ||
            metrics->body.contains("\nvk37_smsd_webhook_failures_total{webhook=\"a\"} 1\n"));
}

// A receiver down for a while: the events wait, in order, and the endpoint shows as failing
// with its backlog; once it is back each arrives once, in commit order.
void TstGatewayWebhooks::receiverDownForAWhile()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    WebhookReceiver receiver;
    QVERIFY(receiver.listen());
    receiver.stop();
    GatewayProcess gateway;
    QVERIFY(startWith(gateway, emulator, section("a", receiver.url(), "queued")));
    QList<qint64> ids;
    for (int i = 0; i < 3; ++i) {
        ids << idOf(gateway.submit(u"10086"_s, u"while it is down %1"_s.arg(i)));
        QVERIFY(ids.back() > 0);
    }
    QVERIFY(gateway.waitForLog(QRegularExpression(u"not delivered \\(attempt 2\\): .*refused"_s)));
    const QJsonObject down = webhookState(gateway, u"a"_s);
    QCOMPARE(down.value(u"failing"_s).toBool(), true);
    QCOMPARE(down.value(u"backlog"_s).toInt(), 3);
    QVERIFY(down.value(u"oldest_age"_s).isDouble());
    QVERIFY(down.value(u"last_failure"_s).toObject().value(u"status"_s).isNull());
    QVERIFY(down.value(u"last_success"_s).isNull());

    QVERIFY(receiver.listen());
    QVERIFY(receiver.waitForRequests(3, 20000));
    const QList<ReceivedRequest> got = receiver.requests();
    for (int i = 0; i < 3; ++i) {
        const QJsonObject data = bodyOf(got[i]).value(u"data"_s).toObject();
        QCOMPARE(data.value(u"id"_s).toInteger(), ids[i]);
    }
    QVERIFY(gateway.waitForLog(QRegularExpression(u"webhook a: delivered again"_s)));
    QTRY_COMPARE(webhookState(gateway, u"a"_s).value(u"backlog"_s).toInt(), 0);
    QCOMPARE(receiver.requests().size(), 3);
}

// A 4xx other than 408 and 429 gives the event up at once and the next follows; the retry route
// sends it again with its own id.
void TstGatewayWebhooks::givenUpAndSentAgain()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    WebhookReceiver receiver;
    QVERIFY(receiver.listen());
    receiver.answerNext({{WebhookReceiver::Way::Status, 400}});
    GatewayProcess gateway;
    QVERIFY(startWith(gateway, emulator, section("a", receiver.url(), "queued")));

    QVERIFY(idOf(gateway.submit(u"10086"_s, u"refused"_s)) > 0);
    QVERIFY(gateway.waitForLog(QRegularExpression(
        u"webhook a: event evt_\\d+ \\(message.queued\\) given up after 1 attempt\\(s\\): HTTP 400"_s)));
    QVERIFY(idOf(gateway.submit(u"10086"_s, u"taken"_s)) > 0);
    QVERIFY(receiver.waitForRequests(2));
    const QByteArray refusedId = receiver.requests()[0].header("webhook-id");
    QVERIFY(receiver.requests()[1].header("webhook-id") != refusedId);

    QJsonObject state = webhookState(gateway, u"a"_s);
    QCOMPARE(state.value(u"given_up"_s).toInt(), 1);
    QCOMPARE(state.value(u"last_failure"_s).toObject().value(u"status"_s).toInt(), 400);

    const auto unknown = gateway.request("POST", "/v1/webhooks/b/retry");
    QVERIFY(unknown);
    QCOMPARE(unknown->status, 404);
    const auto retried = gateway.request("POST", "/v1/webhooks/a/retry");
    QVERIFY(retried);
    QCOMPARE(retried->status, 200);
    QCOMPARE(retried->body, "{\"name\":\"a\",\"resent\":1}");
    QVERIFY(receiver.waitForRequests(3));
    QCOMPARE(receiver.requests()[2].header("webhook-id"), refusedId);
    QCOMPARE(receiver.requests()[2].body, receiver.requests()[0].body);
    QTRY_COMPARE(webhookState(gateway, u"a"_s).value(u"given_up"_s).toInt(), 0);
    const auto metrics = gateway.request("GET", "/metrics");
    QVERIFY(metrics);
    QVERIFY(metrics->body.contains("\nvk37_smsd_webhook_given_up_total{webhook=\"a\"} 1\n"));
}

// An event its receiver never takes is given up once it is older than --webhook-max-age, with
// one line, and counted.
void TstGatewayWebhooks::givenUpWhenTooOld()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    WebhookReceiver receiver;
    QVERIFY(receiver.listen());
    receiver.setOtherwise({WebhookReceiver::Way::Status, 500});
    GatewayProcess gateway;
    QVERIFY(startWith(gateway, emulator, section("a", receiver.url(), "queued"),
                      {u"--webhook-max-age"_s, u"2s"_s}));
    QVERIFY(idOf(gateway.submit(u"10086"_s, u"never taken"_s)) > 0);
    QVERIFY(gateway.waitForLog(QRegularExpression(
        u"webhook a: event evt_\\d+ \\(message.queued\\) given up after \\d+ attempt\\(s\\): "
        "older than --webhook-max-age"_s)));
    QCOMPARE(gateway.logCount(QRegularExpression(u"given up"_s)), 1);
    QCOMPARE(webhookState(gateway, u"a"_s).value(u"given_up"_s).toInt(), 1);
}

// SIGKILL while the receiver holds a request unanswered: after the restart the same event comes
// again, with the same id and body, then the ones after it; nothing committed is lost.
void TstGatewayWebhooks::killedMidDelivery()
{
    EmulatorProcess emulator({u"--silent"_s});
    QVERIFY(emulator.isListening());
    WebhookReceiver receiver;
    QVERIFY(receiver.listen());
    receiver.answerNext({{WebhookReceiver::Way::Hang, 0}});
    GatewayProcess gateway;
    const QByteArray sections = section("a", receiver.url(), "message");
    QVERIFY(startWith(gateway, emulator, sections));
    const qint64 id = idOf(gateway.submit(u"10086"_s, u"in flight at the kill"_s));
    QVERIFY(id > 0);
    QVERIFY(receiver.waitForRequests(1));
    QVERIFY(emulator.waitForLines(QRegularExpression(u" part #\\d+ to "_s)));
    gateway.kill();

    QVERIFY(startWith(gateway, emulator, sections));
    // The queued event again, then sending (committed before the kill), then uncertain (the
    // start's recovery of the part in flight).
    QVERIFY(receiver.waitForRequests(4));
    const QList<ReceivedRequest> got = receiver.requests();
    QCOMPARE(got[1].header("webhook-id"), got[0].header("webhook-id"));
    QCOMPARE(got[1].body, got[0].body);
    QCOMPARE(typesOf(got.mid(1)),
             (QStringList{u"message.queued"_s, u"message.sending"_s, u"message.uncertain"_s}));
    QVERIFY(eventNumber(got[2]) > eventNumber(got[1]));
    QVERIFY(eventNumber(got[3]) > eventNumber(got[2]));
}

// A secret file of two lines signs with both (the new first); after the old one is taken out
// and SIGHUP, with the new one alone. The separate check verifies every signature.
void TstGatewayWebhooks::rotatedSecretsSignBoth()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    WebhookReceiver receiver;
    QVERIFY(receiver.listen());
    GatewayProcess gateway;
    const QString secret = gateway.statePath(u"a.secret"_s);
    QFile file(secret);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(SecretB + "\n" + SecretA + "\n");
    file.close();
    QVERIFY(startWith(gateway, emulator, section("a", receiver.url(), "queued")));

    QVERIFY(idOf(gateway.submit(u"10086"_s, u"both"_s)) > 0);
    QVERIFY(receiver.waitForRequests(1));
    QCOMPARE(receiver.requests()[0].header("webhook-signature").count(' '), 1);
    QCOMPARE(verifiedBySeparateCheck(receiver.requests(), secret, true), 1);

    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(SecretB + "\n");
    file.close();
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForLog(QRegularExpression(u"configuration read again|reload"_s)));
    QVERIFY(idOf(gateway.submit(u"10086"_s, u"new"_s)) > 0);
    QVERIFY(receiver.waitForRequests(2));
    const ReceivedRequest &after = receiver.requests()[1];
    QVERIFY(after.header("webhook-signature").startsWith("v1,"));
    QVERIFY(!after.header("webhook-signature").contains(' '));
    QCOMPARE(verifiedBySeparateCheck({after}, secret, true), 1);
}

// HTTPS to a receiver whose certificate the test made: delivered with it as the endpoint's
// ca-file, refused (logged, tried again) by an endpoint that trusts the system's authorities.
void TstGatewayWebhooks::overTlsWithTheTestsCertificate()
{
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start(u"openssl"_s,
                  {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
                   u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s, u"-keyout"_s,
                   dir.filePath(u"key.pem"_s), u"-out"_s, dir.filePath(u"cert.pem"_s), u"-days"_s,
                   u"1"_s, u"-subj"_s, u"/CN=127.0.0.1"_s, u"-addext"_s,
                   u"subjectAltName=IP:127.0.0.1"_s});
    QVERIFY(openssl.waitForFinished(20000));
    QCOMPARE(openssl.exitCode(), 0);
    QFile certFile(dir.filePath(u"cert.pem"_s));
    QFile keyFile(dir.filePath(u"key.pem"_s));
    QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    const QSslCertificate certificate(certFile.readAll());
    const QSslKey key(keyFile.readAll(), QSsl::Ec);
    QVERIFY(!certificate.isNull() && !key.isNull());

    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    WebhookReceiver receiver(certificate, key);
    QVERIFY(receiver.listen());
    QVERIFY(receiver.url().startsWith("https://127.0.0.1:"));
    GatewayProcess gateway;
    QVERIFY(startWith(gateway, emulator,
                      section("trusting", receiver.url("/trusting"), "queued",
                              "ca-file = " + dir.filePath(u"cert.pem"_s).toUtf8()) +
                          section("system", receiver.url("/system"), "queued")));
    QVERIFY(idOf(gateway.submit(u"10086"_s, u"over TLS"_s)) > 0);
    QVERIFY(receiver.waitForRequests(1));
    QCOMPARE(receiver.requests()[0].target, "/trusting");
    QCOMPARE(verifiedBySeparateCheck(receiver.requests(),
                                     gateway.statePath(u"trusting.secret"_s)),
             1);
    QVERIFY(gateway.waitForLog(
        QRegularExpression(u"webhook system: event evt_\\d+ \\(message.queued\\) not delivered "
                           "\\(attempt 1\\): .*certificate"_s)));
    QTRY_COMPARE(webhookState(gateway, u"trusting"_s).value(u"backlog"_s).toInt(), 0);
    QCOMPARE(receiver.requests().size(), 1);
}

// SIGHUP: an endpoint added starts with the events after it; one removed hears no more and is
// shown as removed; one whose events change takes the new ones.
void TstGatewayWebhooks::sighupAddsChangesAndRemoves()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    WebhookReceiver first;
    WebhookReceiver second;
    QVERIFY(first.listen() && second.listen());
    GatewayProcess gateway;
    QVERIFY(startWith(gateway, emulator, section("a", first.url(), "queued")));
    QVERIFY(idOf(gateway.submit(u"10086"_s, u"before"_s)) > 0);
    QVERIFY(first.waitForRequests(1));

    gateway.writeConfig(section("b", second.url(), "queued"));
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForLog(QRegularExpression(u"webhook a removed"_s)));
    QVERIFY(idOf(gateway.submit(u"10086"_s, u"after"_s)) > 0);
    QVERIFY(second.waitForRequests(1));
    QCOMPARE(bodyOf(second.requests()[0]).value(u"data"_s).toObject().value(u"text"_s).toString(),
             u"after"_s);
    const QJsonObject removed = webhookState(gateway, u"a"_s);
    QCOMPARE(removed.value(u"configured"_s).toBool(), false);
    QVERIFY(removed.value(u"removed"_s).isString());
    QCOMPARE(first.requests().size(), 1);

    // A bad section on SIGHUP keeps the running ones.
    gateway.writeConfig(section("b", "ftp://127.0.0.1/x", "queued"));
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForLog(QRegularExpression(u"url .* takes an http or https URL"_s)));
    QVERIFY(idOf(gateway.submit(u"10086"_s, u"still"_s)) > 0);
    QVERIFY(second.waitForRequests(2));
}

// A secret file that holds no usable secret: the gateway does not start, exit 2, one line.
void TstGatewayWebhooks::unusableSecretIsBadConfiguration()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    QFile file(gateway.statePath(u"a.secret"_s));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("whsec_" + QByteArray(23, 'a').toBase64() + "\n"); // 23 bytes: too short
    file.close();
    const QString config = gateway.writeConfig(section("a", "http://127.0.0.1:9/hook", "inbox"));
    gateway.launch({u"--module-host"_s, u"127.0.0.1"_s, u"--module-port"_s,
                    QString::number(emulator.tcpPort()), u"--listen"_s, u"127.0.0.1:8037"_s,
                    u"--config"_s, config});
    QVERIFY(gateway.waitForExit());
    QCOMPARE(gateway.process.exitCode(), 2);
    QCOMPARE(gateway.logCount(QRegularExpression(u"a.secret, line 1: not a secret"_s)), 1);
}

// A fleet of two gateways on PostgreSQL with the same endpoint: the fleet's events, whichever
// gateway made them, delivered once each in commit order by the one gateway that holds the
// endpoint.
void TstGatewayWebhooks::fleetDeliversEachEventOnce()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    WebhookReceiver receiver;
    QVERIFY(receiver.listen());
    QTemporaryDir dir;
    const QString config = dir.filePath(u"fleet.conf"_s);
    const QString secret = dir.filePath(u"a.secret"_s);
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[webhook a]\nurl = " + receiver.url() + "\nevents = queued sent\nsecret-file = " +
               secret.toUtf8() + "\n");
    file.close();
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(2, {}, {u"--config"_s, config}), qPrintable(fleet.error()));

    constexpr int Messages = 10;
    QList<qint64> ids;
    for (int n = 0; n < Messages; ++n) {
        ids << idOf(fleet.gateway(n % 2).submit(u"1390000%1"_s.arg(n), u"fleet %1"_s.arg(n)));
        QVERIFY(ids.back() > 0);
    }
    for (qint64 id : ids) {
        const auto final = fleet.gateway(0).waitFinal(id, 20);
        QVERIFY(final);
        QCOMPARE(final->value(u"state"_s).toString(), u"sent"_s);
    }
    if (!receiver.waitForRequests(2 * Messages, 20000)) {
        for (int i = 0; i < 2; ++i)
            qWarning() << "gateway" << i << receiver.requests().size()
                       << fleet.gateway(i).logLines().filter(u"webhook"_s);
        QFAIL("not every event came");
    }
    const QList<ReceivedRequest> got = receiver.requests();
    QSet<QByteArray> seen;
    QHash<qint64, QStringList> statesOf;
    for (qsizetype i = 0; i < got.size(); ++i) {
        QVERIFY2(!seen.contains(got[i].header("webhook-id")), got[i].header("webhook-id"));
        seen.insert(got[i].header("webhook-id"));
        if (i > 0)
            QVERIFY(eventNumber(got[i]) > eventNumber(got[i - 1]));
        const QJsonObject data = bodyOf(got[i]).value(u"data"_s).toObject();
        statesOf[data.value(u"id"_s).toInteger()] << data.value(u"state"_s).toString();
    }
    for (qint64 id : ids)
        QCOMPARE(statesOf.value(id), (QStringList{u"queued"_s, u"sent"_s}));
    QCOMPARE(verifiedBySeparateCheck(got, secret), 2 * Messages);

    const QString holder = webhookState(fleet.gateway(1), u"a"_s).value(u"holder"_s).toString();
    QVERIFY2(holder == Fleet::nameOf(0) || holder == Fleet::nameOf(1), qPrintable(holder));
    QCOMPARE(webhookState(fleet.gateway(0), u"a"_s).value(u"backlog"_s).toInt(), 0);
    QCOMPARE(receiver.requests().size(), 2 * Messages);
}

QTEST_GUILESS_MAIN(TstGatewayWebhooks)
#include "tst_gateway_webhooks.moc"
