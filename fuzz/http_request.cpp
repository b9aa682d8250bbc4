// The fuzz target over the HTTP server's request handling that needs no socket: a request's
// head and body as raw bytes, through admit() and finish() to a route's handler, as the server
// does once MHD has parsed them; and the first look at the raw bytes that comes before MHD.

#include "targets.h"

#include "check.h"
#include "http/dispatch.h"
#include "http/head_check.h"
#include "http/json.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace fuzz {

namespace {

using namespace gateway::http;

// The handler's echo: the request's route, parameters, query and JSON body as JSON, written by
// the program's encoder, so that reading it back checks the encoder on every string the
// request held.
void echo(const Request &request, Responder out)
{
    json::Object parameters;
    for (auto it = request.parameters.begin(); it != request.parameters.end(); ++it)
        parameters.add(it.key(), it.value());
    QList<QByteArray> query;
    for (const auto &[key, value] : request.query)
        query.append(json::Object().add(u"key", key).add(u"value", value).bytes());
    out.send(Response::json(200, json::Object()
                                     .add(u"path", request.path)
                                     .addRaw(u"parameters", parameters.bytes())
                                     .addRaw(u"query", json::array(query))
                                     .addValue(u"json", request.json)
                                     .bytes()));
}

const Router &router()
{
    static const Router instance = [] {
        Router r;
        r.setTokens(*TokenTable::parse("s send\nr read\na send,read,admin,metrics\n", nullptr));
        r.add("GET", "/healthz", {}, echo);
        r.add("POST", "/v1/messages", {Scope::Send, true}, echo);
        r.add("GET", "/v1/messages", {Scope::Read}, echo);
        r.add("GET", "/v1/messages/{id}", {Scope::Read}, echo);
        r.add("DELETE", "/v1/messages/{id}", {Scope::Send}, echo);
        r.add("POST", "/v1/messages/{id}/retry", {Scope::Admin}, echo);
        r.add("POST", "/v1/alertmanager", {Scope::Send, true, 1024 * 1024}, echo);
        r.add("GET", "/metrics", {Scope::Metrics}, echo);
        return r;
    }();
    return instance;
}

// The head as MHD hands it over: the request line's method, target and version, then the
// fields "Name: value" with the value's blanks trimmed; a line without a colon is skipped
// (MHD refuses such a request before any of this runs).
RequestHead headOf(QByteArrayView head)
{
    RequestHead parsed;
    parsed.headerBytes = head.size() + 4;
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    const QList<QByteArray> requestLine = lines[0].trimmed().split(' ');
    parsed.method = requestLine.value(0);
    parsed.target = requestLine.value(1);
    parsed.version = requestLine.value(2, "HTTP/1.1");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            parsed.headers.add(lines[i].left(colon), lines[i].mid(colon + 1).trimmed());
    }
    return parsed;
}

void checkRefusal(const Response &answer)
{
    Reached &r = reached();
    static const int refusals[] = {400, 401, 403, 404, 405, 413, 415, 431, 501};
    FUZZ_CHECK(std::find(std::begin(refusals), std::end(refusals), answer.status) !=
               std::end(refusals));
    FUZZ_CHECK(answer.headers.value("Content-Type") == QByteArray("application/json"));
    QJsonParseError error{};
    const QJsonDocument body = QJsonDocument::fromJson(answer.body, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && body.isObject());
    FUZZ_CHECK(body.object().value("error").isString());
    FUZZ_CHECK(answer.headers.value("WWW-Authenticate").has_value() == (answer.status == 401));
    FUZZ_CHECK(answer.headers.value("Allow").has_value() == (answer.status == 405));
    switch (answer.status) {
    case 401:
        FUZZ_CHECK(answer.headers.value("WWW-Authenticate") == QByteArray("Bearer"));
        r.httpUnauthorized = true;
        break;
    case 403:
        r.httpForbidden = true;
        break;
    case 404:
    case 405:
        r.httpNoRoute = true;
        break;
    case 413:
        r.httpTooLarge = true;
        break;
    case 415:
        r.httpNotJson = true;
        break;
    default:
        r.httpBadRequest = true;
        break;
    }
}

// The first look at a connection's bytes: a refusal is one JSON answer that closes.
void checkFirstLook(QByteArrayView input, qsizetype limit)
{
    const HeadCheck look = checkHead(input, limit);
    FUZZ_CHECK((look.verdict == HeadCheck::Verdict::Refuse) == look.refusal.has_value());
    if (!look.refusal)
        return;
    const Response &answer = *look.refusal;
    FUZZ_CHECK(answer.status == 400 || answer.status == 431 || answer.status == 505);
    FUZZ_CHECK(QJsonDocument::fromJson(answer.body).object().value("error").isString());
    const QByteArray bytes = closingAnswer(answer);
    FUZZ_CHECK(bytes.startsWith("HTTP/1.1 " + QByteArray::number(answer.status) + ' '));
    FUZZ_CHECK(bytes.indexOf("\r\n\r\n") == bytes.size() - answer.body.size() - 4);
    FUZZ_CHECK(bytes.contains("\r\nConnection: close\r\n"));
}

} // namespace

int httpRequest(const std::uint8_t *data, std::size_t size)
{
    Reached &r = reached();
    const QByteArrayView input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype end = input.indexOf("\r\n\r\n");
    const QByteArrayView head = end < 0 ? input : input.first(end);
    const QByteArray body = end < 0 ? QByteArray() : input.sliced(end + 4).toByteArray();

    Limits limits;
    limits.headerBytes = 2048; // small, so that inputs reach it
    checkFirstLook(input, limits.headerBytes);
    Admission admission = admit(router(), limits, headOf(head));
    if (admission.answer) {
        FUZZ_CHECK(!admission.route);
        checkRefusal(*admission.answer);
        return 0;
    }
    FUZZ_CHECK(admission.route);
    const Route &route = *admission.route;
    Request &request = admission.request;
    // HEAD is answered wherever GET is, by the GET route.
    FUZZ_CHECK(request.method == route.method ||
               (request.method == "HEAD" && route.method == "GET"));
    FUZZ_CHECK(request.path.startsWith(u'/'));
    FUZZ_CHECK(admission.bodyLimit == route.options.bodyLimit);
    FUZZ_CHECK(!route.options.scope || request.scopes.testFlag(*route.options.scope));
    FUZZ_CHECK(request.parameters.size() == route.pattern.count(u'{'));

    // The server never hands over more than the limit: past it, a chunked body is cut off.
    if (body.size() > admission.bodyLimit) {
        checkRefusal(bodyTooLarge(admission.bodyLimit));
        return 0;
    }
    request.body = body;
    if (const auto answer = finish(route, request)) {
        FUZZ_CHECK(answer->status == 400 || answer->status == 413);
        checkRefusal(*answer);
        return 0;
    }

    Exchange exchange;
    route.handler(request, Responder(&exchange));
    FUZZ_CHECK(exchange.answer() && exchange.answer()->status == 200);
    r.httpHandled = true;
    // The echo reads back as the very strings the request held, lone surrogates included.
    QJsonParseError error{};
    const QJsonObject echoed = QJsonDocument::fromJson(exchange.answer()->body, &error).object();
    FUZZ_CHECK(error.error == QJsonParseError::NoError);
    FUZZ_CHECK(echoed.value("path").toString() == request.path);
    FUZZ_CHECK(echoed.value("json").toObject() == request.json);
    const QJsonObject parameters = echoed.value("parameters").toObject();
    for (auto it = request.parameters.begin(); it != request.parameters.end(); ++it)
        FUZZ_CHECK(parameters.value(it.key()).toString() == it.value());
    const QJsonArray query = echoed.value("query").toArray();
    FUZZ_CHECK(query.size() == request.query.size());
    for (qsizetype i = 0; i < query.size(); ++i) {
        FUZZ_CHECK(query[i].toObject().value("key").toString() == request.query[i].first);
        FUZZ_CHECK(query[i].toObject().value("value").toString() == request.query[i].second);
    }
    if (!request.query.isEmpty())
        r.httpQuery = true;
    if (!request.json.isEmpty())
        r.httpJsonBody = true;
    return 0;
}

} // namespace fuzz
