#pragma once

// A request as the routes see it, and the answer they give.

#include "http/tokens.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace gateway::http {

// Header fields in the order they came; names compare in any case.
class Headers
{
public:
    using Field = std::pair<QByteArray, QByteArray>;

    void add(QByteArray name, QByteArray value);
    // Replaces every field of that name by this one.
    void set(const QByteArray &name, QByteArray value);

    // The first value of the field, or nullopt when it is absent.
    std::optional<QByteArray> value(QByteArrayView name) const;
    QList<QByteArray> values(QByteArrayView name) const;
    bool contains(QByteArrayView name) const { return value(name).has_value(); }

    const QList<Field> &fields() const { return m_fields; }

private:
    QList<Field> m_fields;
};

// The query's items in order, decoded ('+' and %XX) as UTF-8.
using QueryItems = QList<std::pair<QString, QString>>;

struct Request {
    QByteArray method;
    QByteArray target; // as it came: path and query, still encoded
    QString path;      // decoded
    QueryItems query;
    QHash<QString, QString> parameters; // the route's {names}, decoded
    Headers headers;
    QHostAddress peer;
    quint16 peerPort = 0;
    QByteArray body;
    QJsonObject json; // the body, on routes that take a JSON object
    Scopes scopes;    // those of the caller's token (none on routes without a scope)
    QString client;   // the caller's clientOf(token); empty on routes without a scope

    QString parameter(const QString &name) const { return parameters.value(name); }
    // The first value of a query item, or nullopt when there is none.
    std::optional<QString> queryValue(QStringView name) const;
    QStringList queryValues(QStringView name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    QByteArray body;

    // A JSON body, Content-Type application/json.
    static Response json(int status, QByteArray json);
    // {"error": "...", "field": "..."} (field only when one is at fault).
    static Response error(int status, const QString &what, const QString &field = {});
    static Response text(int status, QByteArray text,
                         QByteArray contentType = "text/plain; charset=utf-8");

    Response &withHeader(QByteArray name, QByteArray value)
    {
        headers.add(std::move(name), std::move(value));
        return *this;
    }

    // This answer with an entity tag made from its body (a strong one: the same bytes give the
    // same tag); 304 without the body when the request's If-None-Match names the tag.
    Response &taggedFor(const Request &request);
};

// Whether If-None-Match names this entity tag (weakly compared, as for a GET) or is "*".
bool matchesTag(const std::optional<QByteArray> &ifNoneMatch, const QByteArray &tag);

// Whether an HTTP status code may be sent: 100 to 599.
constexpr bool isValidStatus(int status)
{
    return status >= 100 && status <= 599;
}

} // namespace gateway::http
