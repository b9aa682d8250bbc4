/*
 * Finds the route for a method and a path by trying the routes in the order they were added,
 * segment by segment. When the path fits but the method does not, match() gives the methods that
 * path has instead.
 */
#include "http/router.h"

namespace gateway::http {

namespace {

bool isParameter(const QString &segment)
{
    // "{}" has no name inside, so it counts as a literal segment.
    return segment.size() > 2 && segment.startsWith(u'{') && segment.endsWith(u'}');
}

bool matches(const Route &route, const QStringList &segments, QHash<QString, QString> *parameters)
{
    if (route.segments.size() != segments.size())
        return false;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString &expected = route.segments[i];
        if (isParameter(expected)) {
            if (segments[i].isEmpty())
                return false;
            if (parameters)
                parameters->insert(expected.mid(1, expected.size() - 2), segments[i]);
        } else if (expected != segments[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

void Router::add(QByteArray method, const QString &pattern, RouteOptions options, Handler handler)
{
    Q_ASSERT(pattern.startsWith(u'/'));
    // "/v1/messages" gives "v1" and "messages"; "/" gives one empty segment.
    Route route{std::move(method), pattern, pattern.mid(1).split(u'/'), options,
                std::move(handler)};
    m_routes.append(std::move(route));
}

Router::Match Router::match(QByteArrayView method, const QStringList &segments) const
{
    Match found;
    const Route *get = nullptr; // HEAD is served wherever GET is, unless a route of its own
    for (const Route &route : m_routes) {
        if (!matches(route, segments, nullptr))
            continue;
        if (route.method == method) {
            // Points into m_routes, so it holds only until the next add().
            found.route = &route;
            // Parameters are filled in only now, so that routes of other methods leave none
            // behind.
            matches(route, segments, &found.parameters);
            found.allowed.clear();
            return found;
        }
        // Only remembered here: a HEAD route may still follow in the list, and it goes first.
        if (route.method == "GET" && !get)
            get = &route;
        if (!found.allowed.contains(route.method))
            found.allowed.append(route.method);
        if (route.method == "GET" && !found.allowed.contains("HEAD"))
            found.allowed.append("HEAD");
    }
    if (get && method == "HEAD") {
        found.route = get;
        matches(*get, segments, &found.parameters);
        found.allowed.clear();
    }
    return found;
}

} // namespace gateway::http
