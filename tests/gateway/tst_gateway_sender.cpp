// The send loop of one module and its inbox, on a real store, against the real module-emulator
// program over loopback: the frames on the wire, the states they leave, the module's faults.

#include "sender/frame_router.h"
#include "sender_rig.h"
#include "small_file_system.h"
#include "store_fixture.h"
#include "support/loopback_peers.h"
#include "support/wire_bytes.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

using namespace Qt::StringLiterals;
using namespace gateway;
using namespace gateway::test;
using namespace gateway::store;
using namespace gateway::sender;

Q_DECLARE_METATYPE(gateway::store::MessageState)
Q_DECLARE_METATYPE(gateway::sender::RoutedRead::Answer)
Q_DECLARE_METATYPE(gateway::sender::SendState)

namespace {

const QString X = u"13800138000"_s;
const QString Y = u"13900139000"_s;
const QString Z = u"10086"_s;

const QStringList Silent{u"--silent"_s, u"--hex"_s};

// The row of a message as the file holds it now, read through a connection of the test's own:
// what was committed, whatever the store's thread is doing.
QPair<QString, QVariant> committedState(const QString &path, qint64 id)
{
    QPair<QString, QVariant> row;
    const QString name = u"committed-state"_s;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(u"SELECT state, part_in_flight FROM messages WHERE id = ?"_s);
            q.addBindValue(id);
            if (q.exec() && q.next())
                row = {q.value(0).toString(), q.value(1)};
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return row;
}

} // namespace

class TestGatewaySender : public QObject
{
    Q_OBJECT

private slots:
    void storeReleaseAndNextWake();
    void partsGoOutOneAnswerAtATime();
    void failureTooLongFailsAtOnce();
    void failureRetriesAfterBackoffWithoutBlocking();
    void noAnswerIsUncertainAndNeverResent();
    void quietPeriodAfterATimeout();
    void strayAnswersChangeNothing();
    void answerFollowedByBytes_data();
    void answerFollowedByBytes();
    void highBeforeNormal();
    void expiry_data();
    void expiry();
    void lostLinkBeforeHandOverKeepsItQueued();
    void lostLinkIsAWarning();
    void moduleFaults_data();
    void moduleFaults();
    void resetWithAPartInFlight();
    void startMakesInFlightUncertain();
    void minInterval();
    void inboxOverUdpInOrder();
    void stopWaitsForTheAnswer();
    void storeDownKeepsTheAnswerAndTheInbox_data();
    void storeDownKeepsTheAnswerAndTheInbox();
    void routedReads_data();
    void routedReads();
    void statesOfOnePartAndAStop();
    void claimedWithTheSubmissions();
    void claimForALoopThatMovedOnGoesBack();
    void loopOnTheStoreThreadGoesOnWhileTheMainThreadIsBusy();
};

// A 150-code-unit text (a line break among them, sent as CR LF) goes out as three exact frames,
// each after the answer to the one before, each marked in flight before it reached the module,
// with one commit per acknowledgement.
void TestGatewaySender::partsGoOutOneAnswerAtATime()
{
    SenderRig rig;
    QVERIFY(rig.start({u"--hex"_s, u"--delay"_s, u"50"_s}));

    const QString text = QString(100, u'a') + u'\n' + QString(48, u'b'); // 149, 150 on the wire
    const QString wireText = QString(100, u'a') + u"\r\n"_s + QString(48, u'b');
    const QStringList expected{wireText.mid(0, 70), wireText.mid(70, 70), wireText.mid(140)};
    std::vector<QPair<QString, QVariant>> atArrival;
    const QString path = rig.dir.filePath(u"s.sqlite"_s);
    std::optional<qint64> id;
    QObject::connect(&rig.emulator->process, &QProcess::readyReadStandardOutput, this, [&] {
        // The moment the emulator tells of a part, what the store had committed.
        while (id && qsizetype(atArrival.size()) < rig.parts().size())
            atArrival.push_back(committedState(path, *id));
    });
    QTest::qWait(0);
    const quint64 commitsBefore = rig.store.commitCount();
    const auto m = rig.submit(X, text);
    QVERIFY(m);
    id = m->id;
    QCOMPARE(m->parts, 3);
    QVERIFY(rig.waitForState(m->id, MessageState::Sent));

    const QList<PrintedPart> parts = rig.parts();
    QCOMPARE(parts.size(), 3);
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(parts[k].recipient, X);
        QCOMPARE(parts[k].text, expected[k]);
        QCOMPARE(hex(parts[k].bytes), hex(wireSendFrame(X, expected[k])));
    }
    QTRY_COMPARE(atArrival.size(), std::size_t(3));
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(atArrival[k].first, u"sending"_s);
        QCOMPARE(atArrival[k].second.toInt(), k);
    }
    // The submission, the first part's mark, then one commit per answer: each but the last
    // with the next part's mark.
    QCOMPARE(rig.store.commitCount() - commitsBefore, quint64(1 + 1 + 3));
    const auto sent = rig.message(m->id);
    QCOMPARE(sent->partsAcknowledged, 3);
    QCOMPARE(rig.sender->counters().partsSent, quint64(3));
    QCOMPARE(rig.sender->counters().acknowledgements, quint64(3));
}

void TestGatewaySender::failureTooLongFailsAtOnce()
{
    SenderRig rig;
    QVERIFY(rig.start(Silent));
    const auto m = rig.submit(X, QString(80, u'x'));
    QVERIFY(rig.waitForParts(1));
    rig.emulator->command(u"fail 0"_s);
    QVERIFY(rig.waitForState(m->id, MessageState::Failed));
    const auto failed = rig.message(m->id);
    QCOMPARE(failed->attempts, 1);
    QCOMPARE(failed->partsAcknowledged, 0);
    QVERIFY(!failed->error.isEmpty());
    QCOMPARE(rig.sender->counters().failures.at(u"0"_s), quint64(1));
    QCOMPARE(rig.parts().size(), 1); // its second part never went
}

// Sub-code 1: the part is tried again after its backoff (30 s on the store's clock); meanwhile
// another recipient's message goes out, and the next one for the same recipient waits.
void TestGatewaySender::failureRetriesAfterBackoffWithoutBlocking()
{
    SenderRig rig;
    QVERIFY(rig.openStore());
    QVERIFY(rig.startEmulator(Silent));
    rig.settings.maxAttempts = 2;
    const auto a = rig.submit(X, u"first to X"_s);
    const auto b = rig.submit(X, u"second to X"_s);
    const auto c = rig.submit(Y, u"to Y"_s);
    rig.startSender();

    QVERIFY(rig.waitForParts(1));
    QCOMPARE(rig.parts()[0].text, u"first to X"_s);
    rig.emulator->command(u"fail 1"_s);
    QVERIFY(rig.waitForParts(2));
    QCOMPARE(rig.parts()[1].text, u"to Y"_s);
    const auto waiting = rig.message(a->id);
    QCOMPARE(waiting->state, MessageState::Queued);
    QCOMPARE(waiting->attempts, 1);
    QVERIFY(waiting->notBefore >= rig.store.now() + 25'000);
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForState(c->id, MessageState::Sent));
    QCOMPARE(rig.state(b->id), MessageState::Queued);

    rig.clockOffset += 31'000;
    rig.sender->wake();
    QVERIFY(rig.waitForParts(3));
    QCOMPARE(rig.parts()[2].text, u"first to X"_s);
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForParts(4));
    QCOMPARE(rig.parts()[3].text, u"second to X"_s);
    QCOMPARE(rig.message(a->id)->state, MessageState::Sent);
    QCOMPARE(rig.message(a->id)->attempts, 2);

    // The last of its tries fails: failed.
    rig.emulator->command(u"fail 1"_s);
    QVERIFY(QTest::qWaitFor([&] {
        return rig.message(b->id)->attempts == 1 && rig.state(b->id) == MessageState::Queued;
    }));
    rig.clockOffset += 31'000;
    rig.sender->wake();
    QVERIFY(rig.waitForParts(5));
    rig.emulator->command(u"fail"_s);
    QVERIFY(rig.waitForState(b->id, MessageState::Failed));
    QCOMPARE(rig.sender->counters().failures.at(u"1"_s), quint64(2));
    QCOMPARE(rig.sender->counters().failures.at(u"none"_s), quint64(1));
}

// No answer: uncertain, and not sent again by itself, not even after the reconnect; the next
// message goes out instead. An operator's retry sends it from the part that had no answer.
void TestGatewaySender::noAnswerIsUncertainAndNeverResent()
{
    SenderRig rig;
    rig.settings.ackTimeout = std::chrono::milliseconds(300);
    QVERIFY(rig.start(Silent));
    const QString text = QString(70, u'p') + QString(10, u'q');
    const auto m = rig.submit(X, text);
    QVERIFY(rig.waitForParts(1));
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForParts(2));
    QVERIFY(rig.waitForState(m->id, MessageState::Uncertain));
    const auto uncertain = rig.message(m->id);
    QCOMPARE(uncertain->partsAcknowledged, 1);
    QVERIFY(uncertain->error.contains(u"no answer"_s));
    // The TCP link was closed and opened again.
    QTRY_VERIFY(rig.reconnected());

    const auto next = rig.submit(Y, u"next"_s);
    QVERIFY(rig.waitForParts(3));
    QCOMPARE(rig.parts()[2].text, u"next"_s);
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForState(next->id, MessageState::Sent));
    QCOMPARE(rig.state(m->id), MessageState::Uncertain);

    bool retried = false;
    rig.store.retry(m->id, rig.store.now() + 3'600'000, nullptr, [&](const StoreResult<Change> &r) {
        retried = r && r->status == Change::Done;
    });
    QTRY_VERIFY(retried);
    QVERIFY(rig.waitForParts(4));
    QCOMPARE(rig.parts()[3].text, QString(10, u'q'));
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForState(m->id, MessageState::Sent));
    QCOMPARE(rig.parts().size(), 4);
}

// After a timeout nothing is handed over for the quiet period, and an answer then is stray.
void TestGatewaySender::quietPeriodAfterATimeout()
{
    SenderRig rig;
    rig.settings.ackTimeout = std::chrono::milliseconds(200);
    rig.settings.quietPeriod = std::chrono::seconds(2);
    QVERIFY(rig.start(Silent));
    const auto first = rig.submit(X, u"one"_s);
    const auto second = rig.submit(Y, u"two"_s);
    QVERIFY(rig.waitForState(first->id, MessageState::Uncertain));
    QTRY_VERIFY(rig.reconnected());

    rig.emulator->command(u"ack"_s); // late, on the new connection
    QTRY_COMPARE(rig.sender->counters().strayAnswers, quint64(1));
    QCOMPARE(rig.state(second->id), MessageState::Queued);
    QCOMPARE(rig.state(first->id), MessageState::Uncertain);
    QCOMPARE(rig.parts().size(), 1);

    QVERIFY(rig.waitForParts(2)); // once the quiet period is over
    QCOMPARE(rig.parts()[1].text, u"two"_s);
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForState(second->id, MessageState::Sent));
}

void TestGatewaySender::strayAnswersChangeNothing()
{
    SenderRig rig;
    QVERIFY(rig.start(Silent));
    const auto m = rig.submit(X, QString(75, u's'));
    QVERIFY(rig.waitForParts(1));
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForParts(2));
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForState(m->id, MessageState::Sent));
    const quint64 commits = rig.store.commitCount();

    // One at a time: typed together, they could come as one read ("1" with bytes after it).
    rig.emulator->command(u"ack"_s);
    QTRY_COMPARE(rig.sender->counters().strayAnswers, quint64(1));
    rig.emulator->command(u"fail 1"_s);
    QTRY_COMPARE(rig.sender->counters().strayAnswers, quint64(2));
    // Loopback keeps the order: once this SMS is in, both answers were taken before it.
    rig.emulator->command(u"sms 10086 barrier"_s);
    QTRY_COMPARE(rig.inboxEntries().size(), std::size_t(1));
    const auto after = rig.message(m->id);
    QCOMPARE(after->state, MessageState::Sent);
    QCOMPARE(after->partsAcknowledged, 2);
    QCOMPARE(rig.store.commitCount(), commits + 1); // the SMS alone
    QCOMPARE(rig.sender->counters().acknowledgements, quint64(2));
}

void TestGatewaySender::answerFollowedByBytes_data()
{
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<MessageState>("state");
    QTest::addColumn<QStringList>("inboxKinds");
    const QString sms =
        hex(wire(u"0"_s + u"05"_s + Z + u"19"_s + u"2026-12-22 10:00:00"_s + u"hi"_s));
    QTest::newRow("ack alone") << u"31 00"_s << MessageState::Sent << QStringList{};
    QTest::newRow("ack and a whole SMS")
        << u"31 00 "_s + sms << MessageState::Sent << QStringList{u"sms"_s};
    QTest::newRow("ack and a letter")
        << u"31 00 41 00"_s << MessageState::Uncertain << QStringList{u"unrecognised"_s};
    QTest::newRow("ack and an odd byte")
        << u"31 00 41"_s << MessageState::Uncertain << QStringList{u"unrecognised"_s};
    QTest::newRow("ack and a cut SMS") << u"31 00 30 00 30 00 35 00 31 00"_s
                                       << MessageState::Uncertain << QStringList{u"unrecognised"_s};
    QTest::newRow("failure and a whole SMS")
        << u"32 00 30 00 "_s + sms << MessageState::Failed << QStringList{u"sms"_s};
    QTest::newRow("failure and more")
        << u"32 00 31 00 39 00"_s << MessageState::Uncertain << QStringList{u"unrecognised"_s};
}

void TestGatewaySender::answerFollowedByBytes()
{
    QFETCH(QString, bytes);
    QFETCH(MessageState, state);
    QFETCH(QStringList, inboxKinds);
    SenderRig rig;
    QVERIFY(rig.start(Silent));
    const auto m = rig.submit(X, u"one part"_s);
    QVERIFY(rig.waitForParts(1));
    rig.emulator->command(u"raw "_s + bytes);
    QVERIFY(rig.waitForState(m->id, state));
    QTRY_COMPARE(qsizetype(rig.inboxEntries().size()), inboxKinds.size());
    QStringList kinds;
    for (const InboxEntry &e : rig.inboxEntries())
        kinds << inboxKindName(e.kind);
    QCOMPARE(kinds, inboxKinds);
    if (inboxKinds == QStringList{u"sms"_s}) {
        const InboxEntry e = rig.inboxEntries().front();
        QCOMPARE(e.from, Z);
        QCOMPARE(e.time, u"2026-12-22 10:00:00"_s);
        QCOMPARE(e.text, u"hi"_s);
    }
}

void TestGatewaySender::highBeforeNormal()
{
    SenderRig rig;
    QVERIFY(rig.openStore());
    QVERIFY(rig.startEmulator({u"--hex"_s}));
    const auto n1 = rig.submit(X, u"normal 1"_s);
    const auto n2 = rig.submit(Y, u"normal 2"_s);
    const auto h = rig.submit(Z, u"high"_s, Priority::High);
    rig.startSender();
    QVERIFY(rig.waitForState(n2->id, MessageState::Sent));
    QStringList order;
    for (const PrintedPart &p : rig.parts())
        order << p.text;
    QCOMPARE(order, (QStringList{u"high"_s, u"normal 1"_s, u"normal 2"_s}));
    QCOMPARE(rig.state(h->id), MessageState::Sent);
    QCOMPARE(rig.state(n1->id), MessageState::Sent);
}

// Expired by the loop's own timer while the module cannot take it; its next part never goes.
// Both submitted while the loop holds a part (told from the main thread to a loop on the store's
// thread, that needs no wake-up but the expiry's).
void TestGatewaySender::expiry_data()
{
    QTest::addColumn<bool>("onStoreThread");
    QTest::newRow("the loop on the main thread") << false;
    QTest::newRow("the loop on the store's thread") << true;
}

void TestGatewaySender::expiry()
{
    QFETCH(bool, onStoreThread);
    SenderRig rig;
    rig.onStoreThread = onStoreThread;
    QVERIFY(rig.start(Silent));
    const auto blocker = rig.submit(X, u"in flight"_s);
    QVERIFY(rig.waitForParts(1));
    const auto late = rig.submit(Y, u"too late"_s, Priority::Normal, rig.store.now() + 300);
    QVERIFY(rig.waitForState(late->id, MessageState::Expired));

    // A message whose first part was acknowledged after its expiry ends there.
    const auto twoParts = rig.submit(Z, QString(71, u'e'), Priority::Normal, rig.store.now() + 400);
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForState(blocker->id, MessageState::Sent));
    QVERIFY(rig.waitForParts(2));
    QCOMPARE(rig.parts()[1].text, QString(70, u'e'));
    QVERIFY(rig.waitForState(twoParts->id, MessageState::Sending));
    rig.clockOffset += 1000;
    rig.emulator->command(u"ack"_s);
    QVERIFY(rig.waitForState(twoParts->id, MessageState::Expired));
    QCOMPARE(rig.message(twoParts->id)->partsAcknowledged, 1);
    QCOMPARE(rig.parts().size(), 2);
}

// Nothing listens yet: the messages stay queued, and go once the module is there.
void TestGatewaySender::lostLinkBeforeHandOverKeepsItQueued()
{
    SenderRig rig;
    QVERIFY(rig.openStore());
    QVERIFY(rig.startEmulator());
    QVERIFY(rig.emulator->quit()); // its ports known, nobody on them
    const TimeMs started = rig.store.now();
    rig.startSender();
    const auto m = rig.submit(X, u"waits"_s);
    QTRY_VERIFY(rig.sender->counters().reconnects >= 2);
    QCOMPARE(rig.state(m->id), MessageState::Queued);
    QVERIFY(rig.sender->linkStatus() != base::LinkState::Up);
    QVERIFY(!rig.sender->lastError().isEmpty());
    // The error's kind and time; the link never came up, so it never changed.
    QCOMPARE(rig.sender->lastErrorCode(), u"link_lost"_s);
    QVERIFY(rig.sender->lastErrorAt() >= started && rig.sender->lastErrorAt() <= rig.store.now());
    QCOMPARE(rig.sender->linkChangedAt(), 0);
    QVERIFY(rig.startEmulator());
    QVERIFY(rig.waitForState(m->id, MessageState::Sent));
    QCOMPARE(rig.parts().size(), 1);
    QVERIFY(rig.sender->linkChangedAt() >= rig.sender->lastErrorAt());
}

// What went wrong is a warning, so that `journalctl -p warning` shows it; the routine is info.
void TestGatewaySender::lostLinkIsAWarning()
{
    using gateway::base::LogPriority;
    SenderRig rig;
    QVERIFY(rig.start(Silent));
    QTRY_VERIFY(rig.priorityOf(u"connected to "));
    QCOMPARE(int(*rig.priorityOf(u"connected to ")), int(LogPriority::Info));
    QVERIFY(rig.emulator->quit());
    QTRY_VERIFY(rig.priorityOf(u"reopening the link to "));
    QCOMPARE(int(*rig.priorityOf(u"link to ")), int(LogPriority::Warning));
    QVERIFY2(rig.log.filter(u"link to "_s).first().contains(u" lost: "_s),
             qPrintable(rig.log.join(u'\n')));
    QCOMPARE(int(*rig.priorityOf(u"reopening the link to ")), int(LogPriority::Info));
}

void TestGatewaySender::moduleFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("inFlightUncertain");
    QTest::newRow("closes with a part in flight") << u"quit"_s << true;
    QTest::newRow("killed with a part in flight") << u"kill"_s << true;
    QTest::newRow("restarts between messages") << u"restart"_s << false;
    QTest::newRow("sends garbage") << u"garbage"_s << false;
}

// Whatever the module does, the link comes back and every queued message goes, once.
void TestGatewaySender::moduleFaults()
{
    QFETCH(QString, fault);
    QFETCH(bool, inFlightUncertain);
    SenderRig rig;
    QVERIFY(rig.start(Silent));
    const auto first = rig.submit(X, u"first"_s);
    QVERIFY(rig.waitForParts(1));
    std::vector<qint64> queued;
    const auto queue = [&] {
        for (int i = 0; i < 3; ++i)
            queued.push_back(rig.submit(u"1380000000%1"_s.arg(i), u"queued %1"_s.arg(i))->id);
    };
    if (fault != u"restart")
        queue(); // behind the part in flight

    if (fault == u"quit") {
        QVERIFY(rig.emulator->quit());
    } else if (fault == u"kill") {
        rig.emulator->process.kill();
        QVERIFY(rig.emulator->process.waitForFinished(5000));
    } else if (fault == u"restart") {
        rig.emulator->command(u"ack"_s);
        QVERIFY(rig.waitForState(first->id, MessageState::Sent));
        QVERIFY(rig.emulator->quit());
        queue(); // while the module is away
    } else if (fault == u"garbage") {
        rig.emulator->command(u"raw 39 00 ff ff 00"_s);
        QTRY_COMPARE(rig.inboxEntries().size(), std::size_t(1));
        QCOMPARE(rig.inboxEntries().front().kind, InboxKind::Unrecognised);
        QCOMPARE(rig.inboxEntries().front().raw, QByteArray::fromHex("3900ffff00"));
        QCOMPARE(rig.state(first->id), MessageState::Sending);
    }
    if (fault == u"garbage") {
        // The link stayed: each part answered by hand, once it is there.
        for (qsizetype k = 1; k <= 4; ++k) {
            QVERIFY(rig.waitForParts(k));
            rig.emulator->command(u"ack"_s);
        }
    } else {
        QTRY_VERIFY(rig.sender->linkStatus() != base::LinkState::Up);
        QVERIFY(rig.startEmulator({u"--hex"_s})); // answering by itself from now on
    }
    for (const qint64 id : queued)
        QVERIFY2(rig.waitForState(id, MessageState::Sent), qPrintable(rig.log.join(u'\n')));
    QCOMPARE(rig.message(first->id)->state,
             inFlightUncertain ? MessageState::Uncertain : MessageState::Sent);
    // Each reached the module once; the one that was in flight never again.
    QStringList texts;
    for (const PrintedPart &p : rig.parts())
        texts << p.text;
    for (int i = 0; i < 3; ++i)
        QCOMPARE(texts.count(u"queued %1"_s.arg(i)), 1);
    QCOMPARE(texts.count(u"first"_s), fault == u"garbage" ? 1 : 0); // the new emulator's count
}

// The module resets the connection while a part is in flight: the part may have reached the
// network, so its message is uncertain and never sent again; the link comes back and the next
// message goes.
void TestGatewaySender::resetWithAPartInFlight()
{
    SenderRig rig;
    QVERIFY(rig.openStore());
    TcpPeer module;
    QVERIFY(module.isListening());
    rig.tcpPort = module.port();
    rig.startSender();
    QVERIFY(rig.linkUp());

    const auto first = rig.submit(X, u"first"_s);
    QVERIFY(first);
    QTRY_COMPARE(module.received, wireSendFrame(X, u"first"_s));
    module.resetClient();
    QVERIFY(rig.waitForState(first->id, MessageState::Uncertain));
    QVERIFY2(rig.sender->lastError().contains(u"错误10054"_s), qPrintable(rig.sender->lastError()));

    QTRY_COMPARE(module.connections, 2);
    QVERIFY(rig.linkUp());
    const auto second = rig.submit(X, u"second"_s);
    QVERIFY(second);
    QTRY_COMPARE(module.received, wireSendFrame(X, u"second"_s));
    module.send(wire(u"1"_s));
    QVERIFY(rig.waitForState(second->id, MessageState::Sent));
    QCOMPARE(rig.message(first->id)->state, MessageState::Uncertain);
    QCOMPARE(module.received, wireSendFrame(X, u"second"_s)); // the first never again
}

// A message left in flight by an earlier run is uncertain at the start, and never sent; one
// between parts goes on from its next part.
void TestGatewaySender::startMakesInFlightUncertain()
{
    SenderRig rig;
    QVERIFY(rig.openStore());
    QVERIFY(rig.startEmulator({u"--hex"_s}));
    const auto inFlight = rig.submit(X, u"was in flight"_s);
    const auto between = rig.submit(Y, QString(70, u'1') + QString(5, u'2'));
    bool claimed = false;
    rig.store.claimNext(
        rig.settings.module, nullptr,
        [&](const StoreResult<std::optional<Message>> &r) { claimed = r && r.value(); });
    QTRY_VERIFY(claimed);
    bool paused = false;
    rig.store.claimNext(
        rig.settings.module, nullptr, [&](const StoreResult<std::optional<Message>> &r) {
            QVERIFY(r && r.value() && r.value()->id == between->id);
            rig.store.acknowledge(between->id, 0, rig.settings.module, AfterAck::Pause, nullptr,
                                  [&](const StoreResult<Acknowledged> &a) { paused = bool(a); });
        });
    QTRY_VERIFY(paused);

    rig.startSender();
    QVERIFY(rig.waitForState(between->id, MessageState::Sent));
    QCOMPARE(rig.state(inFlight->id), MessageState::Uncertain);
    QCOMPARE(rig.parts().size(), 1);
    QCOMPARE(rig.parts()[0].text, QString(5, u'2'));
}

void TestGatewaySender::minInterval()
{
    SenderRig rig;
    rig.settings.minInterval = std::chrono::milliseconds(400);
    QVERIFY(rig.openStore());
    QVERIFY(rig.startEmulator({u"--hex"_s}));
    const auto m = rig.submit(X, QString(140, u'm'));
    const auto n = rig.submit(Y, u"then"_s);
    QElapsedTimer clock;
    QList<qint64> handedAt;
    rig.startSender();
    QObject::connect(rig.sender.get(), &ModuleSender::partHandedOver, this,
                     [&] { handedAt << clock.elapsed(); });
    clock.start();
    QVERIFY(rig.waitForState(n->id, MessageState::Sent));
    QCOMPARE(rig.state(m->id), MessageState::Sent);
    QCOMPARE(handedAt.size(), 3);
    // The gaps are the loop's own pacing (a floor, not a speed): never shorter than asked.
    QVERIFY2(handedAt[1] - handedAt[0] >= 400 && handedAt[2] - handedAt[1] >= 400,
             qPrintable(u"%1 %2 %3"_s.arg(handedAt[0]).arg(handedAt[1]).arg(handedAt[2])));
}

// Every SMS the module reports is in the inbox once, in the order it came, with the frames that
// do not decode or are not known kept as their bytes.
void TestGatewaySender::inboxOverUdpInOrder()
{
    SenderRig rig;
    rig.settings.udp = true;
    rig.settings.localPort = 0;
    QVERIFY(rig.start());
    const auto m = rig.submit(X, u"so that the module knows the port"_s);
    QVERIFY(rig.waitForState(m->id, MessageState::Sent));
    const int n = 20;
    for (int i = 0; i < n; ++i)
        rig.emulator->command(u"sms-at \"2026-12-22 10:00:%1\" 10086 \"text %2 $(x)\\n\\\"q\\\"\""_s
                                  .arg(i, 2, 10, QChar(u'0'))
                                  .arg(i));
    rig.emulator->command(u"raw 30 00 41 00"_s);
    rig.emulator->command(u"raw 37 00"_s);
    QTRY_COMPARE(rig.inboxEntries().size(), std::size_t(n + 2));
    const auto entries = rig.inboxEntries();
    for (int i = 0; i < n; ++i) {
        QCOMPARE(entries[i].kind, InboxKind::Sms);
        QCOMPARE(entries[i].from, u"10086"_s);
        QCOMPARE(entries[i].time, u"2026-12-22 10:00:%1"_s.arg(i, 2, 10, QChar(u'0')));
        QCOMPARE(entries[i].text, u"text %1 $(x)\n\"q\""_s.arg(i));
        QCOMPARE(entries[i].module, rig.settings.module);
        QVERIFY(entries[i].received > 0);
        if (i > 0)
            QVERIFY(entries[i].id > entries[i - 1].id);
    }
    QCOMPARE(entries[n].kind, InboxKind::Undecodable);
    QCOMPARE(entries[n].raw, QByteArray::fromHex("30004100"));
    QCOMPARE(entries[n + 1].kind, InboxKind::Unrecognised);
    QCOMPARE(entries[n + 1].raw, QByteArray::fromHex("3700"));
}

// SIGTERM's drain: nothing new is handed over, the answer in flight is waited for and recorded.
void TestGatewaySender::stopWaitsForTheAnswer()
{
    SenderRig rig;
    QVERIFY(rig.start(Silent));
    const auto m = rig.submit(X, QString(71, u'd'));
    const auto other = rig.submit(Y, u"after the stop"_s);
    QVERIFY(rig.waitForParts(1));
    QSignalSpy stopped(rig.sender.get(), &ModuleSender::stopped);
    rig.sender->stop();
    QCOMPARE(stopped.size(), 0);
    rig.emulator->command(u"ack"_s);
    QTRY_COMPARE(stopped.size(), 1);
    const auto drained = rig.message(m->id);
    QCOMPARE(drained->state, MessageState::Queued); // goes on at the next start
    QCOMPARE(drained->partsAcknowledged, 1);
    QCOMPARE(rig.state(other->id), MessageState::Queued);
    QCOMPARE(rig.parts().size(), 1);

    // Without an answer, the drain ends after the ack timeout and the part stays in flight.
    SenderRig second;
    second.settings.ackTimeout = std::chrono::milliseconds(300);
    QVERIFY(second.openStore());
    QVERIFY(second.startEmulator(Silent));
    second.startSender();
    const auto unanswered = second.submit(X, u"no answer"_s);
    QVERIFY(second.waitForParts(1));
    QSignalSpy stopped2(second.sender.get(), &ModuleSender::stopped);
    second.sender->stop();
    QTRY_COMPARE(stopped2.size(), 1);
    QVERIFY(second.sender->isStopped());
    const auto state = second.state(unanswered->id);
    QVERIFY(state == MessageState::Uncertain || state == MessageState::Sending);
}

// The store cannot write while a part is in flight: its answer is kept and recorded once the
// store writes again, nothing new is handed over meanwhile, and the SMS that came wait in
// memory and go in, in order.
void TestGatewaySender::storeDownKeepsTheAnswerAndTheInbox_data()
{
    QTest::addColumn<bool>("onStoreThread");
    QTest::newRow("the loop on the main thread") << false;
    QTest::newRow("the loop on the store's thread") << true;
}

void TestGatewaySender::storeDownKeepsTheAnswerAndTheInbox()
{
    QFETCH(bool, onStoreThread);
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    SmallFileSystem mountPoint("1m");
    if (!mountPoint.mounted)
        QSKIP(qPrintable(u"cannot mount a tmpfs here: "_s + mountPoint.failure));

    SenderRig rig;
    rig.onStoreThread = onStoreThread;
    QVERIFY(rig.openStore(u"sqlite:"_s + mountPoint.filePath(u"s.sqlite"_s)));
    QVERIFY(rig.startEmulator(Silent));
    rig.startSender();
    QVERIFY(rig.linkUp());
    const auto m = rig.submit(X, u"in flight"_s);
    QVERIFY(rig.waitForParts(1));

    QFile filler(mountPoint.filePath(u"filler"_s));
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();
    // Until a write fails (the journal may have had some room).
    for (int i = 0; i < 200 && rig.store.isUp(); ++i)
        rig.submit(u"1"_s, QString(700, u'f'));
    QVERIFY(!rig.store.isUp());

    rig.emulator->command(u"ack"_s);
    rig.emulator->command(u"sms 10086 one"_s);
    rig.emulator->command(u"sms 10086 two"_s);
    QTRY_COMPARE(rig.sender->counters().acknowledgements, quint64(1));
    QTRY_VERIFY(rig.inbox->waiting() >= 1);

    QVERIFY(QFile::remove(filler.fileName()));
    QVERIFY(rig.waitForState(m->id, MessageState::Sent));
    QTRY_VERIFY(!rig.inboxEntries().empty());
    QVERIFY(rig.inboxEntries().front().text.startsWith(u"one"_s));
}

// The two operations of the store the loop has to itself: a mark taken back, and the time of
// the next thing due.
void TestGatewaySender::storeReleaseAndNextWake()
{
    StoreFile file;
    Store *store = file.open();
    QVERIFY(store);
    const QString module = u"m"_s;
    auto wake = store->nextWake(module, Start);
    STORE_OK(wake);
    QCOMPARE(wake.value(), std::nullopt);

    auto made = store->submit({newMessage(X, Priority::Normal, 2, Start + Hour),
                               newMessage(Y, Priority::Normal, 1, Start + 2 * Hour)},
                              Start, 10);
    STORE_OK(made);
    const qint64 first = made->at(0).message->id;
    wake = store->nextWake(module, Start);
    QCOMPARE(wake.value(), std::optional<TimeMs>(Start + Hour));

    auto claimed = store->claimNext(module, Start);
    STORE_OK(claimed);
    QCOMPARE(claimed.value()->id, first);
    auto released = store->release(first, 0, module, Start + 1);
    STORE_OK(released);
    QCOMPARE(released->status, Change::Done);
    QCOMPARE(released->message->state, MessageState::Queued);
    QCOMPARE(released->message->attempts, 0);
    QCOMPARE(released->message->partInFlight, std::nullopt);
    // Only a part in flight on this module is given back.
    QCOMPARE(store->release(first, 0, module, Start + 2)->status, Change::Conflict);
    QVERIFY(store->claimNext(module, Start + 3)->has_value());
    QCOMPARE(store->release(first, 1, module, Start + 4)->status, Change::Conflict);
    QCOMPARE(store->release(first, 0, u"other"_s, Start + 4)->status, Change::Conflict);

    // A backoff sooner than any expiry, then the expiry once the backoff is past.
    STORE_OK(store->fail(first, 0, 1, u"failed"_s, 3, Start + 5));
    wake = store->nextWake(module, Start + 5);
    QCOMPARE(wake.value(), std::optional<TimeMs>(Start + 5 + RetryBackoff.count()));
    wake = store->nextWake(module, Start + 5 + RetryBackoff.count());
    QCOMPARE(wake.value(), std::optional<TimeMs>(Start + Hour));
    wake = store->nextWake(module, Start + 2 * Hour); // every expiry past
    QCOMPARE(wake.value(), std::nullopt);
}

QTEST_GUILESS_MAIN(TestGatewaySender)
// What one read is, without a socket: an answer (the part in flight's, or stray), clean or not,
// and what of it goes to the inbox.
void TestGatewaySender::routedReads_data()
{
    using Answer = RoutedRead::Answer;
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<bool>("inFlight");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("clean");
    QTest::addColumn<QString>("inboxKind"); // empty: none
    const QString sms =
        hex(wire(u"0"_s + u"05"_s + Z + u"19"_s + u"2026-12-22 10:00:00"_s + u"hi"_s));
    QTest::newRow("ack") << u"31 00"_s << true << Answer::ToPartInFlight << true << QString();
    QTest::newRow("ack, nothing in flight")
        << u"31 00"_s << false << Answer::Stray << true << QString();
    QTest::newRow("failure, nothing in flight")
        << u"32 00 30 00"_s << false << Answer::Stray << true << QString();
    QTest::newRow("ack and an SMS")
        << u"31 00 "_s + sms << true << Answer::ToPartInFlight << true << u"sms"_s;
    QTest::newRow("stray ack and an SMS")
        << u"31 00 "_s + sms << false << Answer::Stray << true << u"sms"_s;
    QTest::newRow("ack and a letter")
        << u"31 00 41 00"_s << true << Answer::ToPartInFlight << false << u"unrecognised"_s;
    QTest::newRow("failure and more")
        << u"32 00 31 00 39 00"_s << true << Answer::ToPartInFlight << false << u"unrecognised"_s;
    QTest::newRow("an SMS") << sms << true << Answer::None << true << u"sms"_s;
    QTest::newRow("a letter") << u"41 00"_s << true << Answer::None << true << u"unrecognised"_s;
    QTest::newRow("an odd byte") << u"41"_s << false << Answer::None << true << u"unrecognised"_s;
}

void TestGatewaySender::routedReads()
{
    QFETCH(QString, bytes);
    QFETCH(bool, inFlight);
    QFETCH(RoutedRead::Answer, answer);
    QFETCH(bool, clean);
    QFETCH(QString, inboxKind);
    const RoutedRead read = routeRead(QByteArray::fromHex(bytes.toLatin1()), inFlight);
    QCOMPARE(read.answer, answer);
    QCOMPARE(read.clean, clean);
    QCOMPARE(read.entry ? inboxKindName(read.entry->kind) : QString(), inboxKind);
}

// The loop's state: idle once up, in flight while the module holds the part, idle again after
// its answer is recorded, stopped after stop().
void TestGatewaySender::statesOfOnePartAndAStop()
{
    SenderRig rig;
    QVERIFY(rig.start(Silent));
    QTRY_COMPARE(rig.sender->state(), SendState::Idle);
    QSignalSpy handed(rig.sender.get(), &ModuleSender::partHandedOver);
    const auto m = rig.submit(X, u"one part"_s);
    QVERIFY(m);
    QTRY_COMPARE(handed.size(), 1);
    QCOMPARE(rig.sender->state(), SendState::InFlight);
    rig.emulator->command(u"raw 31 00"_s);
    QVERIFY(rig.waitForState(m->id, MessageState::Sent));
    QTRY_COMPARE(rig.sender->state(), SendState::Idle);
    QSignalSpy stopped(rig.sender.get(), &ModuleSender::stopped);
    rig.sender->stop();
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(rig.sender->state(), SendState::Stopped);
}


// A loop with nothing due has the next submissions claim for it: the submission and the first
// part's mark are one commit, and the frame is on its way before the submission is answered.
void TestGatewaySender::claimedWithTheSubmissions()
{
    SenderRig rig;
    rig.settings.claimWithSubmissions = true;
    QVERIFY(rig.start({u"--hex"_s}));
    QTRY_COMPARE(rig.sender->state(), SendState::Idle);
    QSignalSpy handed(rig.sender.get(), &ModuleSender::partHandedOver);
    for (int i = 0; i < 2; ++i) { // the second after the first one's acknowledgement
        const quint64 commitsBefore = rig.store.commitCount();
        qsizetype handedAtAnswer = -1;
        NewMessage m;
        m.to = X;
        m.text = u"one part %1"_s.arg(i);
        m.parts = 1;
        m.expires = rig.store.now() + 3'600'000;
        std::optional<Message> made;
        rig.store.submit({m}, nullptr, [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
            handedAtAnswer = handed.size();
            if (r)
                made = r->front().message;
        });
        QTRY_VERIFY(made);
        QCOMPARE(handedAtAnswer, i + 1);
        QCOMPARE(handed.at(i).at(0).toLongLong(), made->id);
        QVERIFY(rig.waitForState(made->id, MessageState::Sent));
        QTRY_COMPARE(rig.sender->state(), SendState::Idle);
        // The submission with the part's mark, then the acknowledgement.
        QCOMPARE(rig.store.commitCount() - commitsBefore, quint64(2));
    }
    QCOMPARE(rig.parts().size(), 2);
}

// A claim the store made for a loop standing by, told only after the loop stopped standing by
// (here: stopped), goes back to the queue: not left in flight, nothing sent.
void TestGatewaySender::claimForALoopThatMovedOnGoesBack()
{
    SenderRig rig;
    rig.settings.claimWithSubmissions = true;
    QVERIFY(rig.start(Silent));
    QTRY_COMPARE(rig.sender->state(), SendState::Idle);
    NewMessage m;
    m.to = X;
    m.text = u"one part"_s;
    m.parts = 1;
    m.expires = rig.store.now() + 3'600'000;
    std::optional<Message> made;
    rig.store.submit({m}, nullptr, [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
        if (r)
            made = r->front().message;
    });
    // The submission handed to the store's thread, the claim standing; the stop comes after.
    QCoreApplication::sendPostedEvents(&rig.store, QEvent::MetaCall);
    rig.sender->stop();
    QCOMPARE(rig.sender->state(), SendState::Stopped);
    QTRY_VERIFY(made);
    QTRY_COMPARE(rig.state(made->id), MessageState::Queued);
    const auto back = rig.message(made->id);
    QCOMPARE(back->attempts, 0);
    QVERIFY(!back->partInFlight);
    QCOMPARE(rig.parts().size(), 0);
}

// The gateway's loop, made on the store's thread, hands its parts over and records their answers
// while the main thread (the HTTP server's) is held: the first claimed in the submissions' commit
// and out before they are answered, each next one claimed in the acknowledgement's commit. What
// the main thread reads of it (the counters, the link) and what it asks of it (a stop) cross
// over; the loop is deleted on its own thread.
void TestGatewaySender::loopOnTheStoreThreadGoesOnWhileTheMainThreadIsBusy()
{
    SenderRig rig;
    rig.onStoreThread = true;
    rig.settings.claimWithSubmissions = true;
    QVERIFY(rig.start({u"--hex"_s}));
    QTRY_COMPARE(rig.sender->state(), SendState::Idle);
    QVERIFY(rig.sender->thread() != QThread::currentThread());

    constexpr int Count = 5;
    QSemaphore handedOver;
    std::atomic<int> handed{0};
    QObject::connect(
        rig.sender.get(), &ModuleSender::partHandedOver, rig.sender.get(),
        [&] {
            ++handed;
            handedOver.release();
        },
        Qt::DirectConnection);
    std::vector<NewMessage> batch;
    for (int i = 0; i < Count; ++i) {
        NewMessage m;
        m.to = X;
        m.text = u"one part %1"_s.arg(i);
        m.parts = 1;
        m.expires = rig.store.now() + 3'600'000;
        batch.push_back(m);
    }
    int latencies = 0; // told on this thread, as the gateway's view counts them
    QObject::connect(rig.sender.get(), &ModuleSender::answerLatency, this,
                     [&](std::chrono::microseconds) { ++latencies; });
    int handedAtAnswer = -1;
    std::vector<qint64> ids;
    rig.store.submit(batch, nullptr, [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
        handedAtAnswer = handed.load();
        if (r)
            for (const SubmitOutcome &o : r.value())
                ids.push_back(o.message->id);
    });
    QCoreApplication::sendPostedEvents(&rig.store, QEvent::MetaCall); // to the store's thread
    // The main thread held: no event of its own is handled until every part has gone.
    QVERIFY(handedOver.tryAcquire(Count, 10000));
    QTRY_COMPARE(int(ids.size()), Count);
    QCOMPARE(handedAtAnswer, Count); // answered once the main thread was free again
    for (qint64 id : ids)
        QVERIFY(rig.waitForState(id, MessageState::Sent));
    QTRY_COMPARE(rig.sender->counters().acknowledgements, quint64(Count));
    QCOMPARE(rig.sender->counters().partsSent, quint64(Count));
    QTRY_COMPARE(latencies, Count);
    QCOMPARE(rig.sender->linkStatus(), base::LinkState::Up);
    QCOMPARE(rig.sender->lastError(), QString());
    QVERIFY(rig.waitForParts(Count));
    QCOMPARE(rig.parts().size(), Count);

    bool stopped = false;
    QObject::connect(rig.sender.get(), &ModuleSender::stopped, this, [&] { stopped = true; });
    rig.sender->stop();
    QTRY_VERIFY(stopped);
    QCOMPARE(rig.sender->state(), SendState::Stopped);
    QCOMPARE(rig.sender->linkStatus(), base::LinkState::Down);
}

#include "tst_gateway_sender.moc"
