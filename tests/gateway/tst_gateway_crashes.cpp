// The gateway killed with SIGKILL at random moments while a client submits with idempotency
// keys and the emulator answers, round after round on the same store: every submission answered
// 201 is in the store exactly once, no part reaches the emulator twice, and every message found
// sending at a start is uncertain after it.

#include "emulator_process.h"
#include "gateway_process.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>

using namespace Qt::StringLiterals;

class TstGatewayCrashes : public QObject
{
    Q_OBJECT

private slots:
    void killedAtRandomMoments();
    void pausedPastItsAnswersTimeout();

private:
    // The ids of the messages the store file holds in `state`, read while no gateway runs.
    static std::set<qint64> idsInState(const QString &database, const QString &state);
};

std::set<qint64> TstGatewayCrashes::idsInState(const QString &database, const QString &state)
{
    std::set<qint64> ids;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"peek"_s);
        db.setDatabaseName(database);
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(u"SELECT id FROM messages WHERE state = ?"_s);
            q.addBindValue(state);
            q.exec();
            while (q.next())
                ids.insert(q.value(0).toLongLong());
        }
    }
    QSqlDatabase::removeDatabase(u"peek"_s);
    return ids;
}

void TstGatewayCrashes::killedAtRandomMoments()
{
    constexpr int Rounds = 10;
    constexpr int MaxSubmissionsPerRound = 150;
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);

    // Answers a little late, so that a kill often finds a part in flight.
    EmulatorProcess emulator({u"--delay"_s, u"20"_s});
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;

    std::map<int, qint64> answered; // key number -> the message id its 201 (or 200) gave
    std::vector<int> unanswered;    // keys whose request got no answer: sent again
    int nextKey = 0;
    int foundSending = 0;
    const auto submitOne = [&](int key) {
        const auto reply =
            gateway.submit(u"10086"_s, u"crash %1"_s.arg(key), "key-" + QByteArray::number(key));
        if (!reply) {
            unanswered.push_back(key);
            return true;
        }
        if (reply->status != 201 && reply->status != 200) {
            qWarning("key %d answered %d: %s", key, reply->status, reply->body.constData());
            return false;
        }
        const qint64 id = jsonObject(*reply).value(u"id"_s).toInteger();
        const auto [it, first] = answered.try_emplace(key, id);
        if (!first && it->second != id) {
            qWarning("key %d gave message %lld, then %lld", key, it->second, id);
            return false;
        }
        return true;
    };

    for (int round = 0; round < Rounds; ++round) {
        // What the kill left in flight becomes uncertain at this start.
        const std::set<qint64> sending = idsInState(gateway.databasePath(), u"sending"_s);
        foundSending += int(sending.size());
        QVERIFY2(gateway.start(emulator.tcpPort()), qPrintable(gateway.logLines().join(u'\n')));
        for (qint64 id : sending) {
            const auto message = gateway.request("GET", "/v1/messages/" + QByteArray::number(id));
            QVERIFY(message);
            QCOMPARE(jsonObject(*message).value(u"state"_s).toString(), u"uncertain"_s);
        }

        QTimer::singleShot(int(random.bounded(100, 700)), &gateway.process,
                           [&] { gateway.process.kill(); });
        for (int n = 0; n < MaxSubmissionsPerRound && gateway.isRunning(); ++n) {
            int key;
            if (!unanswered.empty()) {
                key = unanswered.back();
                unanswered.pop_back();
            } else {
                key = nextKey++;
            }
            QVERIFY(submitOne(key));
        }
        QVERIFY(gateway.waitForExit());
    }

    // A last start: every key answered, the queue left to drain.
    const std::set<qint64> sending = idsInState(gateway.databasePath(), u"sending"_s);
    foundSending += int(sending.size());
    QVERIFY(gateway.start(emulator.tcpPort()));
    for (qint64 id : sending) {
        const auto message = gateway.request("GET", "/v1/messages/" + QByteArray::number(id));
        QVERIFY(message);
        QCOMPARE(jsonObject(*message).value(u"state"_s).toString(), u"uncertain"_s);
    }
    while (!unanswered.empty()) {
        const int key = unanswered.back();
        unanswered.pop_back();
        QVERIFY(submitOne(key));
        QVERIFY(unanswered.empty() || unanswered.back() != key);
    }
    const auto drained = [&] {
        const auto status = gateway.request("GET", "/v1/status");
        const QJsonObject queue = status ? jsonObject(*status).value(u"queue"_s).toObject()
                                         : QJsonObject{{u"queued"_s, 1}};
        return queue.value(u"queued"_s).toInt() + queue.value(u"sending"_s).toInt() == 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(drained(), 30000);
    qInfo("%d submissions, %d messages found sending at a start", nextKey, foundSending);

    // Every message of the store, by its text.
    std::map<QString, std::vector<QJsonObject>> stored;
    QByteArray after = "0";
    for (;;) {
        const auto page =
            gateway.request("GET", "/v1/messages?limit=1000&after=" + after, {}, {}, 10000);
        QVERIFY(page);
        QCOMPARE(page->status, 200);
        const QJsonObject body = jsonObject(*page);
        const QJsonArray messages = body.value(u"messages"_s).toArray();
        for (const QJsonValue &m : messages)
            stored[m.toObject().value(u"text"_s).toString()].push_back(m.toObject());
        if (messages.size() < 1000) // the end for now
            break;
        after = QByteArray::number(body.value(u"next"_s).toInteger());
    }
    // Each key's message once, with the id its answers gave; nothing else.
    QCOMPARE(int(answered.size()), nextKey);
    QCOMPARE(int(stored.size()), nextKey);
    for (const auto &[key, id] : answered) {
        const auto found = stored.find(u"crash %1"_s.arg(key));
        QVERIFY2(found != stored.end(), qPrintable(u"key %1 is not in the store"_s.arg(key)));
        QCOMPARE(found->second.size(), std::size_t(1));
        QCOMPARE(found->second.front().value(u"id"_s).toInteger(), id);
    }

    // Every message sent reached the module once (its lines may still be on their way from
    // the emulator), and no part reached it twice.
    std::set<QString> sent;
    for (const auto &[text, messages] : stored) {
        const QString state = messages.front().value(u"state"_s).toString();
        QVERIFY2(state == u"sent"_s || state == u"uncertain"_s, qPrintable(text + u": "_s + state));
        if (state == u"sent"_s)
            sent.insert(text);
    }
    std::map<QString, int> frames;
    const auto allSentArrived = [&] {
        frames.clear();
        for (const PrintedPart &part : printedParts(emulator.lines()))
            ++frames[part.text];
        return std::all_of(sent.begin(), sent.end(),
                           [&](const QString &text) { return frames.count(text) == 1; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allSentArrived(), 10000);
    for (const auto &[text, count] : frames)
        QVERIFY2(count == 1,
                 qPrintable(u"\"%1\" reached the module %2 times"_s.arg(text).arg(count)));
}

// A gateway paused (SIGSTOP) with a part in flight for longer than its answer's timeout, while
// the module answered: woken, it reads the answer waiting in its socket before it judges the
// timeout, and the message is sent, not uncertain.
void TstGatewayCrashes::pausedPastItsAnswersTimeout()
{
    EmulatorProcess emulator({u"--delay"_s, u"300"_s});
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    QVERIFY(gateway.start(emulator.tcpPort(), {u"--ack-timeout"_s, u"1"_s}));
    const auto created = gateway.submit(u"13800000001"_s, u"paused"_s);
    QVERIFY(created && created->status == 201);
    QVERIFY(emulator.waitForLines(QRegularExpression(u" part #1 to "_s), 1, 10000));
    gateway.signal(SIGSTOP);
    // Past the answer's timeout by the gateway's clock; the module answers meanwhile.
    QDeadlineTimer paused(2000);
    while (!paused.hasExpired())
        QTest::qWait(50);
    gateway.signal(SIGCONT);
    const auto final = gateway.waitFinal(jsonObject(*created).value(u"id"_s).toInteger(), 10);
    QVERIFY(final);
    QCOMPARE(final->value(u"state"_s).toString(), u"sent"_s);
    QCOMPARE(gateway.logCount(QRegularExpression(u"no answer within"_s)), 0);
}

QTEST_GUILESS_MAIN(TstGatewayCrashes)
#include "tst_gateway_crashes.moc"
