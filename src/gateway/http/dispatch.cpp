/*
 * Turns the parts of a request into either an answer or a request ready for its handler, with no
 * state kept between calls. admit() runs its checks in a fixed order: the head as a whole, then
 * the route, the token, and only then the body's framing, length and type. The first check that
 * fails gives the answer, so this order decides what a request with several faults is told. The
 * route and request that admit() fills in go on to finish() once the body is in, and that adds the
 * parsed JSON.
 */
#include "http/dispatch.h"

#include "http/json.h"

#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace gateway::http {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Negative, so that decoded() can tell a bad digit from the digit 0.
    return -1;
}

// %XX decoded (and '+' as a space in a query), then read as UTF-8; nullopt when an escape is
// bad or the bytes are not UTF-8.
std::optional<QString> decoded(QByteArrayView part, bool plusIsSpace)
{
    // The escapes are undone into bytes first and read as UTF-8 afterwards, since one character
    // may span several of them: "%C3%A9" is a single é.
    QByteArray bytes;
    bytes.reserve(part.size());
    for (qsizetype i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            // Both digits must lie inside this part: "%4" has size 2, and 0 + 2 >= 2 refuses it,
            // while "%41" passes and gives 4 * 16 + 1 = 65, an "A".
            if (i + 2 >= part.size())
                return std::nullopt;
            const int high = hexValue(part[i + 1]);
            const int low = hexValue(part[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            bytes += ' ';
        } else {
            bytes += c;
        }
    }
    // Stateless makes a sequence cut off at the end of the part an error; otherwise the decoder
    // would hold it back for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

// HTTP asks for a WWW-Authenticate field in every 401, so the 401 answers of admit() are made
// here.
Response unauthorized(const QString &what)
{
    return Response::error(401, what).withHeader("WWW-Authenticate", "Bearer");
}

// The body's framing from Content-Length and Transfer-Encoding: the length announced (-1 for
// chunked), or the answer to a framing that is refused.
struct Framing {
    // 0 stands for no body, whether no length was sent or a length of 0; it is also the filler
    // beside a refusal, so look at the refusal first.
    qint64 length = 0;
    std::optional<Response> refusal;
};

Framing framingOf(const Headers &headers)
{
    const QList<QByteArray> lengths = headers.values("Content-Length");
    const QList<QByteArray> encodings = headers.values("Transfer-Encoding");
    if (!encodings.isEmpty()) {
        // With both fields present, two readers of the same bytes could disagree on where the body
        // ends, so neither field is preferred.
        if (!lengths.isEmpty())
            return {0, Response::error(400, u"both Content-Length and "
                                                           "Transfer-Encoding"_s)};
        if (encodings.size() != 1 || encodings[0].trimmed().toLower() != "chunked")
            return {0, Response::error(501, u"only the chunked transfer coding "
                                                           "is understood"_s)};
        return {-1, std::nullopt};
    }
    if (lengths.isEmpty())
        return {0, std::nullopt};
    const QByteArray text = lengths[0].trimmed();
    // At most 18 digits keeps the number below 2^63 (about 9.2 * 10^18), so toLongLong() below
    // cannot overflow. A sign fails the digit test, and a repeated field is refused even when both
    // values agree.
    bool ok = lengths.size() == 1 && !text.isEmpty() && text.size() <= 18;
    for (const char c : text)
        ok = ok && c >= '0' && c <= '9';
    if (!ok)
        return {0, Response::error(400, u"a bad Content-Length"_s)};
    return {text.toLongLong(), std::nullopt};
}

} // namespace

std::optional<Target> parseTarget(QByteArrayView target)
{
    if (!target.startsWith('/'))
        return std::nullopt;
    const qsizetype question = target.indexOf('?');
    const QByteArrayView path = question < 0 ? target : target.first(question);
    const QByteArrayView query = question < 0 ? QByteArrayView() : target.sliced(question + 1);

    Target parsed;
    // Split before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c" gives "a/b"
    // and "c". The joined path reads "/a/b/c" and no longer shows the difference, which is why
    // admit() routes on the segments. "/" gives one empty segment.
    for (const QByteArrayView segment : path.sliced(1).toByteArray().split('/')) {
        auto text = decoded(segment, false);
        if (!text)
            return std::nullopt;
        parsed.segments.append(*text);
    }
    parsed.path = QLatin1Char('/') + parsed.segments.join(QLatin1Char('/'));
    if (!query.isEmpty()) {
        for (const QByteArrayView item : query.toByteArray().split('&')) {
            if (item.isEmpty())
                continue;
            // Only the first "=" divides: "a=b=c" is key "a" with value "b=c". An item without one
            // is a key with an empty value, and a repeated key is appended again.
            const qsizetype equals = item.indexOf('=');
            const auto key = decoded(equals < 0 ? item : item.first(equals), true);
            const auto value =
                decoded(equals < 0 ? QByteArrayView() : item.sliced(equals + 1), true);
            if (!key || !value)
                return std::nullopt;
            parsed.query.append({*key, *value});
        }
    }
    return parsed;
}

bool isJsonContentType(QByteArrayView contentType)
{
    // split() gives at least one part even for an empty value, so parts[0] exists.
    // "application/json;" has an empty second part and is refused further down.
    const QList<QByteArray> parts = contentType.toByteArray().split(';');
    if (parts[0].trimmed().toLower() != "application/json")
        return false;
    if (parts.size() == 1)
        return true;
    if (parts.size() != 2)
        return false;
    QByteArray parameter = parts[1].trimmed().toLower();
    parameter.replace("\"", "");
    return parameter == "charset=utf-8";
}

Response bodyTooLarge(qsizetype limit)
{
    return Response::error(413, u"the body is over %1 bytes"_s.arg(limit));
}

Admission admit(const Router &router, const Limits &limits, RequestHead head)
{
    Admission admission;
    // Moves the admission out, so it must be used only in a return. Whatever was set before, such
    // as bodyFollows, goes along with the answer.
    const auto answer = [&admission](Response response) {
        admission.answer = std::move(response);
        return std::move(admission);
    };

    if (head.headerBytes > limits.headerBytes)
        return answer(Response::error(
            431, u"the request's head is over %1 bytes"_s.arg(limits.headerBytes)));
    const auto target = parseTarget(head.target);
    if (!target)
        return answer(Response::error(400, u"a bad request target"_s));
    // "Transfer-Encoding : chunked" is no field of that name here, but may be one to a proxy in
    // front: a request framed two ways is refused (RFC 9112, 5.1).
    for (const auto &[name, value] : head.headers.fields()) {
        if (name.isEmpty() || name.contains(' ') || name.contains('\t'))
            return answer(Response::error(400, u"a header field name holds a blank"_s));
    }
    // HTTP/1.1 wants exactly one Host (RFC 9112, 3.2); MHD's own check answers with a
    // malformed response, so it is made here.
    const qsizetype hosts = head.headers.values("Host").size();
    // An HTTP/1.0 request may leave Host out, but two of them are refused in that version too.
    if (hosts > 1 || (hosts == 0 && head.version != "HTTP/1.0"))
        return answer(Response::error(400, u"one Host header is needed"_s));
    const Framing framing = framingOf(head.headers);
    // Worked out before the route is looked up, so the 404, 405, 401 and 403 answers below also
    // say whether a body is on its way. A refused framing counts as a body, since its length is
    // unknown.
    admission.bodyFollows = framing.length != 0 || framing.refusal;

    // Comes before the token check: an unknown path is a 404 and a wrong method a 405 with or
    // without a token.
    Router::Match match = router.match(head.method, target->segments);
    if (!match.route) {
        if (match.allowed.isEmpty())
            return answer(Response::error(404, u"no such resource"_s));
        return answer(Response::error(405, u"method not allowed"_s)
                          .withHeader("Allow", match.allowed.join(", ")));
    }
    const Route &route = *match.route;

    Scopes scopes;
    QString client;
    if (route.options.scope || route.options.anyToken) {
        const QList<QByteArray> authorizations = head.headers.values("Authorization");
        if (authorizations.isEmpty())
            return answer(unauthorized(u"an Authorization: Bearer token is "
                                                      "needed"_s));
        // Two Authorization fields count as no usable token, rather than one of them being picked.
        const auto token =
            authorizations.size() == 1 ? bearerToken(authorizations[0]) : std::nullopt;
        const auto granted = token ? router.tokens().scopesOf(*token) : std::nullopt;
        if (!granted)
            return answer(unauthorized(u"the token is not known"_s));
        if (route.options.scope && !granted->testFlag(*route.options.scope))
            return answer(Response::error(403, u"the token lacks the scope %1"_s
                                                   .arg(scopeName(*route.options.scope))));
        // On a route that asks for no token these two stay empty, even when the client sent one.
        scopes = *granted;
        client = clientOf(*token);
    }

    // Held back until here, so that a client without the right token gets its 401 or 403 first.
    if (framing.refusal)
        return answer(*framing.refusal);
    // A chunked body has length -1 and passes here; its size is known only as it arrives, and
    // finish() measures it.
    if (framing.length > route.options.bodyLimit)
        return answer(bodyTooLarge(route.options.bodyLimit));
    if (route.options.jsonBody) {
        const QList<QByteArray> types = head.headers.values("Content-Type");
        if (types.size() != 1 || !isJsonContentType(types[0]))
            return answer(Response::error(415, u"the body must be "
                                                              "application/json"_s));
    }

    // Set only after the last check, so a null route goes with a set answer. From here on the
    // head's parts are moved out, and head must not be read after that.
    admission.route = &route;
    admission.bodyLimit = route.options.bodyLimit;
    Request &request = admission.request;
    request.method = std::move(head.method);
    request.target = std::move(head.target);
    request.path = target->path;
    request.query = target->query;
    request.parameters = std::move(match.parameters);
    request.headers = std::move(head.headers);
    request.peer = head.peer;
    request.peerPort = head.peerPort;
    request.scopes = scopes;
    request.client = client;
    return admission;
}

std::optional<Response> finish(const Route &route, Request &request)
{
    // The announced length was checked in admit(), but a chunked body announced none.
    if (request.body.size() > route.options.bodyLimit)
        return bodyTooLarge(route.options.bodyLimit);
    if (!route.options.jsonBody)
        return std::nullopt;
    json::ParseProblem problem{};
    auto object = json::parseObject(request.body, &problem);
    // parseObject() fills in the problem each time it returns nothing, so the switch picks the
    // answer from it.
    if (!object) {
        switch (problem) {
        case json::ParseProblem::NotJson:
            return Response::error(400, u"the body is not JSON"_s);
        case json::ParseProblem::NotObject:
            return Response::error(400, u"the body is not a JSON object"_s);
        case json::ParseProblem::DuplicateName:
            return Response::error(400, u"the body has an object with a field twice"_s);
        }
    }
    request.json = std::move(*object);
    return std::nullopt;
}

} // namespace gateway::http
