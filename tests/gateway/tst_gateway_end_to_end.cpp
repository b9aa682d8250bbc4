// The whole gateway as its clients meet it: the real vk37-smsd process, the real module emulator
// process, real HTTP over loopback. Sending part by part, the inbox's long poll, a stop while a
// part is in flight, the module going away and coming back, a store that cannot write, and a
// request answered while idle connections are held.

#include "emulator_process.h"
#include "gateway_process.h"
#include "support/wire_bytes.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QRegularExpression PartLine(u" part #\\d+ to "_s);

// 150 code units, each part of it told apart from the others.
QString textOf150()
{
    QString text;
    for (int i = 0; text.size() < 150; ++i)
        text += QString::number(i % 10);
    return text.left(150);
}

qint64 idOf(const std::optional<test_http::Reply> &reply)
{
    return reply ? jsonObject(*reply).value(u"id"_s).toInteger() : 0;
}

} // namespace

class TstGatewayEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void partsGoOneAnswerAtATime();
    void inboxLongPollAnswersAsItArrives();
    void termWaitsForTheAnswerInFlight();
    void moduleRestartLosesNothing();
    void answersBesideIdleConnections();
    void storeThatCannotWrite();
};

// A 150-code-unit text: three exact send frames, each handed over only after the answer to the
// one before; the message ends sent.
void TstGatewayEndToEnd::partsGoOneAnswerAtATime()
{
    EmulatorProcess emulator({u"--silent"_s, u"--hex"_s});
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    QVERIFY(gateway.start(emulator.tcpPort()));

    const QString text = textOf150();
    const auto created = gateway.submit(u"13800138000"_s, text);
    QVERIFY(created);
    QCOMPARE(created->status, 201);
    const qint64 id = idOf(created);
    QCOMPARE(created->header("Location"), "/v1/messages/" + QByteArray::number(id));
    QCOMPARE(jsonObject(*created).value(u"parts"_s).toInt(), 3);

    for (int k = 0; k < 3; ++k) {
        QVERIFY(emulator.waitForLines(PartLine, k + 1));
        // Its answer not given yet: the message waits with k parts acknowledged, and the
        // emulator has seen no part beyond this one.
        const auto now = gateway.request("GET", "/v1/messages/" + QByteArray::number(id));
        QVERIFY(now);
        QCOMPARE(jsonObject(*now).value(u"state"_s).toString(), u"sending"_s);
        QCOMPARE(jsonObject(*now).value(u"parts_acknowledged"_s).toInt(), k);
        const QList<PrintedPart> parts = printedParts(emulator.lines());
        QCOMPARE(parts.size(), k + 1);
        QCOMPARE(parts[k].number, k + 1);
        QCOMPARE(parts[k].recipient, u"13800138000"_s);
        QCOMPARE(parts[k].text, text.mid(70 * k, 70));
        QCOMPARE(parts[k].bytes, wireSendFrame(u"13800138000"_s, text.mid(70 * k, 70)));
        emulator.command(u"ack"_s);
    }

    const auto final = gateway.waitFinal(id);
    QVERIFY(final);
    QCOMPARE(final->value(u"state"_s).toString(), u"sent"_s);
    QCOMPARE(final->value(u"parts_acknowledged"_s).toInt(), 3);
    QCOMPARE(printedParts(emulator.lines()).size(), 3);
}

// A long poll on the inbox is answered with the SMS typed at the emulator as soon as it is
// stored.
void TstGatewayEndToEnd::inboxLongPollAnswersAsItArrives()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    QVERIFY(gateway.start(emulator.tcpPort()));
    QVERIFY(gateway.waitForLog(QRegularExpression(u"link up to "_s)));

    const auto empty = gateway.request("GET", "/v1/inbox");
    QVERIFY(empty);
    QCOMPARE(empty->status, 200);
    QVERIFY(jsonObject(*empty).value(u"messages"_s).toArray().isEmpty());

    test_http::Client poll(gateway.httpPort());
    QVERIFY(poll.waitConnected());
    poll.send(test_http::requestBytes("GET", "/v1/inbox?after=0&wait=30",
                                      {{"Authorization", "Bearer " + gateway.token()}}));
    emulator.command(u"sms-at \"2026-12-22 10:00:00\" 10086 \"Hello,\\n世界\""_s);
    const auto answer = poll.reply(15000);
    QVERIFY(answer);
    QCOMPARE(answer->status, 200);
    const QJsonArray entries = jsonObject(*answer).value(u"messages"_s).toArray();
    QCOMPARE(entries.size(), 1);
    const QJsonObject entry = entries[0].toObject();
    QCOMPARE(entry.value(u"kind"_s).toString(), u"sms"_s);
    QCOMPARE(entry.value(u"from"_s).toString(), u"10086"_s);
    QCOMPARE(entry.value(u"time"_s).toString(), u"2026-12-22 10:00:00"_s);
    QCOMPARE(entry.value(u"text"_s).toString(), u"Hello,\n世界"_s);
    QCOMPARE(entry.value(u"module"_s).toString(), u"127.0.0.1:%1"_s.arg(emulator.tcpPort()));
}

// SIGTERM with a part in flight: submissions are refused, the gateway waits for the answer,
// records it and ends with status 0; a start afterwards finds the message sent.
void TstGatewayEndToEnd::termWaitsForTheAnswerInFlight()
{
    EmulatorProcess emulator({u"--silent"_s});
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    QVERIFY(gateway.start(emulator.tcpPort()));
    const qint64 id = idOf(gateway.submit(u"10086"_s, u"in flight at the stop"_s));
    QVERIFY(id > 0);
    QVERIFY(emulator.waitForLines(PartLine));

    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForLog(QRegularExpression(u"stopping: waiting up to 60 s"_s)));
    const auto refused = gateway.submit(u"10086"_s, u"too late"_s);
    QVERIFY(refused);
    QCOMPARE(refused->status, 503);
    QVERIFY(refused->hasHeader("Retry-After"));
    QVERIFY(gateway.isRunning());

    emulator.command(u"ack"_s);
    QVERIFY(gateway.waitForExit());
    QCOMPARE(gateway.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process.exitCode(), 0);

    QVERIFY(gateway.start(emulator.tcpPort()));
    const auto after = gateway.request("GET", "/v1/messages/" + QByteArray::number(id));
    QVERIFY(after);
    QCOMPARE(jsonObject(*after).value(u"state"_s).toString(), u"sent"_s);
    QCOMPARE(printedParts(emulator.lines()).size(), 1);
}

// The module goes away: what is submitted meanwhile stays queued, the gateway reconnects once
// the module is back, and every message goes out once.
void TstGatewayEndToEnd::moduleRestartLosesNothing()
{
    auto emulator = std::make_unique<EmulatorProcess>();
    QVERIFY(emulator->isListening());
    const quint16 tcp = emulator->tcpPort();
    const quint16 udp = emulator->udpPort();
    GatewayProcess gateway;
    QVERIFY(gateway.start(tcp));
    QVERIFY(gateway.waitForLog(QRegularExpression(u"link up to "_s)));

    emulator.reset(); // killed
    QVERIFY(gateway.waitForLog(QRegularExpression(u"link to .* lost"_s)));
    QList<qint64> ids;
    for (int i = 0; i < 3; ++i) {
        const qint64 id = idOf(gateway.submit(u"10086"_s, u"while the module is away %1"_s.arg(i)));
        QVERIFY(id > 0);
        ids << id;
    }
    const auto status = gateway.request("GET", "/v1/status");
    QVERIFY(status);
    QCOMPARE(jsonObject(*status).value(u"link"_s).toString() == u"up"_s, false);
    QCOMPARE(jsonObject(*status).value(u"queue"_s).toObject().value(u"queued"_s).toInt(), 3);

    emulator = std::make_unique<EmulatorProcess>(
        QStringList{u"--tcp-port"_s, QString::number(tcp), u"--udp-port"_s, QString::number(udp)});
    QVERIFY(emulator->isListening());
    for (qint64 id : ids) {
        const auto final = gateway.waitFinal(id, 30);
        QVERIFY(final);
        QCOMPARE(final->value(u"state"_s).toString(), u"sent"_s);
    }
    const QList<PrintedPart> parts = printedParts(emulator->lines());
    QCOMPARE(parts.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(parts[i].text, u"while the module is away %1"_s.arg(i));
}

// 64 idle connections from one address take nothing from a client elsewhere.
void TstGatewayEndToEnd::answersBesideIdleConnections()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    QVERIFY(gateway.start(emulator.tcpPort()));

    std::vector<std::unique_ptr<test_http::Client>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<test_http::Client>(gateway.httpPort()));
        QVERIFY(idle.back()->waitConnected());
        idle.back()->send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"); // never finished
    }
    test_http::Client other(gateway.httpPort(), QHostAddress(u"127.0.0.2"_s));
    QVERIFY(other.waitConnected());
    other.send(test_http::requestBytes("GET", "/v1/status",
                                       {{"Authorization", "Bearer " + gateway.token()}}));
    const auto reply = other.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(jsonObject(*reply).value(u"store"_s).toString(), u"up"_s);
    for (const auto &client : idle)
        QVERIFY(client->isOpen());
}

// The store on a file system that fills up: submissions get 503 with Retry-After and /healthz
// 503, nothing answered 201 is missing, and writing resumes once there is room again. The
// gateway runs in a mount namespace of its own with a small tmpfs, which the test fills through
// /proc/PID/root; root only.
void TstGatewayEndToEnd::storeThatCannotWrite()
{
    if (geteuid() != 0)
        QSKIP("a tmpfs of its own needs root");
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    const QString mountPoint = gateway.statePath(u"small"_s);
    QVERIFY(QDir().mkpath(mountPoint));
    const QString database = mountPoint + u"/s.sqlite"_s;
    // `unshare` and `sh` exec in place: the PID the test holds is the gateway's.
    gateway.setWrapper({u"unshare"_s, u"--mount"_s, u"--propagation"_s, u"private"_s, u"sh"_s,
                        u"-c"_s, u"mount -t tmpfs -o size=2m vk37-test \"$0\" && exec \"$@\""_s,
                        mountPoint});
    if (!gateway.start(emulator.tcpPort(), {u"--database"_s, u"sqlite:"_s + database}))
        QSKIP("no tmpfs could be mounted in a namespace of its own here");
    const QString seen = u"/proc/%1/root%2"_s.arg(gateway.process.processId()).arg(mountPoint);
    QVERIFY(QFile::exists(seen + u"/s.sqlite"_s));

    QList<qint64> stored;
    for (int i = 0; i < 5; ++i)
        stored << idOf(gateway.submit(u"10086"_s, u"before the disk fills %1"_s.arg(i)));
    QVERIFY(!stored.contains(0));

    // Every block taken.
    QFile filler(seen + u"/filler"_s);
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray block(64 * 1024, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();

    std::optional<test_http::Reply> refused;
    for (int i = 0; i < 200; ++i) {
        auto reply =
            gateway.submit(u"10086"_s, u"while the disk is full %1 "_s.arg(i) + QString(600, u'z'));
        QVERIFY(reply);
        if (reply->status == 201) {
            stored << idOf(reply);
            continue;
        }
        refused = reply;
        break;
    }
    QVERIFY2(refused, "no submission was refused while the disk was full");
    QCOMPARE(refused->status, 503);
    QVERIFY(refused->hasHeader("Retry-After"));
    const auto health = gateway.request("GET", "/healthz", {}, {}, 10000, false);
    QVERIFY(health);
    QCOMPARE(health->status, 503);

    QVERIFY(QFile::remove(seen + u"/filler"_s));
    const auto healthy = [&] {
        const auto reply = gateway.request("GET", "/healthz", {}, {}, 10000, false);
        return reply && reply->status == 200;
    };
    QTRY_VERIFY_WITH_TIMEOUT(healthy(), 15000);
    const auto again = gateway.submit(u"10086"_s, u"after the disk had room again"_s);
    QVERIFY(again);
    QCOMPARE(again->status, 201);
    stored << idOf(again);

    for (qint64 id : stored) {
        const auto message = gateway.request("GET", "/v1/messages/" + QByteArray::number(id));
        QVERIFY(message);
        QCOMPARE(message->status, 200);
    }
}

QTEST_GUILESS_MAIN(TstGatewayEndToEnd)
#include "tst_gateway_end_to_end.moc"
