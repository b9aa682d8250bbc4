#pragma once

// The routes of the API: a method and a path pattern each ("/v1/messages/{id}/retry"; a
// segment in braces matches any one non-empty segment and is handed to the handler by name),
// with the scope a caller's token needs and what the body may be.

#include "http/request.h"
#include "http/responder.h"
#include "http/tokens.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace gateway::http {

// A route's handler: answers through the responder now or later (see responder.h).
using Handler = std::function<void(const Request &request, Responder responder)>;

// What a body may hold when the route says nothing: 16 KiB.
constexpr qsizetype DefaultBodyLimit = 16 * 1024;

struct RouteOptions {
    std::optional<Scope> scope; // nullopt: no token needed (GET /healthz)
    bool jsonBody = false;      // the body must be a JSON object: 415, 400 otherwise
    qsizetype bodyLimit = DefaultBodyLimit;
    bool anyToken = false; // without a scope: a known token is needed, whatever it may do
};

struct Route {
    QByteArray method;
    QString pattern;
    QStringList segments; // the pattern's, "{name}" for a parameter
    RouteOptions options;
    Handler handler;
};

class Router
{
public:
    void add(QByteArray method, const QString &pattern, RouteOptions options, Handler handler);

    struct Match {
        const Route *route = nullptr;       // the route for this method and path
        QHash<QString, QString> parameters; // its {names}
        QList<QByteArray> allowed;          // without a route: the methods the path has
    };
    // HEAD takes the GET route of a path without a HEAD route of its own (the server sends its
    // head alone). `segments`: the request's decoded path segments ("/v1/messages/17" gives "v1",
    // "messages", "17").
    Match match(QByteArrayView method, const QStringList &segments) const;

    // Every route added, in order.
    const QList<Route> &routes() const { return m_routes; }

    // The tokens checked on routes with a scope. Without any, every such route answers 401.
    void setTokens(TokenTable tokens) { m_tokens = std::move(tokens); }
    const TokenTable &tokens() const { return m_tokens; }

private:
    QList<Route> m_routes;
    TokenTable m_tokens;
};

} // namespace gateway::http
