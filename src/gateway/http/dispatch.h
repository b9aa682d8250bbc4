#pragma once

// What the server decides about a request without a socket: the route, the token, the framing
// of the body, its type and its JSON. The server calls admit() once the head of a request is
// in and finish() once its body is; the fuzz target calls them on raw request parts.

#include "http/request.h"
#include "http/router.h"

#include <chrono>
#include <optional>

namespace gateway::http {

// The limits a client meets.
struct Limits {
    qsizetype headerBytes = 16 * 1024;       // request line and header fields, as sent
    int connections = 256;                   // served at once; beyond them, 503
    int overflowConnections = 64;            // how many beyond `connections` get that 503
    int connectionsPerAddress = 64;          // from one address, overflow included
    std::chrono::seconds requestTimeout{30}; // to send a whole request, head and body
};

struct RequestHead {
    QByteArray method;
    QByteArray version = "HTTP/1.1";
    QByteArray target; // the request line's, as sent
    Headers headers;
    qsizetype headerBytes = 0; // the size of the request line and the header fields
    QHostAddress peer;
    quint16 peerPort = 0;
};

struct Admission {
    // Set: the answer, given without reading the body.
    std::optional<Response> answer;
    // Otherwise the route and the request without its body, which may be bodyLimit bytes.
    const Route *route = nullptr;
    Request request;
    qsizetype bodyLimit = 0;
    // Whether a body follows the head (a Content-Length above 0, or chunked).
    bool bodyFollows = false;
};

Admission admit(const Router &router, const Limits &limits, RequestHead head);

// The body is in (at most the admission's bodyLimit bytes, in request.body): the answer to give
// at once, or nullopt when the route's handler takes the request (request.json set on routes
// that take JSON).
std::optional<Response> finish(const Route &route, Request &request);

// The answer to a body that grew past the limit.
Response bodyTooLarge(qsizetype limit);

// Splits a request target into its decoded path segments and query items; nullopt when it is
// not in origin form, or holds a bad %-escape or bytes that are not UTF-8 once decoded.
struct Target {
    QString path;
    QStringList segments;
    QueryItems query;
};
std::optional<Target> parseTarget(QByteArrayView target);

// Whether a Content-Type is JSON: application/json, with at most charset=utf-8.
bool isJsonContentType(QByteArrayView contentType);

} // namespace gateway::http
