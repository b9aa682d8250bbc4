// A store shared by a fleet, on a real PostgreSQL server: two stores (two connections, two
// gateways) claiming at once never take the same message; a claim's lease, renewed or lapsed,
// and the epoch every change of the send loop names; the gateway's name held while its
// connection lives; inbox positions in commit order under concurrent writers; the other
// gateways' changes heard through the asynchronous store; the asynchronous store after the server
// restarted.

#include "store/async_store.h"
#include "store/postgres_store.h"
#include "store_fixture.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <map>
#include <set>

using namespace Qt::StringLiterals;

using namespace gateway;
using namespace gateway::test;
using namespace gateway::store;

Q_DECLARE_METATYPE(gateway::store::StoreError)
Q_DECLARE_METATYPE(gateway::store::Message)
Q_DECLARE_METATYPE(gateway::store::MessageState)

namespace {

// A second gateway's store on the same database, opened on the calling thread.
std::unique_ptr<Store> openAs(const StoreFile &file, const QString &name)
{
    auto opened = openStore({file.url(), 0, name});
    if (!opened) {
        qWarning() << "cannot open the store as" << name << opened.error().text;
        return nullptr;
    }
    return std::move(opened).value();
}

std::vector<NewMessage> messagesTo(int count, int firstRecipient = 0)
{
    std::vector<NewMessage> batch;
    for (int i = 0; i < count; ++i)
        batch.push_back(newMessage(QString::number(13800000000 + firstRecipient + i)));
    return batch;
}

Message stored(Store &store, qint64 id)
{
    auto m = store.message(id);
    if (!m || !m.value())
        qFatal("message %lld is not in the store", id);
    return *m.value();
}

// Two gateways on one database: a (the fixture's name) and b.
struct TwoGateways {
    StoreFile file{Engine::PostgreSql};
    Store *a = nullptr;
    std::unique_ptr<Store> b;

    bool open()
    {
        a = file.open();
        b = a ? openAs(file, u"b"_s) : nullptr;
        return a && b;
    }
};

// What b's upkeep makes uncertain once a lease has lapsed; waits up to 5 s, empty when none.
std::vector<Message> lapsedForB(Store &b)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000) {
        auto r = b.expire(Start);
        if (r && !r.value().empty())
            return r.value();
        QTest::qWait(20);
    }
    return {};
}

} // namespace

class TestGatewayFleetStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void gatewaysStartingTogetherMigrateOnce();
    void claimsAtOnceNeverShareAMessage();
    void leaseLapsesIntoUncertainByTheOther();
    void answerAfterALapseKeptWhileTheEpochHolds_data();
    void answerAfterALapseKeptWhileTheEpochHolds();
    void renewedLeaseHoldsAndEpochGuardsEveryChange();
    void restartTouchesOnlyItsOwn();
    void nameIsHeldWhileItsConnectionLives();
    void inboxPositionsFollowCommitOrder();
    void pinnedMessageGoesOnlyToItsModule();
    void sameKeysAtOnceGiveOneMessageEach();
    void hooksRunWhereTheEntryArrived();
    void claimPlanOnAStoreWithHistory();
    void facesHearEachOther();
    void terminatedBackendConnectsAgainAtOnce();
    void faceComesBackAfterTheServerRestarts();
    void newMessageLeftToTheOneIdleLongest_data();
    void newMessageLeftToTheOneIdleLongest();
    void goingBusyIsHeard();
};

void TestGatewayFleetStore::initTestCase()
{
    qRegisterMetaType<StoreError>();
    qRegisterMetaType<Message>();
}

void TestGatewayFleetStore::init()
{
    NEED_POSTGRES();
}

void TestGatewayFleetStore::gatewaysStartingTogetherMigrateOnce()
{
    // Four gateways open a fresh database at the same moment: one creates the schema, the
    // others wait for it and find it made.
    StoreFile file(Engine::PostgreSql);
    constexpr int Gateways = 4;
    std::atomic<int> opened{0};
    std::atomic<int> ready{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int g = 0; g < Gateways; ++g) {
        threads.emplace_back(QThread::create([&, g] {
            ++ready;
            while (ready.load() < Gateways)
                QThread::yieldCurrentThread();
            if (openAs(file, u"gw-%1"_s.arg(g)))
                ++opened;
        }));
        threads.back()->start();
    }
    for (auto &t : threads)
        t->wait();
    QCOMPARE(opened.load(), Gateways);
    QCOMPARE(file.column(u"SELECT value FROM store_meta WHERE key = 'schema_version'"_s),
             QVariantList{QString::number(latestSchemaVersion())});
}

void TestGatewayFleetStore::claimsAtOnceNeverShareAMessage()
{
    StoreFile file(Engine::PostgreSql);
    Store *first = file.open();
    QVERIFY2(first, qPrintable(file.lastError.text));
    constexpr int Count = 400;
    STORE_OK(first->submit(messagesTo(Count), Start, 1'000'000));
    first = nullptr;
    file.close();

    // Four gateways, each on a thread and a connection of its own, claim and acknowledge as
    // fast as they can until nothing is left.
    constexpr int Gateways = 4;
    std::vector<std::vector<qint64>> taken(Gateways);
    std::atomic<int> failures{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int g = 0; g < Gateways; ++g) {
        threads.emplace_back(QThread::create([&, g] {
            const QString name = u"gw-%1"_s.arg(g);
            std::unique_ptr<Store> store = openAs(file, name);
            if (!store) {
                ++failures;
                return;
            }
            for (;;) {
                auto claim = store->claimNext(name, Start);
                if (!claim) {
                    ++failures;
                    return;
                }
                if (!claim.value())
                    return;
                const Message &m = *claim.value();
                taken[g].push_back(m.id);
                auto ack = store->acknowledge(m.id, 0, name, AfterAck::Pause, Start, m.leaseEpoch);
                if (!ack || ack->status != Change::Done)
                    ++failures;
            }
        }));
        threads.back()->start();
    }
    for (auto &t : threads)
        t->wait();
    QCOMPARE(failures.load(), 0);

    std::set<qint64> all;
    std::size_t claims = 0;
    for (const auto &ids : taken) {
        claims += ids.size();
        all.insert(ids.begin(), ids.end());
    }
    QCOMPARE(claims, std::size_t(Count)); // none taken twice
    QCOMPARE(all.size(), std::size_t(Count));
    int busy = 0;
    for (const auto &ids : taken)
        busy += ids.empty() ? 0 : 1;
    QVERIFY2(busy > 1, "one gateway took every message: the claims did not run at once");

    Store *store = file.open();
    QVERIFY(store);
    auto status = store->status();
    STORE_OK(status);
    QCOMPARE(status->count(MessageState::Sent), Count);
    QCOMPARE(status->count(MessageState::Queued), 0);
}

void TestGatewayFleetStore::leaseLapsesIntoUncertainByTheOther()
{
    TwoGateways fleet;
    QVERIFY(fleet.open());
    Store *a = fleet.a;
    Store *b = fleet.b.get();
    a->setLeaseLength(std::chrono::milliseconds(400));
    STORE_OK(a->submit(messagesTo(2), Start, 1000));
    auto claim = a->claimNext(TestGatewayName, Start);
    STORE_OK(claim);
    QVERIFY(claim.value());
    const Message held = *claim.value();
    QCOMPARE(held.leaseEpoch, 1);

    // Before the lapse nothing changes; the other gateway's next wake is the lapse.
    auto early = b->expire(Start);
    STORE_OK(early);
    QCOMPARE(early->size(), std::size_t(0));
    auto wake = b->nextWake(u"b"_s, Start);
    STORE_OK(wake);
    QVERIFY(wake.value());
    QVERIFY2(*wake.value() > Start && *wake.value() <= Start + 500,
             qPrintable(QString::number(*wake.value() - Start)));

    // The gateway that held it went quiet: after the lease, the other makes it uncertain. Its
    // queued message is the other's to take at once.
    auto other = b->claimNext(u"b"_s, Start);
    STORE_OK(other);
    QVERIFY(other.value());
    QVERIFY(other.value()->id != held.id);
    const std::vector<Message> lapsed = lapsedForB(*b);
    QCOMPARE(lapsed.size(), std::size_t(1)); // b's own claim holds its lease of minutes
    QCOMPARE(lapsed.at(0).id, held.id);
    QCOMPARE(lapsed.at(0).state, MessageState::Uncertain);
    QCOMPARE(lapsed.at(0).error,
             u"the lease of gateway %1 lapsed while a part was in flight"_s.arg(TestGatewayName));

    // Its renewal finds it lost. Its late answer is still its own (nobody claimed the message
    // since): recorded, the message sent.
    auto renewed = a->renewLease(held.id, TestGatewayName, held.leaseEpoch);
    STORE_OK(renewed);
    QVERIFY(!renewed.value());
    auto late =
        a->acknowledge(held.id, 0, TestGatewayName, AfterAck::Pause, Start, held.leaseEpoch);
    STORE_OK(late);
    QCOMPARE(late->status, Change::Done);
    QCOMPARE(late->acknowledged->state, MessageState::Sent);
    QCOMPARE(late->acknowledged->error, QString());
    QCOMPARE(stored(*b, other.value()->id).state, MessageState::Sending);
}

// An answer the claim's owner holds while its lease lapses: recorded while the message's epoch
// is the claim's (made uncertain by the other, even retried by an operator), refused once
// another claim took it; the other gateway's module alone then sends it.
void TestGatewayFleetStore::answerAfterALapseKeptWhileTheEpochHolds_data()
{
    QTest::addColumn<bool>("acknowledged"); // else a failure frame (sub-code 1)
    QTest::addColumn<bool>("retried");      // an operator's retry after the lapse
    QTest::addColumn<bool>("claimedSince"); // ... and another gateway's claim after it
    QTest::addColumn<MessageState>("after");
    QTest::addColumn<int>("partsAcknowledged");

    QTest::newRow("ack, uncertain") << true << false << false << MessageState::Queued << 1;
    QTest::newRow("ack, retried") << true << true << false << MessageState::Queued << 1;
    QTest::newRow("ack, claimed since") << true << true << true << MessageState::Sending << 0;
    QTest::newRow("failure, uncertain") << false << false << false << MessageState::Queued << 0;
    QTest::newRow("failure, claimed since") << false << true << true << MessageState::Sending << 0;
}

void TestGatewayFleetStore::answerAfterALapseKeptWhileTheEpochHolds()
{
    QFETCH(bool, acknowledged);
    QFETCH(bool, retried);
    QFETCH(bool, claimedSince);
    QFETCH(MessageState, after);
    QFETCH(int, partsAcknowledged);

    TwoGateways fleet;
    QVERIFY(fleet.open());
    Store *a = fleet.a;
    Store *b = fleet.b.get();
    a->setLeaseLength(std::chrono::milliseconds(300));
    NewMessage twoParts = newMessage(u"13800000000"_s);
    twoParts.text = QString(200, u'x');
    twoParts.parts = 2;
    auto submitted = a->submit({twoParts}, Start, 1000);
    STORE_OK(submitted);
    auto claim = a->claimNext(TestGatewayName, Start);
    STORE_OK(claim);
    QVERIFY(claim.value());
    const Message held = *claim.value();
    QCOMPARE(lapsedForB(*b).size(), std::size_t(1));
    if (retried)
        QCOMPARE(b->retry(held.id, Start, Start + Hour)->status, Change::Done);
    if (claimedSince) {
        auto taken = b->claimNext(u"b"_s, Start);
        STORE_OK(taken);
        QVERIFY(taken.value());
        QCOMPARE(taken.value()->leaseEpoch, held.leaseEpoch + 1);
    }

    Change::Status status;
    Message now;
    if (acknowledged) {
        auto r =
            a->acknowledge(held.id, 0, TestGatewayName, AfterAck::Pause, Start, held.leaseEpoch);
        STORE_OK(r);
        status = r->status;
        now = *r->acknowledged;
    } else {
        auto r = a->fail(held.id, 0, 1, u"busy"_s, 3, Start, held.leaseEpoch);
        STORE_OK(r);
        status = r->status;
        now = *r->message;
    }
    QCOMPARE(status, claimedSince ? Change::Conflict : Change::Done);
    QCOMPARE(now.state, after);
    QCOMPARE(now.partsAcknowledged, partsAcknowledged);
    if (claimedSince)
        QCOMPARE(now.module, u"b"_s);
}

void TestGatewayFleetStore::renewedLeaseHoldsAndEpochGuardsEveryChange()
{
    TwoGateways fleet;
    QVERIFY(fleet.open());
    Store *a = fleet.a;
    Store *b = fleet.b.get();
    a->setLeaseLength(std::chrono::milliseconds(300));
    STORE_OK(a->submit(messagesTo(1), Start, 1000));
    auto first = a->claimNext(TestGatewayName, Start);
    STORE_OK(first);
    QVERIFY(first.value());
    const Message held = *first.value();

    // Renewed every 100 ms for three leases: it never lapses.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 900) {
        auto renewed = a->renewLease(held.id, TestGatewayName, held.leaseEpoch);
        STORE_OK(renewed);
        QVERIFY(renewed.value());
        auto lapsed = b->expire(Start);
        STORE_OK(lapsed);
        QCOMPARE(lapsed->size(), std::size_t(0));
        QTest::qWait(100);
    }

    // An operator's retry after a lapse, then a new claim: the old claim's changes all meet a
    // Conflict, the new one's go through.
    a->setLeaseLength(std::chrono::milliseconds(1));
    STORE_OK(a->renewLease(held.id, TestGatewayName, held.leaseEpoch));
    QCOMPARE(lapsedForB(*b).size(), std::size_t(1));
    a->setLeaseLength(std::chrono::minutes(1));
    STORE_OK(b->retry(held.id, Start, Start + Hour));
    auto again = a->claimNext(TestGatewayName, Start);
    STORE_OK(again);
    QVERIFY(again.value());
    QCOMPARE(again.value()->id, held.id);
    QCOMPARE(again.value()->leaseEpoch, held.leaseEpoch + 1);
    const qint64 stale = held.leaseEpoch;
    auto failed = a->fail(held.id, 0, 1, u"x"_s, 3, Start, stale);
    STORE_OK(failed);
    QCOMPARE(failed->status, Change::Conflict);
    auto uncertain = a->makeUncertain(held.id, u"x"_s, Start, stale);
    STORE_OK(uncertain);
    QCOMPARE(uncertain->status, Change::Conflict);
    auto released = a->release(held.id, 0, TestGatewayName, Start, stale);
    STORE_OK(released);
    QCOMPARE(released->status, Change::Conflict);
    auto ack = a->acknowledge(held.id, 0, TestGatewayName, AfterAck::Pause, Start, stale);
    STORE_OK(ack);
    QCOMPARE(ack->status, Change::Conflict);
    QCOMPARE(stored(*a, held.id).state, MessageState::Sending);
    // Another gateway, even with the right epoch, is not the owner.
    auto foreign = b->acknowledge(held.id, 0, u"b"_s, AfterAck::Pause, Start, stale + 1);
    STORE_OK(foreign);
    QCOMPARE(foreign->status, Change::Conflict);
    auto done = a->acknowledge(held.id, 0, TestGatewayName, AfterAck::Pause, Start, stale + 1);
    STORE_OK(done);
    QCOMPARE(done->status, Change::Done);
    QCOMPARE(done->acknowledged->state, MessageState::Sent);
}

void TestGatewayFleetStore::restartTouchesOnlyItsOwn()
{
    TwoGateways fleet;
    QVERIFY(fleet.open());
    StoreFile &file = fleet.file;
    Store *a = fleet.a;
    Store *b = fleet.b.get();
    STORE_OK(a->submit(messagesTo(3), Start, 1000));
    auto mine = a->claimNext(TestGatewayName, Start);
    auto theirs = b->claimNext(u"b"_s, Start);
    STORE_OK(mine);
    STORE_OK(theirs);

    // Gateway a starts again: its own part in flight is uncertain, b's goes on, the queued one
    // stays for whoever comes first.
    file.close();
    a = file.open();
    QVERIFY(a);
    auto recovered = a->recoverInFlight(TestGatewayName, u"restart"_s, Start);
    STORE_OK(recovered);
    QCOMPARE(recovered->size(), std::size_t(1));
    QCOMPARE(recovered->at(0).id, mine.value()->id);
    QCOMPARE(stored(*a, theirs.value()->id).state, MessageState::Sending);
    auto ack = b->acknowledge(theirs.value()->id, 0, u"b"_s, AfterAck::HandNext, Start,
                              theirs.value()->leaseEpoch);
    STORE_OK(ack);
    QCOMPARE(ack->status, Change::Done);
    QVERIFY(ack->handedOver); // the third one, which a's restart left queued
}

void TestGatewayFleetStore::nameIsHeldWhileItsConnectionLives()
{
    StoreFile file(Engine::PostgreSql);
    QVERIFY(file.open());
    auto second = openStore({file.url(), 0, TestGatewayName});
    QVERIFY(!second);
    QCOMPARE(second.error().kind, StoreError::Refused);
    QCOMPARE(second.error().text,
             u"another gateway named %1 is connected to this database (--name must be unique "
             "in a fleet)"_s.arg(TestGatewayName));
    QVERIFY(openAs(file, u"another name"_s));

    // Closed, the name is free again.
    file.close();
    auto reopened = openStore({file.url(), 0, TestGatewayName});
    STORE_OK(reopened);

    // A gateway killed: its connection ends without a word, and the name is free at once.
    file.database->withConnection([&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec(u"SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                       " WHERE datname = current_database() AND pid <> pg_backend_pid()"_s));
    });
    auto afterKill = openStore({file.url(), 0, TestGatewayName});
    STORE_OK(afterKill);
    // And the killed one's store, told so by its next operation, does not take it back.
    auto stale = reopened.value()->submit(messagesTo(1), Start, 1000);
    QVERIFY(!stale);
    QCOMPARE(stale.error().kind, StoreError::Unavailable);
    QTest::qWait(300); // past its first wait before connecting again
    auto retaken = reopened.value()->submit(messagesTo(1), Start, 1000);
    QVERIFY(!retaken);
    QCOMPARE(retaken.error().kind, StoreError::Unavailable);
    QVERIFY2(retaken.error().text.contains(u"another gateway named"_s),
             qPrintable(retaken.error().text));
}

void TestGatewayFleetStore::inboxPositionsFollowCommitOrder()
{
    StoreFile file(Engine::PostgreSql);
    QVERIFY(file.open());
    file.close();

    // Three writers append small batches at once while a reader follows the inbox as a long
    // poll does (after the last id it saw). A position handed out before an earlier one was
    // committed would be skipped by the reader for ever.
    constexpr int Writers = 3;
    constexpr int Batches = 60;
    constexpr int PerBatch = 3;
    constexpr int Total = Writers * Batches * PerBatch;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<qint64> seen;
    std::unique_ptr<QThread> reader(QThread::create([&] {
        std::unique_ptr<Store> store = openAs(file, u"reader"_s);
        if (!store) {
            ++failures;
            return;
        }
        std::optional<qint64> after;
        for (;;) {
            const bool last = !writing.load();
            InboxQuery query;
            query.after = after;
            query.limit = 1000;
            auto page = store->inbox(query);
            if (!page) {
                ++failures;
                return;
            }
            for (const InboxEntry &e : page->entries) {
                seen.push_back(e.id);
                after = e.id;
            }
            if (last && page->entries.empty())
                return;
        }
    }));
    reader->start();
    std::vector<std::unique_ptr<QThread>> writers;
    for (int w = 0; w < Writers; ++w) {
        writers.emplace_back(QThread::create([&, w] {
            std::unique_ptr<Store> store = openAs(file, u"writer-%1"_s.arg(w));
            if (!store) {
                ++failures;
                return;
            }
            for (int b = 0; b < Batches; ++b) {
                std::vector<InboxEntry> batch(PerBatch);
                for (InboxEntry &e : batch) {
                    e.module = u"writer-%1"_s.arg(w);
                    e.from = u"10086"_s;
                }
                if (!store->appendInbox(std::move(batch)))
                    ++failures;
            }
        }));
        writers.back()->start();
    }
    for (auto &t : writers)
        t->wait();
    writing = false;
    reader->wait();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(int(seen.size()), Total);
    for (int i = 0; i < Total; ++i)
        QCOMPARE(seen.at(std::size_t(i)), qint64(i + 1));
}

void TestGatewayFleetStore::pinnedMessageGoesOnlyToItsModule()
{
    TwoGateways fleet;
    QVERIFY(fleet.open());
    Store *a = fleet.a;
    Store *b = fleet.b.get();
    NewMessage pinned = newMessage(u"1"_s);
    pinned.pinnedModule = u"b"_s;
    STORE_OK(a->submit({pinned}, Start, 1000));
    auto byA = a->claimNext(TestGatewayName, Start);
    STORE_OK(byA);
    QVERIFY(!byA.value());
    auto byB = b->claimNext(u"b"_s, Start);
    STORE_OK(byB);
    QVERIFY(byB.value());
    QCOMPARE(byB.value()->pinnedModule, u"b"_s);

    // A name no gateway ever ran under is refused: nothing could ever send it. One that ran
    // once is known after it is gone.
    NewMessage nowhere = newMessage(u"2"_s);
    nowhere.pinnedModule = u"nope"_s;
    auto refused = a->submit({nowhere, newMessage(u"3"_s)}, Start, 1000);
    STORE_OK(refused);
    QCOMPARE(refused->at(0).status, SubmitOutcome::UnknownModule);
    QVERIFY(!refused->at(0).message);
    QCOMPARE(refused->at(1).status, SubmitOutcome::Created);
    QVERIFY(refused->at(1).message->waiting.isNull());
    // While b is connected its message says nothing of waiting; once b is gone it says why.
    NewMessage toB = newMessage(u"5"_s);
    toB.pinnedModule = u"b"_s;
    auto whileThere = a->submit({toB}, Start, 1000);
    STORE_OK(whileThere);
    QCOMPARE(whileThere->at(0).status, SubmitOutcome::Created);
    QVERIFY2(whileThere->at(0).message->waiting.isNull(),
             qPrintable(whileThere->at(0).message->waiting));
    fleet.b.reset();
    NewMessage toGone = newMessage(u"4"_s);
    toGone.pinnedModule = u"b"_s;
    auto waits = a->submit({toGone}, Start, 1000);
    STORE_OK(waits);
    QCOMPARE(waits->at(0).status, SubmitOutcome::Created);
    QCOMPARE(waits->at(0).message->waiting, u"its module b is not connected"_s);
    auto read = a->message(waits->at(0).message->id);
    STORE_OK(read);
    QCOMPARE(read->value().waiting, u"its module b is not connected"_s);
    MessageQuery queued;
    queued.states = {MessageState::Queued};
    auto listed = a->messages(queued);
    STORE_OK(listed);
    QCOMPARE(listed->messages.size(), 3u);
    QVERIFY(listed->messages.at(0).waiting.isNull()); // not pinned
    QCOMPARE(listed->messages.at(1).waiting, u"its module b is not connected"_s);
    QCOMPARE(listed->messages.at(2).waiting, u"its module b is not connected"_s);
}

void TestGatewayFleetStore::sameKeysAtOnceGiveOneMessageEach()
{
    StoreFile file(Engine::PostgreSql);
    QVERIFY(file.open());
    file.close();

    // Two gateways get the same keys at once, in batches of ten, in opposite orders.
    constexpr int Keys = 60;
    std::atomic<int> failures{0};
    std::atomic<int> created{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int g = 0; g < 2; ++g) {
        threads.emplace_back(QThread::create([&, g] {
            std::unique_ptr<Store> store = openAs(file, u"gw-%1"_s.arg(g));
            if (!store) {
                ++failures;
                return;
            }
            std::vector<NewMessage> batch;
            for (int i = 0; i < Keys; ++i) {
                const int k = g == 0 ? i : Keys - 1 - i;
                batch.push_back(keyed(newMessage(QString::number(k)), u"key-%1"_s.arg(k)));
                if (batch.size() < 10)
                    continue;
                auto r = store->submit(batch, Start, 1'000'000);
                batch.clear();
                if (!r) {
                    qWarning() << r.error().text;
                    ++failures;
                    continue;
                }
                for (const SubmitOutcome &o : r.value()) {
                    if (o.status == SubmitOutcome::Created)
                        ++created;
                    else if (o.status != SubmitOutcome::Existing)
                        ++failures;
                }
            }
        }));
        threads.back()->start();
    }
    for (auto &t : threads)
        t->wait();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(created.load(), Keys);
    QCOMPARE(file.column(u"SELECT count(*) FROM messages"_s).at(0).toInt(), Keys);
}

void TestGatewayFleetStore::hooksRunWhereTheEntryArrived()
{
    TwoGateways fleet;
    QVERIFY(fleet.open());
    for (auto [store, module] : {std::pair{fleet.a, TestGatewayName}, {fleet.b.get(), u"b"_s}}) {
        InboxEntry e;
        e.module = module;
        e.hookPending = true;
        STORE_OK(store->appendInbox({e}));
    }
    // Each gateway runs its hook for what its own module reported; the inbox is the fleet's.
    for (auto [store, module] : {std::pair{fleet.a, TestGatewayName}, {fleet.b.get(), u"b"_s}}) {
        auto pending = store->pendingHooks(10);
        STORE_OK(pending);
        QCOMPARE(pending->size(), std::size_t(1));
        QCOMPARE(pending->at(0).module, module);
        auto all = store->inbox({});
        STORE_OK(all);
        QCOMPARE(all->entries.size(), std::size_t(2));
    }
}

// A fresh backlog on a store with a long history, its statistics gathered before the backlog
// came (they say nothing is queued): the claim still looks for an earlier message to each
// candidate's recipient through the index, by recipient and id, never by a join over every
// unfinished message (which made a claim take seconds); once the upkeep saw the large change
// the claim walks the queue in its order.
void TestGatewayFleetStore::claimPlanOnAStoreWithHistory()
{
    StoreFile file(Engine::PostgreSql);
    Store *store = file.open();
    QVERIFY(store);
    auto *postgres = dynamic_cast<PostgresStore *>(store);
    QVERIFY(postgres);
    file.exec(u"INSERT INTO messages (recipient, text_utf16, state, priority, parts, created,"
              " updated, expires) SELECT '1390000' || (g % 1000), '\\x7800', 'sent', 0, 1, ?, ?, ?"
              " FROM generate_series(1, 50000) g"_s,
              {Start - Hour, Start - Hour, Start});
    file.column(u"ANALYZE messages"_s);
    for (int batch = 0; batch < 6; ++batch)
        STORE_OK(store->submit(messagesTo(500, batch * 500), Start, 100000));

    auto stale = postgres->claimPlan(TestGatewayName, Start);
    STORE_OK(stale);
    const QString &plan = stale.value();
    QVERIFY2(!plan.contains(u"Join"_s), qPrintable(plan));
    QVERIFY2(plan.contains(u"SubPlan"_s), qPrintable(plan));
    QVERIFY2(plan.contains(u"Index Cond: ((recipient = m.recipient) AND (id < m.id))"_s),
             qPrintable(plan));

    // The upkeep gathers the statistics again (once the server has counted the changes).
    QString fresh;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000) {
        STORE_OK(store->checkHealth(Start));
        auto now = postgres->claimPlan(TestGatewayName, Start);
        STORE_OK(now);
        fresh = now.value();
        if (fresh.contains(u"Index Scan using messages_queue on messages m"_s))
            break;
        QTest::qWait(200);
    }
    QVERIFY2(fresh.contains(u"Index Scan using messages_queue on messages m"_s), qPrintable(fresh));
    QVERIFY2(!fresh.contains(u"Sort"_s) && !fresh.contains(u"Join"_s), qPrintable(fresh));
    auto claimed = store->claimNext(TestGatewayName, Start);
    STORE_OK(claimed);
    QVERIFY(claimed.value());
    QCOMPARE(claimed.value()->to, u"13800000000"_s);
}

void TestGatewayFleetStore::facesHearEachOther()
{
    StoreFile file(Engine::PostgreSql);
    AsyncStore a;
    AsyncStore b;
    STORE_OK(a.open({file.url(), 0, u"a"_s}));
    STORE_OK(b.open({file.url(), 0, u"b"_s}));
    QVERIFY(a.isShared());
    QSignalSpy queued(&b, &AsyncStore::queueChanged);
    QSignalSpy finished(&b, &AsyncStore::messageFinishedElsewhere);
    QSignalSpy inbox(&b, &AsyncStore::inboxAppended);
    QSignalSpy ownQueue(&a, &AsyncStore::queueChanged);

    // A submission on a wakes b.
    a.submit({newMessage(u"1"_s)}, this, {});
    QTRY_VERIFY(queued.size() >= 1);

    // a sends it: b hears that it finished, with its id.
    std::optional<Message> claimed;
    a.claimNext(u"a"_s, this, [&](const StoreResult<std::optional<Message>> &r) {
        if (r)
            claimed = r.value();
    });
    QTRY_VERIFY(claimed);
    // b has read meanwhile (a long poll's first look): the end of that answer must not hold
    // back what the server tells b next. b's slow look is out of the way, so only the
    // notification can bring it.
    b.setPollInterval(std::chrono::hours(1));
    std::optional<MessageState> seenByB;
    b.message(claimed->id, this, [&](const StoreResult<std::optional<Message>> &r) {
        if (r && r.value())
            seenByB = r.value()->state;
    });
    QTRY_COMPARE(seenByB, std::optional(MessageState::Sending));
    a.acknowledge(claimed->id, 0, u"a"_s, AfterAck::Pause, this, {}, claimed->leaseEpoch);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toLongLong(), claimed->id);

    // Inbox entries committed by a reach b's long polls, with their last position.
    InboxEntry e;
    e.module = u"a"_s;
    a.appendInbox({e, e}, this, {});
    QTRY_COMPARE(inbox.size(), 1);
    QCOMPARE(inbox.at(0).at(0).toLongLong(), 2);
    // A face is not told of its own changes twice: its answers told them.
    QCOMPARE(ownQueue.size(), 0);
}

// The server ends an idle face's connection (pg_terminate_backend): it connects and listens
// again at once, not at its next operation or slow look (out of the way here), and hears the
// other gateways again.
void TestGatewayFleetStore::terminatedBackendConnectsAgainAtOnce()
{
    StoreFile file(Engine::PostgreSql);
    AsyncStore a;
    AsyncStore b;
    STORE_OK(a.open({file.url(), 0, u"a"_s}));
    STORE_OK(b.open({file.url(), 0, u"b"_s}));
    a.setPollInterval(std::chrono::hours(1));
    QSignalSpy poll(&a, &AsyncStore::pollDue);
    QSignalSpy queued(&a, &AsyncStore::queueChanged);
    const auto backendsOfA = [&file] {
        return file.column(u"SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                           " AND pid <> pg_backend_pid() AND EXISTS (SELECT 1 FROM pg_locks l"
                           "  WHERE l.pid = pg_stat_activity.pid AND l.locktype = 'advisory'"
                           "  AND l.objid = CAST(hashtextextended('vk37-smsd gateway a', 0)"
                           "   & 4294967295 AS OID))"_s);
    };
    const QVariantList before = backendsOfA();
    QCOMPARE(before.size(), 1);
    QCOMPARE(file.column(u"SELECT pg_terminate_backend(%1)"_s.arg(before.at(0).toInt())),
             QVariantList{true});

    // Told as a reconnection: everything may have changed meanwhile.
    QTRY_COMPARE(poll.size(), 1);
    QCOMPARE(queued.size(), 1);
    const QVariantList after = backendsOfA();
    QCOMPARE(after.size(), 1);
    QVERIFY(after.at(0) != before.at(0));
    b.submit({newMessage(u"1"_s)}, this, {});
    QTRY_COMPARE(queued.size(), 2);
}

void TestGatewayFleetStore::faceComesBackAfterTheServerRestarts()
{
    if (!QFile::exists(QString::fromUtf8(VK37_SOURCE_DIR "/scripts/postgres.sh")))
        QSKIP("scripts/postgres.sh, which restarts the tests' server, is missing");
    StoreFile file(Engine::PostgreSql);
    AsyncStore a;
    a.setProbeInterval(std::chrono::milliseconds(100));
    STORE_OK(a.open({file.url(), 0, u"a"_s}));
    QSignalSpy down(&a, &AsyncStore::storeDown);
    QSignalSpy up(&a, &AsyncStore::storeUp);
    QSignalSpy queued(&a, &AsyncStore::queueChanged);

    QVERIFY(restartPostgres());
    // The first call after the restart meets the broken connection: Unavailable, down.
    std::optional<StoreResult<void>> health;
    a.checkHealth(this, [&](const StoreResult<void> &r) { health = r; });
    QTRY_VERIFY(health);
    if (!*health) {
        QCOMPARE(health->error().kind, StoreError::Unavailable);
        QTRY_COMPARE(down.size(), 1);
        // The probe connects again, listens again and takes its name again.
        QTRY_COMPARE_WITH_TIMEOUT(up.size(), 1, 10000);
        QVERIFY(a.isUp());
    }
    std::optional<StoreResult<std::vector<SubmitOutcome>>> submitted;
    a.submit({newMessage(u"1"_s)}, this,
             [&](const StoreResult<std::vector<SubmitOutcome>> &r) { submitted = r; });
    QTRY_VERIFY(submitted);
    QVERIFY(*submitted);

    // Listening again: another gateway's submission wakes it.
    queued.clear();
    std::unique_ptr<Store> b = openAs(file, u"b"_s);
    QVERIFY(b);
    STORE_OK(b->submit(messagesTo(1, 100), Start, 1000));
    QTRY_VERIFY(queued.size() >= 1);
    // And its name is held again.
    auto twin = openStore({file.url(), 0, u"a"_s});
    QVERIFY(!twin);
    QCOMPARE(twin.error().kind, StoreError::Refused);
}

namespace {

// Each gateway's idle mark by name: the time, or "busy" (null).
std::map<QString, QString> idleMarks(StoreFile &file)
{
    std::map<QString, QString> marks;
    for (const QVariant &row :
         file.column(u"SELECT name || '=' || COALESCE(CAST(idle_since AS TEXT), 'busy')"
                     " FROM gateway_names"_s)) {
        const QString text = row.toString();
        const qsizetype at = text.lastIndexOf(u'=');
        marks[text.left(at)] = text.mid(at + 1);
    }
    return marks;
}

} // namespace

void TestGatewayFleetStore::newMessageLeftToTheOneIdleLongest_data()
{
    QTest::addColumn<QString>("other"); // b: idle longer or shorter than a, busy, left idle, gone
    QTest::addColumn<bool>("pinnedToA");
    QTest::addColumn<bool>("leftToB");
    QTest::newRow("b idle longer") << u"idle longer"_s << false << true;
    QTest::newRow("b idle longer, pinned to a") << u"idle longer"_s << true << false;
    QTest::newRow("b idle, a longer") << u"idle shorter"_s << false << false;
    QTest::newRow("b busy") << u"busy"_s << false << false;
    QTest::newRow("b left idle (its link went)") << u"left idle"_s << false << false;
    QTest::newRow("b gone (its connection closed)") << u"gone"_s << false << false;
}

// A message that came a moment ago is left to a connected gateway whose module has been idle
// longer than the claiming one's; a takes it itself once SpreadWait has passed (its next wake),
// or at once when it is pinned to it, when b is busy, no longer idle, or gone.
void TestGatewayFleetStore::newMessageLeftToTheOneIdleLongest()
{
    QFETCH(QString, other);
    QFETCH(bool, pinnedToA);
    QFETCH(bool, leftToB);
    TwoGateways fleet;
    QVERIFY(fleet.open());
    Store *a = fleet.a;
    Store *b = fleet.b.get();
    // Claims that find nothing mark both idle, each from its own moment (set here, to be apart).
    QCOMPARE(idleMarks(fleet.file)[u"b"_s], u"busy"_s);
    STORE_OK(a->claimNext(TestGatewayName, Start));
    STORE_OK(b->claimNext(u"b"_s, Start));
    QVERIFY(idleMarks(fleet.file)[u"b"_s] != u"busy"_s);
    QVERIFY(idleMarks(fleet.file)[TestGatewayName] != u"busy"_s);
    const bool bLonger = other != u"idle shorter"_s;
    fleet.file.exec(u"UPDATE gateway_names SET idle_since = ? WHERE name = ?"_s,
                    {bLonger ? 1000 : 2000, u"b"_s});
    fleet.file.exec(u"UPDATE gateway_names SET idle_since = ? WHERE name = ?"_s,
                    {bLonger ? 2000 : 1000, TestGatewayName});
    if (other == u"busy"_s) {
        NewMessage forB = newMessage(u"10"_s);
        forB.pinnedModule = u"b"_s;
        STORE_OK(a->submit({forB}, Start, 1000));
        auto taken = b->claimNext(u"b"_s, Start);
        STORE_OK(taken);
        QVERIFY(taken.value());
        QCOMPARE(idleMarks(fleet.file)[u"b"_s], u"busy"_s);
    } else if (other == u"left idle"_s) {
        STORE_OK(b->leaveIdle(u"b"_s));
        QCOMPARE(idleMarks(fleet.file)[u"b"_s], u"busy"_s);
    } else if (other == u"gone"_s) {
        fleet.b.reset();
    }

    NewMessage m = newMessage(u"1"_s);
    if (pinnedToA)
        m.pinnedModule = TestGatewayName;
    auto submitted = a->submit({m}, Start, 1000);
    STORE_OK(submitted);
    const qint64 id = submitted->at(0).message->id;
    auto claim = a->claimNext(TestGatewayName, Start);
    STORE_OK(claim);
    if (!leftToB) {
        QVERIFY(claim.value());
        QCOMPARE(claim.value()->id, id);
        QCOMPARE(idleMarks(fleet.file)[TestGatewayName], u"busy"_s);
        return;
    }
    QVERIFY(!claim.value());
    QCOMPARE(idleMarks(fleet.file)[TestGatewayName], u"2000"_s); // idle as it was
    // a looks again when the wait is over, and takes it then, not before.
    auto wake = a->nextWake(TestGatewayName, Start);
    STORE_OK(wake);
    QCOMPARE(wake.value(), std::optional<TimeMs>(Start + SpreadWait.count() + 1));
    auto early = a->claimNext(TestGatewayName, Start + SpreadWait.count() - 1);
    STORE_OK(early);
    QVERIFY(!early.value());
    auto late = a->claimNext(TestGatewayName, Start + SpreadWait.count());
    STORE_OK(late);
    QVERIFY(late.value());
    QCOMPARE(late.value()->id, id);
    // Nothing is left to b any more: no wake for it.
    auto after = a->nextWake(TestGatewayName, Start + SpreadWait.count());
    STORE_OK(after);
    QVERIFY(!after.value() || *after.value() >= m.expires);
}

// A gateway whose module was idle and takes a message tells the others (who may have left it
// the message, and may take the next themselves now); one that goes idle tells nobody.
void TestGatewayFleetStore::goingBusyIsHeard()
{
    StoreFile file(Engine::PostgreSql);
    AsyncStore a;
    AsyncStore b;
    STORE_OK(a.open({file.url(), 0, u"a"_s}));
    STORE_OK(b.open({file.url(), 0, u"b"_s}));
    b.setPollInterval(std::chrono::hours(1));
    QSignalSpy queued(&b, &AsyncStore::queueChanged);
    const auto claim = [&](const QString &why) -> std::optional<Message> {
        std::optional<StoreResult<std::optional<Message>>> answer;
        a.claimNext(u"a"_s, this,
                    [&](const StoreResult<std::optional<Message>> &r) { answer = r; });
        if (!QTest::qWaitFor([&] { return answer.has_value(); }, 5000) || !*answer)
            qWarning("the claim (%s) was not answered", qPrintable(why));
        return answer && *answer ? answer->value() : std::nullopt;
    };
    const auto submitPinned = [&](const QString &to) {
        NewMessage pinned = newMessage(to);
        pinned.pinnedModule = u"a"_s; // b leaves it alone
        a.submit({pinned}, this, {});
    };

    QVERIFY(!claim(u"nothing queued"_s)); // a is idle
    submitPinned(u"1"_s);
    QTRY_COMPARE(queued.size(), 1); // queued
    const std::optional<Message> taken = claim(u"a message"_s);
    QVERIFY(taken);
    QTRY_COMPARE(queued.size(), 2); // a is busy
    a.acknowledge(taken->id, 0, u"a"_s, AfterAck::Pause, this, {}, taken->leaseEpoch);
    QTRY_COMPARE(queued.size(), 3);     // sent
    QVERIFY(!claim(u"nothing left"_s)); // a is idle again: nothing told
    submitPinned(u"2"_s);
    QTRY_COMPARE(queued.size(), 4); // the barrier: queued
    QCOMPARE(queued.size(), 4);
}

VK37_POSTGRES_TEST_MAIN(TestGatewayFleetStore)
#include "tst_gateway_fleet_store.moc"
