// The webhooks' side of the store, on SQLite and on the tests' PostgreSQL server: events written
// by the store's own changes in their transaction, with the message or entry as it was then, only
// while an endpoint takes them; each endpoint's cursor; a fleet's hold of an endpoint, its lapse
// and the fencing of a gateway that lost it.

#include "postgres_fixture.h"
#include "store/store.h"
#include "webhook/event_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace Qt::StringLiterals;
using namespace gateway;
using namespace gateway::store;
using gateway::webhook::Event;
using gateway::webhook::EventStore;

namespace {

NewMessage newMessage(const QString &text)
{
    NewMessage m;
    m.to = u"10086"_s;
    m.text = text;
    m.expires = QDateTime::currentMSecsSinceEpoch() + 3'600'000;
    return m;
}

QJsonObject dataOf(const Event &e)
{
    return QJsonDocument::fromJson(e.body).object().value(u"data"_s).toObject();
}

} // namespace

class TstGatewayWebhookStore : public QObject
{
    Q_OBJECT

private slots:
    void eventsOfTheStoresChanges_data();
    void eventsOfTheStoresChanges();
    void fleetHoldLapsesAndFences();
};

void TstGatewayWebhookStore::eventsOfTheStoresChanges_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
}

// No endpoint: no event. An endpoint of queued and sent: the submission's and the
// acknowledgement's events, each holding the message as it was then, in commit order; a state
// it does not take writes none; the cursor moves on, and purge drops what it is done with.
void TstGatewayWebhookStore::eventsOfTheStoresChanges()
{
    QFETCH(bool, postgres);
    QTemporaryDir dir;
    std::unique_ptr<gateway::test::PostgresDatabase> database;
    QString url = u"sqlite:"_s + dir.filePath(u"store.sqlite"_s);
    if (postgres) {
        NEED_POSTGRES();
        database = std::make_unique<gateway::test::PostgresDatabase>();
        QVERIFY(database->ok);
        url = database->url();
    }
    auto opened = openStore({url, 0, u"gw-1"_s});
    QVERIFY2(opened, qPrintable(opened ? QString() : opened.error().text));
    Store &store = *opened.value();
    EventStore events(url, u"gw-1"_s);
    const TimeMs now = QDateTime::currentMSecsSinceEpoch();

    QVERIFY(store.submit({newMessage(u"before any endpoint"_s)}, now, 100));
    events.registerEndpoints({{u"a"_s, {u"message.queued"_s, u"message.sent"_s}}}, now);
    QVERIFY(!events.next(u"a"_s));

    const auto submitted = store.submit({newMessage(u"watched"_s)}, now, 100);
    QVERIFY(submitted);
    const qint64 id = submitted.value()[0].message->id;
    // The first message is older: claimed first; "sending" is not taken, so writes no event.
    auto claimed = store.claimNext(u"m"_s, now);
    QVERIFY(claimed && claimed.value());
    QVERIFY(store.acknowledge(claimed.value()->id, 0, u"m"_s, AfterAck::Pause, now + 1));
    claimed = store.claimNext(u"m"_s, now + 2);
    QVERIFY(claimed && claimed.value() && claimed.value()->id == id);
    QVERIFY(store.acknowledge(id, 0, u"m"_s, AfterAck::Pause, now + 3));

    const auto held = events.hold(u"a"_s, 30'000); // a fleet's; one gateway always holds
    QVERIFY(held);
    const qint64 epoch = *held;
    const auto first = events.next(u"a"_s);
    QVERIFY(first);
    QCOMPARE(first->type, u"message.queued"_s);
    QCOMPARE(dataOf(*first).value(u"id"_s).toInteger(), id);
    QCOMPARE(dataOf(*first).value(u"state"_s).toString(), u"queued"_s); // as it was then
    QCOMPARE(dataOf(*first).value(u"parts_acknowledged"_s).toInt(), 0);
    QVERIFY(events.delivered(u"a"_s, *first, epoch, 200, now));
    QVERIFY(!events.delivered(u"a"_s, *first, epoch, 200, now)); // once

    // The other message's sent, then this one's.
    auto next = events.next(u"a"_s);
    QVERIFY(next && next->id > first->id);
    QCOMPARE(next->type, u"message.sent"_s);
    QVERIFY(dataOf(*next).value(u"id"_s).toInteger() != id);
    QVERIFY(events.givenUp(u"a"_s, *next, epoch, 400, u"HTTP 400"_s, now));
    next = events.next(u"a"_s);
    QVERIFY(next);
    QCOMPARE(next->type, u"message.sent"_s);
    QCOMPARE(dataOf(*next).value(u"id"_s).toInteger(), id);
    QCOMPARE(dataOf(*next).value(u"parts_acknowledged"_s).toInt(), 1);
    QVERIFY(events.delivered(u"a"_s, *next, epoch, 200, now));
    QVERIFY(!events.next(u"a"_s));

    // The given-up one sent again comes first, then nothing.
    QCOMPARE(events.resend(u"a"_s, now), 1);
    const auto again = events.next(u"a"_s);
    QVERIFY(again && again->resend);
    QCOMPARE(again->type, u"message.sent"_s);
    QVERIFY(events.delivered(u"a"_s, *again, epoch, 200, now));
    QVERIFY(!events.next(u"a"_s));
    const auto states = events.states();
    QCOMPARE(states.size(), std::size_t(1));
    QCOMPARE(states[0].backlog, 0);
    QCOMPARE(states[0].givenUp, 0);

    // Removed: no more events are written for it; purge drops what every endpoint is done with.
    events.registerEndpoints({}, now);
    QVERIFY(store.submit({newMessage(u"after it went"_s)}, now, 100));
    QVERIFY(!events.next(u"a"_s));
    events.purge(now, 3'600'000);
    QCOMPARE(events.states().at(0).removed.value_or(0), now);
}

// Two gateways on one PostgreSQL database: one holds the endpoint, the other cannot take it
// until the hold lapses; then it takes it under a new epoch, and the first's delivery under its
// old epoch changes nothing.
void TstGatewayWebhookStore::fleetHoldLapsesAndFences()
{
    NEED_POSTGRES();
    gateway::test::PostgresDatabase database;
    QVERIFY(database.ok);
    auto opened = openStore({database.url(), 0, u"gw-1"_s});
    QVERIFY(opened);
    EventStore one(database.url(), u"gw-1"_s);
    EventStore two(database.url(), u"gw-2"_s);
    const TimeMs now = QDateTime::currentMSecsSinceEpoch();
    one.registerEndpoints({{u"a"_s, {u"message.queued"_s}}}, now);
    two.registerEndpoints({{u"a"_s, {u"message.queued"_s}}}, now);
    QVERIFY(opened.value()->submit({newMessage(u"x"_s)}, now, 100));

    const auto held = one.hold(u"a"_s, 300);
    QVERIFY(held);
    QVERIFY(!two.hold(u"a"_s, 300));
    QCOMPARE(one.hold(u"a"_s, 300), held); // renewed under the same epoch
    const auto event = one.next(u"a"_s);
    QVERIFY(event);

    QThread::msleep(400); // the hold lapses (the database's clock)
    const auto taken = two.hold(u"a"_s, 30'000);
    QVERIFY(taken);
    QVERIFY(*taken > *held);
    QVERIFY(!one.delivered(u"a"_s, *event, *held, 200, now));
    QVERIFY(!one.hold(u"a"_s, 300));
    const auto same = two.next(u"a"_s);
    QVERIFY(same);
    QCOMPARE(same->id, event->id); // the same event, so the same webhook-id
    QVERIFY(two.delivered(u"a"_s, *same, *taken, 200, now));
    QCOMPARE(two.states().at(0).holder, u"gw-2"_s);
}

QTEST_GUILESS_MAIN(TstGatewayWebhookStore)
#include "tst_gateway_webhook_store.moc"
