// What a hostile client meets at the HTTP server, over real sockets on loopback: bodies and
// heads over their limits, connections beyond the limits, requests never finished, malformed
// HTTP; and a well-formed request still answered after each.

#include "http_client.h"

#include "http/server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

using namespace gateway::http;
using test_http::Client;
using test_http::Reply;

namespace {

const QByteArray Token = "the-token";

QList<std::pair<QByteArray, QByteArray>> jsonPost()
{
    return {{"Authorization", "Bearer " + Token}, {"Content-Type", "application/json"}};
}

// A JSON object of exactly `size` bytes.
QByteArray jsonOfSize(qsizetype size)
{
    const QByteArray frame = R"({"t":""})";
    return R"({"t":")" + QByteArray(size - frame.size(), 'a') + R"("})";
}

// The head of a GET of exactly `size` bytes, the blank line included.
QByteArray headOfSize(qsizetype size)
{
    const QByteArray start = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return start + QByteArray(size - start.size() - 4, 'p') + "\r\n\r\n";
}

} // namespace

class TestHttpLimits : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void bodySizes_data();
    void bodySizes();
    void bodyOverLimitIsNotRead();
    void chunkedBodyOverLimitIsCutOff();
    void headSizes_data();
    void headSizes();
    void laterHeadOverTheLimit();
    void malformed_data();
    void malformed();
    void connectionsFromOneAddress();
    void connectionsBeyondTheLimit();
    void clientsGoneBeforeAccepted();
    void requestNeverFinished_data();
    void requestNeverFinished();
    void waitingRequestOutlivesTheTimeout();

private:
    quint16 start(Limits limits = {});
    void checkStillAnswered(const QHostAddress &from = {});

    Router m_router;
    std::unique_ptr<Server> m_server;
    QList<Responder> m_later;
};

void TestHttpLimits::init()
{
    m_router = Router();
    m_later.clear();
    m_router.setTokens(*TokenTable::parse(Token + " send,read\n", nullptr));
    m_router.add("GET", "/healthz", {},
                 [](const Request &, Responder out) { out.send(Response::text(200, "ok\n")); });
    m_router.add("POST", "/v1/messages", {Scope::Send, true}, [](const Request &r, Responder out) {
        out.send(Response::json(201, QByteArray::number(r.body.size())));
    });
    m_router.add("POST", "/v1/alertmanager", {Scope::Send, true, 1024 * 1024},
                 [](const Request &r, Responder out) {
                     out.send(Response::json(201, QByteArray::number(r.body.size())));
                 });
    m_router.add("GET", "/v1/later", {Scope::Read},
                 [this](const Request &, Responder out) { m_later.append(out); });
}

void TestHttpLimits::cleanup()
{
    m_server.reset();
}

quint16 TestHttpLimits::start(Limits limits)
{
    m_server = std::make_unique<Server>(m_router);
    ServerOptions options;
    options.listen = {QHostAddress(QHostAddress::LocalHost), 0};
    options.limits = limits;
    if (!m_server->listen(options))
        qFatal("cannot listen: %s", qPrintable(m_server->errorString()));
    return m_server->port();
}

void TestHttpLimits::checkStillAnswered(const QHostAddress &from)
{
    Client client(m_server->port(), from);
    const auto reply = client.exchange("GET", "/healthz");
    QVERIFY2(reply, "a well-formed request is no longer answered");
    QCOMPARE(reply->status, 200);
}

void TestHttpLimits::bodySizes_data()
{
    QTest::addColumn<QByteArray>("route");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<int>("status");

    QTest::newRow("16 KiB") << QByteArray("/v1/messages") << qsizetype(16 * 1024) << 201;
    QTest::newRow("16 KiB + 1") << QByteArray("/v1/messages") << qsizetype(16 * 1024 + 1) << 413;
    QTest::newRow("16 KiB + 1, waiting for 100 Continue")
        << QByteArray("/v1/messages expect") << qsizetype(16 * 1024 + 1) << 413;
    QTest::newRow("1 MiB on the route that takes it")
        << QByteArray("/v1/alertmanager") << qsizetype(1024 * 1024) << 201;
    QTest::newRow("1 MiB + 1 there")
        << QByteArray("/v1/alertmanager") << qsizetype(1024 * 1024 + 1) << 413;
}

void TestHttpLimits::bodySizes()
{
    QFETCH(QByteArray, route);
    QFETCH(qsizetype, size);
    QFETCH(int, status);

    QList<std::pair<QByteArray, QByteArray>> headers = jsonPost();
    if (route.endsWith(" expect")) {
        route.chop(7);
        headers.append(std::pair<QByteArray, QByteArray>("Expect", "100-continue"));
    }
    start();
    Client client(m_server->port());
    // The head first, then the body only once the head is answered or not: an answer to an
    // announced length comes before a byte of the body is read.
    QByteArray request = test_http::requestBytes("POST", route, headers, jsonOfSize(size));
    const qsizetype head = request.indexOf("\r\n\r\n") + 4;
    client.send(request.left(head));
    if (status == 413) {
        const auto reply = client.reply();
        QVERIFY(reply);
        QCOMPARE(reply->status, 413);
        QCOMPARE(QJsonDocument::fromJson(reply->body).object().value("error").toString(),
                 u"the body is over %1 bytes"_s.arg(size - 1));
        QVERIFY(client.waitClosed());
        QCOMPARE(m_server->statistics().bodyBytesRead, 0);
    } else {
        client.send(request.mid(head));
        const auto reply = client.reply();
        QVERIFY(reply);
        QCOMPARE(reply->status, status);
        QCOMPARE(reply->body, QByteArray::number(size));
        QVERIFY(client.isOpen());
    }
    checkStillAnswered();
}

void TestHttpLimits::bodyOverLimitIsNotRead()
{
    // A client that announces 64 MiB and pushes it all at once: the connection ends long
    // before the body is through, and the server read none of it. (The 413 goes out first;
    // whether the client reads it before the reset of the unread rest depends on the client:
    // a plain socket does, QTcpSocket gives up at the failed write. A client that waits for
    // 100 Continue, or sends the head first, always gets it: see bodySizes.)
    start();
    Client client(m_server->port());
    QVERIFY(client.waitConnected());
    const qsizetype size = 64 * 1024 * 1024;
    QByteArray head =
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(size) +
        "\r\n\r\n";
    client.send(head + QByteArray(size, ' '));
    QVERIFY(client.waitClosed(20000));
    QVERIFY2(client.written() < size / 4, QByteArray::number(client.written()));
    QCOMPARE(m_server->statistics().bodyBytesRead, 0);
    checkStillAnswered();
}

void TestHttpLimits::chunkedBodyOverLimitIsCutOff()
{
    // Without a length announced the size shows only as the body comes: past the limit the rest
    // is read and dropped (MHD takes no answer while a body arrives), and once it is in the 413
    // goes out, as for a length over the limit, and the connection closes. What is kept is
    // bounded by the limit; what is read and dropped by 8 MiB, past which it closes at once.
    start();
    const QByteArray head = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                            Token +
                            "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray chunk(4096, ' ');
    const auto chunks = [&](int count) {
        QByteArray body;
        for (int i = 0; i < count; ++i)
            body += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
        return body;
    };
    Client client(m_server->port());
    client.send(head + chunks(1024) + "0\r\n\r\n"); // 4 MiB
    const auto refused = client.reply(20000);
    QVERIFY(refused);
    QCOMPARE(refused->status, 413);
    QCOMPARE(refused->body, QByteArray(R"({"error":"the body is over 16384 bytes"})"));
    QCOMPARE(refused->header("Connection"), QByteArray("close"));
    QVERIFY(client.waitClosed());
    QVERIFY(client.unread().isEmpty());
    QCOMPARE(m_server->statistics().bodiesCutOff, 1);

    Client endless(m_server->port());
    endless.send(head + chunks(9 * 256)); // 9 MiB, and no end
    QVERIFY(endless.waitClosed(20000));
    QVERIFY(!endless.reply(0));
    QCOMPARE(m_server->statistics().bodiesCutOff, 2);

    // A chunked body within the limit is taken.
    Client within(m_server->port());
    within.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Token +
                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n");
    const auto reply = within.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, 201);
    QCOMPARE(reply->body, QByteArray("2"));
}

void TestHttpLimits::headSizes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("json");   // our answer, or MHD's own
    QTest::addColumn<bool>("closed"); // the connection closed after it

    // A first head over the limit is refused before MHD reads it, and the connection closed;
    // beyond MHD's memory for a connection it would answer itself, in HTML.
    QTest::newRow("16 KiB") << headOfSize(16 * 1024) << 200 << false << false;
    QTest::newRow("16 KiB + 1") << headOfSize(16 * 1024 + 1) << 431 << true << true;
    QTest::newRow("30 KiB") << headOfSize(30 * 1024) << 431 << true << true;
    QTest::newRow("33 KiB") << headOfSize(33 * 1024) << 431 << true << true;
    QTest::newRow("a 40 KiB target")
        << "GET /healthz?" + QByteArray(40 * 1024, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n"
        << 431 << true << true;
    QTest::newRow("1 MiB") << headOfSize(1024 * 1024) << 431 << true << true;
    // Every field and query item costs MHD a record in that memory too: a head within the limit
    // made of the most of them still reaches the server.
    QByteArray fields;
    for (int i = 0; i < 1000; ++i)
        fields += "X-" + QByteArray::number(i) + ": v\r\n";
    QTest::newRow("1,000 small fields, 9 KiB")
        << "GET /healthz HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" << 200 << false << false;
    QTest::newRow("4,000 empty fields, 16 KiB")
        << "GET /healthz HTTP/1.1\r\nHost: x\r\n" + QByteArray("a:\r\n").repeated(4000) + "\r\n"
        << 200 << false << false;
    QByteArray items;
    for (int i = 0; i < 500; ++i)
        items += "&a" + QByteArray::number(i) + "=1";
    QTest::newRow("500 query items, 3 KiB")
        << "GET /healthz?" + items.mid(1) + " HTTP/1.1\r\nHost: x\r\n\r\n" << 200 << false << false;
    QTest::newRow("8,100 query items, 16 KiB")
        << "GET /healthz?" + QByteArray("a&").repeated(8100) + " HTTP/1.1\r\nHost: x\r\n\r\n"
        << 200 << false << false;
}

void TestHttpLimits::headSizes()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, json);
    QFETCH(bool, closed);

    start();
    Client client(m_server->port());
    client.send(request);
    const auto reply = client.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QCOMPARE(reply->header("Content-Type") == "application/json", json);
    if (closed)
        QVERIFY(client.waitClosed());
    else
        QCOMPARE(client.exchange("GET", "/healthz")->status, 200);
    checkStillAnswered();
}

void TestHttpLimits::laterHeadOverTheLimit()
{
    // Only a connection's first head is looked at before MHD has it: a later one over the
    // limit is MHD's to read, and admit()'s JSON 431 keeps the connection.
    start();
    Client client(m_server->port());
    QCOMPARE(client.exchange("GET", "/healthz")->status, 200);
    client.send(headOfSize(30 * 1024));
    const auto reply = client.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, 431);
    QCOMPARE(reply->body, QByteArray("{\"error\":\"the request's head is over 16384 bytes\"}"));
    QCOMPARE(client.exchange("GET", "/healthz")->status, 200);
}

void TestHttpLimits::malformed_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // the contract's {"error": ...}; empty: not JSON

    const QByteArray post = "POST /v1/messages HTTP/1.1\r\nHost: x\r\n";
    const QByteArray authorized = post + "Authorization: Bearer the-token\r\n";
    // Refused before MHD reads them: it would answer them itself, in HTML, some with its
    // status line and header block twice.
    QTest::newRow("method alone")
        << QByteArray("GET\r\n\r\n") << 400 << u"a malformed request line"_s;
    QTest::newRow("binary")
        << QByteArray("\x00\x01\x02\xff\r\n\r\n", 8) << 400 << u"a malformed request line"_s;
    QTest::newRow("no version")
        << QByteArray("GET /healthz\r\nHost: x\r\n\r\n") << 400 << u"a malformed request line"_s;
    QTest::newRow("a tab for a blank")
        << QByteArray("GET\t/healthz HTTP/1.1\r\nHost: x\r\n\r\n") << 400
        << u"a malformed request line"_s;
    QTest::newRow("http/1.1 in lower case")
        << QByteArray("GET /healthz http/1.1\r\nHost: x\r\n\r\n") << 400
        << u"a malformed request line"_s;
    QTest::newRow("HTTP/9.9") << QByteArray("GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n") << 505
                              << u"only HTTP/1.1 and HTTP/1.0 are served"_s;
    QTest::newRow("HTTP/2.0") << QByteArray("GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n") << 505
                              << u"only HTTP/1.1 and HTTP/1.0 are served"_s;
    QTest::newRow("field without a colon")
        << QByteArray("GET /healthz HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n") << 400
        << u"a header field without a colon"_s;
    QTest::newRow("a CR alone")
        << QByteArray("GET /healthz HTTP/1.1\rHost: x\r\n\r\n") << 400
        << u"a CR alone in the request's head"_s;
    QTest::newRow("a length not a number")
        << post + "Content-Length: abc\r\n\r\n" << 400 << u"a bad Content-Length"_s;
    QTest::newRow("negative length")
        << post + "Content-Length: -1\r\n\r\n" << 400 << u"a bad Content-Length"_s;
    // What comes after a refused head is read and dropped, so that no reset loses the answer.
    QTest::newRow("a length not a number, and 256 KiB after it")
        << post + "Content-Length: abc\r\n\r\n" + QByteArray(256 * 1024, 'x') << 400
        << u"a bad Content-Length"_s;
    QTest::newRow("a length with a sign")
        << post + "Content-Length: +1\r\n\r\nx" << 400 << u"a bad Content-Length"_s;
    QTest::newRow("a length past 64 bits")
        << post + "Content-Length: 99999999999999999999999\r\n\r\n" << 400
        << u"a bad Content-Length"_s;
    QTest::newRow("a bad length beside chunked")
        << authorized + "Content-Length: abc\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        << 400 << u"a bad Content-Length"_s;
    QTest::newRow("a NUL in a field")
        << QByteArray("GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a") + '\0' + "b\r\n\r\n" << 400
        << u"a NUL byte in a header field"_s;

    // MHD's to read, and admit()'s to refuse.
    QTest::newRow("no Host")
        << QByteArray("GET /healthz HTTP/1.1\r\n\r\n") << 400 << u"one Host header is needed"_s;
    QTest::newRow("a blank before the colon")
        << authorized + "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\nabc" << 400
        << u"a header field name holds a blank"_s;
    QTest::newRow("two Hosts") << QByteArray("GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
                               << 400 << u"one Host header is needed"_s;
    QTest::newRow("length and chunked")
        << authorized + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        << 400 << u"both Content-Length and Transfer-Encoding"_s;
    QTest::newRow("two lengths")
        << authorized + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab" << 400
        << u"a bad Content-Length"_s;
    QTest::newRow("gzip coding")
        << authorized + "Transfer-Encoding: gzip\r\n\r\nabc" << 501
        << u"only the chunked transfer coding is understood"_s;
    QTest::newRow("absolute form")
        << QByteArray("GET http://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n") << 400
        << u"a bad request target"_s;

    // What MHD serves passes the first look.
    QTest::newRow("an empty line first")
        << QByteArray("\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n") << 200 << QString();
    QTest::newRow("lines ended by LF")
        << QByteArray("GET /healthz HTTP/1.1\nHost: x\n\n") << 200 << QString();
    QTest::newRow("HTTP/1.2, served as 1.1")
        << QByteArray("GET /healthz HTTP/1.2\r\nHost: x\r\n\r\n") << 200 << QString();
    QTest::newRow("a folded field")
        << QByteArray("GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n") << 200
        << QString();

    // Found by MHD in the body, after the head was handed on: it answers itself (HTML), and
    // has no hook where the answer could be the server's.
    QTest::newRow("bad chunk size")
        << authorized + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "zz\r\nabc\r\n0\r\n\r\n"
        << 400 << QString();
}

void TestHttpLimits::malformed()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, error);

    Limits limits;
    limits.requestTimeout = std::chrono::seconds(1); // for what MHD waits on for ever
    start(limits);
    Client client(m_server->port());
    client.send(request);
    const auto reply = client.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    if (!error.isEmpty()) {
        QCOMPARE(reply->header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(QJsonDocument::fromJson(reply->body).object().value(u"error"_s).toString(),
                 error);
    }
    // A head refused before MHD has it is answered as MHD answers, and closed.
    if (m_server->statistics().headsRefused == 1) {
        QList<QByteArray> names;
        for (const auto &[name, value] : reply->headers)
            names.append(name);
        const QList<QByteArray> expected = {"Date", "Connection", "Content-Type",
                                            "Content-Length"};
        QCOMPARE(names, expected);
        QCOMPARE(reply->header("Connection"), QByteArray("close"));
        QCOMPARE(reply->reason, status == 505 ? QByteArray("HTTP Version Not Supported")
                                              : QByteArray("Bad Request"));
    }
    // One answer, nothing after it.
    if (reply->header("Connection") == "close") {
        QVERIFY(client.waitClosed());
        QVERIFY2(client.unread().isEmpty(), client.unread().left(80).constData());
    }
    checkStillAnswered();
}

void TestHttpLimits::connectionsFromOneAddress()
{
    const quint16 port = start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        const auto reply = clients.back()->exchange("GET", "/healthz");
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
    }
    QCOMPARE(m_server->statistics().connections, 64);

    // The 65th is closed by MHD as soon as it is accepted, unanswered.
    Client refused(port);
    refused.send(test_http::requestBytes("GET", "/healthz"));
    QVERIFY(refused.waitClosed());
    QVERIFY(refused.unread().isEmpty());

    // Another address is served, and so are the 64 still.
    checkStillAnswered(QHostAddress(u"127.0.0.2"_s));
    for (const auto &client : clients)
        QCOMPARE(client->exchange("GET", "/healthz")->status, 200);

    // One closes: its address may connect once more.
    clients.pop_back();
    QTRY_COMPARE(m_server->statistics().connections, 64 - 1);
    checkStillAnswered();
}

void TestHttpLimits::connectionsBeyondTheLimit()
{
    Limits limits;
    limits.connections = 4;
    limits.overflowConnections = 2;
    const quint16 port = start(limits);

    // Four served, each from an address of its own (loopback is all of 127/8).
    std::vector<std::unique_ptr<Client>> served;
    for (int i = 0; i < 4; ++i) {
        served.push_back(
            std::make_unique<Client>(port, QHostAddress(u"127.0.1.%1"_s.arg(i + 1))));
        QCOMPARE(served.back()->exchange("GET", "/healthz")->status, 200);
    }
    // Two more are taken and answered 503 on their first request.
    Client fifth(port, QHostAddress(u"127.0.2.1"_s));
    Client sixth(port, QHostAddress(u"127.0.2.2"_s));
    QVERIFY(fifth.waitConnected());
    QVERIFY(sixth.waitConnected());
    QTRY_COMPARE(m_server->statistics().connections, 6);

    // Beyond those, MHD does not accept: the seventh waits in the listen backlog.
    Client seventh(port, QHostAddress(u"127.0.2.3"_s));
    seventh.send(test_http::requestBytes("GET", "/healthz"));
    QCOMPARE(served[0]->exchange("GET", "/healthz")->status, 200); // a barrier
    QVERIFY(seventh.unread().isEmpty());
    QCOMPARE(m_server->statistics().connections, 6);

    const auto reply = fifth.exchange("GET", "/healthz");
    QVERIFY(reply);
    QCOMPARE(reply->status, 503);
    QCOMPARE(reply->header("Retry-After"), QByteArray("1"));
    QCOMPARE(QJsonDocument::fromJson(reply->body).object().value("error").toString(),
             u"too many connections"_s);
    QVERIFY(fifth.waitClosed());

    // The freed place goes to the seventh, still beyond the four: 503 too.
    const auto seventhReply = seventh.reply();
    QVERIFY(seventhReply);
    QCOMPARE(seventhReply->status, 503);
    QCOMPARE(m_server->statistics().overflowAnswered, 2);

    // Once a served connection closes, a new one is served.
    served.pop_back();
    QTRY_COMPARE(m_server->statistics().connections, 4);
    checkStillAnswered(QHostAddress(u"127.0.3.1"_s));
    for (const auto &client : served)
        QCOMPARE(client->exchange("GET", "/healthz")->status, 200);
}

void TestHttpLimits::clientsGoneBeforeAccepted()
{
    // Clients that sent half a head and left while they waited in the listen backlog: their
    // places come back at once, not when their time for a request runs out.
    Limits limits;
    limits.connections = 2;
    limits.overflowConnections = 0;
    const quint16 port = start(limits);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(
            std::make_unique<Client>(port, QHostAddress(u"127.0.4.%1"_s.arg(i + 1))));
        QVERIFY(clients.back()->waitConnected());
        clients.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Half: ");
    }
    QTRY_COMPARE(m_server->statistics().connections, 2);
    for (const auto &client : clients)
        client->socket().disconnectFromHost();
    for (const auto &client : clients)
        QTRY_COMPARE(client->socket().state(), QAbstractSocket::UnconnectedState);

    checkStillAnswered();
    QCOMPARE(m_server->statistics().timedOut, 0);
    QVERIFY(m_server->statistics().peersLeft >= 1);
}

void TestHttpLimits::requestNeverFinished_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("trickle"); // one more byte every 100 ms, for ever

    QTest::newRow("nothing sent") << QByteArray() << false;
    QTest::newRow("half a head") << QByteArray("GET /healthz HTTP/1.1\r\nHost: x\r\n") << false;
    QTest::newRow("a head sent byte by byte")
        << QByteArray("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ") << true;
    QTest::newRow("a body sent byte by byte")
        << "POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Token +
               "\r\nContent-Type: application/json\r\nContent-Length: 10000\r\n\r\n"
        << true;
    QTest::newRow("idle after an answer") << test_http::requestBytes("GET", "/healthz") << false;
}

void TestHttpLimits::requestNeverFinished()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, trickle);

    Limits limits;
    limits.requestTimeout = std::chrono::seconds(1);
    start(limits);
    Client client(m_server->port());
    QVERIFY(client.waitConnected());
    client.send(request);
    QTimer trickler;
    connect(&trickler, &QTimer::timeout, [&client] { client.send("a"); });
    if (trickle)
        trickler.start(100);

    QVERIFY(client.waitClosed(10000));
    QCOMPARE(m_server->statistics().timedOut, 1);
    checkStillAnswered();
}

void TestHttpLimits::waitingRequestOutlivesTheTimeout()
{
    // A request whose answer comes later is whole: the time for a request does not end it.
    Limits limits;
    limits.requestTimeout = std::chrono::seconds(1);
    start(limits);
    Client waiting(m_server->port());
    waiting.send(
        test_http::requestBytes("GET", "/v1/later", {{"Authorization", "Bearer " + Token}}));
    QTRY_COMPARE(m_later.size(), 1);
    Client silent(m_server->port());
    QVERIFY(silent.waitClosed(10000)); // the time has passed
    QVERIFY(waiting.isOpen());
    m_later[0].send(Response::json(200, "{}"));
    const auto reply = waiting.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
}

QTEST_GUILESS_MAIN(TestHttpLimits)
#include "tst_gateway_http_limits.moc"
