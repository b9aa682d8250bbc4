// The store's rules, on a real SQLite file and again on a real PostgreSQL database: which message
// goes next, the send loop's steps and their commits, failures and their attempts, cancel and
// retry in every state, idempotency keys, paging, the inbox, the restart's recovery, expiry and
// purging, migrations and backups.

#include "store_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace Qt::StringLiterals;

using namespace gateway;
using namespace gateway::test;
using namespace gateway::store;

namespace {

// One message of a scenario: submitted in the list's order, then put in its state.
struct Queued {
    QString to;
    Priority priority = Priority::Normal;
    MessageState state = MessageState::Queued;
    TimeMs notBefore = 0; // relative to Start
    // Relative to Start as well: nextMessage() adds Start to it when it submits the message.
    TimeMs expires = 24 * Hour;
    // The name of the module that must send it; empty for a message that is not pinned.
    QString pinned;
};

// The innermost call of a queue's description. The functions below take a Queued by value and
// return the changed copy, so they nest: high(to(a)) is a high-priority message to a.
Queued to(const QString &recipient)
{
    Queued q;
    q.to = recipient;
    return q;
}
Queued high(Queued q)
{
    q.priority = Priority::High;
    return q;
}
// Only records the state wanted. nextMessage() writes it into the row with an UPDATE after the
// message was submitted as queued.
Queued in(MessageState state, Queued q)
{
    q.state = state;
    return q;
}
Queued backingOff(Queued q)
{
    // 30 seconds after Start. The tests ask for the next message at Start, so this one is not yet
    // due.
    q.notBefore = 30'000;
    return q;
}
// The time is an offset from Start, where the tests ask: -1 is past, 0 is the very moment and 1 is
// still ahead.
Queued expiredAt(TimeMs when, Queued q)
{
    q.expires = when;
    return q;
}
Queued pinnedTo(const QString &module, Queued q)
{
    q.pinned = module;
    return q;
}

// The name under which the tests claim. Other names, such as other:1234, stand for another gateway
// on the same store.
const QString Module = u"127.0.0.1:1234"_s;

} // namespace

// What a module of a pool may claim: its routes, its limits, and the parts it handed over before.
struct PoolCase {
    // A recipient's prefix, and whether this module is among those it is routed to: {"13", false}
    // sends numbers that begin with 13 elsewhere.
    std::vector<std::pair<QString, bool>> routes;
    // A window in minutes and the number of parts that may be handed over within it: {60, 3} is
    // three parts an hour.
    std::vector<ClaimRules::Limit> limits;
    QList<TimeMs> sentBefore; // one single-part message claimed at each (relative to Start)
    QList<Queued> queued;     // recipients; `pinned` as set; parts below
    // Matched to the queued messages by index. The list may be shorter, and the messages beyond
    // its end get one part.
    QList<int> parts;         // of each queued message (1 when not given)
    int claimed = -1;         // the index of the one claimed; -1: none
    // The parts left of a message must fit what the limits leave (a pool's rule; a fleet's claim
    // only stops at the limit).
    bool partsMustFit = false;
};

Q_DECLARE_METATYPE(PoolCase)
Q_DECLARE_METATYPE(Queued)
Q_DECLARE_METATYPE(gateway::store::MessageState)
Q_DECLARE_METATYPE(gateway::store::SubmitOutcome::Status)
Q_DECLARE_METATYPE(gateway::store::Change::Status)
Q_DECLARE_METATYPE(std::optional<int>)

class TestGatewayStore : public QObject
{
    Q_OBJECT

public:
    // The engine is fixed for the object's life. main() makes one object for each engine it runs,
    // and each StoreFile that takes m_engine opens on that one.
    explicit TestGatewayStore(Engine engine) : m_engine(engine) {}

private slots:
    void initTestCase();
    void nextMessage_data();
    void nextMessage();
    void poolRules_data();
    void poolRules();
    void partsGoOutOneCommitEach();
    void cutsAreKept();
    void pausedMessageGoesOnFromItsNextPart();
    void messagePastItsExpiryBetweenPartsExpires();
    void staleAnswersChangeNothing_data();
    void staleAnswersChangeNothing();
    void failure_data();
    void failure();
    void cancelAndRetry_data();
    void cancelAndRetry();
    void retryResumesAtTheFirstUnacknowledgedPart();
    void idempotency_data();
    void idempotency();
    void queueFull();
    void paging_data();
    void paging();
    void textsKeepEveryCodeUnit();
    void statusCountsAndOldest();
    void inboxKeepsArrivalOrderAndHookState();
    void inboxTextIsCut_data();
    void inboxTextIsCut();
    void inboxPaging();
    void sendingBecomesUncertainAtStart();
    void expireAndPurge();
    void migrationBacksUpFirst();
    void newerSchemaIsRefused();
    void backupWhileOpen();
    void notAStore();

private:
    // Submits one message and answers it as stored.
    static Message submitted(Store &store, const NewMessage &m, TimeMs now = Start)
    {
        // The last argument is the limit of waiting messages, set so high that a full queue cannot
        // disturb a test that is about something else.
        auto r = store.submit({m}, now, 1'000'000);
        if (!r || r.value().at(0).status != SubmitOutcome::Created)
            qFatal("a submission failed");
        // qFatal above ends the whole program, since a helper that returns a value cannot leave
        // its caller as QVERIFY does. From here on the message is known to be there.
        return *r.value().at(0).message;
    }
    // Claims under Module and ends the program when nothing is due. Where an empty answer is a
    // possible result, the tests call claimNext() themselves.
    static Message claimed(Store &store, TimeMs now = Start)
    {
        auto r = store.claimNext(Module, now);
        if (!r || !r.value())
            qFatal("nothing to claim");
        return *r.value();
    }
    // Each of the seven states, reached the way the gateway reaches it.
    static Message messageIn(StoreFile &file, MessageState state, int parts = 1);

    const Engine m_engine;
};

// Each row gives routes, limits, earlier sends, the queue, its part counts and the index of the
// message that must be claimed. The claim happens one millisecond after Start.
void TestGatewayStore::poolRules_data()
{
    QTest::addColumn<PoolCase>("c");
    const auto row = [](const char *name, PoolCase c) { QTest::newRow(name) << c; };
    row("no route matches: any module", {{{u"13"_s, false}}, {}, {}, {to(u"15000"_s)}, {}, 0});
    row("routed to other modules", {{{u"13"_s, false}}, {}, {}, {to(u"13800"_s)}, {}, -1});
    // 13900 matches only the prefix 13, which goes elsewhere. 13800 matches both, and the longer
    // 138 brings it here, so the younger message at index 1 is claimed.
    row("the longest prefix decides",
        {{{u"138"_s, true}, {u"13"_s, false}}, {}, {}, {to(u"13900"_s), to(u"13800"_s)}, {}, 1});
    row("a pin wins over the routes",
        {{{u"13"_s, false}}, {}, {}, {pinnedTo(Module, to(u"13800"_s))}, {}, 0});
    // The plus sign is compared like any other character: 8613800 does not match +86 but does
    // match 8, which goes elsewhere, while +8613800 matches +86 and is claimed.
    row("a prefix with +", {{{u"+86"_s, true}, {u"8"_s, false}}, {}, {},
                            {to(u"8613800"_s), to(u"+8613800"_s)}, {}, 1});
    // One part went out a minute ago and this message has two: 1 + 2 = 3 just reaches the limit of
    // 3 an hour.
    row("within the limit", {{}, {{60, 3}}, {-Minute}, {to(u"1"_s)}, {2}, 0});
    // Two parts of three are used, so one is left. The two-part message at index 0 does not fit
    // and the single part behind it goes instead of waiting.
    row("the parts left do not fit: a smaller one goes",
        {{}, {{60, 3}}, {-Minute, -2 * Minute}, {to(u"1"_s), to(u"2"_s)}, {2, 1}, 1, true});
    // The part sent at Start is still inside the one-minute window when the claim comes a
    // millisecond later. The day's limit has room for 99 more, but one full window is enough to
    // stop the claim.
    row("at the limit", {{}, {{1, 1}, {1440, 100}}, {0}, {to(u"1"_s)}, {}, -1});
    // Both earlier parts lie outside the hour, so that limit is unused, but they fill the day's
    // two.
    row("the day's limit", {{}, {{60, 5}, {1440, 2}}, {-3 * Hour, -2 * Hour}, {to(u"1"_s)}, {}, -1});
    // A part sent 61 minutes ago has left the 60-minute window, so the limit of one is free again.
    row("the window moved on", {{}, {{60, 1}}, {-61 * Minute}, {to(u"1"_s)}, {}, 0});
}

// The routes (SQLite: the pool's store) and the limits (either engine), as the store applies
// them to a claim.
void TestGatewayStore::poolRules()
{
    QFETCH(PoolCase, c);
    if ((!c.routes.empty() || c.partsMustFit) && m_engine != Engine::Sqlite)
        QSKIP("routes and the parts' fit are a pool's, and a pool is one gateway's SQLite store");
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    // The history is made before the rules are set, so no limit stands in its way. Each message
    // has one part, which is claimed and acknowledged at its own past time and leaves nothing
    // waiting for the claim under test.
    for (const TimeMs at : std::as_const(c.sentBefore)) {
        const Message m = submitted(*store, newMessage(u"99"_s), Start + at);
        QCOMPARE(claimed(*store, Start + at).id, m.id);
        STORE_OK(store->acknowledge(m.id, 0, Module, AfterAck::Pause, Start + at));
    }
    ClaimRules rules;
    rules.routes = c.routes;
    rules.limits = c.limits;
    // The rules are set per module name, so they must be filed under the name that claims below.
    store->setClaimRules({{Module, rules}});
    QList<qint64> ids;
    for (qsizetype i = 0; i < c.queued.size(); ++i) {
        NewMessage m = newMessage(c.queued.at(i).to, Priority::Normal,
                                  i < c.parts.size() ? c.parts.at(i) : 1);
        m.pinnedModule = c.queued.at(i).pinned;
        // The ids are kept in the order of the row's queue, so that the expected index can be
        // turned into an id.
        ids << submitted(*store, m).id;
    }
    // One millisecond after Start, so that an earlier send at offset 0 lies in the past.
    const auto next = store->claimNext(Module, Start + 1);
    QVERIFY(next);
    if (c.claimed < 0) {
        QVERIFY(!next->has_value());
        // The reason is checked for the rows with limits. A row whose recipient is routed
        // elsewhere also claims nothing, but not because of a limit.
        if (!c.limits.empty()) {
            // Read, the message says why it waits.
            const auto read = store->message(ids.front());
            QVERIFY(read && read->has_value());
            QCOMPARE(read->value().waiting, u"every module at its limit"_s);
        }
        return;
    }
    QVERIFY(next->has_value());
    QCOMPARE(next->value().id, ids.at(c.claimed));
    // The part handed over counts: the module's use says so.
    const auto use = store->moduleUse(Start + 1);
    QVERIFY(use);
    // The earlier parts plus the one just claimed. This third figure reaches back further than an
    // hour: in the row whose window moved on, the part of 61 minutes ago is still in it, so it
    // must read 1 + 1 = 2.
    QCOMPARE(use->value(Module).sent[2], qint64(c.sentBefore.size()) + 1);
}

void TestGatewayStore::initTestCase()
{
    // Qt Test calls this slot before the others, so a skip made here skips the remaining tests of
    // this engine's run too. The line in the log tells the two engines' results apart.
    qInfo("the store on %s", engineName(m_engine));
    if (m_engine == Engine::PostgreSql)
        NEED_POSTGRES();
}

// --- which message goes next

void TestGatewayStore::nextMessage_data()
{
    QTest::addColumn<QList<Queued>>("queue");
    QTest::addColumn<int>("expected"); // the index of the message handed over; -1: none

    const QString a = u"13800000001"_s;
    const QString b = u"13800000002"_s;
    using S = MessageState;
    QTest::newRow("empty") << QList<Queued>{} << -1;
    QTest::newRow("oldest first") << QList<Queued>{to(a), to(b)} << 0;
    QTest::newRow("high before normal") << QList<Queued>{to(a), high(to(b))} << 1;
    QTest::newRow("high ones oldest first") << QList<Queued>{high(to(a)), high(to(b))} << 0;
    // The high message is for the recipient of the older normal one, so it must wait its turn.
    // With it held back, the oldest message goes as usual.
    QTest::newRow("high never overtakes the same recipient")
        << QList<Queued>{to(a), high(to(a)), to(b)} << 0;
    // A part for this recipient is already on its way from another gateway. The high message must
    // wait behind it, and the other recipient's message at index 2 goes.
    QTest::newRow("high behind the same recipient's sending one waits, others go")
        << QList<Queued>{in(S::Sending, to(a)), high(to(a)), to(b)} << 2;
    QTest::newRow("backoff: not handed over") << QList<Queued>{backingOff(to(a))} << -1;
    // The second message is due itself, but sending it would overtake the first one to the same
    // recipient. Only the other recipient's message may go.
    QTest::newRow("backoff holds the same recipient back, not others")
        << QList<Queued>{backingOff(to(a)), to(a), to(b)} << 2;
    // Equal priority does not help either: the later message is due, yet it waits for the earlier
    // one's backoff, so nothing is handed over.
    QTest::newRow("backoff of a high one holds back the same recipient's later high one")
        << QList<Queued>{backingOff(high(to(a))), high(to(a))} << -1;
    QTest::newRow("sending holds the same recipient back")
        << QList<Queued>{in(S::Sending, to(a)), to(a)} << -1;
    // The expiry equals the time of the claim and already counts as past. Together with the row
    // for one millisecond ahead this pins the rule: a message is due while its expiry is later
    // than now.
    QTest::newRow("expired: not handed over") << QList<Queued>{expiredAt(0, to(a))} << -1;
    // Nothing has marked the first row as expired, it is still queued. It must be passed over by
    // its time alone and must not block its recipient until a clean-up comes by.
    QTest::newRow("expired one holds nothing back")
        << QList<Queued>{expiredAt(-1, to(a)), to(a)} << 1;
    QTest::newRow("expiry one millisecond ahead: still due")
        << QList<Queued>{expiredAt(1, to(a))} << 0;
    QTest::newRow("pinned to this module") << QList<Queued>{pinnedTo(Module, to(a))} << 0;
    QTest::newRow("pinned to another module")
        << QList<Queued>{pinnedTo(u"other:1234"_s, to(a)), to(b)} << 1;
    // Its module may be down for long: it holds back only that module's messages.
    QTest::newRow("pinned to another module holds nothing back here")
        << QList<Queued>{pinnedTo(u"other:1234"_s, to(a)), to(a)} << 1;
    // A pin to the claiming module keeps the usual order: the pinned message backs off, and the
    // unpinned one to the same recipient waits behind it.
    QTest::newRow("pinned to this module holds its recipient back")
        << QList<Queued>{backingOff(pinnedTo(Module, to(a))), to(a)} << -1;
    // Unlike a queued message pinned elsewhere, one with a part in flight does hold its recipient
    // back, since that part may arrive at any moment.
    QTest::newRow("sending, pinned to another module, holds its recipient back")
        << QList<Queued>{in(S::Sending, pinnedTo(u"other:1234"_s, to(a))), to(a)} << -1;
    // The five states in which a message is finished. None of them may block a later message to
    // the same recipient, or one failure would stop that number for good.
    for (S state : {S::Sent, S::Failed, S::Uncertain, S::Cancelled, S::Expired}) {
        QTest::addRow("earlier %s one holds nothing back", qPrintable(stateName(state)))
            << QList<Queued>{in(state, to(a)), to(a)} << 1;
    }
}

void TestGatewayStore::nextMessage()
{
    QFETCH(QList<Queued>, queue);
    QFETCH(int, expected);

    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    // The other gateway ran on the store once (in a fleet a pin must name one that did).
    file.exec(u"INSERT INTO gateway_names (name, first_seen) VALUES ('other:1234', 0)"_s);
    // Holds the ids in the queue's order, since the expected result is given as an index.
    std::vector<qint64> ids;
    for (const Queued &q : queue) {
        NewMessage m = newMessage(q.to, q.priority, 1, Start + q.expires);
        m.pinnedModule = q.pinned;
        const Message made = submitted(*store, m);
        ids.push_back(made.id);
        // Sets the state directly instead of walking through the steps that lead there. A sending
        // row also needs its part in flight and the gateway that holds it; the CASE expressions
        // leave both NULL for the other states. The state's name is bound three times, once for
        // each place that reads it.
        file.exec(u"UPDATE messages SET state = ?, not_before = ?,"
                                 " part_in_flight = CASE WHEN ? = 'sending' THEN 0 END,"
                                 " module = CASE WHEN ? = 'sending' THEN 'other:1234' END"
                                 " WHERE id = ?"_s,
                  {stateName(q.state), Start + q.notBefore, stateName(q.state), stateName(q.state),
                   made.id});
    }

    // The time is exactly Start, which gives the offsets -1, 0 and 1 of the expiry rows their
    // meaning.
    auto next = store->nextMessage(Module, Start);
    STORE_OK(next);
    if (expected < 0) {
        // On a failure the text gives the id of the message that should not have come back.
        QVERIFY2(!next.value(), qPrintable(QString::number(next.value() ? next.value()->id : 0)));
        return;
    }
    QVERIFY(next.value());
    QCOMPARE(next.value()->id, ids.at(expected));
}

// --- the send loop's steps

void TestGatewayStore::cutsAreKept()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    // Where the parts end, as the text was cut when it was submitted: the claim hands them over.
    NewMessage m = NewMessage::withText(u"y"_s.repeated(71)).value();
    m.to = u"1"_s;
    // This message is not made by the fixture's newMessage(), so its recipient and expiry are set
    // here. The expiry has to be later than Start for the claim below to find it.
    m.expires = Start + Hour;
    const Message made = submitted(*store, m);
    // The ends are offsets into the text, each one past its part's last character: 71 characters
    // are cut into 0 to 70 and 70 to 71. The same list must come back from the submission, from a
    // read and from a claim.
    QCOMPARE(made.partEnds, (std::vector<qsizetype>{70, 71}));
    QCOMPARE(store->message(made.id).value()->partEnds, (std::vector<qsizetype>{70, 71}));
    QCOMPARE(claimed(*store).partEnds, (std::vector<qsizetype>{70, 71}));

    // A row stored before the cuts were kept has none: it is cut as it is sent.
    file.exec(u"INSERT INTO messages (recipient, text_utf16, state, priority, parts, created,"
              " updated, expires) VALUES ('2', ?, 'queued', 0, 1, 1, 1, ?)"_s,
              {QByteArray("a\0", 2), Start + Hour});
    // An empty query returns both rows. The one stored without cuts must still be readable and
    // show an empty list, while the one submitted above keeps its own.
    auto old = store->messages({});
    STORE_OK(old);
    QCOMPARE(old->messages.size(), std::size_t(2));
    for (const Message &row : old->messages)
        QCOMPARE(row.partEnds.empty(), row.to == u"2"_s);
}

// Follows a three-part message and a one-part message through the send loop and counts commits
// around the steps. A part's in-flight mark has to be stored before the part is sent; otherwise a
// restart could not tell that it may have gone out.
void TestGatewayStore::partsGoOutOneCommitEach()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const Message first = submitted(*store, newMessage(u"1"_s, Priority::Normal, 3));
    const Message second = submitted(*store, newMessage(u"2"_s));

    quint64 commits = store->commitCount();
    const Message claimed1 = claimed(*store, Start + 1);
    // Choosing the message and marking its first part in flight are one commit, so there is no
    // stored moment in which only one of them happened.
    QCOMPARE(store->commitCount(), commits + 1);
    QCOMPARE(claimed1.id, first.id);
    QCOMPARE(claimed1.state, MessageState::Sending);
    QCOMPARE(claimed1.partInFlight, 0);
    QCOMPARE(claimed1.attempts, 1);
    QCOMPARE(claimed1.module, Module);
    QCOMPARE(claimed1.updated, Start + 1);

    // Each acknowledgement commits the next part's in-flight mark with it.
    for (int part = 0; part < 2; ++part) {
        // The count is taken again in each round, because the acknowledgement before it has added
        // its own commit.
        commits = store->commitCount();
        auto ack = store->acknowledge(first.id, part, Module, AfterAck::HandNext, Start + 2);
        STORE_OK(ack);
        QCOMPARE(store->commitCount(), commits + 1);
        QCOMPARE(ack->status, Change::Done);
        QVERIFY(ack->handedOver);
        QCOMPARE(ack->handedOver->id, first.id);
        QCOMPARE(ack->handedOver->state, MessageState::Sending);
        QCOMPARE(ack->handedOver->partInFlight, part + 1);
        QCOMPARE(ack->handedOver->partsAcknowledged, part + 1);
        // Attempts count the claims of a message, not its parts: it is still 1 after the second
        // and third part are handed over.
        QCOMPARE(ack->handedOver->attempts, 1);
    }

    // The last part: sent, and the next message's first part in flight, in the same commit.
    commits = store->commitCount();
    // Part 2 is the last of three. The call therefore does two things at once, it finishes the
    // first message and hands over the second, and the counter may still rise by one only.
    auto last = store->acknowledge(first.id, 2, Module, AfterAck::HandNext, Start + 3);
    STORE_OK(last);
    QCOMPARE(store->commitCount(), commits + 1);
    QCOMPARE(last->acknowledged->state, MessageState::Sent);
    QCOMPARE(last->acknowledged->partsAcknowledged, 3);
    QCOMPARE(last->acknowledged->partInFlight, std::nullopt);
    QVERIFY(last->handedOver);
    QCOMPARE(last->handedOver->id, second.id);
    QCOMPARE(last->handedOver->partInFlight, 0);

    // Nothing left: the acknowledgement commits alone, nothing is handed over.
    auto done = store->acknowledge(second.id, 0, Module, AfterAck::HandNext, Start + 4);
    // The queue is empty now. HandNext then succeeds with no message in handedOver, which the
    // caller must expect.
    STORE_OK(done);
    QCOMPARE(done->acknowledged->state, MessageState::Sent);
    QVERIFY(!done->handedOver);

    // Nothing due: claiming commits nothing.
    commits = store->commitCount();
    // An empty queue is an ordinary answer and not an error: the result is good and holds no
    // message. An idle loop that asks again and again so writes nothing.
    auto none = store->claimNext(Module, Start + 5);
    STORE_OK(none);
    QVERIFY(!none.value());
    QCOMPARE(store->commitCount(), commits);
}

// With Pause an acknowledgement gives the message back to the queue instead of marking its next
// part. What was acknowledged stays recorded, and the next claim starts from there.
void TestGatewayStore::pausedMessageGoesOnFromItsNextPart()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const Message m = submitted(*store, newMessage(u"1"_s, Priority::Normal, 2));
    claimed(*store);
    auto ack = store->acknowledge(m.id, 0, Module, AfterAck::Pause, Start + 1);
    STORE_OK(ack);
    // One part of two is done and none is in flight, so the message is queued again and not
    // sending.
    QCOMPARE(ack->acknowledged->state, MessageState::Queued);
    QCOMPARE(ack->acknowledged->partsAcknowledged, 1);
    QCOMPARE(ack->acknowledged->partInFlight, std::nullopt);
    // The acknowledged part sets the count back to 0. The claim below raises it to 1, so the
    // attempts used on one part are not charged to the next.
    QCOMPARE(ack->acknowledged->attempts, 0);
    QVERIFY(!ack->handedOver);

    // Between parts, a restart leaves it alone.
    auto recovered = store->recoverInFlight(Module, u"restart"_s, Start + 2);
    // Recovery looks for parts in flight, and this message has none: nobody is in doubt about part
    // 0, and part 1 was not handed over.
    STORE_OK(recovered);
    QVERIFY(recovered->empty());

    const Message again = claimed(*store, Start + 3);
    QCOMPARE(again.id, m.id);
    QCOMPARE(again.partInFlight, 1);
    QCOMPARE(again.attempts, 1);
    // Part 0 cannot be marked again.
    auto stale = store->markInFlight(m.id, 0, Module, Start + 4);
    // Part 0 is acknowledged and part 1 is in flight. Marking part 0 again would send it twice, so
    // the store answers with a conflict.
    STORE_OK(stale);
    QCOMPARE(stale->status, Change::Conflict);
}

void TestGatewayStore::messagePastItsExpiryBetweenPartsExpires()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const Message m =
        submitted(*store, newMessage(u"1"_s, Priority::Normal, 3, Start + 10));
    const Message other = submitted(*store, newMessage(u"2"_s));
    claimed(*store);
    // The acknowledgement comes at the very millisecond of the expiry, which counts as expired.
    // Part 0 is still recorded, but parts 1 and 2 are not sent, and the same call goes on to the
    // other message.
    auto ack = store->acknowledge(m.id, 0, Module, AfterAck::HandNext, Start + 10);
    STORE_OK(ack);
    QCOMPARE(ack->acknowledged->state, MessageState::Expired);
    QCOMPARE(ack->acknowledged->partsAcknowledged, 1);
    QVERIFY(ack->handedOver);
    QCOMPARE(ack->handedOver->id, other.id);
}

// Each row is an answer that does not fit the stored state, which is always part 0 in flight under
// Module: a wrong part, a wrong module or a second mark.
void TestGatewayStore::staleAnswersChangeNothing_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("part");
    QTest::addColumn<QString>("module");
    QTest::newRow("acknowledge of another part") << "ack" << 1 << Module;
    QTest::newRow("acknowledge on another module") << "ack" << 0 << "other:1";
    QTest::newRow("failure of another part") << "fail" << 1 << Module;
    QTest::newRow("in-flight mark of a part in flight") << "mark" << 0 << Module;
}

void TestGatewayStore::staleAnswersChangeNothing()
{
    QFETCH(QString, step);
    QFETCH(int, part);
    QFETCH(QString, module);
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const Message m = submitted(*store, newMessage(u"1"_s, Priority::Normal, 2));
    const Message before = claimed(*store);

    // Starts as Done, which is not the expected status, so the comparison below fails unless one
    // of the branches has set it.
    Change::Status status = Change::Done;
    if (step == u"ack") {
        auto r = store->acknowledge(m.id, part, module, AfterAck::HandNext, Start + 1);
        STORE_OK(r);
        status = r->status;
    } else if (step == u"fail") {
        // The arguments after the part are the sub-code, the error text, the most attempts allowed
        // and the time. Sub-code 1 would normally queue the message again, so a changed state
        // would show here.
        auto r = store->fail(m.id, part, 1, u"x"_s, 3, Start + 1);
        STORE_OK(r);
        status = r->status;
    } else {
        auto r = store->markInFlight(m.id, part, module, Start + 1);
        STORE_OK(r);
        status = r->status;
    }
    QCOMPARE(status, Change::Conflict);
    auto after = store->message(m.id);
    STORE_OK(after);
    QCOMPARE(after.value()->state, before.state);
    QCOMPARE(after.value()->partInFlight, before.partInFlight);
    QCOMPARE(after.value()->attempts, before.attempts);
    // The time of the last change must be the same too: a conflict may not touch the row at all.
    QCOMPARE(after.value()->updated, before.updated);

    // An id that does not exist is told apart from one in the wrong state: NotFound against
    // Conflict.
    auto missing = store->acknowledge(m.id + 100, 0, Module, AfterAck::HandNext, Start + 1);
    STORE_OK(missing);
    QCOMPARE(missing->status, Change::NotFound);
}

// --- failures

void TestGatewayStore::failure_data()
{
    QTest::addColumn<std::optional<int>>("subCode");
    QTest::addColumn<int>("maxAttempts");
    // The failures before the last one use sub-code 1, which allows another try. The row's own
    // sub-code belongs to the last.
    QTest::addColumn<int>("tries"); // failures in a row, each after its backoff
    QTest::addColumn<MessageState>("state");
    // Compared only when the message is queued again. In the rows that end in failed it is a
    // placeholder of 0.
    QTest::addColumn<TimeMs>("backoff"); // notBefore after the last failure, from its time

    const std::optional<int> none;
    // Sub-code 0 is final: the message fails on its first try although three are allowed.
    QTest::newRow("sub-code 0: failed at once")
        << std::optional<int>(0) << 3 << 1 << MessageState::Failed << TimeMs(0);
    QTest::newRow("sub-code 1, first try: 30 s")
        << std::optional<int>(1) << 3 << 1 << MessageState::Queued << TimeMs(30'000);
    // The wait doubles: 30 seconds after the first failure and 60 after the second, counted from
    // the failure's own time.
    QTest::newRow("sub-code 1, second try: 60 s")
        << std::optional<int>(1) << 3 << 2 << MessageState::Queued << TimeMs(60'000);
    // The third failure reaches the limit of three, so the same sub-code that queued the message
    // twice now fails it.
    QTest::newRow("sub-code 1, third try of 3: failed")
        << std::optional<int>(1) << 3 << 3 << MessageState::Failed << TimeMs(0);
    QTest::newRow("sub-code 7: tried again")
        << std::optional<int>(7) << 3 << 1 << MessageState::Queued << TimeMs(30'000);
    QTest::newRow("no sub-code: tried again")
        << none << 3 << 1 << MessageState::Queued << TimeMs(30'000);
    QTest::newRow("one attempt at most: failed")
        << std::optional<int>(1) << 1 << 1 << MessageState::Failed << TimeMs(0);
    // The first failure was one that may be tried again. The final sub-code then ends the message
    // with one of its three attempts unused.
    QTest::newRow("sub-code 0 on the second try")
        << std::optional<int>(0) << 3 << 2 << MessageState::Failed << TimeMs(0);
}

void TestGatewayStore::failure()
{
    QFETCH(std::optional<int>, subCode);
    QFETCH(int, maxAttempts);
    QFETCH(int, tries);
    QFETCH(MessageState, state);
    QFETCH(TimeMs, backoff);

    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    // Three parts, so that the failure happens in the middle and the test can see that the retry
    // keeps part 0.
    const Message m = submitted(*store, newMessage(u"1"_s, Priority::Normal, 3));
    // Part 0 goes through; part 1 fails.
    claimed(*store);
    // HandNext puts part 1 in flight within the same call, and fail() below names that part.
    STORE_OK(store->acknowledge(m.id, 0, Module, AfterAck::HandNext, Start));
    TimeMs now = Start;
    std::optional<Message> last;
    // With two tries: the failure at Start sets notBefore to Start + 30000. A claim at Start +
    // 29999 finds nothing, the one at Start + 30000 hands over part 1 as attempt 2, and the second
    // failure sets notBefore 60000 later.
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (attempt > 1) {
            // Not before its backoff; then the same part again.
            auto early = store->claimNext(Module, last->notBefore - 1);
            STORE_OK(early);
            QVERIFY(!early.value());
            // The clock moves to the exact end of the backoff, which is already due. The last
            // backoff is measured from this time.
            now = last->notBefore;
            const Message again = claimed(*store, now);
            QCOMPARE(again.partInFlight, 1);
            QCOMPARE(again.attempts, attempt);
        }
        // Only the last try uses the row's sub-code. A final one given earlier would end the
        // message before the loop had done its count of tries.
        const std::optional<int> code = attempt == tries ? subCode : std::optional<int>(1);
        auto failed =
            store->fail(m.id, 1, code, u"failure %1"_s.arg(attempt), maxAttempts, now);
        STORE_OK(failed);
        QCOMPARE(failed->status, Change::Done);
        last = failed->message;
    }
    QCOMPARE(last->state, state);
    // The failed part does not undo the part acknowledged before it.
    QCOMPARE(last->partsAcknowledged, 1);
    QCOMPARE(last->partInFlight, std::nullopt);
    QCOMPARE(last->attempts, tries);
    QCOMPARE(last->error, u"failure %1"_s.arg(tries));
    if (state == MessageState::Queued)
        QCOMPARE(last->notBefore - now, backoff);
}

// --- cancel and retry

Message TestGatewayStore::messageIn(StoreFile &file, MessageState state, int parts)
{
    // The store must have been opened already, because the caller keeps the file and its store
    // after this returns.
    Store &store = *file.store;
    // Only the message meant to expire gets a near expiry, one millisecond after Start. The others
    // last a day, so the later steps at Start + 5 and Start + 6 still find them alive.
    const TimeMs expires = state == MessageState::Expired ? Start + 1 : Start + 24 * Hour;
    const Message m =
        submitted(store, newMessage(u"1"_s, Priority::Normal, parts, expires));
    switch (state) {
    case MessageState::Queued:
        return m;
    case MessageState::Sending:
        return claimed(store);
    case MessageState::Sent:
        claimed(store);
        // Part 0 is the last part only for a one-part message. With more parts this
        // acknowledgement would hand over part 1 and the message would still be sending.
        return *store.acknowledge(m.id, 0, Module, AfterAck::HandNext, Start)->acknowledged;
    case MessageState::Failed:
        claimed(store);
        // Sub-code 0 makes the failure final on the first try, although three attempts are
        // allowed.
        return *store.fail(m.id, 0, 0, u"too long"_s, 3, Start)->message;
    case MessageState::Uncertain:
        claimed(store);
        return *store.makeUncertain(m.id, u"no answer"_s, Start)->message;
    case MessageState::Cancelled:
        return *store.cancel(m.id, Start)->message;
    case MessageState::Expired:
        // The time equals the message's expiry, which is enough. The store holds no other message,
        // so the first one returned is this one.
        return store.expire(Start + 1)->at(0);
    }
    return m;
}

// A cancel works only while the message is queued, and a retry only after it failed or became
// uncertain. The other combinations are conflicts.
void TestGatewayStore::cancelAndRetry_data()
{
    QTest::addColumn<MessageState>("state");
    QTest::addColumn<Change::Status>("cancel");
    QTest::addColumn<Change::Status>("retry");
    using S = MessageState;
    QTest::newRow("queued") << S::Queued << Change::Done << Change::Conflict;
    QTest::newRow("sending") << S::Sending << Change::Conflict << Change::Conflict;
    QTest::newRow("sent") << S::Sent << Change::Conflict << Change::Conflict;
    QTest::newRow("failed") << S::Failed << Change::Conflict << Change::Done;
    QTest::newRow("uncertain") << S::Uncertain << Change::Conflict << Change::Done;
    QTest::newRow("cancelled") << S::Cancelled << Change::Conflict << Change::Conflict;
    QTest::newRow("expired") << S::Expired << Change::Conflict << Change::Conflict;
}

void TestGatewayStore::cancelAndRetry()
{
    QFETCH(MessageState, state);
    QFETCH(Change::Status, cancel);
    QFETCH(Change::Status, retry);

    // Each action gets a new store with a new message, since a cancel that works would change the
    // state the retry is to be tried on.
    for (const bool cancelling : {true, false}) {
        StoreFile file(m_engine);
        QVERIFY(file.open());
        Store &store = *file.store;
        const Message m = messageIn(file, state);
        QCOMPARE(m.state, state);
        auto r = cancelling ? store.cancel(m.id, Start + 5)
                            : store.retry(m.id, Start + 5, Start + 24 * Hour);
        STORE_OK(r);
        QCOMPARE(r->status, cancelling ? cancel : retry);
        // A conflict also returns the message, so that the caller can see the state that stood in
        // the way.
        QVERIFY(r->message);
        // After a refusal the state and the time of the last change are as they were, although the
        // call was made 5 milliseconds later.
        if (r->status == Change::Conflict) {
            QCOMPARE(r->message->state, state);
            QCOMPARE(r->message->updated, m.updated);
            continue;
        }
        QCOMPARE(r->message->state, cancelling ? MessageState::Cancelled : MessageState::Queued);
        QCOMPARE(r->message->updated, Start + 5);
        // A retry starts afresh: no attempts, no backoff and no error left over. The claim a
        // millisecond later proves that the message is really due again.
        if (!cancelling) {
            QCOMPARE(r->message->attempts, 0);
            QCOMPARE(r->message->notBefore, 0);
            QCOMPARE(r->message->error, QString());
            QCOMPARE(claimed(store, Start + 6).id, m.id);
        }
    }
    StoreFile file(m_engine);
    QVERIFY(file.open());
    // The store is empty, so no id exists. The call itself succeeds, reports NotFound and has no
    // message to return.
    auto missing = file.store->cancel(42, Start);
    STORE_OK(missing);
    QCOMPARE(missing->status, Change::NotFound);
    QVERIFY(!missing->message);
}

void TestGatewayStore::retryResumesAtTheFirstUnacknowledgedPart()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const Message m =
        submitted(*store, newMessage(u"1"_s, Priority::Normal, 3, Start + Hour));
    claimed(*store);
    STORE_OK(store->acknowledge(m.id, 0, Module, AfterAck::HandNext, Start));
    // The acknowledgement has put part 1 in flight. Without an answer for it, nobody knows whether
    // that part went out, so the message becomes uncertain and waits for someone to decide.
    STORE_OK(store->makeUncertain(m.id, u"no answer in 60 s"_s, Start));

    // Past the old expiry: the retry gives it the new one.
    auto retried = store->retry(m.id, Start + 2 * Hour, Start + 26 * Hour);
    STORE_OK(retried);
    QCOMPARE(retried->message->partsAcknowledged, 1);
    QCOMPARE(retried->message->expires, Start + 26 * Hour);
    // This is an hour past the first expiry. The claim succeeds only because the retry stored the
    // new one.
    const Message again = claimed(*store, Start + 2 * Hour);
    // Part 0 was acknowledged and is not sent a second time; the retry begins with the part that
    // was in doubt.
    QCOMPARE(again.partInFlight, 1);
    QCOMPARE(again.attempts, 1);
}

// --- idempotency keys

void TestGatewayStore::idempotency_data()
{
    // Whether both messages are submitted in one call, and so in one commit, or in two calls one
    // after the other.
    QTest::addColumn<bool>("sameBatch");
    QTest::addColumn<QString>("secondKey");
    QTest::addColumn<QString>("secondText");
    QTest::addColumn<TimeMs>("later"); // the second submission's time after the first's
    QTest::addColumn<qint64>("keepMinutes");
    QTest::addColumn<SubmitOutcome::Status>("outcome");
    QTest::addColumn<bool>("sameMessage");

    // Has to equal the text that newMessage() gives a message to 1, or the rows with the same
    // fields would in fact compare different ones.
    const QString text = u"text for 1"_s;
    QTest::newRow("no key: two messages")
        << false << "" << text << Minute << 1440ll << SubmitOutcome::Created << false;
    QTest::newRow("same key, same fields")
        << false << "k" << text << Minute << 1440ll << SubmitOutcome::Existing << true;
    // The key is known but the text differs. To return the first message would hide that the
    // second was not stored, so the outcome is an error of its own and nothing is added.
    QTest::newRow("same key, other fields")
        << false << "k"
        << "other" << Minute << 1440ll << SubmitOutcome::KeyReused << false;
    QTest::newRow("other key") << false << "k2" << text << Minute << 1440ll
                               << SubmitOutcome::Created << false;
    // The fields are the same, yet the outcome is not Existing: the first message of the same call
    // is not committed yet, so it cannot be given as an answer.
    QTest::newRow("same key in the same commit")
        << true << "k" << text << TimeMs(0) << 1440ll << SubmitOutcome::InProgress << false;
    QTest::newRow("same key after 23 h")
        << false << "k" << text << 23 * Hour << 1440ll << SubmitOutcome::Existing << true;
    // A key kept for 1440 minutes is gone at exactly 24 hours, not after them. The same request
    // then creates a second message.
    QTest::newRow("same key after 24 h: forgotten")
        << false << "k" << text << 24 * Hour << 1440ll << SubmitOutcome::Created << false;
    QTest::newRow("a 10-minute key after 9 min")
        << false << "k" << text << 9 * Minute << 10ll << SubmitOutcome::Existing << true;
    QTest::newRow("a 10-minute key after 10 min: forgotten")
        << false << "k" << text << 10 * Minute << 10ll << SubmitOutcome::Created << false;
}

void TestGatewayStore::idempotency()
{
    QFETCH(bool, sameBatch);
    QFETCH(QString, secondKey);
    QFETCH(QString, secondText);
    QFETCH(TimeMs, later);
    QFETCH(qint64, keepMinutes);
    QFETCH(SubmitOutcome::Status, outcome);
    QFETCH(bool, sameMessage);

    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const std::chrono::minutes keep(keepMinutes);
    // The first message carries the key k in every row; the rows vary the second one.
    const NewMessage first = keyed(newMessage(u"1"_s), u"k"_s, keep);
    NewMessage second = newMessage(u"1"_s);
    second.text = secondText;
    if (!secondKey.isEmpty())
        second = keyed(second, secondKey, keep);

    std::vector<SubmitOutcome> outcomes;
    if (sameBatch) {
        auto r = store->submit({first, second}, Start, 100);
        STORE_OK(r);
        // In one call both outcomes come back in the order of the submission.
        outcomes = r.value();
    } else {
        auto r1 = store->submit({first}, Start, 100);
        STORE_OK(r1);
        auto r2 = store->submit({second}, Start + later, 100);
        STORE_OK(r2);
        outcomes = {r1->at(0), r2->at(0)};
    }
    QCOMPARE(outcomes.at(0).status, SubmitOutcome::Created);
    QCOMPARE(outcomes.at(1).status, outcome);
    // A message comes with Created and Existing. The other outcomes have none, and the caller must
    // look at the status before it reads one.
    if (outcome == SubmitOutcome::Created || outcome == SubmitOutcome::Existing) {
        QVERIFY(outcomes.at(1).message);
        QCOMPARE(outcomes.at(1).message->id == outcomes.at(0).message->id, sameMessage);
    } else {
        QVERIFY(!outcomes.at(1).message);
    }
    // The table has a second row only when the second submission created one. This also catches an
    // outcome that is right while a stray row was written.
    const qint64 expectedRows = outcome == SubmitOutcome::Created ? 2 : 1;
    QCOMPARE(file.column(u"SELECT count(*) FROM messages"_s).at(0).toLongLong(),
             expectedRows);
}

void TestGatewayStore::queueFull()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const NewMessage kept = keyed(newMessage(u"1"_s), u"k"_s);
    // The limit of 2 is applied message by message within a call: the first two are stored and the
    // third is refused without undoing them.
    auto r = store->submit({kept, newMessage(u"2"_s), newMessage(u"3"_s)},
                           Start, 2);
    STORE_OK(r);
    QCOMPARE(r->at(0).status, SubmitOutcome::Created);
    QCOMPARE(r->at(1).status, SubmitOutcome::Created);
    QCOMPARE(r->at(2).status, SubmitOutcome::QueueFull);
    QVERIFY(!r->at(2).message);

    // A full queue still answers a key it kept; a sending message still counts as waiting.
    claimed(*store);
    // One message is sending and one is queued, which makes two, so the queue is still full. The
    // known key is answered with its message, as this adds nothing.
    auto again = store->submit({kept, newMessage(u"4"_s)}, Start + 1, 2);
    STORE_OK(again);
    QCOMPARE(again->at(0).status, SubmitOutcome::Existing);
    QCOMPARE(again->at(1).status, SubmitOutcome::QueueFull);

    // Once one is sent, there is room for one.
    auto ack = store->acknowledge(r->at(0).message->id, 0, Module, AfterAck::Pause, Start + 2);
    STORE_OK(ack);
    // The first message is sent and no longer counts, so one is waiting: 1 + 1 = 2 lets message 5
    // in, and message 6 finds the queue full again.
    auto room = store->submit({newMessage(u"5"_s), newMessage(u"6"_s)},
                              Start + 3, 2);
    STORE_OK(room);
    QCOMPARE(room->at(0).status, SubmitOutcome::Created);
    QCOMPARE(room->at(1).status, SubmitOutcome::QueueFull);
}

// --- paging

void TestGatewayStore::paging_data()
{
    // Messages 1 to 6: 1, 3, 5 queued; 2, 4 sent; 6 cancelled.
    QTest::addColumn<QString>("states");
    QTest::addColumn<qint64>("after"); // 0: none
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<QList<qint64>>("ids");
    // The id to give as `after` for the next page, which is the last id of this one.
    QTest::addColumn<qint64>("next"); // 0: none

    using L = QList<qint64>;
    QTest::newRow("all") << "" << 0ll << 100 << false << L{1, 2, 3, 4, 5, 6} << 0ll;
    QTest::newRow("first page") << "" << 0ll << 2 << false << L{1, 2} << 2ll;
    QTest::newRow("second page") << "" << 2ll << 2 << false << L{3, 4} << 4ll;
    // The page is full, but nothing comes after it. A full page alone must not promise another.
    QTest::newRow("last page, full") << "" << 4ll << 2 << false << L{5, 6} << 0ll;
    QTest::newRow("past the end") << "" << 6ll << 2 << false << L{} << 0ll;
    QTest::newRow("newest first") << "" << 0ll << 4 << true << L{6, 5, 4, 3} << 3ll;
    // With the newest first, `after` means ids below it: after 3 come 2 and 1.
    QTest::newRow("newest first, next page") << "" << 3ll << 4 << true << L{2, 1} << 0ll;
    // The filter applies before the limit. Message 2 is skipped without using up a place, and 3 is
    // the last id of the page.
    QTest::newRow("one state") << "queued" << 0ll << 2 << false << L{1, 3} << 3ll;
    QTest::newRow("one state, next page") << "queued" << 3ll << 2 << false << L{5} << 0ll;
    QTest::newRow("two states, newest first")
        << "sent,cancelled" << 0ll << 10 << true << L{6, 4, 2} << 0ll;
    QTest::newRow("limit below 1 is 1") << "" << 0ll << 0 << false << L{1} << 1ll;
    QTest::newRow("a state none is in") << "failed" << 0ll << 10 << false << L{} << 0ll;
}

void TestGatewayStore::paging()
{
    QFETCH(QString, states);
    QFETCH(qint64, after);
    QFETCH(int, limit);
    QFETCH(bool, descending);
    QFETCH(QList<qint64>, ids);
    QFETCH(qint64, next);

    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    for (int i = 1; i <= 6; ++i) {
        const Message m = submitted(*store, newMessage(QString::number(i)));
        // The rows name messages by id, so the test first makes sure that a new store counts from
        // 1.
        QCOMPARE(m.id, qint64(i));
    }
    // Two messages are set to sent directly, as the way they got there does not matter for paging.
    file.exec(u"UPDATE messages SET state = 'sent' WHERE id IN (2, 4)"_s);
    STORE_OK(store->cancel(6, Start));

    MessageQuery query;
    // Without SkipEmptyParts an empty text would give one empty name, for which there is no state.
    // With it the list stays empty, which asks for every state.
    for (const QString &name : states.split(u',', Qt::SkipEmptyParts))
        query.states << *stateFromName(name);
    if (after)
        query.after = after;
    query.limit = limit;
    query.order = descending ? Order::Descending : Order::Ascending;
    auto page = store->messages(query);
    STORE_OK(page);
    QList<qint64> got;
    for (const Message &m : page->messages)
        got << m.id;
    QCOMPARE(got, ids);
    // Ids start at 1, so 0 is free to stand for no next page.
    QCOMPARE(page->next.value_or(0), next);
}

void TestGatewayStore::textsKeepEveryCodeUnit()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    NewMessage m = newMessage(u"+8613800138000"_s);
    // A zero, a lone half of a surrogate pair of either kind, a whole pair, a line break and
    // 0xFFFF. A store that converted the text to UTF-8 on its way would lose the lone halves.
    const char16_t units[] = {u'a', 0, 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00, u'\r', u'\n', 0xFFFF};
    // The length is given because the second unit is zero and would otherwise end the text after
    // one letter.
    m.text = QString(reinterpret_cast<const QChar *>(units), std::size(units));
    const Message made = submitted(*store, m);
    // Closed and opened again, so the text is read from the database and not from something the
    // store still held.
    file.close();
    store = file.open();
    auto read = store->message(made.id);
    STORE_OK(read);
    QCOMPARE(read.value()->text, m.text);
    QCOMPARE(read.value()->to, m.to);
}

void TestGatewayStore::statusCountsAndOldest()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    auto empty = store->status();
    STORE_OK(empty);
    // An empty queue has no oldest message, which is not the same as one from time 0.
    QCOMPARE(empty->oldestQueued, std::nullopt);

    submitted(*store, newMessage(u"1"_s), Start);     // sending below
    submitted(*store, newMessage(u"2"_s), Start + 5); // the oldest queued
    const Message c = submitted(*store, newMessage(u"3"_s), Start + 9);
    submitted(*store, newMessage(u"4"_s), Start + 10);
    // Claims message 1, the oldest. Message 3 is cancelled next, so 2 and 4 are left in the queue,
    // and the oldest of them is from Start + 5.
    claimed(*store, Start + 20);
    STORE_OK(store->cancel(c.id, Start + 21));
    auto s = store->status();
    STORE_OK(s);
    QCOMPARE(s->count(MessageState::Queued), 2);
    QCOMPARE(s->count(MessageState::Sending), 1);
    QCOMPARE(s->count(MessageState::Cancelled), 1);
    QCOMPARE(s->count(MessageState::Sent), 0);
    QCOMPARE(s->oldestQueued, Start + 5);
}

// --- the inbox

void TestGatewayStore::inboxKeepsArrivalOrderAndHookState()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    std::vector<InboxEntry> arriving;
    for (int i = 0; i < 3; ++i) {
        InboxEntry e;
        // The middle entry is one that could not be decoded and carries its raw bytes. They
        // include zeros, so the length of 4 has to be given.
        e.kind = i == 1 ? InboxKind::Undecodable : InboxKind::Sms;
        e.from = u"1008%1"_s.arg(i);
        e.time = u"2026-12-22 10:00:0%1"_s.arg(i);
        e.text = u"text %1"_s.arg(i);
        if (i == 1)
            e.raw = QByteArray("\x31\x00\xff\x00", 4);
        e.received = Start + i;
        e.module = Module;
        e.hookPending = true;
        arriving.push_back(e);
    }
    auto stored = store->appendInbox(arriving);
    STORE_OK(stored);
    QCOMPARE(stored->size(), 3u);
    // The ids follow the order in which the entries were handed in.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(stored->at(i).id, qint64(i + 1));

    STORE_OK(store->markHookDone(2));
    // The same entry a second time gets a row and an id of its own: the inbox does not look for
    // duplicates.
    auto more = store->appendInbox({arriving.at(0)});
    STORE_OK(more);
    QCOMPARE(more->at(0).id, 4);

    // Across a reopen: the same rows, the hook still owed for 1, 3 and 4.
    file.close();
    store = file.open();
    QVERIFY(store);
    auto pending = store->pendingHooks(10);
    STORE_OK(pending);
    QList<qint64> ids;
    for (const InboxEntry &e : pending.value())
        ids << e.id;
    // Entry 2 is done and stays done after the reopen. The others are still owed, oldest first, so
    // a restart loses no hook call.
    QCOMPARE(ids, (QList<qint64>{1, 3, 4}));
    auto limited = store->pendingHooks(1);
    STORE_OK(limited);
    QCOMPARE(limited->size(), 1u);

    auto page = store->inbox({});
    STORE_OK(page);
    QCOMPARE(page->entries.size(), 4u);
    // The page is in ascending order of ids, so index 1 is entry 2, the undecodable one.
    const InboxEntry &raw = page->entries.at(1);
    QCOMPARE(raw.kind, InboxKind::Undecodable);
    QCOMPARE(raw.raw, QByteArray("\x31\x00\xff\x00", 4));
    QVERIFY(!raw.hookPending);
    const InboxEntry &sms = page->entries.at(2);
    QCOMPARE(sms.from, u"10082"_s);
    QCOMPARE(sms.time, u"2026-12-22 10:00:02"_s);
    QCOMPARE(sms.text, u"text 2"_s);
    QCOMPARE(sms.received, Start + 2);
    QCOMPARE(sms.module, Module);
    QVERIFY(sms.hookPending);
    QVERIFY(!sms.textCut);
}

void TestGatewayStore::inboxTextIsCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("kept");
    QTest::addColumn<bool>("cut");

    // One character outside the basic plane, which takes two UTF-16 units. The limit counts units,
    // so it can fall between them.
    const QString pair = QString::fromUtf16(u"\U0001F600");
    QTest::newRow("at the limit") << QString(InboxTextLimit, u'x') << InboxTextLimit << false;
    QTest::newRow("one over") << QString(InboxTextLimit + 1, u'x') << InboxTextLimit << true;
    // The limit falls between the two units of the pair. Half a pair is no character, so the whole
    // pair goes and the text is one unit shorter than the limit.
    QTest::newRow("a pair across the limit: cut before it")
        << QString(InboxTextLimit - 1, u'x') + pair << InboxTextLimit - 1 << true;
    // The pair fills the last two places exactly and is kept whole; the y behind it is what makes
    // the text too long.
    QTest::newRow("a pair ending at the limit: kept")
        << QString(InboxTextLimit - 2, u'x') + pair + u'y' << InboxTextLimit << true;
}

void TestGatewayStore::inboxTextIsCut()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, kept);
    QFETCH(bool, cut);
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    InboxEntry e;
    e.text = text;
    e.module = Module;
    STORE_OK(store->appendInbox({e}));
    auto page = store->inbox({});
    STORE_OK(page);
    const InboxEntry &stored = page->entries.at(0);
    QCOMPARE(stored.text.size(), kept);
    // The kept text is the beginning of the original, with no mark added at the cut. That
    // something is missing is told by textCut alone.
    QCOMPARE(stored.text, text.left(kept));
    QCOMPARE(stored.textCut, cut);
}

void TestGatewayStore::inboxPaging()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    std::vector<InboxEntry> five(5);
    for (InboxEntry &e : five)
        e.module = Module;
    STORE_OK(store->appendInbox(five));

    const auto idsOf = [](const InboxPage &page) {
        QList<qint64> ids;
        for (const InboxEntry &e : page.entries)
            ids << e.id;
        return ids;
    };
    // The query is the id to go on after, the limit and the order. Without an id it starts at the
    // end that the order names.
    auto first = store->inbox({std::nullopt, 2, Order::Ascending});
    STORE_OK(first);
    QCOMPARE(idsOf(first.value()), (QList<qint64>{1, 2}));
    // The last id on the page, which the next query passes on as its starting point.
    QCOMPARE(first->next, 2);
    auto rest = store->inbox({2, 10, Order::Ascending});
    STORE_OK(rest);
    QCOMPARE(idsOf(rest.value()), (QList<qint64>{3, 4, 5}));
    QCOMPARE(rest->next, std::nullopt);
    auto newest = store->inbox({std::nullopt, 3, Order::Descending});
    STORE_OK(newest);
    QCOMPARE(idsOf(newest.value()), (QList<qint64>{5, 4, 3}));
    QCOMPARE(newest->next, 3);
    auto older = store->inbox({3, 3, Order::Descending});
    STORE_OK(older);
    QCOMPARE(idsOf(older.value()), (QList<qint64>{2, 1}));
    // Asking after the newest id is an empty page and no error, so a reader may ask again later
    // from the same place.
    auto nothingNewer = store->inbox({5, 3, Order::Ascending});
    STORE_OK(nothingNewer);
    QVERIFY(nothingNewer->entries.empty());
}

// --- restart, expiry, purging

void TestGatewayStore::sendingBecomesUncertainAtStart()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const QString other = u"other:1234"_s;
    const Message inFlight = submitted(*store, newMessage(u"1"_s));
    const Message otherModule = submitted(*store, newMessage(u"2"_s));
    const Message between = submitted(*store, newMessage(u"3"_s, Priority::Normal, 2));
    const Message waiting = submitted(*store, newMessage(u"4"_s));
    QCOMPARE(claimed(*store).id, inFlight.id);
    // The first message is taken already, so the other gateway gets the second. Two messages are
    // now in flight under two names.
    QVERIFY(store->claimNext(other, Start)->has_value());
    STORE_OK(store->markInFlight(between.id, 0, Module, Start));
    // The third message has one of its two parts acknowledged and none in flight: it is half sent,
    // but nothing about it is in doubt.
    STORE_OK(store->acknowledge(between.id, 0, Module, AfterAck::Pause, Start));

    // Killed here: reopened, the messages with a part in flight change. On SQLite, where one
    // gateway owns the store, whatever name they were marked under (the gateway's name followed
    // the module's address, which changed); in a fleet only this module's.
    file.close();
    store = file.open();
    QVERIFY(store);
    auto recovered = store->recoverInFlight(Module, u"restarted"_s, Start + 1);
    STORE_OK(recovered);
    const bool oneGateway = m_engine == Engine::Sqlite;
    // SQLite finds both messages in flight. In a fleet the second belongs to a gateway that may
    // still be running, so it must be left to that one.
    QCOMPARE(recovered->size(), oneGateway ? 2u : 1u);
    QCOMPARE(recovered->at(0).id, inFlight.id);
    QCOMPARE(recovered->at(0).state, MessageState::Uncertain);
    QCOMPARE(recovered->at(0).error, u"restarted"_s);
    // The mark is taken away: the part is no longer awaited, only unknown.
    QCOMPARE(recovered->at(0).partInFlight, std::nullopt);
    QCOMPARE(store->message(otherModule.id)->value().state,
             oneGateway ? MessageState::Uncertain : MessageState::Sending);
    if (oneGateway)
        QCOMPARE(recovered->at(1).module, other);
    QCOMPARE(store->message(between.id)->value().state, MessageState::Queued);
    QCOMPARE(store->message(waiting.id)->value().state, MessageState::Queued);
    // And it is never handed over again by itself.
    QCOMPARE(claimed(*store, Start + 2).id, between.id);
}

void TestGatewayStore::expireAndPurge()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    const Message old =
        submitted(*store, newMessage(u"1"_s, Priority::Normal, 3, Start + Hour));
    const Message sendingOld =
        submitted(*store, newMessage(u"2"_s, Priority::Normal, 1, Start + Hour));
    const Message fresh = submitted(*store, newMessage(u"3"_s));
    // One part of the first acknowledged before its expiry; the second has a part in flight.
    claimed(*store);
    // The first message is queued again with one part of three acknowledged, so it can expire.
    // Pause keeps its next part from being put in flight.
    STORE_OK(store->acknowledge(old.id, 0, Module, AfterAck::Pause, Start));
    STORE_OK(store->markInFlight(sendingOld.id, 0, u"other:1"_s, Start));

    // The time is exactly the expiry of the first two messages. The second has a part in flight
    // and must wait for its answer, so one message expires.
    auto expired = store->expire(Start + Hour);
    STORE_OK(expired);
    QCOMPARE(expired->size(), 1u);
    QCOMPARE(expired->at(0).id, old.id);
    QCOMPARE(expired->at(0).state, MessageState::Expired);
    QCOMPARE(expired->at(0).partsAcknowledged, 1);
    QCOMPARE(store->message(sendingOld.id)->value().state, MessageState::Sending);
    QCOMPARE(store->message(fresh.id)->value().state, MessageState::Queued);

    // A finished message whose key is still kept stays until the key goes.
    const Message keyedOne = submitted(*store, keyed(newMessage(u"4"_s),
                                                     u"k"_s, std::chrono::hours(48)));
    // The message is finished from here on. Its key, kept for 48 hours from Start, is what
    // protects it from the first purge.
    STORE_OK(store->cancel(keyedOne.id, Start + Hour));
    InboxEntry e;
    e.module = Module;
    e.received = Start;
    STORE_OK(store->appendInbox({e}));
    // Received exactly at the cut-off of the purges below. It must stay, as only what is older
    // goes.
    e.received = Start + 2 * Hour;
    STORE_OK(store->appendInbox({e}));

    // The first time is the cut-off for finished messages and inbox entries, the second is now, by
    // which keys run out. The expired message goes, the cancelled one stays because its key has 45
    // hours left, and the queued one is not finished.
    auto purged = store->purge(Start + 2 * Hour, Start + 3 * Hour);
    STORE_OK(purged);
    QCOMPARE(purged->messages, 1);
    QCOMPARE(purged->inboxEntries, 1);
    QCOMPARE(purged->keys, 0);
    QVERIFY(!store->message(old.id)->has_value());
    QVERIFY(store->message(keyedOne.id)->has_value());
    QVERIFY(store->message(fresh.id)->has_value());
    QCOMPARE(store->status()->count(MessageState::Expired), 0);

    // The same cut-off an hour after the key's 48 hours. The key goes, and the message it held
    // goes in the same purge and not one later.
    auto later = store->purge(Start + 2 * Hour, Start + 49 * Hour);
    STORE_OK(later);
    QCOMPARE(later->keys, 1);
    QCOMPARE(later->messages, 1);
}

// --- schema and files

void TestGatewayStore::migrationBacksUpFirst()
{
    // (On PostgreSQL: migrated in one transaction, with no copy of its own: pg_dump's.)
    StoreFile file(m_engine);
    // Opens the store at schema version 1 only, so that the plain open() below has something to
    // migrate.
    QVERIFY(file.open(1));
    file.close();
    // Rows as a program of version 1 left them.
    for (const char *state : {"queued", "queued", "sent", "uncertain"}) {
        // The text column holds UTF-16 with the low byte first: the letter a is two bytes, the
        // second of them zero, which is why the length is given.
        file.exec(u"INSERT INTO messages (recipient, text_utf16, state, priority,"
                                 " parts, created, updated, expires) VALUES ('1', ?, ?, 0, 1,"
                                 " 1, 1, ?)"_s,
                  {QByteArray("a\0", 2), QString::fromLatin1(state), Start + Hour});
    }

    Store *store = file.open();
    QVERIFY2(store, qPrintable(file.lastError.text));
    // The copy's name carries the version it was made from, so the pattern finds only the copy of
    // version 1.
    const QStringList backups =
        QDir(file.dir.path()).entryList({u"store.sqlite.schema-v1-*.backup"_s});
    QCOMPARE(backups.size(), m_engine == Engine::Sqlite ? 1 : 0);
    // The copy holds every text: its owner's alone, whatever the umask.
    for (const QString &copy : backups)
        QCOMPARE(QFileInfo(file.dir.filePath(copy)).permissions() &
                     ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The migration has to keep each row in its state: two queued, one sent and one uncertain.
    auto status = store->status();
    STORE_OK(status);
    QCOMPARE(status->count(MessageState::Queued), 2);
    QCOMPARE(status->count(MessageState::Sent), 1);
    QCOMPARE(status->count(MessageState::Uncertain), 1);
    QCOMPARE(file.column(u"SELECT value FROM store_meta WHERE key = "
                                        "'schema_version'"_s),
             QVariantList{QString::number(latestSchemaVersion())});
    // What follows looks into SQLite's own tables and files, which PostgreSQL does not have.
    if (m_engine == Engine::PostgreSql)
        return;
    // Paged by state with each state's ids newest first (version 9).
    QCOMPARE(file.column(u"SELECT \"desc\" FROM pragma_index_xinfo('messages_by_state')"
                         " WHERE name = 'id'"_s)
                 .value(0)
                 .toInt(),
             1);

    // The copy is the store as it was: version 1 with its rows.
    StoreFile copy;
    // The copy is read through plain SQL and not with open(), which would migrate it and so
    // destroy what is to be checked.
    copy.path = file.dir.filePath(backups.at(0));
    QCOMPARE(copy.column(u"SELECT value FROM store_meta WHERE key = "
                                        "'schema_version'"_s),
             QVariantList{u"1"_s});
    QCOMPARE(copy.column(u"SELECT count(*) FROM messages"_s).at(0).toInt(), 4);

    // Opening the newest again migrates nothing and copies nothing.
    file.close();
    // The pattern now matches a copy of whatever version, so a second one made by this open would
    // be counted.
    QVERIFY(file.open());
    QCOMPARE(
        QDir(file.dir.path()).entryList({u"store.sqlite.schema-v*.backup"_s}).size(),
        1);
    // A new store is created, not migrated: no copy of nothing.
    StoreFile fresh;
    QVERIFY(fresh.open());
    QCOMPARE(QDir(fresh.dir.path()).entryList({u"*.backup"_s}).size(), 0);
}

void TestGatewayStore::newerSchemaIsRefused()
{
    StoreFile file(m_engine);
    QVERIFY(file.open());
    file.close();
    // Pretends that a newer program has used the store, by raising the stored version one above
    // the latest this program knows.
    file.exec(u"UPDATE store_meta SET value = ? WHERE key = 'schema_version'"_s,
              {QString::number(latestSchemaVersion() + 1)});
    QVERIFY(!file.open());
    QCOMPARE(file.lastError.kind, StoreError::SchemaTooNew);
    // The text must name the version found, so that the reader knows which program is needed.
    QVERIFY(file.lastError.text.contains(QString::number(latestSchemaVersion() + 1)));
    // A refusal leaves the version as it was, and the check for copies below shows that it is
    // decided before a backup is made.
    QCOMPARE(file.column(u"SELECT value FROM store_meta WHERE key = "
                                        "'schema_version'"_s),
             QVariantList{QString::number(latestSchemaVersion() + 1)});
    QCOMPARE(QDir(file.dir.path()).entryList({u"*.backup"_s}).size(), 0);
}

void TestGatewayStore::backupWhileOpen()
{
    StoreFile file(m_engine);
    Store *store = file.open();
    QVERIFY(store);
    if (m_engine == Engine::PostgreSql) {
        // The server's own pg_dump copies a live database; both ways say so.
        for (const StoreError &refused :
             {store->backup(file.dir.filePath(u"copy"_s)).error(),
              backupStore(file.url(), file.dir.filePath(u"copy"_s)).error()}) {
            QCOMPARE(refused.kind, StoreError::Refused);
            QVERIFY2(refused.text.contains(u"pg_dump"_s), qPrintable(refused.text));
        }
        return;
    }
    const Message m = submitted(*store, newMessage(u"1"_s));
    const QString copyPath = file.dir.filePath(u"copy.sqlite"_s);
    STORE_OK(store->backup(copyPath));
    // The target exists by now. The backup refuses it instead of overwriting, so an earlier copy
    // is not lost.
    auto twice = store->backup(copyPath);
    QVERIFY(!twice);
    QCOMPARE(twice.error().kind, StoreError::Refused);

    // The command's way, beside the open store, and the copy opens as a store.
    const QString second = file.dir.filePath(u"second.sqlite"_s);
    // Works from the store's URL while the store is still open here, as the backup command does
    // beside a running gateway.
    STORE_OK(backupStore(file.url(), second));
    // Both copies are opened as stores and asked for the message, which shows more than that a
    // file was written.
    for (const QString &path : {copyPath, second}) {
        auto opened = openStore({u"sqlite:"_s + path});
        STORE_OK(opened);
        auto found = opened.value()->message(m.id);
        STORE_OK(found);
        QVERIFY(found.value());
        QCOMPARE(found.value()->text, m.text);
    }
    // The source does not exist. It must be reported as unavailable and not be created empty and
    // then copied.
    auto noStore = backupStore(u"sqlite:"_s + file.dir.filePath("none.sqlite"),
                               file.dir.filePath("x.sqlite"));
    QVERIFY(!noStore);
    QCOMPARE(noStore.error().kind, StoreError::Unavailable);
    QCOMPARE(backupStore(u"mysql://x"_s, second).error().kind, StoreError::Refused);
}

void TestGatewayStore::notAStore()
{
    if (m_engine == Engine::PostgreSql)
        QSKIP("a file that is not a store is SQLite's case");
    StoreFile file(m_engine);
    QFile junk(file.path);
    QVERIFY(junk.open(QIODevice::WriteOnly));
    // One block of the letter x, which does not begin with SQLite's header. This is a damaged
    // store and must not be taken for a new, empty one.
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    QVERIFY(!file.open());
    QCOMPARE(file.lastError.kind, StoreError::Corrupt);

    // A missing folder is a different error from a damaged file: nothing there is broken, the path
    // just cannot be opened.
    auto missingFolder = openStore({u"sqlite:"_s + file.dir.filePath("no/such.db")});
    QVERIFY(!missingFolder);
    QCOMPARE(missingFolder.error().kind, StoreError::Unavailable);
    // A PostgreSQL store without the gateway's name, or with a password in its URL.
    QCOMPARE(openStore({u"postgresql://x"_s}).error().kind, StoreError::Refused);
    // The gateway's name is given here, so the password in the URL is the one reason left to
    // refuse it.
    QCOMPARE(openStore({u"postgresql://a:b@x/y"_s, 0, u"n"_s}).error().kind, StoreError::Refused);
}

// The same rules over both engines: VK37_TEST_STORE_ENGINE (sqlite or postgresql) names the one
// to run, as CTest's two runs of this program do; both, one after the other, without it.
int main(int argc, char *argv[])
{
    // One application object serves both runs, which is why this program has its own main() and
    // not one of Qt Test's macros.
    QCoreApplication app(argc, argv);
    const QString only = qEnvironmentVariable("VK37_TEST_STORE_ENGINE");
    QList<Engine> engines;
    if (only.isEmpty() || only == u"sqlite"_s)
        engines << Engine::Sqlite;
    if (only.isEmpty() || only == u"postgresql"_s)
        engines << Engine::PostgreSql;
    // Reached with an empty list only when the variable is set to some other word. An error is
    // better than a run that tests nothing and passes.
    if (engines.isEmpty()) {
        fprintf(stderr, "VK37_TEST_STORE_ENGINE is sqlite or postgresql, not %s\n", qPrintable(only));
        return 2;
    }
    // Asked for PostgreSQL alone and unable to use it, the program ends with the status for a
    // skip. When both engines run, initTestCase() does the skipping instead, so the SQLite results
    // still count.
    if (only == u"postgresql"_s) {
        if (const auto skip = gateway::test::skipWithoutPostgres())
            return *skip;
    }
    int failed = 0;
    for (Engine engine : engines) {
        TestGatewayStore test(engine);
        // qExec returns the number of failed tests. The sum keeps a failure on the first engine
        // from being covered by a good run on the second.
        failed += QTest::qExec(&test, argc, argv);
    }
    return failed;
}
#include "tst_gateway_store.moc"
