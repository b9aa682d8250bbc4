// A fleet as its users meet it: real vk37-smsd processes beside real emulator processes, all on
// one PostgreSQL database, driven over real HTTP on loopback. Every part of every message reaches
// exactly one module exactly once, pinned messages only their own; a gateway killed with a part in
// flight, the database restarted under load, one idempotency key at two gateways at once, and the
// fleet's inbox seen from every gateway.

#include "fleet.h"
#include "postgres_fixture.h"
#include "postgres_server.h"

#include <QDeadlineTimer>
#include <QSqlQuery>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

#include <csignal>
#include <set>

using namespace Qt::StringLiterals;

namespace {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// A message the test submits, with the parts the modules must receive.
struct Planned {
    QString to;
    QString text;
    QString module; // pinned to this module, or empty
    QStringList parts;
};

// Texts told apart part by part: part k of message n starts with "m<n> part <k>". Messages n
// and n + recipients go to the same number.
Planned planned(int n, int partCount, const QString &module = {}, int recipients = 1000)
{
    Planned p{u"1390000%1"_s.arg(n % recipients, 4, 10, QChar(u'0')), {}, module, {}};
    if (partCount == 1) {
        p.parts << u"fleet message %1"_s.arg(n);
    } else {
        for (int k = 1; k <= partCount; ++k)
            p.parts << u"m%1 part %2 "_s.arg(n).arg(k).leftJustified(70, u'.');
    }
    p.text = p.parts.join(QString());
    return p;
}

Headers authorised(const GatewayProcess &gateway, const QByteArray &idempotencyKey = {})
{
    Headers headers{{"Authorization", "Bearer " + gateway.token()},
                    {"Content-Type", "application/json"}};
    if (!idempotencyKey.isEmpty())
        headers.append({"Idempotency-Key", idempotencyKey});
    return headers;
}

// Submissions sent at once, each on a connection of its own, their answers read afterwards (so
// that a gateway takes several in one turn).
struct Submission {
    GatewayProcess *gateway;
    QByteArray body;
    QByteArray idempotencyKey;
};
QList<std::optional<test_http::Reply>> submitAtOnce(const QList<Submission> &submissions)
{
    std::vector<std::unique_ptr<test_http::Client>> clients;
    for (const Submission &s : submissions)
        clients.push_back(std::make_unique<test_http::Client>(s.gateway->httpPort()));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Submission &s = submissions[qsizetype(i)];
        if (clients[i]->waitConnected(5000))
            clients[i]->send(test_http::requestBytes(
                "POST", "/v1/messages", authorised(*s.gateway, s.idempotencyKey), s.body));
    }
    QList<std::optional<test_http::Reply>> replies;
    for (const auto &client : clients)
        replies << client->reply(15000);
    return replies;
}

qint64 idOf(const std::optional<test_http::Reply> &reply)
{
    return reply ? jsonObject(*reply).value(u"id"_s).toInteger() : 0;
}

QString modulesText(const QList<int> &modules)
{
    QStringList words;
    for (int m : modules)
        words << QString::number(m);
    return words.join(u", "_s);
}

QString describe(const std::optional<test_http::Reply> &reply)
{
    return reply ? u"%1 %2"_s.arg(reply->status).arg(QString::fromUtf8(reply->body))
                 : u"no answer"_s;
}

int count(const QJsonObject &queue, const QString &state)
{
    return queue.value(state).toInt(-1);
}

} // namespace

class TstGatewayFleet : public QObject
{
    Q_OBJECT

private slots:
    void everyPartOnceOnExactlyOneModule();
    void gatewayKilledWithAPartInFlight();
    void restartTouchesOnlyItsOwn();
    void gatewayWokenPastItsLease_data();
    void gatewayWokenPastItsLease();
    void hungDatabaseAnsweredAtOnce();
    void databaseRestartedUnderLoad();
    void oneIdempotencyKeyAtTwoGateways();
    void inboxOfTheFleet();
    void nameTakenByALiveGateway();
    void messagesOneAtATimeGoRoundTheIdleModules_data();
    void messagesOneAtATimeGoRoundTheIdleModules();
    void stoppedIdleGatewayHoldsNothingBack();
};

// 600 messages, single and multi-part, submitted one by one and in batches to three gateways,
// one in seven pinned to a module: every part on the wire exactly once, all parts of a message on
// one module, a pinned message on its own; all end sent.
void TstGatewayFleet::everyPartOnceOnExactlyOneModule()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(3), qPrintable(fleet.error()));

    // A pin to a name no gateway of the fleet has is refused: nothing would ever send it.
    const auto nowhere = fleet.gateway(1).request(
        "POST", "/v1/messages", submissionBody(u"10086"_s, u"to nowhere"_s, u"nope"_s));
    QVERIFY(nowhere);
    QCOMPARE(nowhere->status, 422);
    QCOMPARE(nowhere->body, QByteArray(R"({"error":"module names no gateway of this fleet: none )"
                                       R"(has run under that --name","field":"module"})"));

    constexpr int Messages = 600;
    constexpr int Chunk = 30;
    std::vector<Planned> plan;
    for (int n = 0; n < Messages; ++n)
        plan.push_back(
            planned(n, n % 5 == 0 ? 3 : 1, n % 7 == 0 ? Fleet::nameOf(n / 7 % 3) : QString(), 50));

    std::set<qint64> ids;
    for (int first = 0; first < Messages; first += Chunk) {
        QList<Submission> chunk;
        for (int n = first; n < first + Chunk; ++n)
            chunk << Submission{&fleet.gateway(n % 3),
                                submissionBody(plan[n].to, plan[n].text, plan[n].module),
                                {}};
        QList<std::optional<test_http::Reply>> replies;
        if (first / Chunk % 2 == 0) {
            for (const Submission &s : chunk)
                replies << s.gateway->request("POST", "/v1/messages", s.body);
        } else {
            replies = submitAtOnce(chunk);
        }
        for (qsizetype i = 0; i < replies.size(); ++i) {
            QVERIFY2(replies[i] && replies[i]->status == 201,
                     qPrintable(u"message %1: %2"_s.arg(first + i).arg(describe(replies[i]))));
            QCOMPARE(jsonObject(*replies[i]).value(u"parts"_s).toInt(),
                     plan[first + i].parts.size());
            ids.insert(idOf(replies[i]));
        }
    }
    QCOMPARE(int(ids.size()), Messages);

    QTRY_COMPARE_WITH_TIMEOUT(count(fleet.queue(1), u"sent"_s), Messages, 90000);
    // Each gateway tells the fleet's queue and its own link.
    for (int i = 0; i < 3; ++i) {
        const auto status = fleet.gateway(i).request("GET", "/v1/status");
        QVERIFY(status);
        const QJsonObject body = jsonObject(*status);
        QCOMPARE(body.value(u"store"_s).toString(), u"up"_s);
        QCOMPARE(body.value(u"link"_s).toString(), u"up"_s);
        QCOMPARE(body.value(u"module"_s).toString(),
                 u"127.0.0.1:%1/tcp"_s.arg(fleet.emulator(i).tcpPort()));
        const QJsonObject queue = body.value(u"queue"_s).toObject();
        QCOMPARE(count(queue, u"sent"_s), Messages);
        QCOMPARE(count(queue, u"queued"_s) + count(queue, u"sending"_s) +
                     count(queue, u"uncertain"_s) + count(queue, u"failed"_s),
                 0);
    }
    const auto stored = fleet.messages(0);
    QVERIFY(stored);
    QCOMPARE(stored->size(), Messages);
    for (const QJsonObject &m : *stored) {
        QVERIFY(ids.count(m.value(u"id"_s).toInteger()));
        QCOMPARE(m.value(u"state"_s).toString(), u"sent"_s);
        QCOMPARE(m.value(u"parts_acknowledged"_s).toInt(), m.value(u"parts"_s).toInt());
    }

    qsizetype expectedParts = 0;
    for (const Planned &p : plan)
        expectedParts += p.parts.size();
    // Every sent part is printed; its line may still be on its way from the emulator.
    QTRY_COMPARE_WITH_TIMEOUT(fleet.partCount(), expectedParts, 10000);
    const auto wire = fleet.partsOnTheWire();
    QCOMPARE(qsizetype(wire.size()), expectedParts);
    int perModule[3] = {};
    for (int n = 0; n < Messages; ++n) {
        const Planned &p = plan[n];
        const auto first = wire.find({p.to, p.parts.front()});
        QVERIFY2(first != wire.end(), qPrintable(u"message %1 never reached a module"_s.arg(n)));
        const int module = first->second.front();
        for (const QString &part : p.parts) {
            const auto found = wire.find({p.to, part});
            QVERIFY2(found != wire.end(), qPrintable(u"a part of message %1 is missing"_s.arg(n)));
            QVERIFY2(found->second == QList<int>{module},
                     qPrintable(u"a part of message %1 reached modules %2, not only %3"_s.arg(n)
                                    .arg(modulesText(found->second))
                                    .arg(module)));
        }
        if (!p.module.isEmpty())
            QCOMPARE(Fleet::nameOf(module), p.module);
        ++perModule[module];
    }
    qInfo("messages by module: %d, %d, %d", perModule[0], perModule[1], perModule[2]);
}

// A gateway killed with SIGKILL while its module has not answered a part yet: the other two
// send the whole queue without waiting for its lease; its part in flight becomes uncertain once
// the lease has run out, and is never sent again; it starts again under its name and sends.
void TstGatewayFleet::gatewayKilledWithAPartInFlight()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    // A short answer timeout makes a short lease.
    QVERIFY2(
        fleet.start(
            3,
            [](int i) {
                return i == 0 ? QStringList{u"--silent"_s} : QStringList{u"--delay"_s, u"50"_s};
            },
            {u"--ack-timeout"_s, u"2"_s}),
        qPrintable(fleet.error()));

    constexpr int Messages = 90;
    std::vector<Planned> plan;
    for (int first = 0; first < Messages; first += 30) {
        QList<Submission> chunk;
        for (int n = first; n < first + 30; ++n) {
            plan.push_back(planned(n, 1));
            chunk << Submission{&fleet.gateway(0), submissionBody(plan[n].to, plan[n].text), {}};
        }
        for (const auto &reply : submitAtOnce(chunk))
            QVERIFY2(reply && reply->status == 201, qPrintable(describe(reply)));
    }

    // Module 0 has a part and never answers: killed now (well within the answer's timeout, after
    // which the gateway would give the part up itself), the gateway dies with it in flight.
    QTRY_VERIFY_WITH_TIMEOUT(!printedParts(fleet.emulator(0).lines()).isEmpty(), 20000);
    fleet.gateway(0).kill();
    const PrintedPart inFlight = printedParts(fleet.emulator(0).lines()).front();
    QElapsedTimer sinceKill;
    sinceKill.start();

    QTRY_COMPARE_WITH_TIMEOUT(count(fleet.queue(1), u"sent"_s), Messages - 1, 60000);
    const qint64 drainedMs = sinceKill.elapsed();
    const QString stateWhenDrained = [&] {
        const auto stored = fleet.messages(2);
        for (const QJsonObject &m : stored.value_or(QList<QJsonObject>{}))
            if (m.value(u"text"_s).toString() == inFlight.text)
                return m.value(u"state"_s).toString();
        return u"(not found)"_s;
    }();
    QTRY_COMPARE_WITH_TIMEOUT(count(fleet.queue(2), u"uncertain"_s), 1, 60000);
    qInfo("the others sent the queue %lld ms after the kill (the killed one's message %s then); "
          "uncertain after %lld ms",
          drainedMs, qPrintable(stateWhenDrained), sinceKill.elapsed());

    const auto stored = fleet.messages(1);
    QVERIFY(stored);
    QCOMPARE(stored->size(), Messages);
    for (const QJsonObject &m : *stored) {
        const bool wasInFlight = m.value(u"text"_s).toString() == inFlight.text;
        QCOMPARE(m.value(u"state"_s).toString(), wasInFlight ? u"uncertain"_s : u"sent"_s);
    }
    QCOMPARE(count(fleet.queue(1), u"queued"_s) + count(fleet.queue(1), u"sending"_s), 0);
    QTRY_COMPARE_WITH_TIMEOUT(fleet.partCount(), qsizetype(Messages), 10000);
    const auto wire = fleet.partsOnTheWire();
    QCOMPARE(qsizetype(wire.size()), qsizetype(Messages));
    for (const Planned &p : plan) {
        const auto found = wire.find({p.to, p.text});
        QVERIFY2(found != wire.end() && found->second.size() == 1,
                 qPrintable(p.text + u" did not reach one module once"_s));
    }
    QCOMPARE(wire.at({inFlight.recipient, inFlight.text}), QList<int>{0});

    // Started again, it sends what is pinned to it (answered by hand), and the uncertain message
    // stays so.
    QVERIFY2(fleet.restart(0), qPrintable(fleet.error()));
    const Planned after = planned(Messages, 1, Fleet::nameOf(0));
    const auto created = fleet.gateway(1).request(
        "POST", "/v1/messages", submissionBody(after.to, after.text, after.module));
    QVERIFY2(created && created->status == 201, qPrintable(describe(created)));
    const auto modulesOf = [&](const Planned &p) { return fleet.partsOnTheWire()[{p.to, p.text}]; };
    QTRY_COMPARE_WITH_TIMEOUT(modulesOf(after), QList<int>{0}, 20000);
    fleet.emulator(0).command(u"ack"_s);
    const auto final = fleet.gateway(2).waitFinal(idOf(created), 30);
    QVERIFY(final);
    QCOMPARE(final->value(u"state"_s).toString(), u"sent"_s);
    QCOMPARE(count(fleet.queue(0), u"uncertain"_s), 1);
}

// A gateway killed with a part in flight and started again at once, long before its lease would
// run out: its own message becomes uncertain at its start; another gateway's part in flight is
// left as it is, and sent when its module answers.
void TstGatewayFleet::restartTouchesOnlyItsOwn()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(2, [](int) { return QStringList{u"--silent"_s}; }),
             qPrintable(fleet.error()));

    QList<qint64> ids;
    for (int i = 0; i < 2; ++i) {
        const Planned p = planned(i, 1, Fleet::nameOf(i));
        const auto created = fleet.gateway(1 - i).request("POST", "/v1/messages",
                                                          submissionBody(p.to, p.text, p.module));
        QVERIFY2(created && created->status == 201, qPrintable(describe(created)));
        ids << idOf(created);
        QVERIFY(fleet.emulator(i).waitForLines(QRegularExpression(u" part #1 to "_s), 1, 20000));
    }
    fleet.gateway(0).kill();
    QVERIFY2(fleet.restart(0), qPrintable(fleet.error()));
    const auto stateOf = [&](int via, qint64 id) {
        const auto reply =
            fleet.gateway(via).request("GET", "/v1/messages/" + QByteArray::number(id));
        return reply ? jsonObject(*reply).value(u"state"_s).toString() : QString();
    };
    QCOMPARE(stateOf(1, ids[0]), u"uncertain"_s);
    QCOMPARE(stateOf(0, ids[1]), u"sending"_s);

    fleet.emulator(1).command(u"ack"_s);
    const auto final = fleet.gateway(0).waitFinal(ids[1], 30);
    QVERIFY(final);
    QCOMPARE(final->value(u"state"_s).toString(), u"sent"_s);
    QCOMPARE(printedParts(fleet.emulator(0).lines()).size(), 1);
    QCOMPARE(printedParts(fleet.emulator(1).lines()).size(), 1);
}

void TstGatewayFleet::gatewayWokenPastItsLease_data()
{
    QTest::addColumn<bool>("retried");
    QTest::newRow("left uncertain") << false;
    QTest::newRow("retried and sent by another") << true;
}

// A gateway stopped (SIGSTOP) after its claim of a part was committed and before the part went
// to its module, and woken (SIGCONT) long after its lease: meanwhile another gateway made the
// message uncertain, and an operator may have retried it there. The woken gateway writes
// nothing of it to its module; what is pinned to it afterwards goes out as usual.
//
// The claim is held in the database by a lock the test takes on the messages while the gateway
// waits out its --min-interval, so that the gateway is stopped with its claim under way.
void TstGatewayFleet::gatewayWokenPastItsLease()
{
    QFETCH(bool, retried);
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(1, [](int) { return QStringList{u"--silent"_s}; },
                         {u"--ack-timeout"_s, u"2"_s, u"--min-interval"_s, u"1500"_s}),
             qPrintable(fleet.error()));
    GatewayProcess &a = fleet.gateway(0);
    EmulatorProcess &moduleA = fleet.emulator(0);

    const Planned first = planned(0, 1);
    const Planned late = planned(1, 1);
    const auto firstCreated =
        a.request("POST", "/v1/messages", submissionBody(first.to, first.text));
    QVERIFY2(firstCreated && firstCreated->status == 201, qPrintable(describe(firstCreated)));
    QVERIFY(moduleA.waitForLines(QRegularExpression(u" part #1 to "_s), 1, 10000));
    const auto created = a.request("POST", "/v1/messages", submissionBody(late.to, late.text));
    QVERIFY2(created && created->status == 201, qPrintable(describe(created)));
    const qint64 id = idOf(created);
    const auto stateVia = [](GatewayProcess &g, qint64 message) {
        const auto reply = g.request("GET", "/v1/messages/" + QByteArray::number(message));
        return reply ? jsonObject(*reply).value(u"state"_s).toString() : QString();
    };
    // The first one's answer, recorded at once; the next claim waits for the interval.
    moduleA.command(u"ack"_s);
    QTRY_COMPARE_WITH_TIMEOUT(stateVia(a, idOf(firstCreated)), u"sent"_s, 1000);

    EmulatorProcess moduleB;
    QVERIFY(moduleB.isListening());
    GatewayProcess b;
    database.withConnection([&](QSqlDatabase &db) {
        QSqlQuery sql(db);
        QVERIFY(db.transaction());
        QVERIFY(sql.exec(u"LOCK TABLE messages IN SHARE MODE"_s));
        const auto claimWaiting = [&db] {
            QSqlQuery q(db);
            // The gateway's one statement waiting for the messages: the claim (it does nothing
            // else between the parts it hands over).
            return q.exec(u"SELECT count(*) FROM pg_locks"
                          " WHERE NOT granted AND relation = 'messages'::regclass"_s) &&
                   q.next() && q.value(0).toInt() == 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(claimWaiting(), 5000);
        a.signal(SIGSTOP);
        QVERIFY(db.commit());
    });
    if (QTest::currentTestFailed())
        return;
    QElapsedTimer stopped;
    stopped.start();
    const auto storedState = [&] {
        QString state;
        database.withConnection([&](QSqlDatabase &db) {
            QSqlQuery q(db);
            if (q.exec(u"SELECT state FROM messages WHERE id = %1"_s.arg(id)) && q.next())
                state = q.value(0).toString();
        });
        return state;
    };
    QTRY_COMPARE_WITH_TIMEOUT(storedState(), u"sending"_s, 5000);

    // Another gateway comes, finds the stopped one's lease lapsed and makes it uncertain.
    QVERIFY2(b.start(moduleB.tcpPort(),
                     {u"--name"_s, u"module-b"_s, u"--database"_s, database.url(),
                      u"--ack-timeout"_s, u"2"_s},
                     20000),
             qPrintable(b.logLines().join(u'\n')));
    QTRY_COMPARE_WITH_TIMEOUT(stateVia(b, id), u"uncertain"_s, 15000);
    if (retried) {
        const auto again = b.request("POST", "/v1/messages/" + QByteArray::number(id) + "/retry");
        QVERIFY2(again && again->status == 200, qPrintable(describe(again)));
        const auto sent = b.waitFinal(id, 15);
        QVERIFY(sent);
        QCOMPARE(sent->value(u"state"_s).toString(), u"sent"_s);
    }
    qInfo("the gateway woken after %lld ms (its lease: 3.5 s)", stopped.elapsed());
    a.signal(SIGCONT);

    // A barrier: what is pinned to the woken gateway after it reaches its module, after anything
    // the gateway might still have written there.
    const Planned pinned = planned(2, 1, Fleet::nameOf(0));
    const auto pinnedCreated =
        b.request("POST", "/v1/messages", submissionBody(pinned.to, pinned.text, pinned.module));
    QVERIFY2(pinnedCreated && pinnedCreated->status == 201, qPrintable(describe(pinnedCreated)));
    QVERIFY(moduleA.waitForLines(QRegularExpression(u" part #\\d+ to "_s), 2, 20000));
    QStringList onA;
    for (const PrintedPart &part : printedParts(moduleA.lines()))
        onA << part.text;
    QCOMPARE(onA, (QStringList{first.text, pinned.text}));
    QStringList onB;
    for (const PrintedPart &part : printedParts(moduleB.lines()))
        onB << part.text;
    QCOMPARE(onB, retried ? QStringList{late.text} : QStringList{});
    QCOMPARE(a.logCount(QRegularExpression(
                 u"message %1 part 1/1: not handed over: the claim was answered .* after its "
                 "lease may have run out"_s.arg(id))),
             1);
    QCOMPARE(stateVia(a, id), retried ? u"sent"_s : u"uncertain"_s);
}

// A database that does not answer (every statement waits: the test holds every table the
// gateway's statements need) is answered at once, while it still hangs: a submission 503 with
// Retry-After, /healthz 503, /v1/status 200 with the store down, a read 503. Once it answers
// again the submission made during the hang is there (its answer said it may be), and the next
// one is stored.
void TstGatewayFleet::hungDatabaseAnsweredAtOnce()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(1), qPrintable(fleet.error()));
    GatewayProcess &g = fleet.gateway(0);
    const Planned before = planned(0, 1);
    const auto first = g.request("POST", "/v1/messages", submissionBody(before.to, before.text));
    QVERIFY2(first && first->status == 201, qPrintable(describe(first)));
    QVERIFY(g.waitFinal(idOf(first)));

    const Planned during = planned(1, 1);
    const Planned after = planned(2, 1);
    database.withConnection([&](QSqlDatabase &db) {
        QSqlQuery sql(db);
        QVERIFY(db.transaction());
        QVERIFY(sql.exec(u"LOCK TABLE messages, store_meta, inbox IN ACCESS EXCLUSIVE MODE"_s));
        // Answered within the client's 3 s while the lock is held: the barrier is the commit
        // below, which comes only after these answers.
        const auto submitted =
            g.request("POST", "/v1/messages", submissionBody(during.to, during.text), {}, 3000);
        QVERIFY2(submitted && submitted->status == 503, qPrintable(describe(submitted)));
        QCOMPARE(submitted->header("Retry-After"), QByteArray("5"));
        QCOMPARE(jsonObject(*submitted).value(u"error"_s).toString(),
                 u"the store does not answer; what was sent may still be stored when it does: "
                 "send it again with the same Idempotency-Key"_s);
        const auto health = g.request("GET", "/healthz", {}, {}, 3000, false);
        QVERIFY2(health && health->status == 503, qPrintable(describe(health)));
        const auto status = g.request("GET", "/v1/status", {}, {}, 3000);
        QVERIFY2(status && status->status == 200, qPrintable(describe(status)));
        QCOMPARE(jsonObject(*status).value(u"store"_s).toString(), u"down"_s);
        const auto read = g.request("GET", "/v1/messages/" + QByteArray::number(idOf(first)),
                                    {}, {}, 3000);
        QVERIFY2(read && read->status == 503, qPrintable(describe(read)));
        QVERIFY(db.commit());
    });
    if (QTest::currentTestFailed())
        return;

    // Refused (503, nothing stored) until a write of the store's own succeeded again.
    std::optional<test_http::Reply> stored;
    QDeadlineTimer deadline(15000);
    do {
        stored = g.request("POST", "/v1/messages", submissionBody(after.to, after.text));
        if (stored && stored->status == 503)
            QTest::qWait(100);
    } while (stored && stored->status == 503 && !deadline.hasExpired());
    QVERIFY2(stored && stored->status == 201, qPrintable(describe(stored)));
    QTRY_COMPARE_WITH_TIMEOUT(count(fleet.queue(0), u"sent"_s), 3, 15000);
    QCOMPARE(fleet.partCount(), qsizetype(3));
}

// The database restarted while clients submit with idempotency keys to three gateways: what
// could not be stored is refused (503) and sent again by the client, the gateways reconnect by
// themselves, every key answered 201 is one message in the store, and nothing reaches a module
// twice.
void TstGatewayFleet::databaseRestartedUnderLoad()
{
    NEED_POSTGRES();
    PostgresServer server; // restarted below: a server of this test's own
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Fleet fleet(server.url());
    QVERIFY2(fleet.start(3,
                         [](int) {
                             return QStringList{u"--delay"_s, u"5"_s};
                         }),
             qPrintable(fleet.error()));

    constexpr int Keys = 240;
    constexpr int RestartAfter = 60;
    std::vector<Planned> plan;
    for (int n = 0; n < Keys; ++n)
        plan.push_back(planned(n, 1));
    std::map<int, qint64> answered; // key -> the message its 201 or 200 gave
    std::vector<int> pending;
    for (int n = Keys - 1; n >= 0; --n)
        pending.push_back(n);
    std::map<int, int> statuses; // answers by status; 0: none
    bool sawStoreDown = false;
    QProcess *restart = nullptr;

    QDeadlineTimer deadline(120000);
    int turn = 0;
    while (!pending.empty() && !deadline.hasExpired()) {
        const int key = pending.back();
        pending.pop_back();
        GatewayProcess &gateway = fleet.gateway(turn++ % 3);
        const auto reply =
            gateway.request("POST", "/v1/messages", submissionBody(plan[key].to, plan[key].text),
                            {{"Idempotency-Key", "restart-" + QByteArray::number(key)}}, 5000);
        const int status = reply ? reply->status : 0;
        ++statuses[status];
        if (status == 201 || status == 200) {
            const auto [it, first] = answered.try_emplace(key, idOf(reply));
            QVERIFY2(first || it->second == idOf(reply),
                     qPrintable(u"key %1 gave two messages"_s.arg(key)));
        } else {
            QVERIFY2(status == 0 || status == 503 || status == 409,
                     qPrintable(u"key %1: %2"_s.arg(key).arg(describe(reply))));
            if (status == 503)
                QVERIFY(reply->hasHeader("Retry-After"));
            pending.insert(pending.begin(), key); // sent again later, to another gateway
        }
        if (!restart && answered.size() == RestartAfter)
            restart = server.beginRestart();
        if (restart && restart->state() != QProcess::NotRunning && !sawStoreDown) {
            const auto status = gateway.request("GET", "/v1/status", {}, {}, 2000);
            sawStoreDown = status && jsonObject(*status).value(u"store"_s).toString() == u"down"_s;
        }
    }
    QVERIFY(restart);
    QVERIFY(restart->state() == QProcess::NotRunning || restart->waitForFinished(60000));
    QVERIFY2(restart->exitCode() == 0, restart->readAll().constData());
    QVERIFY2(pending.empty(), qPrintable(u"%1 keys never answered"_s.arg(pending.size())));
    qInfo("answers: %d created, %d repeated, %d refused (503), %d in commit (409), %d none; "
          "the store seen down: %s",
          statuses[201], statuses[200], statuses[503], statuses[409], statuses[0],
          sawStoreDown ? "yes" : "no");

    const auto storeOf = [&](int i) {
        const auto status = fleet.gateway(i).request("GET", "/v1/status");
        return status ? jsonObject(*status).value(u"store"_s).toString() : QString();
    };
    for (int i = 0; i < 3; ++i) {
        QVERIFY(fleet.gateway(i).isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(storeOf(i), u"up"_s, 30000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(count(fleet.queue(0), u"sent"_s), Keys, 60000);
    const auto stored = fleet.messages(1);
    QVERIFY(stored);
    QCOMPARE(stored->size(), Keys);
    std::map<QString, qint64> byText;
    for (const QJsonObject &m : *stored)
        QVERIFY(
            byText.try_emplace(m.value(u"text"_s).toString(), m.value(u"id"_s).toInteger()).second);
    for (const auto &[key, id] : answered)
        QCOMPARE(byText[plan[key].text], id);

    QTRY_COMPARE_WITH_TIMEOUT(fleet.partCount(), qsizetype(Keys), 10000);
    for (const auto &[part, modules] : fleet.partsOnTheWire())
        QVERIFY2(modules.size() == 1,
                 qPrintable(part.second + u" reached a module %1 times"_s.arg(modules.size())));

    // What the gateways printed meanwhile, the SQL driver's own complaints about the lost
    // connection too, is in the log's form: each line starts with its time.
    static const QRegularExpression logLine(
        u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "_s);
    for (int i = 0; i < 3; ++i)
        for (const QString &line : fleet.gateway(i).logLines())
            QVERIFY2(logLine.match(line).hasMatch(), qPrintable(line));
}

// The same key sent to two gateways in the same moment: one message, created by one of them;
// the other answers with it (200) or says it is still being committed (409, then 200).
void TstGatewayFleet::oneIdempotencyKeyAtTwoGateways()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(2), qPrintable(fleet.error()));

    constexpr int Keys = 20;
    for (int n = 0; n < Keys; ++n) {
        const Planned p = planned(n, 1);
        const QByteArray key = "both-" + QByteArray::number(n);
        const QByteArray body = submissionBody(p.to, p.text);
        const auto replies =
            submitAtOnce({{&fleet.gateway(0), body, key}, {&fleet.gateway(1), body, key}});
        QVERIFY2(replies[0] && replies[1],
                 qPrintable(describe(replies[0]) + u" / "_s + describe(replies[1])));
        const int created = replies[0]->status == 201 ? 0 : 1;
        const int other = 1 - created;
        QVERIFY2(replies[created]->status == 201,
                 qPrintable(describe(replies[0]) + u" / "_s + describe(replies[1])));
        const qint64 id = idOf(replies[created]);
        std::optional<test_http::Reply> repeated = replies[other];
        QDeadlineTimer deadline(10000);
        while (repeated && repeated->status == 409 && !deadline.hasExpired())
            repeated = fleet.gateway(other).request("POST", "/v1/messages", body,
                                                    {{"Idempotency-Key", key}});
        QVERIFY2(repeated && repeated->status == 200, qPrintable(describe(repeated)));
        QCOMPARE(idOf(repeated), id);
    }
    // The key once more with other fields, at the other gateway: refused.
    const auto changed = fleet.gateway(1).request("POST", "/v1/messages",
                                                  submissionBody(u"10086"_s, u"another text"_s),
                                                  {{"Idempotency-Key", "both-0"}});
    QVERIFY(changed);
    QCOMPARE(changed->status, 422);

    const auto stored = fleet.messages(0);
    QVERIFY(stored);
    QCOMPARE(stored->size(), Keys);
}

// An SMS at any module is in every gateway's inbox with that module's name, in the same place;
// a long poll on another gateway wakes for it.
void TstGatewayFleet::inboxOfTheFleet()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(3), qPrintable(fleet.error()));
    for (int i = 0; i < 3; ++i)
        QVERIFY(fleet.gateway(i).waitForLog(QRegularExpression(u"link up to "_s)));

    const auto longPoll = [&](int via, qint64 after, int from) -> std::optional<QJsonObject> {
        test_http::Client poll(fleet.gateway(via).httpPort());
        if (!poll.waitConnected())
            return std::nullopt;
        poll.send(
            test_http::requestBytes("GET", "/v1/inbox?wait=30&after=" + QByteArray::number(after),
                                    {{"Authorization", "Bearer " + fleet.gateway(via).token()}}));
        // The poll is waiting once its request is in; the SMS comes after it.
        (void)QTest::qWaitFor([&] { return poll.written() > 0; }, 5000);
        QElapsedTimer typed;
        typed.start();
        fleet.emulator(from).command(
            u"sms-at \"2026-12-22 10:00:0%1\" 1008%1 \"from module %1\""_s.arg(from));
        const auto reply = poll.reply(35000);
        qInfo("the long poll at gateway %d answered %lld ms after the SMS at module %d", via,
              typed.elapsed(), from);
        if (!reply || reply->status != 200)
            return std::nullopt;
        const QJsonArray entries = jsonObject(*reply).value(u"messages"_s).toArray();
        if (entries.size() != 1)
            return std::nullopt;
        return entries[0].toObject();
    };

    const auto first = longPoll(2, 0, 0);
    QVERIFY(first);
    QCOMPARE(first->value(u"module"_s).toString(), Fleet::nameOf(0));
    QCOMPARE(first->value(u"from"_s).toString(), u"10080"_s);
    QCOMPARE(first->value(u"time"_s).toString(), u"2026-12-22 10:00:00"_s);
    QCOMPARE(first->value(u"text"_s).toString(), u"from module 0"_s);
    const auto second = longPoll(0, first->value(u"id"_s).toInteger(), 2);
    QVERIFY(second);
    QCOMPARE(second->value(u"module"_s).toString(), Fleet::nameOf(2));
    QCOMPARE(second->value(u"text"_s).toString(), u"from module 2"_s);

    for (int i = 0; i < 3; ++i) {
        const auto inbox = fleet.gateway(i).request("GET", "/v1/inbox");
        QVERIFY(inbox);
        QCOMPARE(inbox->status, 200);
        const QJsonArray entries = jsonObject(*inbox).value(u"messages"_s).toArray();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0].toObject(), *first);
        QCOMPARE(entries[1].toObject(), *second);
    }
}

// A second gateway under a name a live one holds does not start.
void TstGatewayFleet::nameTakenByALiveGateway()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(1), qPrintable(fleet.error()));

    GatewayProcess second;
    QVERIFY(!second.start(fleet.emulator(0).tcpPort(),
                          {u"--name"_s, Fleet::nameOf(0), u"--database"_s, database.url()}));
    QVERIFY(second.waitForExit(20000));
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QVERIFY(second.process.exitCode() != 0);
    QVERIFY(fleet.gateway(0).isRunning());
}

void TstGatewayFleet::messagesOneAtATimeGoRoundTheIdleModules_data()
{
    QTest::addColumn<bool>("roundTheGateways"); // else every message through gateway 0
    QTest::newRow("through one gateway") << false;
    QTest::newRow("to the gateways in turn") << true;
}

// Three idle gateways, their modules answering after 5 ms, and messages that arrive one at a
// time (each sent before the next comes), all through one gateway or to the three in turn: the
// module idle longest takes each, so that every module sends about a third of them; neither
// the gateway that took the submission nor the one that hears of it first takes them all.
void TstGatewayFleet::messagesOneAtATimeGoRoundTheIdleModules()
{
    QFETCH(bool, roundTheGateways);
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(3,
                         [](int) {
                             return QStringList{u"--delay"_s, u"5"_s};
                         }),
             qPrintable(fleet.error()));
    for (int i = 0; i < 3; ++i)
        QVERIFY(fleet.gateway(i).waitForLog(QRegularExpression(u"link up to "_s)));

    constexpr int Messages = 60;
    std::vector<Planned> plan;
    for (int n = 0; n < Messages; ++n) {
        plan.push_back(planned(n, 1));
        GatewayProcess &via = fleet.gateway(roundTheGateways ? n % 3 : 0);
        const auto created =
            via.request("POST", "/v1/messages", submissionBody(plan[n].to, plan[n].text));
        QVERIFY2(created && created->status == 201, qPrintable(describe(created)));
        const auto final = via.waitFinal(idOf(created), 15);
        QVERIFY2(final && final->value(u"state"_s).toString() == u"sent"_s,
                 qPrintable(u"message %1 was not sent"_s.arg(n)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(fleet.partCount(), qsizetype(Messages), 10000);
    const auto wire = fleet.partsOnTheWire();
    int perModule[3] = {};
    for (const Planned &p : plan) {
        const auto found = wire.find({p.to, p.text});
        QVERIFY2(found != wire.end() && found->second.size() == 1,
                 qPrintable(p.text + u" did not reach one module once"_s));
        ++perModule[found->second.front()];
    }
    qInfo("messages by module: %d, %d, %d", perModule[0], perModule[1], perModule[2]);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(perModule[i] >= Messages / 5 && perModule[i] <= Messages * 47 / 100,
                 qPrintable(u"module %1 sent %2 of %3 (%4, %5, %6)"_s.arg(i)
                                .arg(perModule[i])
                                .arg(Messages)
                                .arg(perModule[0])
                                .arg(perModule[1])
                                .arg(perModule[2])));
}

// The gateway idle longest stopped (SIGSTOP: connected, its name held, but it takes nothing):
// what it was left is taken by the other after the short wait, every message; woken, it is the
// one idle longest again and takes the next.
void TstGatewayFleet::stoppedIdleGatewayHoldsNothingBack()
{
    NEED_POSTGRES();
    const gateway::test::PostgresDatabase database;
    QVERIFY2(database.ok, "the test's database could not be made");
    Fleet fleet(database.url());
    QVERIFY2(fleet.start(2), qPrintable(fleet.error()));
    for (int i = 0; i < 2; ++i)
        QVERIFY(fleet.gateway(i).waitForLog(QRegularExpression(u"link up to "_s)));

    // Module 1 sends one: module 0 is then the one idle longest.
    const Planned first = planned(0, 1, Fleet::nameOf(1));
    const auto pinned = fleet.gateway(1).request(
        "POST", "/v1/messages", submissionBody(first.to, first.text, first.module));
    QVERIFY2(pinned && pinned->status == 201, qPrintable(describe(pinned)));
    QVERIFY(fleet.gateway(1).waitFinal(idOf(pinned)));

    fleet.gateway(0).signal(SIGSTOP);
    constexpr int Messages = 5;
    QElapsedTimer took;
    took.start();
    for (int n = 1; n <= Messages; ++n) {
        const Planned p = planned(n, 1);
        const auto created =
            fleet.gateway(1).request("POST", "/v1/messages", submissionBody(p.to, p.text));
        QVERIFY2(created && created->status == 201, qPrintable(describe(created)));
        const auto final = fleet.gateway(1).waitFinal(idOf(created), 20);
        QVERIFY2(final && final->value(u"state"_s).toString() == u"sent"_s,
                 qPrintable(u"message %1 was not sent"_s.arg(n)));
    }
    qInfo("%d messages sent by the other while the idle one was stopped, in %lld ms", Messages,
          took.elapsed());
    fleet.gateway(0).signal(SIGCONT);
    QTRY_COMPARE_WITH_TIMEOUT(fleet.partCount(), qsizetype(Messages + 1), 10000);
    QCOMPARE(printedParts(fleet.emulator(0).lines()).size(), 0);

    const Planned next = planned(Messages + 1, 1);
    const auto created =
        fleet.gateway(1).request("POST", "/v1/messages", submissionBody(next.to, next.text));
    QVERIFY2(created && created->status == 201, qPrintable(describe(created)));
    QVERIFY(fleet.gateway(1).waitFinal(idOf(created), 20));
    QTRY_COMPARE_WITH_TIMEOUT(fleet.partCount(), qsizetype(Messages + 2), 10000);
    const QList<int> tookNext = fleet.partsOnTheWire()[{next.to, next.text}];
    QCOMPARE(tookNext, QList<int>{0});
}

VK37_POSTGRES_TEST_MAIN(TstGatewayFleet)
#include "tst_gateway_fleet.moc"
