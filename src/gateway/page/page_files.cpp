/*
 * Answers GET and HEAD for a fixed table of page files. addRoutes reads each file from the
 * resources once, when the routes are added, makes a tag from its bytes and gives copies of both
 * to a handler. A request then only runs fileResponse, which compares If-None-Match with the tag
 * and gives 200 with the body, or 304 without body and Content-Type.
 */
#include "page/page_files.h"

#include <QCryptographicHash>
#include <QFile>

using namespace Qt::StringLiterals;

namespace gateway::page {

namespace {

struct PageFile {
    QString path;     // as requested
    QString resource; // in the program's resources
    QByteArray contentType;
};

const PageFile Files[] = {
    {u"/"_s, u":/gateway/page/index.html"_s, "text/html; charset=utf-8"},
    {u"/page.css"_s, u":/gateway/page/page.css"_s, "text/css; charset=utf-8"},
    {u"/page.js"_s, u":/gateway/page/page.js"_s, "text/javascript; charset=utf-8"},
    {u"/lamp_on.svg"_s, u":/gateway/page/lamp_on.svg"_s, "image/svg+xml"},
    {u"/lamp_off.svg"_s, u":/gateway/page/lamp_off.svg"_s, "image/svg+xml"},
};

// frame-ancestors, base-uri and form-action do not fall back to default-src, so each is named.
constexpr char Policy[] =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

http::Response fileResponse(const PageFile &file, const QByteArray &body, const QByteArray &tag,
                            const http::Request &request)
{
    const bool unchanged = http::matchesTag(request.headers.value("If-None-Match"), tag);
    http::Response response;
    response.status = unchanged ? 304 : 200;
    if (!unchanged) {
        response.body = body;
        response.headers.add("Content-Type", file.contentType);
    }
    response.withHeader("ETag", tag)
        .withHeader("Cache-Control", "no-cache")
        .withHeader("Content-Security-Policy", Policy)
        .withHeader("X-Content-Type-Options", "nosniff")
        .withHeader("Referrer-Policy", "no-referrer");
    return response;
}

} // namespace

void addRoutes(http::Router &router)
{
    for (const PageFile &file : Files) {
        QFile resource(file.resource);
        // Opened outside the assertion, since a build with QT_NO_DEBUG does not evaluate its
        // condition.
        const bool opened = resource.open(QIODevice::ReadOnly);
        Q_ASSERT_X(opened, "page::addRoutes", "a page file missing from the resources");
        const QByteArray body = opened ? resource.readAll() : QByteArray();
        // The first 32 of the 64 hex digits, in the double quotes an ETag needs.
        const QByteArray tag =
            '"' + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(32) + '"';
        const auto handler = [file, body, tag](const http::Request &request, http::Responder out) {
            out.send(fileResponse(file, body, tag, request));
        };
        router.add("GET", file.path, {}, handler);
        router.add("HEAD", file.path, {}, handler);
    }
}

} // namespace gateway::page
