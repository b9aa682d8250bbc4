/*
 * Looks up header fields and query items by walking their lists in order, and builds the answers
 * that routes give. Response::error goes through Response::json, which sets the content type,
 * while taggedFor hashes the body and asks matchesTag whether the client already holds it. The
 * body must be final by then, since a later change would no longer fit its tag.
 */
#include "http/request.h"

#include "http/json.h"

#include <QCryptographicHash>

namespace gateway::http {

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

void Headers::add(QByteArray name, QByteArray value)
{
    m_fields.append({std::move(name), std::move(value)});
}

void Headers::set(const QByteArray &name, QByteArray value)
{
    // The new field goes to the end of the list, not to the place of the one it replaces.
    m_fields.removeIf([&](const Field &field) { return sameName(field.first, name); });
    add(name, std::move(value));
}

std::optional<QByteArray> Headers::value(QByteArrayView name) const
{
    for (const Field &field : m_fields)
        if (sameName(field.first, name))
            return field.second;
    return std::nullopt;
}

QList<QByteArray> Headers::values(QByteArrayView name) const
{
    QList<QByteArray> found;
    for (const Field &field : m_fields)
        if (sameName(field.first, name))
            found.append(field.second);
    return found;
}

std::optional<QString> Request::queryValue(QStringView name) const
{
    for (const auto &[key, value] : query)
        if (key == name)
            return value;
    return std::nullopt;
}

QStringList Request::queryValues(QStringView name) const
{
    QStringList found;
    for (const auto &[key, value] : query)
        if (key == name)
            found.append(value);
    return found;
}

Response Response::json(int status, QByteArray json)
{
    Response response{status, {}, std::move(json)};
    response.headers.add("Content-Type", "application/json");
    return response;
}

Response Response::error(int status, const QString &what, const QString &field)
{
    // Before "::" the name json can only mean the namespace; the call in the last line finds the
    // member function.
    json::Object object;
    object.add(u"error", QStringView(what));
    if (!field.isEmpty())
        object.add(u"field", QStringView(field));
    return json(status, object.bytes());
}

Response &Response::taggedFor(const Request &request)
{
    // The first 32 of the 64 hex digits, in quotes: 34 bytes, with no comma that matchesTag's
    // split could cut at.
    const QByteArray tag =
        '"' + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(32) + '"';
    headers.add("ETag", tag);
    // An answer with another status gets the tag but keeps its body.
    if (status == 200 && matchesTag(request.headers.value("If-None-Match"), tag)) {
        status = 304;
        body.clear();
        // Without a body there is no content type to tell; the other fields stay, the new ETag
        // among them.
        Headers kept;
        for (const auto &[name, value] : headers.fields()) {
            if (name.compare("Content-Type", Qt::CaseInsensitive) != 0)
                kept.add(name, value);
        }
        headers = std::move(kept);
    }
    return *this;
}

bool matchesTag(const std::optional<QByteArray> &ifNoneMatch, const QByteArray &tag)
{
    if (!ifNoneMatch)
        return false;
    for (QByteArray candidate : ifNoneMatch->split(',')) {
        candidate = candidate.trimmed();
        // The weak mark is dropped before comparing, so W/"ab" matches "ab".
        if (candidate.startsWith("W/"))
            candidate = candidate.sliced(2);
        if (candidate == "*" || candidate == tag)
            return true;
    }
    return false;
}

Response Response::text(int status, QByteArray text, QByteArray contentType)
{
    Response response{status, {}, std::move(text)};
    response.headers.add("Content-Type", std::move(contentType));
    return response;
}

} // namespace gateway::http
