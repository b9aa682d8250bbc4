// The HTTP API over real HTTP on loopback: an in-process server, a real store in a temporary
// folder and a fake send loop. Each route's answers, its validation, the tokens, idempotency
// keys, cancel and retry in each state, paging, the long polls, a full queue, a store that
// cannot write, the Alertmanager receiver, the metrics and the status; and the page's files
// served beside them, as the gateway serves them.

#include "http_client.h"
#include "small_file_system.h"

#include "api/api.h"
#include "http/server.h"
#include "page/page_files.h"
#include "store/async_store.h"
#include "webhook/webhooks.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <memory>

using namespace Qt::StringLiterals;

using namespace gateway;
using namespace gateway::http;
using namespace gateway::store;
using gateway::api::Api;
using gateway::base::LinkState;
using test_http::Client;

using Fields = QList<std::pair<QByteArray, QByteArray>>;

using gateway::test::SmallFileSystem;

namespace {

// Milliseconds since the epoch, on a whole second. Offsets from it can then show how answers cut
// times: Start + 999 still reads 08:00:00Z. The literal dates in the data rows and expected bodies
// are written for this value, so it can't change without them.
constexpr TimeMs Start = 1'800'000'000'000; // 2027-01-15T08:00:00Z
constexpr TimeMs Hour = 3'600'000;
// The name setState claims and acknowledges under, and the module the inbox entries carry. The
// expected inbox bodies spell it out again as a literal. The status shows another text, with
// "/tcp" after it, which comes from FakeGatewayView::moduleText().
const QString Module = u"127.0.0.1:1234"_s;

// What each token may do is set in startServer()'s token table, not here. They must differ from
// one another: idempotencyKeys() relies on two tokens that both hold the send scope being two
// clients with separate keys.
const QByteArray AllToken = "every-scope-token";
const QByteArray SendToken = "send-token";
const QByteArray ReadToken = "read-token";
const QByteArray MetricsToken = "metrics-token";

// The send loop as the API sees it, with nothing behind it. Each getter hands back a public field,
// so a test sets the link, the error or the counters directly and looks at what the next answer
// makes of them. Nothing is ever sent: a message stays queued until setState() moves it.
class FakeGatewayView : public api::GatewayView
{
public:
    LinkState linkState() const override { return link; }
    QString moduleText() const override { return u"127.0.0.1:1234/tcp"_s; }
    std::optional<QString> lastError() const override { return error; }
    std::optional<TimeMs> lastErrorAt() const override { return errorAt; }
    QString lastErrorCode() const override { return errorCode; }
    std::optional<TimeMs> linkChangedAt() const override { return linkChanged; }
    api::GatewayCounters counters() const override { return counts; }
    // Counts the calls and does no more. Tests compare the count exactly, which catches a wake
    // that is missing after a message is stored as well as one too many after a refusal or a
    // repeated key.
    void wake() override { ++wakes; }

    LinkState link = LinkState::Up;
    // An unset optional here has to come out as null in the status, not as an empty string or a
    // zero time; status() checks both forms.
    std::optional<QString> error;
    std::optional<TimeMs> errorAt;
    QString errorCode;
    std::optional<TimeMs> linkChanged;
    // Running totals, as a real loop would keep them: tests raise them and don't set them back
    // within a test. The metrics show the totals themselves, the status rates show how they grew
    // over time.
    api::GatewayCounters counts;
    int wakes = 0;
};

// A body that isn't a JSON object gives an empty object, so looking up a field yields an undefined
// value (0 or an empty string once converted) and doesn't crash. Tests therefore check the HTTP
// status before the fields.
QJsonObject jsonOf(const test_http::Reply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

// Built through QJsonDocument so that quotes, line breaks and control characters in the text are
// escaped properly. Tests that need a malformed or unusual body write the bytes out themselves.
QByteArray messageBody(const QString &to, const QString &text)
{
    return QJsonDocument(QJsonObject{{u"to"_s, to}, {u"text"_s, text}})
        .toJson(QJsonDocument::Compact);
}

// One alert of a group. The summary is left out of the payload when null, and startsAt serves as
// the alert's fingerprint too, so changing the start alone makes it a different alert.
struct SampleAlert {
    QString status;
    QString summary;
    QString startsAt;
};

// The webhook body Alertmanager posts for one group. The group's status and each alert's own
// status are given separately, because a firing group may hold alerts already resolved; the
// "firing, one resolved" row depends on that.
QByteArray alertPayload(const QString &status, const QList<SampleAlert> &alerts,
                        const QString &groupKey = u"{}:{alertname=\"DiskFull\"}"_s)
{
    QJsonArray list;
    for (const SampleAlert &a : alerts) {
        // The test is isNull(), not isEmpty(): QString() leaves the annotation out altogether,
        // whereas an empty string would still be sent as a summary.
        QJsonObject annotations;
        if (!a.summary.isNull())
            annotations.insert(u"summary"_s, a.summary);
        // The end time is the same zero date for each alert, resolved ones included, so nothing in
        // these tests may hang on it. Labels are fixed as well; alerts differ by status, summary
        // and start.
        list.append(QJsonObject{
            {u"status"_s, a.status},
            {u"labels"_s, QJsonObject{{u"alertname"_s, u"DiskFull"_s}, {u"instance"_s, u"db1"_s}}},
            {u"annotations"_s, annotations},
            {u"startsAt"_s, a.startsAt},
            {u"endsAt"_s, u"0001-01-01T00:00:00Z"_s},
            {u"generatorURL"_s, u"http://prometheus:9090/graph"_s},
            {u"fingerprint"_s, a.startsAt},
        });
    }
    // QJsonObject keeps its keys sorted, so "alertname" comes before "instance" in the bytes
    // whatever the order written here. The expected texts follow that order: "DiskFull db1".
    const QJsonObject body{
        {u"version"_s, u"4"_s},
        {u"groupKey"_s, groupKey},
        {u"truncatedAlerts"_s, 0},
        {u"status"_s, status},
        {u"receiver"_s, u"sms"_s},
        {u"groupLabels"_s, QJsonObject{{u"instance"_s, u"db1"_s}, {u"alertname"_s, u"DiskFull"_s}}},
        {u"commonLabels"_s, QJsonObject{}},
        {u"commonAnnotations"_s, QJsonObject{}},
        {u"externalURL"_s, u"http://alertmanager:9093"_s},
        {u"alerts"_s, list},
    };
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Two alerts of one group with different starts, hence different fingerprints. Tests swap their
// order or replace one of them to tell a repeated notification from a new one.
const SampleAlert VarFull{u"firing"_s, u"Disk /var is 95% full"_s, u"2027-01-15T07:00:00Z"_s};
const SampleAlert HomeFull{u"firing"_s, u"Disk /home is 91% full"_s, u"2027-01-15T07:05:00Z"_s};

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and for each data row too.
// Each row therefore starts with an empty store, whose first message gets id 1, a clock at Start
// and no wakes counted; many checks compare exact ids on that ground. The server runs on the
// test's own event loop, so a test must wait through helpers that spin the loop, not block.
class TestGatewayApi : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void submissionRules_data();
    void submissionRules();
    void messageAndInboxShapes();
    void tokens_data();
    void tokens();
    void idempotencyKeys();
    void keyWhileFirstIsCommitted();
    void cancelAndRetry_data();
    void cancelAndRetry();
    void paging();
    void recipientFilter();
    void queryRules_data();
    void queryRules();
    void messageLongPoll();
    void inboxLongPoll();
    void clientGoneMidWait_data();
    void clientGoneMidWait();
    void queueFull();
    void stopping();
    void storeCannotWrite();
    void storeClosed();
    void alertmanagerTexts_data();
    void alertmanagerTexts();
    void alertmanagerRetriesAndReminders();
    void alertmanagerRules_data();
    void alertmanagerRules();
    void metrics();
    void status();
    void statusRates();
    void tokenScopes_data();
    void tokenScopes();
    void unchangedAnswers_data();
    void unchangedAnswers();
    void errorCodes_data();
    void errorCodes();
    void pageFiles_data();
    void pageFiles();
    void pageRevalidated();
    void pageHead();
    void pageUnknownPaths_data();
    void pageUnknownPaths();
    void everyRouteIsDescribed();
    void descriptionIsServed();

private:
    void startServer();
    // One request on a connection of its own, and its answer. An empty token sends no
    // Authorization header at all, which is how the tests without a token are written; `more` adds
    // further headers.
    std::optional<test_http::Reply> call(const QByteArray &method, const QByteArray &target,
                                         const QByteArray &body = {},
                                         const QByteArray &token = AllToken,
                                         const Fields &more = {});
    std::optional<test_http::Reply> post(const QByteArray &body, const Fields &more = {})
    {
        return call("POST", "/v1/messages", body, AllToken, more);
    }
    qint64 submit(const QString &to, const QString &text = u"hello"_s);
    // Turns one of the store's callback operations into a call that waits for its result. T is the
    // type the operation answers with and has to be named by the caller, since it can't be deduced
    // from the lambda.
    template <typename T, typename Call> std::optional<StoreResult<T>> ask(Call call);
    void setState(qint64 id, MessageState state);

    // Declared in the order the parts depend on one another: the store's file lies in the folder,
    // the API works on the store, the server on the router. cleanup() takes them down the other
    // way round.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<AsyncStore> m_store;
    FakeGatewayView m_loop;
    std::unique_ptr<Api> m_api;
    Router m_router;
    std::unique_ptr<Server> m_server;
    // The store's idea of now, read through the clock init() installs. Adding to it makes hours
    // pass at once, for expiry, key lifetimes and rates. The waits of long polls run in real time
    // and don't follow it.
    TimeMs m_now = Start;
};

// The clock goes in before the store is opened, so that whatever opening does already runs on the
// test's time. The fake loop is replaced as a whole, which clears counters, errors and wakes left
// by the row before.
void TestGatewayApi::init()
{
    m_now = Start;
    m_loop = FakeGatewayView();
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<AsyncStore>();
    m_store->setClock([this] { return m_now; });
    // Short, so that a store that is down looks again soon and no test waits long on it.
    // storeCannotWrite() sets an hour instead, where the check must not come by itself.
    m_store->setProbeInterval(std::chrono::milliseconds(20));
    // qFatal ends the whole program: without a store no test here can say anything, and going on
    // would only bury the reason under later failures.
    if (auto opened = m_store->open({u"sqlite:"_s + m_dir->filePath(u"store.sqlite"_s)}); !opened)
        qFatal("cannot open the store: %s", qPrintable(opened.error().text));
    startServer();
}

// Apart from init() because storeCannotWrite() needs the same API, routes and server again over a
// store on another file system. It expects m_store to be open and any earlier server and API to be
// gone.
void TestGatewayApi::startServer()
{
    // These values turn up in expected answers: startedAt as the status's "since", the version as
    // "1.2.3", and the name as the one a message may be pinned to. That is why "module":"site-b"
    // is accepted and "site-c" refused.
    m_api = std::make_unique<Api>(
        *m_store, m_loop,
        api::ApiSettings{.version = u"1.2.3"_s, .startedAt = Start, .name = u"site-b"_s});
    // A fresh router for each API. Keeping the old one would leave it with routes of an API
    // already destroyed, and would add each route a second time.
    m_router = Router();
    // One token a line, then a space and its scopes joined by commas. AllToken's scopes stand in
    // the same order that /v1/token is expected to list them.
    m_router.setTokens(*TokenTable::parse(AllToken + " send,read,admin,metrics\n" + SendToken +
                                              " send\n" + ReadToken + " read\n" + MetricsToken +
                                              " metrics\n",
                                          nullptr));
    m_api->addRoutes(m_router);
    // The page's files share the router with the API, so the tests can check that a page needs no
    // token while /v1/status on the same server still does.
    page::addRoutes(m_router);
    m_server = std::make_unique<Server>(m_router);
    // The API learns of the responses sent through this signal. Without the connection the
    // vk37_smsd_http_responses_total samples that metrics() expects would not count anything.
    connect(m_server.get(), &Server::responded, m_api.get(), &Api::countResponse);
    ServerOptions options;
    // Port 0 lets the system choose a free port, so several test programs can run at the same
    // time. Clients ask m_server->port() for the one it got.
    options.listen = {QHostAddress(QHostAddress::LocalHost), 0};
    if (!m_server->listen(options))
        qFatal("cannot listen: %s", qPrintable(m_server->errorString()));
}

// From the top down: the server first, so that no request reaches an API that is gone, then the
// API before the store it holds a reference to, and the folder last, once the store has let go of
// its file. A part a test has already reset is null here, and resetting it again does nothing.
void TestGatewayApi::cleanup()
{
    m_server.reset();
    m_api.reset();
    m_store.reset();
    m_dir.reset();
}

std::optional<test_http::Reply> TestGatewayApi::call(const QByteArray &method,
                                                     const QByteArray &target,
                                                     const QByteArray &body,
                                                     const QByteArray &token, const Fields &more)
{
    Fields headers;
    // An empty token means no header, not an empty one: "Bearer " with nothing after it would be a
    // different case from a request that has no credentials.
    if (!token.isEmpty())
        headers.emplace_back("Authorization", "Bearer " + token);
    // Null and empty differ here. The default body is null and sends no Content-Type, while an
    // empty but non-null body would still be announced as JSON.
    if (method == "POST" && !body.isNull())
        headers.emplace_back("Content-Type", "application/json");
    // Appended as given, with no merging by name. A header listed twice goes out twice, and the
    // request with two Idempotency-Key headers depends on it.
    headers += more;
    // A new connection for each call, closed when the client goes out of scope, so no call depends
    // on what an earlier one left on its connection. The result is nullopt when the connection
    // closed or no whole answer came in time.
    Client client(m_server->port());
    return client.exchange(method, target, headers, body);
}

// Submits with every scope and gives the new message's id, or 0 for any answer but 201.
// QCOMPARE(submit(...), 1) thus checks in one line that the message was accepted and that it is
// the store's first.
qint64 TestGatewayApi::submit(const QString &to, const QString &text)
{
    const auto reply = post(messageBody(to, text));
    if (!reply || reply->status != 201)
        return 0;
    return jsonOf(*reply).value(u"id"_s).toInteger();
}

// `call` receives a callback to hand to the store. The answer comes later through the event loop,
// so the wait has to spin that loop. After five seconds it gives up with a warning and returns
// nullopt; callers that ignore the result then fail at their next check.
template <typename T, typename Call> std::optional<StoreResult<T>> TestGatewayApi::ask(Call call)
{
    std::optional<StoreResult<T>> result;
    call([&result](const StoreResult<T> &r) { result = r; });
    if (!QTest::qWaitFor([&result] { return result.has_value(); }, 5000))
        qWarning("the store did not answer");
    return result;
}

// Drives the message into `state` through the store's own operations, as the send loop would.
void TestGatewayApi::setState(qint64 id, MessageState state)
{
    using M = std::optional<Message>;
    // claimNext takes no id and picks the message itself, so the one meant must be next in line
    // when this runs. statusRates() keeps to that by moving messages 1, 2 and 3 in turn.
    const auto claim = [this] {
        return ask<M>([this](auto done) { m_store->claimNext(Module, this, done); });
    };
    switch (state) {
    case MessageState::Queued:
        return;
    case MessageState::Sending:
        claim();
        return;
    case MessageState::Sent:
        // The acknowledgement of a single part completes a message of one part, which submit()'s
        // default text makes. A longer text would need more than this step.
        claim();
        ask<Acknowledged>(
            [&](auto done) { m_store->acknowledge(id, 0, Module, AfterAck::Pause, this, done); });
        return;
    // The error text is not arbitrary: messageAndInboxShapes() looks for "too long" in the failed
    // message's answer.
    case MessageState::Failed:
        claim();
        ask<Change>([&](auto done) { m_store->fail(id, 0, 0, u"too long"_s, 3, this, done); });
        return;
    case MessageState::Uncertain:
        claim();
        ask<Change>([&](auto done) { m_store->makeUncertain(id, u"no answer"_s, this, done); });
        return;
    case MessageState::Cancelled:
        // No claim first: cancelling works on a queued message, and a claimed one would be
        // refused.
        ask<Change>([&](auto done) { m_store->cancel(id, this, done); });
        return;
    case MessageState::Expired:
        // A message lives 24 hours unless it says otherwise, so 25 hours on it is overdue. The
        // clock stays moved for the rest of the test. In cancelAndRetry() the second message is
        // made at Start + 25 h, would last until Start + 49 h, and is overdue when this runs again
        // and reaches Start + 50 h.
        m_now += 25 * Hour;
        ask<std::vector<Message>>([&](auto done) { m_store->expire(this, done); });
        return;
    }
}

// Each row is one submission. `field` names the part of the request the refusal must blame and is
// empty where no single field is at fault; `parts` is compared for accepted messages and has no
// meaning in the other rows.
void TestGatewayApi::submissionRules_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("key"); // the Idempotency-Key header; none when null
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("parts");

    const QByteArray json = "application/json";
    // Rows made here send JSON and no Idempotency-Key: QByteArray() is null, and submissionRules()
    // leaves the header out for a null key.
    const auto row = [&](const char *name, const QByteArray &body, int status,
                         const QString &field = {}, int parts = 1) {
        QTest::newRow(name) << json << body << QByteArray() << status << field << parts;
    };
    const auto text = [](const QString &t) {
        return QJsonDocument(QJsonObject{{u"to"_s, u"10086"_s}, {u"text"_s, t}})
            .toJson(QJsonDocument::Compact);
    };
    row("minimal", R"({"to":"13800138000","text":"hi"})", 201);
    row("leading plus", R"({"to":"+8613800138000","text":"hi"})", 201);
    // The longest number taken, written without a plus. The row "to 21 digits" below is one digit
    // more and is refused.
    row("20 digits", R"({"to":"12345678901234567890","text":"hi"})", 201);
    row("high", R"({"to":"1","text":"hi","priority":"high"})", 201);
    row("normal", R"({"to":"1","text":"hi","priority":"normal"})", 201);
    // The clock stands at 08:00:00Z, so this is an hour ahead. All the expiry rows are to be read
    // against that time, not against the real one.
    row("expires ahead", R"({"to":"1","text":"hi","expires":"2027-01-15T09:00:00Z"})", 201);
    row("expires with a fraction and +00:00",
        R"({"to":"1","text":"hi","expires":"2027-01-15T09:00:00.250+00:00"})", 201);
    row("pinned to this gateway", R"({"to":"1","text":"hi","module":"site-b"})", 201);
    // A store of one gateway: no other name can ever send it.
    row("pinned to another name", R"({"to":"1","text":"hi","module":"site-c"})", 422, u"module"_s);
    // The length is still allowed, yet no gateway goes by that name, so the answer is the same 422
    // as for "site-c". The row "module of 129" fails on its length and blames the same field.
    row("pinned, a name of 128",
        "{\"to\":\"1\",\"text\":\"hi\",\"module\":\"" + QByteArray(128, 'm') + "\"}", 422,
        u"module"_s);

    // In the rows of bodies from here on, 400 stands for a request of the wrong shape (not JSON,
    // no object, a field missing, unknown or of the wrong type) and 422 for a field of the right
    // type whose value is refused. The first three rows have no field to name.
    row("not JSON", "{to:1}", 400);
    // Many JSON parsers keep one of the two values and say nothing. Here the request must be
    // refused, or a text could go to a number the client didn't mean.
    row("a field twice", R"({"to":"1","to":"2","text":"hi"})", 400);
    row("not an object", R"(["to","text"])", 400);
    row("to missing", R"({"text":"hi"})", 400, u"to"_s);
    row("text missing", R"({"to":"1"})", 400, u"text"_s);
    row("to a number", R"({"to":13800138000,"text":"hi"})", 400, u"to"_s);
    row("text null", R"({"to":"1","text":null})", 400, u"text"_s);
    row("priority a number", R"({"to":"1","text":"hi","priority":1})", 400, u"priority"_s);
    row("expires a number", R"({"to":"1","text":"hi","expires":1800000000})", 400, u"expires"_s);
    row("unknown field", R"({"to":"1","text":"hi","from":"2"})", 400, u"from"_s);
    row("module a number", R"({"to":"1","text":"hi","module":7})", 400, u"module"_s);
    row("module empty", R"({"to":"1","text":"hi","module":""})", 422, u"module"_s);
    row("module of 129",
        "{\"to\":\"1\",\"text\":\"hi\",\"module\":\"" + QByteArray(129, 'm') + "\"}", 422,
        u"module"_s);
    // A raw string literal, so the body holds the JSON escape \n and the module name gets a real
    // line break once parsed.
    row("module with a line break", R"({"to":"1","text":"hi","module":"a\nb"})", 422, u"module"_s);

    row("to empty", R"({"to":"","text":"hi"})", 422, u"to"_s);
    row("to 21 digits", R"({"to":"123456789012345678901","text":"hi"})", 422, u"to"_s);
    row("to a plus alone", R"({"to":"+","text":"hi"})", 422, u"to"_s);
    row("to two pluses", R"({"to":"++1","text":"hi"})", 422, u"to"_s);
    row("to with a space", R"({"to":"138 0013","text":"hi"})", 422, u"to"_s);
    row("to with a dash", R"({"to":"138-0013","text":"hi"})", 422, u"to"_s);
    // The three bytes are U+FF11, the full-width digit one. Unicode counts it as a digit, so a
    // check by character class would let it through; the number must be made of ASCII digits.
    row("to in full-width digits", "{\"to\":\"\xef\xbc\x91\",\"text\":\"hi\"}", 422, u"to"_s);
    row("text empty", R"({"to":"1","text":""})", 422, u"text"_s);
    // A part holds 70 UTF-16 code units and a message at most ten parts: 70 units make one part,
    // 71 make two, 700 fill ten, and 701 are refused.
    row("70 code units", text(QString(70, u'a')), 201, {}, 1);
    row("71 code units", text(QString(71, u'a')), 201, {}, 2);
    row("700 code units", text(QString(700, u'a')), 201, {}, 10);
    row("701 code units", text(QString(701, u'a')), 422, u"text"_s);
    // A line break goes out as CR LF and counts as two. 349 + 2 + 349 makes 700 units, which just
    // fits; the next row, one letter longer, makes 701. Ten parts for 700 units means each is
    // full, so here the CR is the last unit of part five and the LF the first of part six.
    row("698 and a line break", text(QString(349, u'a') + u'\n' + QString(349, u'a')), 201, {}, 10);
    row("699 and a line break", text(QString(349, u'a') + u'\n' + QString(350, u'a')), 422,
        u"text"_s);
    // The emoji is a surrogate pair of two code units: 69 + 2 = 71, hence two parts. Counting
    // characters would give 70 and wrongly make it one.
    row("a surrogate pair never cut", text(QString(69, u'a') + u"\U0001F600"_s), 201, {}, 2);
    row("priority low", R"({"to":"1","text":"hi","priority":"low"})", 422, u"priority"_s);
    row("expires in the past", R"({"to":"1","text":"hi","expires":"2027-01-15T07:59:59Z"})", 422,
        u"expires"_s);
    // An expiry equal to the clock's time is already too late; it has to lie after now. The row
    // above is one second before it.
    row("expires now", R"({"to":"1","text":"hi","expires":"2027-01-15T08:00:00Z"})", 422,
        u"expires"_s);
    // 18:00 at +08:00 is 10:00Z, two hours ahead of the clock, so the refusal can only be for the
    // zone. An offset of +00:00 is accepted above.
    row("expires in another zone",
        R"({"to":"1","text":"hi","expires":"2027-01-15T18:00:00+08:00"})", 422, u"expires"_s);
    row("expires without a zone", R"({"to":"1","text":"hi","expires":"2027-01-15T18:00:00"})", 422,
        u"expires"_s);
    row("expires a date alone", R"({"to":"1","text":"hi","expires":"2027-01-16"})", 422,
        u"expires"_s);
    row("expires on February 30", R"({"to":"1","text":"hi","expires":"2027-02-30T00:00:00Z"})", 422,
        u"expires"_s);
    // 17 * 1024 = 17408 letters exceed 16 KiB by themselves. The answer is 413, not the 422 of a
    // text that is too long, so the size must be judged before the fields are.
    row("body over 16 KiB", text(QString(17 * 1024, u'a')), 413);

    const QByteArray ok = R"({"to":"1","text":"hi"})";
    // The body is valid, which leaves the content type as the one reason for 415. The next row
    // shows that a charset parameter after application/json does no harm.
    QTest::newRow("text/plain") << QByteArray("text/plain") << ok << QByteArray() << 415
                                << QString() << 0;
    QTest::newRow("charset utf-8") << QByteArray("application/json; charset=utf-8") << ok
                                   << QByteArray() << 201 << QString() << 1;
    // Same valid body throughout, so the key alone decides. A bad key is a 400 that names the
    // header as its field.
    const auto keyRow = [&](const char *name, const QByteArray &key, int status) {
        QTest::newRow(name) << json << ok << key << status
                            << (status == 400 ? u"Idempotency-Key"_s : QString()) << 1;
    };
    keyRow("key", "order-17", 201);
    keyRow("key quoted", "\"order-17\"", 201);
    keyRow("key of 128", QByteArray(128, 'k'), 201);
    keyRow("key of 129", QByteArray(129, 'k'), 400);
    // The quotes are not part of the key: 130 bytes of header value carry a key of 128, which is
    // within the limit. Likewise "key empty quoted" is an empty key, not one of two characters.
    keyRow("key quoted, of 128 inside", '"' + QByteArray(128, 'k') + '"', 201);
    keyRow("key empty quoted", "\"\"", 400);
    keyRow("key with a tab", "a\tb", 400);
    keyRow("key not ASCII", "cl\xc3\xa9", 400);
    keyRow("key with a bare quote inside", "\"a\"b\"", 400);
}

void TestGatewayApi::submissionRules()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, key);
    QFETCH(int, status);
    QFETCH(QString, field);
    QFETCH(int, parts);

    // Built here and not through call(), which would always announce JSON for a body; these rows
    // choose their own Content-Type.
    Fields headers = {{"Authorization", "Bearer " + AllToken}, {"Content-Type", contentType}};
    if (!key.isNull())
        headers.emplace_back("Idempotency-Key", key);
    Client client(m_server->port());
    const auto reply = client.exchange("POST", "/v1/messages", headers, body);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    const QJsonObject answer = jsonOf(*reply);
    if (status == 201) {
        QCOMPARE(answer.value(u"parts"_s).toInt(), parts);
        QCOMPARE(answer.value(u"state"_s).toString(), u"queued"_s);
        QCOMPARE(reply->header("Location"),
                 "/v1/messages/" + QByteArray::number(answer.value(u"id"_s).toInteger()));
        // One wake for one stored message, so that the send loop looks at it without waiting for
        // its next round. The refusals below must not cause any.
        QCOMPARE(m_loop.wakes, 1);
        // A pinned message shows its module; any other has none.
        QCOMPARE(answer.value(u"module"_s),
                 QJsonDocument::fromJson(body).object().value(u"module"_s));
    } else {
        // A refusal always explains itself in "error". "field" must be absent when there is
        // nothing to name; contains() is checked too because an empty string would pass the
        // comparison before it.
        QVERIFY(answer.value(u"error"_s).isString());
        QCOMPARE(answer.value(u"field"_s).toString(), field);
        QCOMPARE(answer.contains(u"field"_s), !field.isEmpty());
        QCOMPARE(m_loop.wakes, 0);
        // Nothing stored.
        const auto list = call("GET", "/v1/messages");
        QVERIFY(list);
        QCOMPARE(jsonOf(*list).value(u"messages"_s).toArray().size(), 0);
    }
}

void TestGatewayApi::messageAndInboxShapes()
{
    // The message as stored: line breaks as they go out; NUL and a lone surrogate escaped;
    // other code units as they are; times in whole seconds, UTC.
    m_now = Start + 999;
    const QByteArray body = "{\"to\":\"+8613800138000\",\"text\":\"a\\nb\\u0000\\ud800\xc3\xa9\","
                            "\"priority\":\"high\"}";
    const auto created = post(body);
    QVERIFY(created);
    QCOMPARE(created->status, 201);
    QCOMPARE(created->header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(created->header("Location"), QByteArray("/v1/messages/1"));
    // Compared byte for byte, so the order of the fields and the nulls count as well. The time is
    // cut, not rounded: Start + 999 ms shows as 08:00:00. The expiry wasn't given and comes out 24
    // hours after creation.
    const QByteArray expected = "{\"id\":1,\"to\":\"+8613800138000\",\"text\":\"a\\r\\nb\\u0000"
                                "\\ud800\xc3\xa9\",\"state\":\"queued\",\"priority\":\"high\","
                                "\"parts\":1,\"parts_acknowledged\":0,\"attempts\":0,"
                                "\"error\":null,\"error_code\":null,"
                                "\"created\":\"2027-01-15T08:00:00Z\","
                                "\"updated\":\"2027-01-15T08:00:00Z\","
                                "\"expires\":\"2027-01-16T08:00:00Z\"}";
    QCOMPARE(created->body, expected);
    // Reading the message back must give the very bytes the submission was answered with; a client
    // can treat the two answers alike.
    const auto read = call("GET", "/v1/messages/1");
    QVERIFY(read);
    QCOMPARE(read->status, 200);
    QCOMPARE(read->body, expected);

    // A failed message carries its error.
    setState(1, MessageState::Failed);
    // The text is the one setState() passes to the store's fail(), so this follows the error from
    // the store to the answer.
    const auto failed = call("GET", "/v1/messages/1");
    QVERIFY(failed);
    QCOMPARE(jsonOf(*failed).value(u"error"_s).toString(), u"too long"_s);
    QCOMPARE(jsonOf(*failed).value(u"state"_s).toString(), u"failed"_s);

    // Inbox entries of each kind.
    InboxEntry sms;
    sms.kind = InboxKind::Sms;
    sms.from = u"10086"_s;
    sms.time = u"2027-01-15 16:00:00"_s;
    sms.text = u"line\r\n\"quoted\" \\ \x01"_s;
    // 1.5 seconds after Start, shown as 08:00:01Z in the answer: received times are cut to whole
    // seconds as well.
    sms.received = Start + 1500;
    sms.module = Module;
    InboxEntry garbage;
    garbage.kind = InboxKind::Undecodable;
    // The length is given because the second byte is zero; taken as a C string the value would end
    // after one byte. The answer shows all three in hex, as "3300ff".
    garbage.raw = QByteArray("\x33\x00\xff", 3);
    garbage.received = Start + 2000;
    garbage.module = Module;
    InboxEntry unknown = garbage;
    unknown.kind = InboxKind::Unrecognised;
    InboxEntry cut = sms;
    // Five units over the limit, to see the text stored short and marked with text_cut. It is the
    // fourth entry, which keeps it off the first page below.
    cut.text = QString(InboxTextLimit + 5, u'x');
    QVERIFY(ask<std::vector<InboxEntry>>([&](auto done) {
                m_store->appendInbox({sms, garbage, unknown, cut}, this, done);
            })->ok());
    // Four entries and a limit of three: the page ends with id 3, and "next" is that id, ready to
    // be passed as `after`.
    const auto inbox = call("GET", "/v1/inbox?limit=3");
    QVERIFY(inbox);
    QCOMPARE(inbox->status, 200);
    // Entries that are no SMS have null for the sender, time and text and carry their bytes in
    // "raw", a field the SMS entry lacks. The SMS's own time is passed on as the module wrote it,
    // with no zone, unlike "received".
    QCOMPARE(inbox->body,
             QByteArray("{\"messages\":["
                        "{\"id\":1,\"kind\":\"sms\",\"from\":\"10086\",\"time\":\"2027-01-15 "
                        "16:00:00\",\"text\":\"line\\r\\n\\\"quoted\\\" \\\\ \\u0001\","
                        "\"received\":\"2027-01-15T08:00:01Z\",\"module\":\"127.0.0.1:1234\"},"
                        "{\"id\":2,\"kind\":\"undecodable\",\"from\":null,\"time\":null,"
                        "\"text\":null,\"received\":\"2027-01-15T08:00:02Z\","
                        "\"module\":\"127.0.0.1:1234\",\"raw\":\"3300ff\"},"
                        "{\"id\":3,\"kind\":\"unrecognised\",\"from\":null,\"time\":null,"
                        "\"text\":null,\"received\":\"2027-01-15T08:00:02Z\","
                        "\"module\":\"127.0.0.1:1234\",\"raw\":\"3300ff\"}"
                        "],\"next\":3}"));
    const auto last = call("GET", "/v1/inbox?after=3");
    QVERIFY(last);
    const QJsonObject entry = jsonOf(*last).value(u"messages"_s).toArray().at(0).toObject();
    QCOMPARE(entry.value(u"text"_s).toString().size(), InboxTextLimit);
    QCOMPARE(entry.value(u"text_cut"_s), QJsonValue(true));
    // Where to go on from, on the last page too.
    QCOMPARE(jsonOf(*last).value(u"next"_s), QJsonValue(4));
    // Past the last entry the answer is empty and "next" repeats the cursor asked with, so a
    // client can keep asking from the same place without a special case.
    const auto none = call("GET", "/v1/inbox?after=4");
    QVERIFY(none);
    QCOMPARE(none->body, QByteArray(R"({"messages":[],"next":4})"));
    // No cursor given and nothing found: "next" is 0, which works as a cursor before the first id.
    // It is always a number, and a client that sends "null" back is refused below.
    const auto noneAtAll = call("GET", "/v1/messages?state=expired");
    QVERIFY(noneAtAll);
    QCOMPARE(noneAtAll->body, QByteArray(R"({"messages":[],"next":0})"));
    const auto nullCursor = call("GET", "/v1/inbox?after=null");
    QVERIFY(nullCursor);
    QCOMPARE(nullCursor->status, 400);

    const auto unknownId = call("GET", "/v1/messages/99");
    QVERIFY(unknownId);
    QCOMPARE(unknownId->status, 404);
    QCOMPARE(unknownId->body, QByteArray(R"({"error":"no such message"})"));
    // An id that isn't a number is answered like one that doesn't exist, with 404, not as a bad
    // request.
    const auto notAnId = call("GET", "/v1/messages/x1");
    QVERIFY(notAnId);
    QCOMPARE(notAnId->status, 404);
}

// 401 is for a token that is missing or unknown, 403 for a known one without the scope the route
// needs. tokens() submits message 1 with AllToken before each row, so the rows about
// /v1/messages/1 have something to act on.
void TestGatewayApi::tokens_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("status");

    QTest::newRow("missing") << QByteArray("GET") << QByteArray("/v1/status") << QByteArray()
                             << 401;
    QTest::newRow("wrong") << QByteArray("GET") << QByteArray("/v1/status")
                           << QByteArray("no-such-token") << 401;
    QTest::newRow("right") << QByteArray("GET") << QByteArray("/v1/status") << ReadToken << 200;
    QTest::newRow("read on send") << QByteArray("POST") << QByteArray("/v1/messages") << ReadToken
                                  << 403;
    QTest::newRow("send on send") << QByteArray("POST") << QByteArray("/v1/messages") << SendToken
                                  << 201;
    QTest::newRow("send on read") << QByteArray("GET") << QByteArray("/v1/messages") << SendToken
                                  << 403;
    // The message was submitted with another token. The send scope is enough to cancel it all the
    // same.
    QTest::newRow("send on cancel")
        << QByteArray("DELETE") << QByteArray("/v1/messages/1") << SendToken << 200;
    QTest::newRow("read on cancel")
        << QByteArray("DELETE") << QByteArray("/v1/messages/1") << ReadToken << 403;
    QTest::newRow("send on retry")
        << QByteArray("POST") << QByteArray("/v1/messages/1/retry") << SendToken << 403;
    // 409 is the proof that the scope was accepted: the request got as far as the message, which
    // is queued and therefore can't be retried.
    QTest::newRow("admin on retry")
        << QByteArray("POST") << QByteArray("/v1/messages/1/retry") << AllToken << 409;
    QTest::newRow("read on inbox")
        << QByteArray("GET") << QByteArray("/v1/inbox") << ReadToken << 200;
    QTest::newRow("read on metrics")
        << QByteArray("GET") << QByteArray("/metrics") << ReadToken << 403;
    QTest::newRow("metrics on metrics")
        << QByteArray("GET") << QByteArray("/metrics") << MetricsToken << 200;
    QTest::newRow("metrics without a token")
        << QByteArray("GET") << QByteArray("/metrics") << QByteArray() << 401;
    // The request has no payload, yet the answer is 403 and not a complaint about the body, so the
    // scope has to be checked first.
    QTest::newRow("read on alertmanager")
        << QByteArray("POST") << QByteArray("/v1/alertmanager?to=1") << ReadToken << 403;
    QTest::newRow("healthz without a token")
        << QByteArray("GET") << QByteArray("/healthz") << QByteArray() << 200;
}

void TestGatewayApi::tokens()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, token);
    QFETCH(int, status);

    QCOMPARE(submit(u"10086"_s), 1);
    // The submission row that is allowed needs a valid body to reach 201. The other rows are
    // settled by token or state and send none.
    const QByteArray body = method == "POST" && target == "/v1/messages"
                                ? messageBody(u"10086"_s, u"hi"_s)
                                : QByteArray();
    const auto reply = call(method, target, body, token);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    // The header is expected on each 401 and on no other status; header() gives an empty value
    // when it is absent.
    QCOMPARE(reply->header("WWW-Authenticate"),
             status == 401 ? QByteArray("Bearer") : QByteArray());
}

void TestGatewayApi::idempotencyKeys()
{
    const QByteArray body = R"({"to":"10086","text":"code 1234"})";
    const auto first = post(body, {{"Idempotency-Key", "login-77"}});
    QVERIFY(first);
    QCOMPARE(first->status, 201);

    // Later, quoted: the same key; the default expiry filled in is not a field the client gave.
    m_now += Hour;
    // The repeat comes an hour later, when the default expiry would be an hour later as well. It
    // still has to match the first request and return the first message unchanged, with 200 in
    // place of 201.
    const auto again = post(body, {{"Idempotency-Key", "\"login-77\""}});
    QVERIFY(again);
    QCOMPARE(again->status, 200);
    QCOMPARE(again->body, first->body);
    QCOMPARE(again->header("Location"), first->header("Location"));
    // Nothing new was stored by the repeat, so the send loop isn't woken again.
    QCOMPARE(m_loop.wakes, 1);

    // The same key with a different request is a mistake of the client's, so it gets 422 and
    // neither the old message nor a new one. The two cases after it change one field each: the
    // priority, and a module that names this very gateway but wasn't in the first request.
    const auto other =
        post(R"({"to":"10086","text":"code 9999"})", {{"Idempotency-Key", "login-77"}});
    QVERIFY(other);
    QCOMPARE(other->status, 422);
    QCOMPARE(jsonOf(*other).value(u"field"_s).toString(), u"Idempotency-Key"_s);
    const auto otherPriority = post(R"({"to":"10086","text":"code 1234","priority":"high"})",
                                    {{"Idempotency-Key", "login-77"}});
    QVERIFY(otherPriority);
    QCOMPARE(otherPriority->status, 422);
    const auto otherModule = post(R"({"to":"10086","text":"code 1234","module":"site-b"})",
                                  {{"Idempotency-Key", "login-77"}});
    QVERIFY(otherModule);
    QCOMPARE(otherModule->status, 422);
    // Two keys in one request leave no way to tell which is meant: 400, before any key is looked
    // up in the store.
    const auto twice = post(body, {{"Idempotency-Key", "a"}, {"Idempotency-Key", "b"}});
    QVERIFY(twice);
    QCOMPARE(twice->status, 400);

    // Another key, the same fields: another message.
    const auto second = post(body, {{"Idempotency-Key", "login-78"}});
    QVERIFY(second);
    QCOMPARE(second->status, 201);
    // Id 2 directly after id 1 also shows that none of the refused requests above stored a
    // message.
    QCOMPARE(jsonOf(*second).value(u"id"_s).toInt(), 2);

    // Another client's keys are its own: the same key is another message, whatever its fields,
    // and its reply tells nothing of the first client's.
    const auto elsewhere =
        call("POST", "/v1/messages", body, SendToken, {{"Idempotency-Key", "login-77"}});
    QVERIFY(elsewhere);
    QCOMPARE(elsewhere->status, 201);
    QCOMPARE(jsonOf(*elsewhere).value(u"id"_s).toInt(), 3);
    // The first client used login-78 for other fields. If keys were shared, this would be the 422
    // of a key used twice, which would tell the second client that somebody else has it.
    const auto elsewhereOther = call("POST", "/v1/messages", R"({"to":"10010","text":"other"})",
                                     SendToken, {{"Idempotency-Key", "login-78"}});
    QVERIFY(elsewhereOther);
    QCOMPARE(elsewhereOther->status, 201);
    QCOMPARE(jsonOf(*elsewhereOther).value(u"id"_s).toInt(), 4);
    const auto elsewhereAgain =
        call("POST", "/v1/messages", body, SendToken, {{"Idempotency-Key", "login-77"}});
    QVERIFY(elsewhereAgain);
    QCOMPARE(elsewhereAgain->status, 200);
    QCOMPARE(jsonOf(*elsewhereAgain).value(u"id"_s).toInt(), 3);

    // Kept 24 hours.
    m_now = Start + 25 * Hour;
    // Old keys are dropped by the purge, which the test calls itself. The 90 days it is given are
    // far longer than the life of any message here, so the messages stay and the next id is 5.
    QVERIFY(ask<Purged>([&](auto done) {
                m_store->purge(std::chrono::hours(24 * 90), this, done);
            })->ok());
    const auto late = post(body, {{"Idempotency-Key", "login-77"}});
    QVERIFY(late);
    QCOMPARE(late->status, 201);
    QCOMPARE(jsonOf(*late).value(u"id"_s).toInt(), 5);
}

void TestGatewayApi::keyWhileFirstIsCommitted()
{
    // A connection of the test's own holds the store's write lock: the first submission waits
    // for its commit meanwhile.
    const QString connection = u"holder"_s;
    {
        // The handle and the query live in an inner block: Qt wants all copies of a connection
        // gone before removeDatabase() is called on its name.
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, connection);
        db.setDatabaseName(m_dir->filePath(u"store.sqlite"_s));
        QVERIFY(db.open());
        QSqlQuery lock(db);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, not at the first write, so from here
        // on the store can't commit anything.
        QVERIFY(lock.exec(u"BEGIN IMMEDIATE"_s));

        const QByteArray body = R"({"to":"10086","text":"code 1234"})";
        const Fields headers = {{"Authorization", "Bearer " + AllToken},
                                {"Content-Type", "application/json"},
                                {"Idempotency-Key", "login-77"}};
        // Sent without waiting for the answer, which can't come while the lock is held; call()
        // would sit in its wait instead of letting the test go on.
        Client first(m_server->port());
        first.send(test_http::requestBytes("POST", "/v1/messages", headers, body));
        // Waits until the API has really taken up the first submission. Without this the second
        // might arrive before it and become the first itself.
        QTRY_COMPARE(m_api->submissionsUnderWay(), 1);

        // The API can't know yet whether the first will be stored, so it neither repeats its
        // answer nor makes a second message. 409 comes at once, though the lock is still held, and
        // asks the client to try again.
        const auto second = post(body, {{"Idempotency-Key", "login-77"}});
        QVERIFY(second);
        QCOMPARE(second->status, 409);
        QCOMPARE(jsonOf(*second).value(u"field"_s).toString(), u"Idempotency-Key"_s);
        // Another key is not held up by it (it waits for the same commit).
        Client third(m_server->port());
        third.send(test_http::requestBytes(
            "POST", "/v1/messages", {headers[0], headers[1], {"Idempotency-Key", "x"}}, body));
        // Two under way, not three: the refused request doesn't count as one, and the other key
        // has been let through to wait for its commit.
        QTRY_COMPARE(m_api->submissionsUnderWay(), 2);

        // Frees the lock. The transaction wrote nothing, so there is nothing to undo; both waiting
        // submissions can now be committed.
        QVERIFY(lock.exec(u"ROLLBACK"_s));
        const auto firstReply = first.reply();
        QVERIFY(firstReply);
        QCOMPARE(firstReply->status, 201);
        const auto thirdReply = third.reply();
        QVERIFY(thirdReply);
        QCOMPARE(thirdReply->status, 201);
        // Back to nought, so a finished submission leaves no trace that would block its key for
        // later requests.
        QCOMPARE(m_api->submissionsUnderWay(), 0);

        // Committed: the same key is now the message made.
        const auto fourth = post(body, {{"Idempotency-Key", "login-77"}});
        QVERIFY(fourth);
        QCOMPARE(fourth->status, 200);
        QCOMPARE(fourth->body, firstReply->body);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

// The whole table of what a client may do by hand: only a queued message can be cancelled, and
// only a failed or uncertain one retried. No state allows both.
void TestGatewayApi::cancelAndRetry_data()
{
    QTest::addColumn<MessageState>("state");
    QTest::addColumn<int>("cancelStatus");
    QTest::addColumn<int>("retryStatus");

    QTest::newRow("queued") << MessageState::Queued << 200 << 409;
    QTest::newRow("sending") << MessageState::Sending << 409 << 409;
    QTest::newRow("sent") << MessageState::Sent << 409 << 409;
    QTest::newRow("failed") << MessageState::Failed << 409 << 200;
    QTest::newRow("uncertain") << MessageState::Uncertain << 409 << 200;
    QTest::newRow("cancelled") << MessageState::Cancelled << 409 << 409;
    QTest::newRow("expired") << MessageState::Expired << 409 << 409;
}

void TestGatewayApi::cancelAndRetry()
{
    QFETCH(MessageState, state);
    QFETCH(int, cancelStatus);
    QFETCH(int, retryStatus);

    // Each on a message of its own, in the state asked for.
    const qint64 forCancel = submit(u"10086"_s);
    // The first message is brought into its state before the second is submitted. With both
    // queued, the claim inside setState() might take the wrong one.
    setState(forCancel, state);
    const qint64 forRetry = submit(u"10010"_s);
    setState(forRetry, state);
    // Both submissions have already woken the loop, so the checks below count from here.
    const int wakes = m_loop.wakes;

    const auto cancel = call("DELETE", "/v1/messages/" + QByteArray::number(forCancel));
    QVERIFY(cancel);
    QCOMPARE(cancel->status, cancelStatus);
    if (cancelStatus == 200) {
        QCOMPARE(jsonOf(*cancel).value(u"state"_s).toString(), u"cancelled"_s);
        // What it held back (the recipient's next message, in its backoff's shadow) goes now.
        QCOMPARE(m_loop.wakes, wakes + 1);
    } else {
        QCOMPARE(m_loop.wakes, wakes);
        QCOMPARE(
            jsonOf(*cancel).value(u"error"_s).toString(),
            u"the message is %1: only a queued message can be cancelled"_s.arg(stateName(state)));
    }

    // The retry acts on the second message; what the cancel did to the first can't influence its
    // outcome, only the count of wakes.
    const auto retry = call("POST", "/v1/messages/" + QByteArray::number(forRetry) + "/retry");
    QVERIFY(retry);
    QCOMPARE(retry->status, retryStatus);
    if (retryStatus == 200) {
        const QJsonObject message = jsonOf(*retry);
        QCOMPARE(message.value(u"state"_s).toString(), u"queued"_s);
        // A retried message starts over, with its attempts back at nought, and the loop is woken
        // to send it.
        QCOMPARE(message.value(u"attempts"_s).toInt(), 0);
        QCOMPARE(m_loop.wakes, wakes + (cancelStatus == 200 ? 2 : 1));
    } else {
        QCOMPARE(jsonOf(*retry).value(u"error"_s).toString(),
                 u"the message is %1: only an uncertain or failed message can be retried"_s.arg(
                     stateName(state)));
        QCOMPARE(m_loop.wakes, wakes + (cancelStatus == 200 ? 1 : 0));
    }

    // An id not in use, the id 0, which no message has, and one that is no number: all three are
    // 404 for both operations.
    for (const QByteArray &id : {QByteArray("99"), QByteArray("0"), QByteArray("x")}) {
        const auto missing = call("DELETE", "/v1/messages/" + id);
        QVERIFY(missing);
        QCOMPARE(missing->status, 404);
        const auto missingRetry = call("POST", "/v1/messages/" + id + "/retry");
        QVERIFY(missingRetry);
        QCOMPARE(missingRetry->status, 404);
    }
}

void TestGatewayApi::recipientFilter()
{
    // Ids 1 to 6 in this order. 10086 is 1, 3 and 5; +8610086 (4) ends with the same digits and
    // 100860 (6) starts with them, so a filter that matched parts of a number would be found out.
    for (const QString &to :
         {u"10086"_s, u"10010"_s, u"10086"_s, u"+8610086"_s, u"10086"_s, u"100860"_s})
        QVERIFY(submit(to) > 0);
    setState(3, MessageState::Cancelled);
    // A failed request yields the status with a minus sign as its one id, or 0 when no answer
    // came. Neither can equal an expected list, since ids start at 1, and the failure message then
    // shows the status.
    const auto ids = [this](const QByteArray &query) {
        const auto reply = call("GET", "/v1/messages?" + query);
        QList<int> found;
        if (!reply || reply->status != 200)
            return QList<int>{-reply.value_or(test_http::Reply{}).status};
        for (const QJsonValue m : jsonOf(*reply).value(u"messages"_s).toArray())
            found << m.toObject().value(u"id"_s).toInt();
        return found;
    };
    QCOMPARE(ids("to=10086"), (QList<int>{1, 3, 5}));
    QCOMPARE(ids("to=10086&order=desc&limit=2"), (QList<int>{5, 3}));
    // In descending order `after` means further down the list: of 5, 3 and 1, what comes after 3
    // is 1.
    QCOMPARE(ids("to=10086&order=desc&limit=2&after=3"), (QList<int>{1}));
    QCOMPARE(ids("to=10086&state=queued"), (QList<int>{1, 5}));
    // The plus is written as %2B. Left unescaped in this query it is refused, as a row of
    // queryRules_data() shows.
    QCOMPARE(ids("to=%2B8610086"), (QList<int>{4}));
    QCOMPARE(ids("to=13800000000"), (QList<int>{}));
}

void TestGatewayApi::paging()
{
    for (int i = 0; i < 5; ++i)
        QCOMPARE(submit(QString::number(10000 + i)), i + 1);
    setState(2, MessageState::Cancelled);
    setState(4, MessageState::Cancelled);

    // Follows "next" from page to page as a client would and keeps the pages apart, so that their
    // boundaries are checked as well as their contents.
    const auto pages = [this](const QByteArray &query) {
        QList<QList<int>> ids;
        QByteArray target = "/v1/messages?limit=2" + query;
        // The bound of ten pages ends the loop if "next" ever failed to move on; the expected
        // lists need three requests at most.
        for (QByteArray after; ids.size() < 10;) {
            const auto reply = call("GET", target + after);
            if (!reply || reply->status != 200)
                return QList<QList<int>>{{-1}};
            const QJsonObject page = jsonOf(*reply);
            QList<int> these;
            for (const QJsonValue m : page.value(u"messages"_s).toArray())
                these << m.toObject().value(u"id"_s).toInt();
            ids << these;
            if (these.size() < 2) // shorter than the limit: the end for now
                break;
            after = "&after=" + QByteArray::number(page.value(u"next"_s).toInteger());
        }
        return ids;
    };
    QCOMPARE(pages(""), (QList<QList<int>>{{1, 2}, {3, 4}, {5}}));
    QCOMPARE(pages("&order=asc"), (QList<QList<int>>{{1, 2}, {3, 4}, {5}}));
    QCOMPARE(pages("&order=desc"), (QList<QList<int>>{{5, 4}, {3, 2}, {1}}));
    // Both cancelled messages fill the first page exactly. A full page doesn't say whether more
    // follow, so the client asks once more and gets an empty one. Ids 1, 3 and 5 are skipped and
    // don't shorten the page.
    QCOMPARE(pages("&state=cancelled"), (QList<QList<int>>{{2, 4}, {}}));
    // Ids 5, 3 and 1 are queued and none is sent, so the filter takes a list of states and accepts
    // those that match any of them. The cursor works together with both the filter and the order.
    QCOMPARE(pages("&state=queued,sent&order=desc"), (QList<QList<int>>{{5, 3}, {1}}));
    QCOMPARE(pages("&state=sent"), (QList<QList<int>>{{}}));

    // The inbox pages alike.
    std::vector<InboxEntry> entries(5);
    for (InboxEntry &e : entries) {
        e.from = u"10086"_s;
        e.module = Module;
    }
    QVERIFY(ask<std::vector<InboxEntry>>([&](auto done) {
                m_store->appendInbox(entries, this, done);
            })->ok());
    // Like the helper above, but with the ids of all pages in one list, pages of three, and a
    // cursor to start from.
    const auto inbox = [this](const QByteArray &query, const QByteArray &from = {}) {
        QList<int> ids;
        QByteArray after = from.isEmpty() ? QByteArray() : "&after=" + from;
        for (int page = 0; page < 10; ++page) {
            const auto reply = call("GET", "/v1/inbox?limit=3" + query + after);
            if (!reply || reply->status != 200)
                return QList<int>{-1};
            const QJsonArray messages = jsonOf(*reply).value(u"messages"_s).toArray();
            for (const QJsonValue e : messages)
                ids << e.toObject().value(u"id"_s).toInt();
            if (messages.size() < 3) // shorter than the limit: the end for now
                break;
            after = "&after=" + QByteArray::number(jsonOf(*reply).value(u"next"_s).toInteger());
        }
        return ids;
    };
    QCOMPARE(inbox(""), (QList<int>{1, 2, 3, 4, 5}));
    // Descending, the first page is 5, 4, 3 and "next" is 3, from which the second page goes on
    // with 2 and 1.
    QCOMPARE(inbox("&order=desc"), (QList<int>{5, 4, 3, 2, 1}));
    QCOMPARE(inbox("", "2"), (QList<int>{3, 4, 5}));
}

// A bad query is a 400 naming the parameter, also where a submission's body would get 422 for a
// bad value. An unknown parameter is refused as well, so a misspelt filter can't quietly return
// the full list.
void TestGatewayApi::queryRules_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("field");

    QTest::newRow("state unknown") << QByteArray("/v1/messages?state=done") << u"state"_s;
    QTest::newRow("state empty item") << QByteArray("/v1/messages?state=queued,") << u"state"_s;
    QTest::newRow("to not a number") << QByteArray("/v1/messages?to=10086x") << u"to"_s;
    QTest::newRow("to with a plus unescaped") << QByteArray("/v1/messages?to=+8610086") << u"to"_s;
    QTest::newRow("limit 0") << QByteArray("/v1/messages?limit=0") << u"limit"_s;
    QTest::newRow("limit 1001") << QByteArray("/v1/messages?limit=1001") << u"limit"_s;
    QTest::newRow("limit a word") << QByteArray("/v1/messages?limit=ten") << u"limit"_s;
    QTest::newRow("limit signed") << QByteArray("/v1/messages?limit=+5") << u"limit"_s;
    QTest::newRow("after negative") << QByteArray("/v1/messages?after=-1") << u"after"_s;
    QTest::newRow("after empty") << QByteArray("/v1/messages?after=") << u"after"_s;
    QTest::newRow("order") << QByteArray("/v1/messages?order=newest") << u"order"_s;
    QTest::newRow("unknown") << QByteArray("/v1/messages?sort=id") << u"sort"_s;
    QTest::newRow("twice") << QByteArray("/v1/messages?limit=1&limit=2") << u"limit"_s;
    // Waiting is for a single message or the inbox; on the list of messages the parameter isn't
    // known.
    QTest::newRow("wait on a list") << QByteArray("/v1/messages?wait=1") << u"wait"_s;
    QTest::newRow("wait 61") << QByteArray("/v1/messages/1?wait=61") << u"wait"_s;
    // Fractions of a second are allowed, as the waits of 0.2 in the long-poll tests show. This row
    // fails on the upper limit of 60.
    QTest::newRow("wait 60.5") << QByteArray("/v1/messages/1?wait=60.5") << u"wait"_s;
    QTest::newRow("wait negative") << QByteArray("/v1/messages/1?wait=-1") << u"wait"_s;
    QTest::newRow("wait a word") << QByteArray("/v1/messages/1?wait=soon") << u"wait"_s;
    QTest::newRow("inbox wait") << QByteArray("/v1/inbox?wait=1e3") << u"wait"_s;
    QTest::newRow("inbox after") << QByteArray("/v1/inbox?after=x") << u"after"_s;
    QTest::newRow("inbox limit") << QByteArray("/v1/inbox?limit=0") << u"limit"_s;
    QTest::newRow("inbox order") << QByteArray("/v1/inbox?order=up") << u"order"_s;
    QTest::newRow("inbox state") << QByteArray("/v1/inbox?state=sms") << u"state"_s;
    QTest::newRow("status") << QByteArray("/v1/status?verbose=1") << u"verbose"_s;
}

void TestGatewayApi::queryRules()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, field);

    // With message 1 there, the rows that ask for it can't be answered 404, and the 400 must come
    // from the parameter.
    QCOMPARE(submit(u"10086"_s), 1);
    const auto reply = call("GET", target);
    QVERIFY(reply);
    QCOMPARE(reply->status, 400);
    QCOMPARE(jsonOf(*reply).value(u"field"_s).toString(), field);
    QVERIFY(!jsonOf(*reply).value(u"error"_s).toString().isEmpty());
}

void TestGatewayApi::messageLongPoll()
{
    const qint64 id = submit(u"10086"_s);
    const QByteArray target = "/v1/messages/" + QByteArray::number(id);
    const Fields auth = {{"Authorization", "Bearer " + ReadToken}};

    // Answered as soon as the message is final, long before its minute is up.
    Client waiting(m_server->port());
    // Sent without reading the answer, so the test can act while the poll waits.
    waiting.send(test_http::requestBytes("GET", target + "?wait=60", auth));
    QTRY_COMPARE(m_api->waitingPolls(), 1);
    // A change that is not final leaves it waiting: the message is sending next.
    setState(id, MessageState::Sending);
    // A request that reads the new state back. Once it is answered, the change to sending is in
    // the store and the server has been running since, so a poll that wrongly took the change as
    // final would have been noticed here.
    const auto barrier = call("GET", target);
    QVERIFY(barrier);
    QCOMPARE(jsonOf(*barrier).value(u"state"_s).toString(), u"sending"_s);
    QCOMPARE(m_api->waitingPolls(), 1);
    // Nothing has arrived on the waiting connection, not even a head.
    QVERIFY(waiting.unread().isEmpty());
    // Uncertain counts as final for a poll, even though such a message can still be retried:
    // nothing more happens to it by itself.
    QVERIFY(ask<Change>([&](auto done) {
                m_store->makeUncertain(id, u"no answer"_s, this, done);
            })->ok());
    // reply() waits five seconds by default, far less than the minute asked for, so passing shows
    // that the change brought the answer, not the end of the wait.
    const auto answer = waiting.reply();
    QVERIFY(answer);
    QCOMPARE(answer->status, 200);
    QCOMPARE(jsonOf(*answer).value(u"state"_s).toString(), u"uncertain"_s);
    QCOMPARE(m_api->waitingPolls(), 0);

    // A message final already: at once.
    const auto final = call("GET", target + "?wait=60", {}, ReadToken);
    QVERIFY(final);
    QCOMPARE(jsonOf(*final).value(u"state"_s).toString(), u"uncertain"_s);

    // The time up: the message as it is.
    const qint64 other = submit(u"10010"_s);
    // When the time is up the answer is an ordinary 200 with the message still queued, not an
    // error, and the client may simply ask again.
    const auto timeUp = call("GET", "/v1/messages/" + QByteArray::number(other) + "?wait=0.2");
    QVERIFY(timeUp);
    QCOMPARE(timeUp->status, 200);
    QCOMPARE(jsonOf(*timeUp).value(u"state"_s).toString(), u"queued"_s);
    const auto unknown = call("GET", "/v1/messages/99?wait=5");
    QVERIFY(unknown);
    QCOMPARE(unknown->status, 404);

    // Two polls on one message, one cancel: both answered.
    Client a(m_server->port());
    Client b(m_server->port());
    const QByteArray otherTarget = "/v1/messages/" + QByteArray::number(other) + "?wait=60";
    a.send(test_http::requestBytes("GET", otherTarget, auth));
    b.send(test_http::requestBytes("GET", otherTarget, auth));
    // Both polls have to be waiting before the message is cancelled; one that came later would
    // find it final and prove nothing about two waiting together.
    QTRY_COMPARE(m_api->waitingPolls(), 2);
    const auto cancelled = call("DELETE", "/v1/messages/" + QByteArray::number(other));
    QVERIFY(cancelled);
    for (Client *c : {&a, &b}) {
        const auto r = c->reply();
        QVERIFY(r);
        QCOMPARE(jsonOf(*r).value(u"state"_s).toString(), u"cancelled"_s);
    }
    QCOMPARE(m_api->waitingPolls(), 0);
}

void TestGatewayApi::inboxLongPoll()
{
    const Fields auth = {{"Authorization", "Bearer " + ReadToken}};
    // Appends one entry and waits until the store has answered, so the entry is committed when
    // this returns.
    const auto append = [this](const QString &from) {
        InboxEntry e;
        e.from = from;
        e.text = u"hello"_s;
        e.module = Module;
        return ask<std::vector<InboxEntry>>(
            [&](auto done) { m_store->appendInbox({e}, this, done); });
    };

    // An empty inbox: the poll waits for the first entry.
    Client first(m_server->port());
    first.send(test_http::requestBytes("GET", "/v1/inbox?wait=60", auth));
    // The poll must be in place before the entry is appended, or it would be answered from what is
    // already stored.
    QTRY_COMPARE(m_api->waitingPolls(), 1);
    QVERIFY(append(u"10086"_s)->ok());
    auto reply = first.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QJsonArray entries = jsonOf(*reply).value(u"messages"_s).toArray();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.at(0).toObject().value(u"from"_s).toString(), u"10086"_s);

    // Entries after the cursor only; the answer comes from the store, so an append committed
    // between the signal and the read is in it too.
    Client second(m_server->port());
    second.send(test_http::requestBytes("GET", "/v1/inbox?after=1&wait=60", auth));
    QTRY_COMPARE(m_api->waitingPolls(), 1);
    InboxEntry e;
    e.module = Module;
    e.from = u"10010"_s;
    InboxEntry f = e;
    f.from = u"10011"_s;
    // Two appends in a row with no callback and no wait between them. Whether the poll sees one
    // entry or both depends on the moment it reads, so the checks ask for at least one and for id
    // 2 as the first.
    m_store->appendInbox({e}, this, {});
    m_store->appendInbox({f}, this, {});
    reply = second.reply();
    QVERIFY(reply);
    entries = jsonOf(*reply).value(u"messages"_s).toArray();
    QVERIFY(entries.size() >= 1);
    QCOMPARE(entries.at(0).toObject().value(u"id"_s).toInt(), 2);
    QCOMPARE(m_api->waitingPolls(), 0);

    // Entries there already: at once.
    const auto now = call("GET", "/v1/inbox?after=1&wait=60", {}, ReadToken);
    QVERIFY(now);
    // Ids 2 and 3 are both stored by now, whatever the poll above got to see.
    QCOMPARE(jsonOf(*now).value(u"messages"_s).toArray().size(), 2);

    // Nothing new within the wait: an empty list.
    const auto empty = call("GET", "/v1/inbox?after=3&wait=0.2", {}, ReadToken);
    QVERIFY(empty);
    QCOMPARE(empty->status, 200);
    // Its next is where it started: asked again from there, nothing is missed.
    QCOMPARE(empty->body, QByteArray(R"({"messages":[],"next":3})"));
    QCOMPARE(m_api->waitingPolls(), 0);
}

void TestGatewayApi::clientGoneMidWait_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("message") << QByteArray("/v1/messages/1?wait=60");
    QTest::newRow("inbox") << QByteArray("/v1/inbox?wait=60");
}

void TestGatewayApi::clientGoneMidWait()
{
    QFETCH(QByteArray, target);
    QCOMPARE(submit(u"10086"_s), 1);
    {
        // The client lives in this block alone. Its destructor closes the connection while the
        // poll is still waiting for up to a minute.
        Client gone(m_server->port());
        gone.send(
            test_http::requestBytes("GET", target, {{"Authorization", "Bearer " + AllToken}}));
        QTRY_COMPARE(m_api->waitingPolls(), 1);
    }
    // The API must notice the lost client and forget the poll long before the minute is over. The
    // server's own count of waiting requests has to fall as well, or the connection would be held
    // for nothing.
    QTRY_COMPARE(m_api->waitingPolls(), 0);
    QTRY_COMPARE(m_server->statistics().waiting, 0);
    // What it waited for happens: nothing is answered to anyone, nothing breaks.
    setState(1, MessageState::Cancelled);
    InboxEntry e;
    e.module = Module;
    QVERIFY(ask<std::vector<InboxEntry>>([&](auto done) {
                m_store->appendInbox({e}, this, done);
            })->ok());
    // The server has come through the changes that would have answered the dead poll, and still
    // serves.
    const auto after = call("GET", "/v1/messages/1");
    QVERIFY(after);
    QCOMPARE(after->status, 200);
}

// The limit is on messages waiting, not on messages stored: cancelling one makes room although its
// row stays. The refused submission wakes nobody and leaves no gap, since the next message gets id
// 3.
void TestGatewayApi::queueFull()
{
    m_store->setMaxQueued(2);
    QCOMPARE(submit(u"1"_s), 1);
    QCOMPARE(submit(u"2"_s), 2);
    const auto full = post(messageBody(u"3"_s, u"hi"_s));
    QVERIFY(full);
    QCOMPARE(full->status, 429);
    // A longer pause than the 5 seconds of a 503: a queue takes time to drain.
    QCOMPARE(full->header("Retry-After"), QByteArray("30"));
    QCOMPARE(full->body, QByteArray(R"({"error":"the queue is full"})"));
    QCOMPARE(m_loop.wakes, 2);

    // Room again once one is no longer waiting.
    setState(1, MessageState::Cancelled);
    QCOMPARE(submit(u"3"_s), 3);
}

void TestGatewayApi::stopping()
{
    QCOMPARE(submit(u"1"_s), 1);
    // From here on the gateway takes no new work but still serves what it has. Both ways of making
    // messages are closed, the plain submission and the Alertmanager webhook, while reading and
    // cancelling go on.
    m_api->setAcceptingSubmissions(false);
    const auto refused = post(messageBody(u"2"_s, u"hi"_s));
    QVERIFY(refused);
    QCOMPARE(refused->status, 503);
    QCOMPARE(refused->header("Retry-After"), QByteArray("5"));
    QCOMPARE(refused->body, QByteArray(R"({"error":"the gateway is stopping"})"));
    const auto alert = call("POST", "/v1/alertmanager?to=1", alertPayload(u"firing"_s, {VarFull}));
    QVERIFY(alert);
    QCOMPARE(alert->status, 503);
    // Reads and changes still go on.
    const auto read = call("GET", "/v1/messages/1");
    QVERIFY(read);
    QCOMPARE(read->status, 200);
    const auto cancel = call("DELETE", "/v1/messages/1");
    QVERIFY(cancel);
    QCOMPARE(cancel->status, 200);
    const auto list = call("GET", "/v1/messages");
    QVERIFY(list);
    // One message: the refused submission and the refused alert stored nothing.
    QCOMPARE(jsonOf(*list).value(u"messages"_s).toArray().size(), 1);
}

void TestGatewayApi::storeCannotWrite()
{
    // Mounting a tmpfs needs root, so elsewhere the test is skipped, as it is when the mount fails
    // in spite of it.
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    SmallFileSystem fs("1m");
    if (!fs.mounted)
        QSKIP(qPrintable(u"cannot mount a tmpfs: "_s + fs.failure));
    // The store on the small file system.
    m_server.reset();
    // The API is gone before the store it refers to is replaced. The new store gets the same
    // clock, and startServer() then builds the rest over it.
    m_api.reset();
    m_store = std::make_unique<AsyncStore>();
    m_store->setClock([this] { return m_now; });
    // No check of its own meanwhile: the store stays down until /healthz finds it writing.
    m_store->setProbeInterval(std::chrono::hours(1));
    QVERIFY(m_store->open({u"sqlite:"_s + fs.dir.filePath(u"store.sqlite"_s)}).ok());
    startServer();

    const auto healthy = call("GET", "/healthz", {}, {});
    QVERIFY(healthy);
    QCOMPARE(healthy->status, 200);
    QCOMPARE(healthy->body, QByteArray("ok"));

    QFile filler(fs.dir.filePath(u"filler"_s));
    QVERIFY(filler.open(QIODevice::WriteOnly));
    // Small blocks, so that little room is left over at the end. The flush matters: QFile buffers
    // its writes, and a full disk shows only once the data is handed to the system.
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();

    // Submissions until one no longer fits (the journal had some room left).
    int created = 0;
    std::optional<test_http::Reply> refused;
    // The longest text allowed, ten parts of 70, to use up the remaining room in few submissions.
    const QString text(700, u'z');
    // How many still fit isn't known beforehand, so the loop stops at the first refusal. The bound
    // of 2000 keeps it from running on if none comes, and the check after it then fails.
    for (int i = 0; i < 2000 && !refused; ++i) {
        const auto reply = post(messageBody(QString::number(10000 + i), text));
        QVERIFY(reply);
        if (reply->status == 201)
            ++created;
        else
            refused = reply;
    }
    QVERIFY(refused);
    QCOMPARE(refused->status, 503);
    QCOMPARE(refused->header("Retry-After"), QByteArray("5"));
    QCOMPARE(jsonOf(*refused).value(u"error"_s).toString(),
             u"the store cannot write; nothing was stored"_s);
    // One wake for each message accepted and none for the one refused; `created` is counted from
    // the 201 answers alone.
    QCOMPARE(m_loop.wakes, created);

    // Down: submissions refused at once, even one small enough to fit in what the failed
    // write left allocated; reads still answered.
    QVERIFY(!m_store->isUp());
    // A much smaller message than the one that failed. It is refused because the store is known to
    // be down, not because a write was tried again.
    const auto again = post(messageBody(u"1"_s, u"hi"_s));
    QVERIFY(again);
    QCOMPARE(again->status, 503);
    QCOMPARE(again->header("Retry-After"), QByteArray("5"));
    const auto status = call("GET", "/v1/status");
    QVERIFY(status);
    QCOMPARE(status->status, 200);
    QCOMPARE(jsonOf(*status).value(u"store"_s).toString(), u"down"_s);

    // Room again: writing resumes, and every message answered 201 is there, no other.
    QVERIFY(QFile::remove(filler.fileName()));
    // The health check makes the store try to write, and finding that it can brings it back up.
    // With the store's own check an hour away, nothing else would do so within the test.
    const auto health = call("GET", "/healthz", {}, {});
    QVERIFY(health);
    QCOMPARE(health->status, 200);
    QVERIFY(m_store->isUp());
    const auto back = post(messageBody(u"1"_s, u"hi"_s));
    QVERIFY(back);
    QCOMPARE(back->status, 201);
    const auto after = call("GET", "/v1/status");
    QVERIFY(after);
    // The messages answered 201 before the disk was full, plus the one just now. More would mean
    // that a refused message was stored after all, fewer that an accepted one was lost.
    QCOMPARE(jsonOf(*after).value(u"queue"_s).toObject().value(u"queued"_s).toInt(), created + 1);

    // `fs` is unmounted when this function returns, which is before cleanup() runs. The store's
    // files have to be closed by then, so the parts are taken down here already.
    m_server.reset();
    m_api.reset();
    m_store->close();
}

void TestGatewayApi::storeClosed()
{
    QCOMPARE(submit(u"1"_s), 1);
    // A store closed for good, as opposed to one that can't write for the moment: reads fail too,
    // and each route has to answer for itself instead of waiting on a callback.
    m_store->close();

    const auto submission = post(messageBody(u"2"_s, u"hi"_s));
    QVERIFY(submission);
    QCOMPARE(submission->status, 503);
    QCOMPARE(submission->header("Retry-After"), QByteArray("5"));
    QCOMPARE(submission->body,
             QByteArray(R"({"error":"the store cannot write; nothing was stored"})"));
    QCOMPARE(m_loop.wakes, 1);

    const auto read = call("GET", "/v1/messages/1");
    QVERIFY(read);
    // Reading has an error text of its own. "Nothing was stored" belongs to submissions and would
    // make no sense here.
    QCOMPARE(read->status, 503);
    QCOMPARE(read->header("Retry-After"), QByteArray("5"));
    QCOMPARE(read->body, QByteArray(R"({"error":"the store cannot be read"})"));
    const auto list = call("GET", "/v1/messages");
    QVERIFY(list);
    QCOMPARE(list->status, 503);
    // A poll on a store that can't be read is answered at once; it must not be left waiting for
    // its five seconds.
    const auto inbox = call("GET", "/v1/inbox?wait=5");
    QVERIFY(inbox);
    QCOMPARE(inbox->status, 503);
    QCOMPARE(m_api->waitingPolls(), 0);
    const auto cancel = call("DELETE", "/v1/messages/1");
    QVERIFY(cancel);
    QCOMPARE(cancel->status, 503);

    const auto health = call("GET", "/healthz", {}, {});
    QVERIFY(health);
    QCOMPARE(health->status, 503);
    QCOMPARE(health->body, QByteArray("the store cannot write"));

    // The status still tells what it can.
    const auto status = call("GET", "/v1/status");
    QVERIFY(status);
    QCOMPARE(status->status, 200);
    // The queue and its oldest message are null, since they can't be counted now; zeros would
    // claim an empty queue. The link, the rates and the version don't need the store and are
    // reported as usual.
    QCOMPARE(status->body,
             QByteArray("{\"link\":\"up\",\"store\":\"down\",\"module\":\"127.0.0.1:1234/tcp\","
                        "\"queue\":null,\"oldest_queued\":null,\"last_error\":null,"
                        "\"last_error_code\":null,\"last_error_at\":null,\"link_changed\":null,"
                        "\"rates\":{\"sent_last_minute\":0,\"sent_last_hour\":0,"
                        "\"received_last_minute\":0,\"received_last_hour\":0},"
                        "\"since\":\"2027-01-15T08:00:00Z\",\"version\":\"1.2.3\"}"));
    const auto metrics = call("GET", "/metrics", {}, MetricsToken);
    QVERIFY(metrics);
    QCOMPARE(metrics->status, 200);
    QVERIFY(metrics->body.contains("\nvk37_smsd_store_up 0\n"));
    // The metrics follow the same rule: the queue's samples are left out entirely, not given as 0,
    // while vk37_smsd_store_up says why.
    QVERIFY(!metrics->body.contains("vk37_smsd_queue{"));
}

// A text is the group's status and label values on the first line, then one summary a line, with
// CR LF between them. `parts` is the most the message may take; longer texts are cut to fit.
void TestGatewayApi::alertmanagerTexts_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("parts");
    QTest::addColumn<QString>("text");

    QTest::newRow("firing") << alertPayload(u"firing"_s, {VarFull, HomeFull}) << 2
                            << u"[FIRING:2] DiskFull db1\r\nDisk /var is 95% full\r\nDisk /home "
                               "is 91% full"_s;
    SampleAlert varResolved = VarFull;
    varResolved.status = u"resolved"_s;
    SampleAlert homeResolved = HomeFull;
    homeResolved.status = u"resolved"_s;
    QTest::newRow("resolved") << alertPayload(u"resolved"_s, {varResolved, homeResolved}) << 2
                              << u"[RESOLVED] DiskFull db1\r\nDisk /var is 95% full\r\nDisk "
                                 "/home is 91% full"_s;
    // The group fires, so the resolved alert is neither counted nor listed: two alerts in the
    // payload give [FIRING:1] and one summary. A resolved group has no count at all.
    QTest::newRow("firing, one resolved") << alertPayload(u"firing"_s, {varResolved, HomeFull}) << 2
                                          << u"[FIRING:1] DiskFull db1\r\nDisk /home is 91% full"_s;
    SampleAlert bare = VarFull;
    bare.summary = QString();
    QTest::newRow("no summary") << alertPayload(u"firing"_s, {bare}) << 2
                                << u"[FIRING:1] DiskFull db1"_s;
    SampleAlert chatty = VarFull;
    // The first line takes 23 units and CR LF two, which leaves 45 of 70, or 44 beside the
    // ellipsis. The 44th unit of this summary is the space after "by 1"; it is dropped, and the
    // ellipsis follows the 1 directly.
    chatty.summary = u"Disk /var on db1 is 95% full and grows by 1 GiB an hour; it is full by "
                     "tonight"_s;
    // 70 code units in one part, the last of them the ellipsis, no space before it.
    QTest::newRow("cut to one part")
        << alertPayload(u"firing"_s, {chatty}) << 1
        << u"[FIRING:1] DiskFull db1\r\nDisk /var on db1 is 95% full and grows by 1…"_s;
    SampleAlert lines = VarFull;
    // After 25 units for the first line and its CR LF, the 43 letters end at unit 68. The CR would
    // be unit 69, the last one before the ellipsis, with its LF cut off.
    lines.summary = QString(43, u'x') + u"\n"_s + QString(30, u'y');
    // The cut would fall between CR and LF: it leaves the CR out.
    QTest::newRow("cut at a line break")
        << alertPayload(u"firing"_s, {lines}) << 1
        << u"[FIRING:1] DiskFull db1\r\n"_s + QString(43, u'x') + u"…"_s;
}

void TestGatewayApi::alertmanagerTexts()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, parts);
    QFETCH(QString, text);

    const auto reply =
        call("POST", "/v1/alertmanager?to=10086&parts=" + QByteArray::number(parts), payload);
    QVERIFY(reply);
    QCOMPARE(reply->status, 201);
    const QJsonArray messages = jsonOf(*reply).value(u"messages"_s).toArray();
    QCOMPARE(messages.size(), 1);
    const QJsonObject m = messages.at(0).toObject();
    QCOMPARE(m.value(u"text"_s).toString(), text);
    QCOMPARE(m.value(u"to"_s).toString(), u"10086"_s);
    // At most, not exactly: `parts` is a limit, and a short text such as the one without a summary
    // needs fewer than it is allowed.
    QVERIFY(m.value(u"parts"_s).toInt() <= parts);
    QCOMPARE(m_loop.wakes, 1);
}

void TestGatewayApi::alertmanagerRetriesAndReminders()
{
    // The first number appears twice and must get one message. The plus is unescaped here, and the
    // message must still go to +8613800138000.
    const QByteArray target = "/v1/alertmanager?to=10086,+8613800138000,10086";
    const QByteArray firing = alertPayload(u"firing"_s, {VarFull, HomeFull});
    const auto first = call("POST", target, firing);
    QVERIFY(first);
    QCOMPARE(first->status, 201);
    const QJsonArray made = jsonOf(*first).value(u"messages"_s).toArray();
    QCOMPARE(made.size(), 2); // each recipient once
    QCOMPARE(made.at(0).toObject().value(u"to"_s).toString(), u"10086"_s);
    QCOMPARE(made.at(1).toObject().value(u"to"_s).toString(), u"+8613800138000"_s);

    // The webhook's retry, or the same from another member of the cluster with its alerts in
    // another order: the same messages.
    m_now += 60'000;
    const auto retry = call("POST", target, firing);
    QVERIFY(retry);
    QCOMPARE(retry->status, 200);
    // The same bytes as the first answer with 200: no new messages, and Alertmanager takes the
    // retry as delivered. Two gateways of a cluster reporting one notification therefore don't
    // double the SMS.
    QCOMPARE(retry->body, first->body);
    const auto peer = call("POST", target, alertPayload(u"firing"_s, {HomeFull, VarFull}));
    QVERIFY(peer);
    QCOMPARE(peer->status, 200);
    QCOMPARE(peer->body, first->body);

    // A reminder with a new alert in the group: new messages. So is the group's resolution.
    SampleAlert newer = HomeFull;
    // The start is the fingerprint too, so this stands for another alert although its summary is
    // the same. Which alerts are in the group, not their wording alone, makes a notification new.
    newer.startsAt = u"2027-01-15T07:30:00Z"_s;
    const auto reminder = call("POST", target, alertPayload(u"firing"_s, {VarFull, newer}));
    QVERIFY(reminder);
    QCOMPARE(reminder->status, 201);
    QCOMPARE(
        jsonOf(*reminder).value(u"messages"_s).toArray().at(0).toObject().value(u"id"_s).toInt(),
        3);
    // One alert, now resolved, in a resolved group. It shares its start and fingerprint with the
    // firing one, so the status must be part of what tells notifications apart.
    SampleAlert resolved = VarFull;
    resolved.status = u"resolved"_s;
    const auto resolution = call("POST", target, alertPayload(u"resolved"_s, {resolved}));
    QVERIFY(resolution);
    QCOMPARE(resolution->status, 201);
    // Another recipient of the same notification is a message of its own.
    const auto another = call("POST", "/v1/alertmanager?to=10010", firing);
    QVERIFY(another);
    QCOMPARE(another->status, 201);

    // The key is kept 10 minutes: the same notification after that goes out again.
    m_now += 11 * 60'000;
    // It is now 11 minutes after the retries and 12 after the first request, past the 10 minutes
    // whichever the key's life is counted from. The purge removes it, as in idempotencyKeys().
    QVERIFY(ask<Purged>([&](auto done) {
                m_store->purge(std::chrono::hours(24 * 90), this, done);
            })->ok());
    const auto later = call("POST", target, firing);
    QVERIFY(later);
    QCOMPARE(later->status, 201);
}

void TestGatewayApi::alertmanagerRules_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("field");

    const QByteArray good = alertPayload(u"firing"_s, {VarFull});
    // Each bad payload is the good one with a single change, so the refusal can't have another
    // cause.
    const auto edited = [&good](const std::function<void(QJsonObject &)> &edit) {
        QJsonObject body = QJsonDocument::fromJson(good).object();
        edit(body);
        return QJsonDocument(body).toJson(QJsonDocument::Compact);
    };
    // Qt's JSON types are values: at(0).toObject() is a copy. The changed alert has to be put back
    // into the array, and the array into the body, for the edit to take effect.
    const auto alertEdited = [&](const std::function<void(QJsonObject &)> &edit) {
        return edited([&](QJsonObject &body) {
            QJsonArray alerts = body.value(u"alerts"_s).toArray();
            QJsonObject alert = alerts.at(0).toObject();
            edit(alert);
            alerts[0] = alert;
            body.insert(u"alerts"_s, alerts);
        });
    };
    QTest::newRow("good") << QByteArray("to=10086") << good << 201 << QString();
    QTest::newRow("parts 10") << QByteArray("to=10086&parts=10") << good << 201 << QString();
    QTest::newRow("to missing") << QByteArray("parts=2") << good << 400 << u"to"_s;
    QTest::newRow("to empty") << QByteArray("to=") << good << 400 << u"to"_s;
    QTest::newRow("to a name") << QByteArray("to=oncall") << good << 400 << u"to"_s;
    QTest::newRow("to an empty item") << QByteArray("to=1,,2") << good << 400 << u"to"_s;
    // 1, then 2 to 101: a hundred and one numbers, one recipient list too long.
    QByteArray many = "to=1";
    for (int i = 2; i <= 101; ++i)
        many += ',' + QByteArray::number(i);
    QTest::newRow("to 101 numbers") << many << good << 400 << u"to"_s;
    QTest::newRow("parts 0") << QByteArray("to=1&parts=0") << good << 400 << u"parts"_s;
    QTest::newRow("parts 11") << QByteArray("to=1&parts=11") << good << 400 << u"parts"_s;
    QTest::newRow("unknown parameter") << QByteArray("to=1&text=x") << good << 400 << u"text"_s;
    QTest::newRow("version 3") << QByteArray("to=1")
                               << edited([](QJsonObject &b) { b.insert(u"version"_s, u"3"_s); })
                               << 400 << u"version"_s;
    // Alertmanager sends its version as the string "4". The number 4 is refused just like another
    // version.
    QTest::newRow("version a number")
        << QByteArray("to=1") << edited([](QJsonObject &b) { b.insert(u"version"_s, 4); }) << 400
        << u"version"_s;
    QTest::newRow("status") << QByteArray("to=1")
                            << edited([](QJsonObject &b) { b.insert(u"status"_s, u"pending"_s); })
                            << 400 << u"status"_s;
    QTest::newRow("group key missing")
        << QByteArray("to=1") << edited([](QJsonObject &b) { b.remove(u"groupKey"_s); }) << 400
        << u"groupKey"_s;
    QTest::newRow("group labels not strings") << QByteArray("to=1") << edited([](QJsonObject &b) {
        b.insert(u"groupLabels"_s, QJsonObject{{u"a"_s, 1}});
    }) << 400 << u"groupLabels"_s;
    QTest::newRow("no alerts") << QByteArray("to=1") << edited([](QJsonObject &b) {
        b.insert(u"alerts"_s, QJsonArray());
    }) << 400 << u"alerts"_s;
    // Faults inside an alert are reported with the path to them, its index included, so that they
    // can be found in a group of many.
    QTest::newRow("alert not an object") << QByteArray("to=1") << edited([](QJsonObject &b) {
        b.insert(u"alerts"_s, QJsonArray{1});
    }) << 400 << u"alerts[0]"_s;
    QTest::newRow("alert without a start")
        << QByteArray("to=1") << alertEdited([](QJsonObject &a) { a.remove(u"startsAt"_s); }) << 400
        << u"alerts[0].startsAt"_s;
    QTest::newRow("alert status") << QByteArray("to=1") << alertEdited([](QJsonObject &a) {
        a.insert(u"status"_s, u"gone"_s);
    }) << 400 << u"alerts[0].status"_s;
    QTest::newRow("summary not a string") << QByteArray("to=1") << alertEdited([](QJsonObject &a) {
        a.insert(u"annotations"_s, QJsonObject{{u"summary"_s, QJsonArray()}});
    }) << 400 << u"alerts[0].annotations"_s;
    QTest::newRow("not an object") << QByteArray("to=1") << QByteArray("[]") << 400 << QString();
    // The padding alone is 1048576 bytes, so with the rest the body is over the limit. The next
    // row, a million plus a few hundred, stays below it and is accepted, which also shows that
    // unknown fields are tolerated here, unlike in a submission.
    QTest::newRow("over 1 MiB") << QByteArray("to=1") << edited([](QJsonObject &b) {
        b.insert(u"pad"_s, QString(1024 * 1024, u'p'));
    }) << 413 << QString();
    QTest::newRow("near 1 MiB") << QByteArray("to=1") << edited([](QJsonObject &b) {
        b.insert(u"pad"_s, QString(1000 * 1000, u'p'));
    }) << 201 << QString();
}

void TestGatewayApi::alertmanagerRules()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, payload);
    QFETCH(int, status);
    QFETCH(QString, field);

    const auto reply = call("POST", "/v1/alertmanager?" + query, payload);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    // For 413 and for a body that is no object the expected field is empty, which an absent one
    // compares equal to.
    if (status >= 400)
        QCOMPARE(jsonOf(*reply).value(u"field"_s).toString(), field);
}

void TestGatewayApi::metrics()
{
    // Message 1 is claimed and message 2 stays queued. After the 90 seconds added below, the
    // oldest queued message is 90 seconds old, and the queue shows one in each of the two states.
    QCOMPARE(submit(u"1"_s), 1);
    QCOMPARE(submit(u"2"_s), 2);
    setState(1, MessageState::Sending);
    QVERIFY(call("GET", "/v1/messages/99")); // a 404
    m_now += 90'000;

    api::GatewayCounters &c = m_loop.counts;
    c.partsSent = 7;
    c.acknowledgements = 5;
    c.strayAnswers = 1;
    c.reconnects = 2;
    c.hookFailures = 3;
    c.hooksGivenUp = 1;
    // Failures are counted by their code, each of which becomes a label of the same family; "none"
    // is an ordinary value here. The three inbox totals are for SMS, undecodable and unrecognised,
    // in that order.
    c.failures = {{u"0"_s, 1}, {u"none"_s, 4}};
    c.inbox = {10, 1, 2};
    // Latencies of 0.04, 3 and 70 seconds. Buckets are cumulative: the first is in each from 0.05
    // up, the second joins at 5, and the third is above the last bound and appears in +Inf alone.
    // The sum is 73.04.
    c.answerLatency.observe(std::chrono::milliseconds(40));
    c.answerLatency.observe(std::chrono::milliseconds(3000));
    c.answerLatency.observe(std::chrono::seconds(70));

    const auto reply = call("GET", "/metrics", {}, MetricsToken);
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->header("Content-Type"), QByteArray("text/plain; version=0.0.4; charset=utf-8"));
    QVERIFY(reply->body.endsWith('\n'));

    // Line by line: every sample belongs to a family announced with HELP and TYPE before it.
    static const QRegularExpression sampleLine(
        uR"re(^([a-z0-9_]+)(\{([a-z]+)="([^"\\]*)"\})? (\S+)$)re"_s);
    QHash<QString, QString> types;
    QHash<QString, QString> samples; // "name{label="value"}" -> value
    QSet<QString> helped;
    // The final line break is chopped off first; otherwise split() would give an empty last line
    // that matches no kind of line.
    for (const QByteArray &line : reply->body.chopped(1).split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith(u"# HELP "_s)) {
            // Split at spaces, "# HELP name text" has the name as section 2 and the rest from
            // section 3 on. TYPE lines are built the same way.
            helped << text.section(u' ', 2, 2);
            QVERIFY2(!text.section(u' ', 3).isEmpty(), qPrintable(text));
        } else if (text.startsWith(u"# TYPE "_s)) {
            const QString name = text.section(u' ', 2, 2);
            QVERIFY2(helped.contains(name), qPrintable(text));
            QVERIFY(!types.contains(name));
            types.insert(name, text.section(u' ', 3));
        } else {
            const QRegularExpressionMatch m = sampleLine.match(text);
            QVERIFY2(m.hasMatch(), qPrintable(text));
            QString family = m.captured(1);
            // A histogram's samples are named after its family with _bucket, _sum or _count added.
            // The ending is taken off only when what remains is a known histogram, so an ordinary
            // metric with such a name would keep it.
            if (types.value(family.section(u"_bucket"_s, 0, 0)) == u"histogram")
                family = family.section(u"_bucket"_s, 0, 0);
            for (const QString &suffix : {u"_sum"_s, u"_count"_s}) {
                if (family.endsWith(suffix) &&
                    types.value(family.chopped(suffix.size())) == u"histogram")
                    family.chop(suffix.size());
            }
            QVERIFY2(types.contains(family), qPrintable(text));
            // The label is part of the key, braces and all, so samples of one family stay apart.
            samples.insert(m.captured(1) + m.captured(2), m.captured(5));
        }
    }
    const QHash<QString, QString> expectedTypes = {
        {u"vk37_smsd_submissions_total"_s, u"counter"_s},
        {u"vk37_smsd_parts_sent_total"_s, u"counter"_s},
        {u"vk37_smsd_acknowledgements_total"_s, u"counter"_s},
        {u"vk37_smsd_failures_total"_s, u"counter"_s},
        {u"vk37_smsd_stray_answers_total"_s, u"counter"_s},
        {u"vk37_smsd_inbox_total"_s, u"counter"_s},
        {u"vk37_smsd_reconnects_total"_s, u"counter"_s},
        {u"vk37_smsd_hook_failures_total"_s, u"counter"_s},
        {u"vk37_smsd_hook_given_up_total"_s, u"counter"_s},
        {u"vk37_smsd_http_responses_total"_s, u"counter"_s},
        {u"vk37_smsd_link_up"_s, u"gauge"_s},
        {u"vk37_smsd_store_up"_s, u"gauge"_s},
        {u"vk37_smsd_queue"_s, u"gauge"_s},
        {u"vk37_smsd_oldest_queued_age_seconds"_s, u"gauge"_s},
        {u"vk37_smsd_answer_latency_seconds"_s, u"histogram"_s},
    };
    // Compared whole: a metric that is added, renamed or changes its type has to be entered here.
    QCOMPARE(types, expectedTypes);

    const QHash<QString, QString> expected = {
        {u"vk37_smsd_submissions_total"_s, u"2"_s},
        {u"vk37_smsd_parts_sent_total"_s, u"7"_s},
        {u"vk37_smsd_acknowledgements_total"_s, u"5"_s},
        {u"vk37_smsd_failures_total{code=\"0\"}"_s, u"1"_s},
        {u"vk37_smsd_failures_total{code=\"none\"}"_s, u"4"_s},
        {u"vk37_smsd_stray_answers_total"_s, u"1"_s},
        {u"vk37_smsd_inbox_total{kind=\"sms\"}"_s, u"10"_s},
        {u"vk37_smsd_inbox_total{kind=\"undecodable\"}"_s, u"1"_s},
        {u"vk37_smsd_inbox_total{kind=\"unrecognised\"}"_s, u"2"_s},
        {u"vk37_smsd_reconnects_total"_s, u"2"_s},
        {u"vk37_smsd_hook_failures_total"_s, u"3"_s},
        {u"vk37_smsd_hook_given_up_total"_s, u"1"_s},
        {u"vk37_smsd_http_responses_total{code=\"201\"}"_s, u"2"_s},
        {u"vk37_smsd_http_responses_total{code=\"404\"}"_s, u"1"_s},
        {u"vk37_smsd_link_up"_s, u"1"_s},
        {u"vk37_smsd_store_up"_s, u"1"_s},
        {u"vk37_smsd_queue{state=\"queued\"}"_s, u"1"_s},
        {u"vk37_smsd_queue{state=\"sending\"}"_s, u"1"_s},
        {u"vk37_smsd_queue{state=\"sent\"}"_s, u"0"_s},
        {u"vk37_smsd_queue{state=\"failed\"}"_s, u"0"_s},
        {u"vk37_smsd_queue{state=\"uncertain\"}"_s, u"0"_s},
        {u"vk37_smsd_queue{state=\"cancelled\"}"_s, u"0"_s},
        {u"vk37_smsd_queue{state=\"expired\"}"_s, u"0"_s},
        {u"vk37_smsd_oldest_queued_age_seconds"_s, u"90"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"0.01\"}"_s, u"0"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"0.025\"}"_s, u"0"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"0.05\"}"_s, u"1"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"0.1\"}"_s, u"1"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"0.25\"}"_s, u"1"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"0.5\"}"_s, u"1"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"1\"}"_s, u"1"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"2\"}"_s, u"1"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"5\"}"_s, u"2"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"10\"}"_s, u"2"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"20\"}"_s, u"2"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"30\"}"_s, u"2"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"60\"}"_s, u"2"_s},
        {u"vk37_smsd_answer_latency_seconds_bucket{le=\"+Inf\"}"_s, u"3"_s},
        {u"vk37_smsd_answer_latency_seconds_sum"_s, u"73.04"_s},
        {u"vk37_smsd_answer_latency_seconds_count"_s, u"3"_s},
    };
    // Also compared whole. The counts of responses are the two submissions and the 404; this
    // request for the metrics isn't in them, as its own answer was still being written. setState()
    // works on the store directly and adds none.
    QCOMPARE(samples, expected);

    // The link down, then: its gauge follows.
    m_loop.link = LinkState::Connecting;
    // Connecting counts as not up: the gauge is 1 for an established link and 0 otherwise.
    const auto again = call("GET", "/metrics", {}, MetricsToken);
    QVERIFY(again);
    QVERIFY(again->body.contains("\nvk37_smsd_link_up 0\n"));
}

void TestGatewayApi::status()
{
    const auto empty = call("GET", "/v1/status", {}, ReadToken);
    QVERIFY(empty);
    QCOMPARE(empty->status, 200);
    // With nothing done yet the states are all listed with 0, and what has no value is null. The
    // body is compared byte for byte, so the order of the fields is fixed too.
    QCOMPARE(empty->body,
             QByteArray("{\"link\":\"up\",\"store\":\"up\",\"module\":\"127.0.0.1:1234/tcp\","
                        "\"queue\":{\"queued\":0,\"sending\":0,\"sent\":0,\"failed\":0,"
                        "\"uncertain\":0,\"cancelled\":0,\"expired\":0},\"oldest_queued\":null,"
                        "\"last_error\":null,\"last_error_code\":null,\"last_error_at\":null,"
                        "\"link_changed\":null,\"rates\":{\"sent_last_minute\":0,"
                        "\"sent_last_hour\":0,\"received_last_minute\":0,"
                        "\"received_last_hour\":0},\"since\":\"2027-01-15T08:00:00Z\","
                        "\"version\":\"1.2.3\"}"));

    // Message 1 is made at 08:00:05 and messages 2 to 4 at 08:00:10. Once 1 is uncertain and 3
    // cancelled, 2 and 4 are queued, so the oldest queued time is 08:00:10 and not that of message
    // 1.
    m_now += 5000;
    QCOMPARE(submit(u"1"_s), 1);
    m_now += 5000;
    QCOMPARE(submit(u"2"_s), 2);
    QCOMPARE(submit(u"3"_s), 3);
    QCOMPARE(submit(u"4"_s), 4);
    setState(1, MessageState::Uncertain);
    setState(3, MessageState::Cancelled);
    m_loop.link = LinkState::Connecting;
    m_loop.error = u"Connection refused"_s;
    m_loop.errorCode = u"link_lost"_s;
    // Different offsets for the error and the link's change, so that mixing up the two times would
    // show.
    m_loop.errorAt = Start + 7000;
    m_loop.linkChanged = Start + 6000;
    const auto busy = call("GET", "/v1/status", {}, ReadToken);
    QVERIFY(busy);
    QCOMPARE(
        busy->body,
        QByteArray("{\"link\":\"connecting\",\"store\":\"up\",\"module\":\"127.0.0.1:1234/tcp\","
                   "\"queue\":{\"queued\":2,\"sending\":0,\"sent\":0,\"failed\":0,"
                   "\"uncertain\":1,\"cancelled\":1,\"expired\":0},"
                   "\"oldest_queued\":\"2027-01-15T08:00:10Z\","
                   "\"last_error\":\"Connection refused\",\"last_error_code\":\"link_lost\","
                   "\"last_error_at\":\"2027-01-15T08:00:07Z\","
                   "\"link_changed\":\"2027-01-15T08:00:06Z\",\"rates\":{\"sent_last_minute\":0,"
                   "\"sent_last_hour\":0,\"received_last_minute\":0,"
                   "\"received_last_hour\":0},\"since\":\"2027-01-15T08:00:00Z\","
                   "\"version\":\"1.2.3\"}"));
    m_loop.link = LinkState::Down;
    const auto down = call("GET", "/v1/status", {}, ReadToken);
    QVERIFY(down);
    QCOMPARE(jsonOf(*down).value(u"link"_s).toString(), u"down"_s);

    // Healthy although the link is down: the health check speaks for the store, not for the
    // module, whose state the status tells.
    const auto health = call("GET", "/healthz", {}, {});
    QVERIFY(health);
    QCOMPARE(health->status, 200);
    QCOMPARE(health->body, QByteArray("ok"));
}

void TestGatewayApi::statusRates()
{
    // Messages acknowledged whole and SMS the module reported, in the last minute and hour.
    const auto rates = [this] {
        const auto reply = call("GET", "/v1/status", {}, ReadToken);
        const QJsonObject r = reply ? jsonOf(*reply).value(u"rates"_s).toObject() : QJsonObject();
        // A missing rate becomes -1, not 0, so that a field that has gone can't pass for a rate of
        // nothing.
        return QList<int>{r.value(u"sent_last_minute"_s).toInt(-1),
                          r.value(u"sent_last_hour"_s).toInt(-1),
                          r.value(u"received_last_minute"_s).toInt(-1),
                          r.value(u"received_last_hour"_s).toInt(-1)};
    };
    QCOMPARE(rates(), (QList<int>{0, 0, 0, 0}));
    QCOMPARE(submit(u"1"_s), 1);
    QCOMPARE(submit(u"2"_s), 2);
    QCOMPARE(submit(u"3"_s), 3);
    setState(1, MessageState::Sent);
    setState(2, MessageState::Failed); // neither a failure nor a submission counts
    // Totals go from 0, 0, 0 to 2, 1, 0, which is three received, so an undecodable one counts
    // too. Later they go to 3, 1, 0, one more. The rates are the differences over time, not the
    // totals.
    m_loop.counts.inbox = {2, 1, 0};
    QCOMPARE(rates(), (QList<int>{1, 1, 3, 3}));

    m_now += 2 * 60'000; // out of the last minute, still in the hour
    setState(3, MessageState::Sent);
    m_loop.counts.inbox = {3, 1, 0};
    // Message 1 and the first three received are two minutes old, outside the minute but within
    // the hour: one sent and one received in the last minute, two and four in the hour.
    QCOMPARE(rates(), (QList<int>{1, 2, 1, 4}));

    // The clock is now 61 minutes after Start. Message 1 has left the hour, while message 3, sent
    // at two minutes, is 59 minutes old and still counts.
    m_now += Hour - 60'000; // the first ones are older than an hour now
    QCOMPARE(rates(), (QList<int>{0, 1, 0, 1}));
    m_now += Hour;
    QCOMPARE(rates(), (QList<int>{0, 0, 0, 0}));
}

// Any known token may ask what it is good for, whichever scopes it has. The two refusals have
// different texts, so a mistyped token can be told from one that wasn't sent.
void TestGatewayApi::tokenScopes_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("every scope") << AllToken << 200
                                 << QByteArray(R"({"scopes":["send","read","admin","metrics"]})");
    QTest::newRow("send alone") << SendToken << 200 << QByteArray(R"({"scopes":["send"]})");
    QTest::newRow("read alone") << ReadToken << 200 << QByteArray(R"({"scopes":["read"]})");
    QTest::newRow("metrics alone")
        << MetricsToken << 200 << QByteArray(R"({"scopes":["metrics"]})");
    QTest::newRow("unknown") << QByteArray("no-such-token") << 401
                             << QByteArray(R"({"error":"the token is not known"})");
    QTest::newRow("none") << QByteArray() << 401
                          << QByteArray(R"({"error":"an Authorization: Bearer token is needed"})");
}

void TestGatewayApi::tokenScopes()
{
    QFETCH(QByteArray, token);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    const auto reply = call("GET", "/v1/token", {}, token);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QCOMPARE(reply->body, body);
    // The answer must not repeat the token. The check for an empty one is needed because every
    // byte array contains the empty one.
    QVERIFY(token.isEmpty() || !reply->body.contains(token));
    const auto withQuery = call("GET", "/v1/token?x=1", {}, AllToken);
    QVERIFY(withQuery);
    QCOMPARE(withQuery->status, 400);
}

void TestGatewayApi::unchangedAnswers_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("the outbox") << QByteArray("/v1/messages?order=desc&limit=50");
    QTest::newRow("a state's messages") << QByteArray("/v1/messages?state=queued");
    QTest::newRow("the status") << QByteArray("/v1/status");
}

void TestGatewayApi::unchangedAnswers()
{
    QFETCH(QByteArray, target);

    QCOMPARE(submit(u"10086"_s, QString(700, u'x')), 1);
    const auto first = call("GET", target);
    QVERIFY(first);
    QCOMPARE(first->status, 200);
    const QByteArray tag = first->header("ETag");
    // A strong tag: 32 hex digits in quotes. The quotes are part of the value and have to be sent
    // back with it.
    QVERIFY2(QRegularExpression(u"^\"[0-9a-f]{32}\"$"_s).match(QString::fromLatin1(tag)).hasMatch(),
             tag.constData());

    // Asked again with the tag: 304, no body, the same tag. A list of tags, a weak one, "*".
    for (const QByteArray &ifNoneMatch :
         {tag, QByteArray("\"other\", ") + tag, "W/" + tag, QByteArray("*")}) {
        const auto again = call("GET", target, {}, AllToken, {{"If-None-Match", ifNoneMatch}});
        QVERIFY(again);
        // The client's copy is still good, so the body and its type are left out, but the tag is
        // there for the client to keep.
        QCOMPARE(again->status, 304);
        QCOMPARE(again->body, QByteArray());
        QCOMPARE(again->header("ETag"), tag);
        QVERIFY(!again->hasHeader("Content-Type"));
    }
    const auto otherTag = call("GET", target, {}, AllToken, {{"If-None-Match", "\"other\""}});
    QVERIFY(otherTag);
    QCOMPARE(otherTag->status, 200);
    QCOMPARE(otherTag->body, first->body);

    // A change: the whole answer and a new tag.
    setState(1, MessageState::Cancelled);
    // The cancel and the new message together alter each of the targets: the outbox gains an
    // entry, the queued list holds message 2 in place of 1, and the status has another count of
    // cancelled ones. The test's clock stands still meanwhile, so the new tag comes from the
    // content.
    QCOMPARE(submit(u"10010"_s), 2);
    const auto changed = call("GET", target, {}, AllToken, {{"If-None-Match", tag}});
    QVERIFY(changed);
    QCOMPARE(changed->status, 200);
    QVERIFY(changed->header("ETag") != tag);
    QVERIFY(changed->body != first->body);
}

void TestGatewayApi::errorCodes_data()
{
    // The store keeps an error as a sentence for people; the API adds a short code that programs
    // can rely on. Each row gives a sentence and the code it must lead to, so rewording one where
    // it is written means looking here as well.
    QTest::addColumn<QString>("error"); // as the send loop writes it; null: none
    QTest::addColumn<bool>("failed");   // a failure frame's, not a reason for uncertain
    QTest::addColumn<QString>("code");

    QTest::newRow("none") << QString() << false << QString();
    QTest::newRow("no answer") << u"no answer within 30 s"_s << false << u"no_answer"_s;
    QTest::newRow("link lost")
        << u"the link was lost while the part was in flight: the module closed the connection"_s
        << false << u"link_lost"_s;
    QTest::newRow("garbled answer")
        << u"the answer came with trailing bytes: 1x"_s << false << u"answer_garbled"_s;
    QTest::newRow("gateway stopped")
        << u"the gateway stopped while a part was in flight"_s << false << u"gateway_stopped"_s;
    QTest::newRow("lease lapsed") << u"the lease of gateway b lapsed while a part was in flight"_s
                                  << false << u"lease_lapsed"_s;
    QTest::newRow("split") << u"the text does not split into the 2 parts it was stored with"_s
                           << true << u"split_mismatch"_s;
    // The module's own words, in its own language, lead to the general code for a failure it
    // reported.
    QTest::newRow("the module's failure") << u"短信发送失败"_s << true << u"module_failed"_s;
}

void TestGatewayApi::errorCodes()
{
    QFETCH(QString, error);
    QFETCH(bool, failed);
    QFETCH(QString, code);

    const qint64 id = submit(u"10086"_s);
    QCOMPARE(id, 1);
    if (!error.isNull()) {
        // Only a claimed message can fail or become uncertain, so it is claimed first. In the row
        // without an error it isn't touched and stays queued.
        ask<std::optional<Message>>([this](auto done) { m_store->claimNext(Module, this, done); });
        if (failed)
            ask<Change>([&](auto done) { m_store->fail(id, 0, 0, error, 1, this, done); });
        else
            ask<Change>([&](auto done) { m_store->makeUncertain(id, error, this, done); });
    }
    // The same message alone and in the list: both forms must carry the error and its code alike.
    for (const QByteArray &target : {QByteArray("/v1/messages/1"), QByteArray("/v1/messages")}) {
        const auto reply = call("GET", target);
        QVERIFY(reply);
        QJsonObject m = jsonOf(*reply);
        if (m.contains(u"messages"_s))
            m = m.value(u"messages"_s).toArray().at(0).toObject();
        // The field has to be there even without an error, as null; a client needn't tell an
        // absent field from an empty one.
        QVERIFY(m.contains(u"error_code"_s));
        QCOMPARE(m.value(u"error"_s).toString(), error);
        QCOMPARE(m.value(u"error_code"_s).isNull(), code.isNull());
        QCOMPARE(m.value(u"error_code"_s).toString(), code);
        QCOMPARE(m.value(u"state"_s).toString(), error.isNull() ? u"queued"_s
                                                 : failed       ? u"failed"_s
                                                                : u"uncertain"_s);
    }
}

// ---- the page's files

void TestGatewayApi::pageFiles_data()
{
    // `starts` is only the beginning of each file, enough to tell that the right one was served,
    // so editing the files doesn't break the test.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("starts");

    QTest::newRow("the page") << QByteArray("/") << QByteArray("text/html; charset=utf-8")
                              << QByteArray("<!DOCTYPE html>");
    QTest::newRow("style") << QByteArray("/page.css") << QByteArray("text/css; charset=utf-8")
                           << QByteArray(":root {");
    QTest::newRow("script") << QByteArray("/page.js")
                            << QByteArray("text/javascript; charset=utf-8") << QByteArray("//");
    QTest::newRow("lamp on") << QByteArray("/lamp_on.svg") << QByteArray("image/svg+xml")
                             << QByteArray("<svg ");
    QTest::newRow("lamp off") << QByteArray("/lamp_off.svg") << QByteArray("image/svg+xml")
                              << QByteArray("<svg ");
    // A query on a page is ignored, whereas the API's routes refuse parameters they don't know.
    QTest::newRow("a query is no other file")
        << QByteArray("/?token=x") << QByteArray("text/html; charset=utf-8")
        << QByteArray("<!DOCTYPE html>");
}

// Served without a token, each with its type, the content policy and the headers that keep a
// browser from sniffing, sending a Referer or keeping an old copy unchecked.
void TestGatewayApi::pageFiles()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, starts);

    const auto reply = call("GET", target, {}, QByteArray());
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->header("Content-Type"), contentType);
    QVERIFY2(reply->body.startsWith(starts), reply->body.left(40).constData());
    QCOMPARE(reply->header("Content-Security-Policy"),
             QByteArray("default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                        "form-action 'self'"));
    QCOMPARE(reply->header("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(reply->header("Referrer-Policy"), QByteArray("no-referrer"));
    QCOMPARE(reply->header("Cache-Control"), QByteArray("no-cache"));
    QVERIFY(QRegularExpression(u"^\"[0-9a-f]{32}\"$"_s)
                .match(QString::fromLatin1(reply->header("ETag")))
                .hasMatch());

    // A token changes nothing, and the API beside the page still wants its own.
    const auto withToken = call("GET", target, {}, AllToken);
    // The same bytes with a token as without, so the page can't hold anything meant for token
    // holders alone.
    QVERIFY(withToken);
    QCOMPARE(withToken->body, reply->body);
    const auto status = call("GET", "/v1/status", {}, QByteArray());
    QVERIFY(status);
    QCOMPARE(status->status, 401);
}

// The tag is the file's: a copy with it is still good (304, no body, the same headers); any
// other tag gets the file again.
void TestGatewayApi::pageRevalidated()
{
    const auto first = call("GET", "/page.js", {}, QByteArray());
    QVERIFY(first);
    const QByteArray tag = first->header("ETag");
    QVERIFY(!tag.isEmpty());
    // Another file, another tag. It is used again further down as a tag that is valid but belongs
    // to the wrong file.
    const auto css = call("GET", "/page.css", {}, QByteArray());
    QVERIFY(css);
    QVERIFY(css->header("ETag") != tag);

    const QList<QByteArray> sameFile = {tag, "W/" + tag, "\"other\", " + tag, "*"};
    for (const QByteArray &ifNoneMatch : sameFile) {
        const auto again =
            call("GET", "/page.js", {}, QByteArray(), {{"If-None-Match", ifNoneMatch}});
        QVERIFY(again);
        QCOMPARE(again->status, 304);
        QVERIFY(again->body.isEmpty());
        QCOMPARE(again->header("ETag"), tag);
        // The protective headers come with a 304 as well, because a browser may update its stored
        // copy's headers from it.
        QCOMPARE(again->header("X-Content-Type-Options"), QByteArray("nosniff"));
        QVERIFY(again->header("Content-Security-Policy").startsWith("default-src 'self'"));
    }
    const auto changed =
        call("GET", "/page.js", {}, QByteArray(), {{"If-None-Match", css->header("ETag")}});
    QVERIFY(changed);
    QCOMPARE(changed->status, 200);
    QCOMPARE(changed->body, first->body);
}

// HEAD: the headers of the GET, its length, and no body (the connection's next answer follows
// the head at once).
void TestGatewayApi::pageHead()
{
    const auto get = call("GET", "/", {}, QByteArray());
    QVERIFY(get);
    // Reads the raw bytes instead of using exchange(): a HEAD answer announces a length but has no
    // body, and a reader going by that length would wait for bytes that don't come.
    Client client(m_server->port());
    QVERIFY(client.waitConnected());
    // Both requests go out in one write. The second asks for the connection to be closed, which
    // tells the test that everything has arrived.
    client.send(test_http::requestBytes("HEAD", "/") +
                test_http::requestBytes("GET", "/healthz", {{"Connection", "close"}}));
    QVERIFY(client.waitClosed());
    const QByteArray bytes = client.unread();
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    const QByteArray head = bytes.left(headEnd);
    QVERIFY2(head.startsWith("HTTP/1.1 200 "), head.constData());
    QVERIFY(head.contains("\r\nContent-Type: text/html; charset=utf-8"));
    // The length is that of the GET's body, although none is sent here.
    QVERIFY(head.contains("\r\nContent-Length: " + QByteArray::number(get->body.size())));
    QVERIFY(head.contains("\r\nETag: " + get->header("ETag")));
    // Straight after the blank line the next answer begins. Any byte of a body would stand in
    // between and break this.
    QVERIFY2(bytes.sliced(headEnd + 4).startsWith("HTTP/1.1 200 "),
             bytes.sliced(headEnd + 4).left(40).constData());
}

void TestGatewayApi::pageUnknownPaths_data()
{
    // `allow` is what the Allow header must say: the methods the path does take for a 405, and
    // nothing for a 404.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("allow");

    const QByteArray get = "GET";
    QTest::newRow("index.html") << get << QByteArray("/index.html") << 404 << QByteArray();
    QTest::newRow("favicon") << get << QByteArray("/favicon.ico") << 404 << QByteArray();
    QTest::newRow("another case") << get << QByteArray("/Page.js") << 404 << QByteArray();
    QTest::newRow("a slash after") << get << QByteArray("/page.js/") << 404 << QByteArray();
    QTest::newRow("two slashes") << get << QByteArray("//") << 404 << QByteArray();
    // Paths are matched as they are sent. This one would lead to /page.js if it were resolved, and
    // must not.
    QTest::newRow("up and back") << get << QByteArray("/x/../page.js") << 404 << QByteArray();
    QTest::newRow("the window's picture")
        << get << QByteArray("/lamp_on.xpm") << 404 << QByteArray();
    // ":/" is Qt's prefix for resources built into the program; a path that spells one out must
    // not reach them.
    QTest::newRow("a resource path")
        << get << QByteArray("/:/gateway/page/page.js") << 404 << QByteArray();
    QTest::newRow("POST the page")
        << QByteArray("POST") << QByteArray("/") << 405 << QByteArray("GET, HEAD");
    QTest::newRow("DELETE the script")
        << QByteArray("DELETE") << QByteArray("/page.js") << 405 << QByteArray("GET, HEAD");
}

// Only the page's own files are served: nothing else of the resources or the disk.
void TestGatewayApi::pageUnknownPaths()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, allow);

    const auto reply = call(method, target, {}, QByteArray());
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QCOMPARE(reply->header("Allow"), allow);
    // Refusals are JSON under the page's paths as well, like those of the API.
    QCOMPARE(reply->header("Content-Type"), QByteArray("application/json"));
}

// --- the API's description, docs/openapi.json

namespace {

// Read from the source tree, whose path is compiled in, so the test needs that tree at hand when
// it runs. A missing file ends the program, as no check of the description could mean anything.
QJsonObject openApiDocument()
{
    QFile file(QStringLiteral(VK37_SOURCE_DIR "/docs/openapi.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

// Every route the router knows is in the description, with the scope it needs as its security
// scheme (none: no token), and the description holds no route the router does not know.
void TestGatewayApi::everyRouteIsDescribed()
{
    const QJsonObject paths = openApiDocument().value(u"paths"_s).toObject();
    QVERIFY(!paths.isEmpty());
    // Every room that serves routes, as the gateway puts them on its one router.
    gateway::webhook::Webhooks webhooks(u"sqlite:"_s + m_dir->filePath(u"store.sqlite"_s),
                                        u"test"_s);
    // Added to the router the test already has. The change doesn't reach other tests, since
    // startServer() begins with a new router each time.
    webhooks.addRoutes(m_router);
    // Differences are collected and reported together at the end, so one run shows all that has to
    // be brought into line.
    QStringList problems;
    QSet<QString> known;
    for (const http::Route &route : m_router.routes()) {
        const QString method = QString::fromLatin1(route.method).toLower();
        const QString name = QString::fromLatin1(route.method) + u' ' + route.pattern;
        known.insert(method + u' ' + route.pattern);
        // Each step of the lookup gives an empty object when something is missing, so an unknown
        // path and an unknown method both end up as an empty operation.
        const QJsonObject operation =
            paths.value(route.pattern).toObject().value(method).toObject();
        if (operation.isEmpty()) {
            problems << u"the route %1 is not described in docs/openapi.json"_s.arg(name);
            continue;
        }
        // Each scheme a token may be taken under: the route's scope, every scope for a route
        // any known token may ask, none for a route without a token.
        QStringList described;
        // In OpenAPI the entries of "security" are alternatives, each an object whose key names
        // the scheme. Their names are expected to be those of the scopes.
        for (const QJsonValue &scheme : operation.value(u"security"_s).toArray())
            described << scheme.toObject().keys();
        QStringList needed;
        if (route.options.scope)
            needed << scopeName(*route.options.scope);
        else if (route.options.anyToken)
            needed << u"send"_s << u"read"_s << u"admin"_s << u"metrics"_s;
        // The lists are compared in order, so the description must name the four scopes in the
        // order used here.
        if (described != needed)
            problems << u"%1 needs the scopes '%2', docs/openapi.json says '%3'"_s.arg(
                name, needed.join(u' '), described.join(u' '));
    }
    // An OpenAPI path may have members besides its methods, such as shared parameters. Only keys
    // in this list are taken for operations.
    static const QStringList Methods{u"get"_s,   u"put"_s,     u"post"_s, u"delete"_s,
                                     u"patch"_s, u"options"_s, u"head"_s, u"trace"_s};
    for (auto path = paths.begin(); path != paths.end(); ++path) {
        for (const QString &method : path.value().toObject().keys()) {
            if (Methods.contains(method) && !known.contains(method + u' ' + path.key()))
                problems << u"docs/openapi.json describes %1 %2, which the router does not know"_s
                                .arg(method.toUpper(), path.key());
        }
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u"\n"_s)));
}

// GET /v1/openapi.json answers the description's bytes, without a token.
void TestGatewayApi::descriptionIsServed()
{
    QFile file(QStringLiteral(VK37_SOURCE_DIR "/docs/openapi.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const auto reply = call("GET", "/v1/openapi.json", {}, {});
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->header("Content-Type"), "application/json");
    // The file's bytes exactly, not merely the same JSON, so the served copy and the one in the
    // source tree can't drift apart.
    QCOMPARE(reply->body, file.readAll());
    QCOMPARE(openApiDocument().value(u"openapi"_s).toString(), u"3.1.0"_s);
}

// A main without a GUI: a QCoreApplication suffices for the server, the sockets and the timers.
// The moc file is included below because the class with Q_OBJECT is defined in this source and not
// in a header.
QTEST_GUILESS_MAIN(TestGatewayApi)
#include "tst_gateway_api.moc"
