// The HTTP server over real sockets on loopback: routes, tokens, answers given later, and the
// limits a hostile client meets, with well-formed requests still answered meanwhile.

#include "http_client.h"

#include "http/json.h"
#include "http/server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

using namespace gateway::http;
using test_http::Client;
using test_http::Reply;

namespace {

const QByteArray SendToken = "send-and-read-token";
const QByteArray ReadToken = "read-only-token";

using Fields = QList<std::pair<QByteArray, QByteArray>>;

QList<std::pair<QByteArray, QByteArray>> bearer(const QByteArray &token)
{
    return {{"Authorization", "Bearer " + token}};
}

QList<std::pair<QByteArray, QByteArray>> jsonPost(const QByteArray &token)
{
    return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

QJsonObject jsonOf(const Reply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void routesAndMethods_data();
    void routesAndMethods();
    void tokens_data();
    void tokens();
    void jsonBodies_data();
    void jsonBodies();
    void keepAlive();
    void headWhereverGet_data();
    void headWhereverGet();
    void answerLater();
    void clientGoneWhileWaiting();
    void closeWithWaitingRequests();
    void https();
    void listenFails();

private:
    quint16 start(Limits limits = {});

    Router m_router;
    std::unique_ptr<Server> m_server;
    QList<Responder> m_later; // requests to /v1/later, answered by the test
    int m_endedLater = 0;
};

void TestHttpServer::init()
{
    m_router = Router();
    m_later.clear();
    m_endedLater = 0;
    m_router.setTokens(
        *TokenTable::parse(SendToken + " send,read\n" + ReadToken + " read\n", nullptr));
    m_router.add("GET", "/healthz", {},
                 [](const Request &, Responder out) { out.send(Response::text(200, "ok\n")); });
    m_router.add("GET", "/v1/messages/{id}", {Scope::Read}, [](const Request &r, Responder out) {
        out.send(Response::json(200, json::Object().add(u"id", r.parameter("id")).bytes()));
    });
    m_router.add("DELETE", "/v1/messages/{id}", {Scope::Send},
                 [](const Request &, Responder out) { out.send(Response::json(200, "{}")); });
    m_router.add("POST", "/v1/messages", {Scope::Send, true}, [](const Request &r, Responder out) {
        out.send(
            Response::json(201, json::encode(r.json)).withHeader("Location", "/v1/messages/1"));
    });
    m_router.add("POST", "/v1/alertmanager", {Scope::Send, true, 1024 * 1024},
                 [](const Request &r, Responder out) {
                     out.send(Response::json(
                         201, json::Object().add(u"bytes", qint64{r.body.size()}).bytes()));
                 });
    m_router.add("GET", "/v1/later", {Scope::Read}, [this](const Request &, Responder out) {
        connect(out.exchange(), &Exchange::ended, this, [this] { ++m_endedLater; });
        m_later.append(out);
    });
}

void TestHttpServer::cleanup()
{
    m_server.reset();
}

quint16 TestHttpServer::start(Limits limits)
{
    m_server = std::make_unique<Server>(m_router);
    ServerOptions options;
    options.listen = {QHostAddress(QHostAddress::LocalHost), 0};
    options.limits = limits;
    if (!m_server->listen(options))
        qFatal("cannot listen: %s", qPrintable(m_server->errorString()));
    return m_server->port();
}

void TestHttpServer::routesAndMethods_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("allow");

    QTest::newRow("healthz") << QByteArray("GET") << QByteArray("/healthz") << 200 << QByteArray();
    QTest::newRow("parameter") << QByteArray("GET") << QByteArray("/v1/messages/17") << 200
                               << QByteArray();
    QTest::newRow("unknown path") << QByteArray("GET") << QByteArray("/v1/nothing") << 404
                                  << QByteArray();
    QTest::newRow("trailing slash")
        << QByteArray("GET") << QByteArray("/healthz/") << 404 << QByteArray();
    QTest::newRow("empty parameter")
        << QByteArray("GET") << QByteArray("/v1/messages/") << 404 << QByteArray();
    QTest::newRow("extra segment")
        << QByteArray("GET") << QByteArray("/v1/messages/1/x") << 404 << QByteArray();
    QTest::newRow("wrong method") << QByteArray("PUT") << QByteArray("/v1/messages/17") << 405
                                  << QByteArray("GET, HEAD, DELETE");
    QTest::newRow("post to healthz")
        << QByteArray("POST") << QByteArray("/healthz") << 405 << QByteArray("GET, HEAD");
    QTest::newRow("bad escape") << QByteArray("GET") << QByteArray("/v1/messages/%zz") << 400
                                << QByteArray();
}

void TestHttpServer::routesAndMethods()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, allow);

    Client client(start());
    const auto reply = client.exchange(method, target, bearer(SendToken));
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QCOMPARE(reply->header("Allow"), allow);
    if (status >= 400) {
        QCOMPARE(reply->header("Content-Type"), QByteArray("application/json"));
        QVERIFY(jsonOf(*reply).value("error").isString());
    }
    // A refusal of a request without a body keeps the connection for the next one.
    const auto next = client.exchange("GET", "/healthz");
    QVERIFY(next);
    QCOMPARE(next->status, 200);
}

void TestHttpServer::tokens_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");

    const QByteArray read = "/v1/messages/1";
    QTest::newRow("missing") << QByteArray() << read << 401;
    QTest::newRow("right") << "Bearer " + ReadToken << read << 200;
    QTest::newRow("scheme in any case") << "bEARER " + ReadToken << read << 200;
    QTest::newRow("wrong") << QByteArray("Bearer not-a-token") << read << 401;
    QTest::newRow("prefix of a token") << "Bearer " + ReadToken.left(5) << read << 401;
    QTest::newRow("token and more") << "Bearer " + ReadToken + "x" << read << 401;
    QTest::newRow("basic") << QByteArray("Basic dXNlcjpwYXNz") << read << 401;
    QTest::newRow("scheme alone") << QByteArray("Bearer") << read << 401;
    QTest::newRow("two tokens") << "Bearer " + ReadToken + " " + ReadToken << read << 401;
    QTest::newRow("scope missing") << "Bearer " + ReadToken << QByteArray("DELETE") << 403;
    QTest::newRow("scope present") << "Bearer " + SendToken << QByteArray("DELETE") << 200;
    QTest::newRow("no scope needed") << QByteArray() << QByteArray("/healthz") << 200;
}

void TestHttpServer::tokens()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, target);
    QFETCH(int, status);

    QByteArray method = "GET";
    if (target == "DELETE") {
        method = "DELETE";
        target = "/v1/messages/1";
    }
    QList<std::pair<QByteArray, QByteArray>> headers;
    if (!authorization.isEmpty())
        headers.append({"Authorization", authorization});
    Client client(start());
    const auto reply = client.exchange(method, target, headers);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QCOMPARE(reply->header("WWW-Authenticate"),
             status == 401 ? QByteArray("Bearer") : QByteArray());
    if (status == 403)
        QCOMPARE(jsonOf(*reply).value("error").toString(),
                 u"the token lacks the scope send"_s);
}

void TestHttpServer::jsonBodies_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray json = "application/json";
    QTest::newRow("object") << json << QByteArray(R"({"to":"1","text":"x"})") << 201
                            << QByteArray(R"({"text":"x","to":"1"})");
    QTest::newRow("charset") << QByteArray("application/json; charset=utf-8") << QByteArray("{}")
                             << 201 << QByteArray("{}");
    QTest::newRow("charset quoted, any case") << QByteArray("Application/JSON;charset=\"UTF-8\"")
                                              << QByteArray("{}") << 201 << QByteArray("{}");
    QTest::newRow("lone surrogate and NUL carried")
        << json << QByteArray(R"({"t":"\ud800\u0000\u00e9"})") << 201
        << QByteArray("{\"t\":\"\\ud800\\u0000\xc3\xa9\"}");
    QTest::newRow("other charset") << QByteArray("application/json; charset=latin1")
                                   << QByteArray("{}") << 415 << QByteArray();
    QTest::newRow("text") << QByteArray("text/plain") << QByteArray("{}") << 415 << QByteArray();
    QTest::newRow("no type") << QByteArray() << QByteArray("{}") << 415 << QByteArray();
    QTest::newRow("not JSON") << json << QByteArray("{to:1}") << 400
                              << QByteArray(R"({"error":"the body is not JSON"})");
    QTest::newRow("empty") << json << QByteArray() << 400
                           << QByteArray(R"({"error":"the body is not JSON"})");
    QTest::newRow("array") << json << QByteArray("[1]") << 400
                           << QByteArray(R"({"error":"the body is not a JSON object"})");
    QTest::newRow("trailing garbage")
        << json << QByteArray("{} {}") << 400 << QByteArray(R"({"error":"the body is not JSON"})");
    QTest::newRow("not UTF-8") << json << QByteArray("{\"a\":\"\xff\"}") << 400
                               << QByteArray(R"({"error":"the body is not JSON"})");
}

void TestHttpServer::jsonBodies()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);

    QList<std::pair<QByteArray, QByteArray>> headers = bearer(SendToken);
    if (!contentType.isEmpty())
        headers.append({"Content-Type", contentType});
    Client client(start());
    const auto reply = client.exchange("POST", "/v1/messages", headers, body);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    if (!answer.isEmpty())
        QCOMPARE(reply->body, answer);
    if (status == 201)
        QCOMPARE(reply->header("Location"), QByteArray("/v1/messages/1"));
}

void TestHttpServer::headWhereverGet_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("token");
    QTest::newRow("healthz") << QByteArray("/healthz") << QByteArray();
    QTest::newRow("a message") << QByteArray("/v1/messages/17") << ReadToken;
    QTest::newRow("no such path") << QByteArray("/v1/nothing") << QByteArray();
    QTest::newRow("without its token") << QByteArray("/v1/messages/17") << QByteArray();
}

// HEAD, as health checkers send it: the GET's status and head, its length, and no body (the
// connection's next answer follows the head at once).
void TestHttpServer::headWhereverGet()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, token);

    Client getClient(start());
    const auto get = getClient.exchange("GET", target, token.isEmpty() ? Fields{} : bearer(token));
    QVERIFY(get);
    Client client(m_server->port());
    QVERIFY(client.waitConnected());
    const Fields auth = token.isEmpty() ? Fields{} : bearer(token);
    client.send(test_http::requestBytes("HEAD", target, auth) +
                test_http::requestBytes("GET", "/healthz", {{"Connection", "close"}}));
    QVERIFY(client.waitClosed());
    const QByteArray bytes = client.unread();
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    const QByteArray head = bytes.left(headEnd);
    QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(get->status) + " "),
             head.constData());
    QVERIFY(head.contains("\r\nContent-Length: " + QByteArray::number(get->body.size())));
    QVERIFY(head.contains("\r\nContent-Type: " + get->header("Content-Type")));
    QVERIFY2(bytes.sliced(headEnd + 4).startsWith("HTTP/1.1 200 "),
             bytes.sliced(headEnd + 4).left(40).constData());
}

void TestHttpServer::keepAlive()
{
    Client client(start());
    for (int i = 0; i < 20; ++i) {
        const auto reply = client.exchange("POST", "/v1/messages", jsonPost(SendToken),
                                           R"({"n":)" + QByteArray::number(i) + "}");
        QVERIFY(reply);
        QCOMPARE(reply->status, 201);
        QCOMPARE(jsonOf(*reply).value("n").toInt(), i);
    }
    // Two requests in one write are answered in order.
    client.send(test_http::requestBytes("GET", "/v1/messages/a", bearer(ReadToken)) +
                test_http::requestBytes("GET", "/v1/messages/b", bearer(ReadToken)));
    QCOMPARE(jsonOf(*client.reply()).value("id").toString(), u"a"_s);
    QCOMPARE(jsonOf(*client.reply()).value("id").toString(), u"b"_s);
    QVERIFY(client.isOpen());
    QCOMPARE(m_server->statistics().connections, 1);
}

void TestHttpServer::answerLater()
{
    const quint16 port = start();
    Client first(port);
    Client second(port);
    first.send(test_http::requestBytes("GET", "/v1/later", bearer(ReadToken)));
    second.send(test_http::requestBytes("GET", "/v1/later", bearer(ReadToken)));
    QTRY_COMPARE(m_later.size(), 2);
    QCOMPARE(m_server->statistics().waiting, 2);

    // Others are answered while those two wait.
    Client third(port);
    QCOMPARE(third.exchange("GET", "/healthz")->status, 200);

    // Answered in the other order; each answer reaches its own client.
    QVERIFY(m_later[1].isOpen());
    m_later[1].send(Response::json(200, R"({"which":2})"));
    const auto secondReply = second.reply();
    QVERIFY(secondReply);
    QCOMPARE(secondReply->body, QByteArray(R"({"which":2})"));
    QVERIFY(!m_later[1].isOpen());
    m_later[1].send(Response::json(500, "{}")); // a second answer does nothing

    m_later[0].sendError(409, u"busy"_s, u"id"_s);
    const auto firstReply = first.reply();
    QVERIFY(firstReply);
    QCOMPARE(firstReply->status, 409);
    QCOMPARE(firstReply->body, QByteArray(R"({"error":"busy","field":"id"})"));
    QTRY_COMPARE(m_endedLater, 2);
    QTRY_VERIFY(!m_later[0].exchange() && !m_later[1].exchange());
    QCOMPARE(m_server->statistics().waiting, 0);

    // The connection goes on after an answer given later.
    QCOMPARE(first.exchange("GET", "/healthz")->status, 200);
}

void TestHttpServer::clientGoneWhileWaiting()
{
    const quint16 port = start();
    {
        Client client(port);
        client.send(test_http::requestBytes("GET", "/v1/later", bearer(ReadToken)));
        QTRY_COMPARE(m_later.size(), 1);
        client.socket().abort(); // a reset
    }
    {
        Client client(port);
        client.send(test_http::requestBytes("GET", "/v1/later", bearer(ReadToken)));
        QTRY_COMPARE(m_later.size(), 2);
        client.socket().disconnectFromHost(); // a FIN
        QTRY_COMPARE(client.socket().state(), QAbstractSocket::UnconnectedState);
    }
    // Both exchanges end without an answer; answering them does nothing.
    QTRY_COMPARE(m_endedLater, 2);
    QVERIFY(!m_later[0].isOpen());
    QVERIFY(!m_later[1].isOpen());
    m_later[0].send(Response::json(200, "{}"));
    m_later[1].send(Response::json(200, "{}"));
    QTRY_COMPARE(m_server->statistics().connections, 0);
    QCOMPARE(m_server->statistics().clientsGone, 2);
    QTRY_VERIFY(!m_later[0].exchange() && !m_later[1].exchange());
    QCOMPARE(Client(port).exchange("GET", "/healthz")->status, 200);
}

void TestHttpServer::closeWithWaitingRequests()
{
    Client client(start());
    client.send(test_http::requestBytes("GET", "/v1/later", bearer(ReadToken)));
    QTRY_COMPARE(m_later.size(), 1);
    m_server->close();
    QCOMPARE(m_endedLater, 1);
    QVERIFY(!m_later[0].exchange());
    m_later[0].send(Response::json(200, "{}"));
    QVERIFY(client.waitClosed());

    // Closed from a handler: once the handler has returned.
    const quint16 port = start();
    m_router.add("POST", "/v1/stop", {}, [this](const Request &, Responder out) {
        m_server->close();
        out.send(Response::json(200, "{}"));
    });
    Client stopper(port);
    stopper.send(test_http::requestBytes("POST", "/v1/stop"));
    QTRY_VERIFY(!m_server->isListening());
    QVERIFY(stopper.waitClosed());
}

void TestHttpServer::https()
{
    if (!Server::tlsAvailable())
        QSKIP("this libmicrohttpd was built without TLS");
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here for the client");
    const QString openssl = QStandardPaths::findExecutable("openssl");
    if (openssl.isEmpty())
        QSKIP("no openssl to make the test's certificate");

    QTemporaryDir dir;
    QProcess make;
    make.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                         dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
    QVERIFY(make.waitForFinished(30000));
    QCOMPARE(make.exitCode(), 0);
    QFile certificate(dir.filePath("cert.pem"));
    QFile key(dir.filePath("key.pem"));
    QVERIFY(certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));

    m_server = std::make_unique<Server>(m_router);
    ServerOptions options;
    options.listen = {QHostAddress(QHostAddress::LocalHost), 0};
    options.tlsCertificate = certificate.readAll();
    options.tlsKey = key.readAll();
    QVERIFY2(m_server->listen(options), qPrintable(m_server->errorString()));
    QVERIFY(m_server->isTls());

    Client client(m_server->port(), options.tlsCertificate);
    QVERIFY(client.waitConnected());
    QVERIFY(client.socket().sessionProtocol() >= QSsl::TlsV1_2);
    QCOMPARE(client.exchange("GET", "/healthz")->status, 200);
    const auto reply = client.exchange("GET", "/v1/messages/7", bearer(ReadToken));
    QVERIFY(reply);
    QCOMPARE(reply->body, QByteArray(R"({"id":"7"})"));

    // A request answered later, over TLS too.
    client.send(test_http::requestBytes("GET", "/v1/later", bearer(ReadToken)));
    QTRY_COMPARE(m_later.size(), 1);
    m_later[0].send(Response::json(200, R"({"late":true})"));
    QCOMPARE(client.reply()->body, QByteArray(R"({"late":true})"));

    // Plain HTTP gets no answer there.
    Client plain(m_server->port());
    plain.send(test_http::requestBytes("GET", "/healthz"));
    QVERIFY(plain.waitClosed());
    QVERIFY(!plain.unread().startsWith("HTTP/"));

    // A key that does not read is refused at the start.
    Server broken(m_router);
    options.tlsKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    QVERIFY(!broken.listen(options));
    QVERIFY(!broken.isListening());
}

void TestHttpServer::listenFails()
{
    const quint16 port = start();
    Server second(m_router);
    ServerOptions options;
    options.listen = {QHostAddress(QHostAddress::LocalHost), port};
    QVERIFY(!second.listen(options));
    QVERIFY2(second.errorString().startsWith(
                 u"cannot listen on 127.0.0.1:%1: "_s.arg(port)),
             qPrintable(second.errorString()));
    QCOMPARE(Client(port).exchange("GET", "/healthz")->status, 200);

    // IPv6 loopback, when the system has it.
    Server v6(m_router);
    options.listen = {QHostAddress(QHostAddress::LocalHostIPv6), 0};
    if (!v6.listen(options))
        QSKIP("no IPv6 loopback here");
    QSslSocket socket;
    socket.connectToHost(QHostAddress::LocalHostIPv6, v6.port());
    QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
    socket.write(test_http::requestBytes("GET", "/healthz"));
    QTRY_VERIFY(socket.bytesAvailable() > 0 && socket.peek(12) == "HTTP/1.1 200");
}

QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_gateway_http_server.moc"
