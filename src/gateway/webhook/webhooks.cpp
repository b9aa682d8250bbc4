/*
 * Keeps a map of running endpoints in step with the configuration and answers requests about them.
 * configure() loads secrets and certificates, swaps in the new map and registers its names in the
 * store; until a first registration succeeds, eventsMayBeWaiting() wakes nobody. Store work goes
 * as closures to the store's thread and the answers come back on this object's thread, where
 * m_endpoints is read and changed.
 */
#include "webhook/webhooks.h"

#include "api/resources.h"
#include "http/json.h"
#include "base/log.h"

#include <QDateTime>
#include <QFile>

using namespace Qt::StringLiterals;

using gateway::base::FilePath;
using gateway::base::LogPriority;
using gateway::base::SystemText;

namespace gateway::webhook {

namespace {

using http::Request;
using http::Responder;
using http::Response;

// Escapes a name for a quoted label value in the metrics text. Backslashes go first: done second,
// they would double the ones just put before quotes. a"b becomes a\"b, and a\b becomes a\\b.
QString label(const QString &name)
{
    QString escaped = name;
    escaped.replace(u"\\"_s, u"\\\\"_s).replace(u"\""_s, u"\\\""_s);
    return escaped;
}

} // namespace

// No timer runs yet: configure() starts the purge and, on a shared database, the fleet look;
// m_registerAgain runs once after a failed background registration.
Webhooks::Webhooks(const QString &storeUrl, const QString &holder, QObject *parent)
    : QObject(parent), m_store(storeUrl, holder)
{
    m_purge.setInterval(PurgeInterval);
    connect(&m_purge, &QTimer::timeout, this, &Webhooks::purge);
    m_fleetLook.setInterval(FleetLookInterval);
    connect(&m_fleetLook, &QTimer::timeout, this, &Webhooks::eventsMayBeWaiting);
    m_registerAgain.setSingleShot(true);
    m_registerAgain.setInterval(std::chrono::seconds(5));
    connect(&m_registerAgain, &QTimer::timeout, this, &Webhooks::registerEndpoints);
}

void Webhooks::setLog(base::Log *log)
{
    m_logTo = log;
    m_log.set(log);
    for (const auto &[name, endpoint] : m_endpoints)
        endpoint->setLog(log);
}

Webhooks::~Webhooks()
{
    // The endpoints were given a reference to m_store, so they go while it still exists, whatever
    // order the members are declared in.
    m_endpoints.clear();
}

Endpoint *Webhooks::endpoint(const QString &name) const
{
    const auto found = m_endpoints.find(name);
    return found == m_endpoints.end() ? nullptr : found->second.get();
}

// Returns an empty text on success, else what is wrong. The files of all endpoints are read first,
// so a bad secret or CA file returns with the running endpoints untouched; only then is the map
// rebuilt.
QString Webhooks::configure(const QList<EndpointConfig> &endpoints, std::chrono::seconds maxAge,
                            bool waitForStore, bool *storeFailed)
{
    if (storeFailed)
        *storeFailed = false;
    std::vector<EndpointSettings> next;
    for (const EndpointConfig &config : endpoints) {
        EndpointSettings s;
        s.name = config.name;
        s.url = QUrl(config.url, QUrl::StrictMode);
        s.events = config.events;
        s.timeout = config.timeout;
        QString error;
        bool created = false;
        const auto secrets = loadSecrets(config.secretFile, &error, &created);
        if (!secrets)
            return u"[webhook %1]: %2"_s.arg(config.name, error);
        if (created)
            m_log.write(LogPriority::Notice, u"webhook %1: secret file %2 created",
                        SystemText{config.name}, FilePath{config.secretFile});
        s.secrets = *secrets;
        if (!config.caFile.isEmpty()) {
            QFile file(config.caFile);
            if (!file.open(QIODevice::ReadOnly))
                return u"[webhook %1]: cannot read the CA file %2: %3"_s.arg(
                    config.name, config.caFile, file.errorString());
            // fromData() reports no error: a file without a PEM certificate shows only as an empty
            // list.
            s.caCertificates = QSslCertificate::fromData(file.read(4 * 1024 * 1024));
            if (s.caCertificates.isEmpty())
                return u"[webhook %1]: the CA file %2 holds no PEM certificate"_s.arg(
                    config.name, config.caFile);
        }
        next.push_back(std::move(s));
    }

    m_maxAge = maxAge;
    std::map<QString, std::unique_ptr<Endpoint>> kept;
    // Moves each endpoint that stays from m_endpoints to kept, so what is left over is what the
    // configuration dropped. With a and b running and b and c configured, b moves and takes its
    // new settings, c is made, and a is logged and then destroyed when kept takes the map's place.
    for (EndpointSettings &s : next) {
        auto found = m_endpoints.find(s.name);
        std::unique_ptr<Endpoint> endpoint;
        if (found != m_endpoints.end()) {
            endpoint = std::move(found->second);
            m_endpoints.erase(found);
            endpoint->setSettings(std::move(s));
        } else {
            const QString name = s.name;
            endpoint = std::make_unique<Endpoint>(m_store, std::move(s));
            endpoint->setLog(m_logTo);
        }
        endpoint->setMaxAge(std::chrono::duration_cast<std::chrono::milliseconds>(maxAge));
        // s was moved from above, so the name comes from the endpoint's own settings.
        kept.emplace(endpoint->settings().name, std::move(endpoint));
    }
    for (const auto &[name, endpoint] : m_endpoints)
        m_log.write(LogPriority::Notice,
                    u"webhook %1 removed: its backlog is kept for --webhook-max-age in case it "
                    "comes back",
                    SystemText{name});
    m_endpoints = std::move(kept);

    // A new endpoint starts after the last event written, so an event committed before its
    // registration is not sent to it. Waiting lets the caller register before anything writes
    // events.
    if (waitForStore) {
        const auto registered = registration();
        const store::TimeMs now = QDateTime::currentMSecsSinceEpoch();
        QString failure;
        const auto done = m_store.runNow<bool>(
            [&](EventStore &s) {
                s.registerEndpoints(registered, now);
                return true;
            },
            &failure);
        // A bad configuration returns a text as well; this flag tells the two apart.
        if (!done && storeFailed)
            *storeFailed = true;
        if (!done)
            return u"webhooks: the endpoints could not be written to the store: %1"_s.arg(failure);
        m_registered = true;
        emit endpointsRegistered();
        eventsMayBeWaiting();
    } else {
        registerEndpoints();
    }
    // start() on a running timer begins its interval anew, so frequent reconfiguring would keep
    // putting the purge off.
    if (!m_purge.isActive())
        m_purge.start();
    // On a shared database other gateways can write events too, so the endpoints are also woken on
    // a timer.
    if (m_store.isShared() && !m_endpoints.empty())
        m_fleetLook.start();
    else
        m_fleetLook.stop();
    return {};
}

// Copies names and event types out of the map, so that the store's thread need not read
// m_endpoints while this thread may change it.
QList<std::pair<QString, QStringList>> Webhooks::registration() const
{
    QList<std::pair<QString, QStringList>> registered;
    for (const auto &[name, endpoint] : m_endpoints)
        registered.append({name, endpoint->settings().events});
    return registered;
}

void Webhooks::registerEndpoints()
{
    // Holds back eventsMayBeWaiting() until the answer is in, as the store may not know a new
    // endpoint yet.
    m_registered = false;
    m_registerAgain.stop();
    const auto registered = registration();
    const store::TimeMs now = QDateTime::currentMSecsSinceEpoch();
    m_store.run<bool>(
        [registered, now](EventStore &s) {
            s.registerEndpoints(registered, now);
            return true;
        },
        this, [this](const std::optional<bool> &done, const QString &failure) {
            if (!done) {
                m_log.write(LogPriority::Error,
                            u"webhooks: the endpoints could not be written to the store: %1; "
                            "tried again in 5 s",
                            SystemText{failure});
                // The retry calls registration() afresh, so it writes the endpoints configured by
                // then, not the list that failed.
                m_registerAgain.start();
                return;
            }
            m_registered = true;
            emit endpointsRegistered();
            eventsMayBeWaiting();
        });
}

// A call before registration is dropped, not remembered; a successful registration makes the call
// again itself.
void Webhooks::eventsMayBeWaiting()
{
    if (!m_registered)
        return;
    for (const auto &[name, endpoint] : m_endpoints)
        endpoint->wake();
}

// A failure is only logged, and the next interval tries again. m_maxAge is in seconds and the
// store takes milliseconds: 7 days are 604800 s, passed as 604800000.
void Webhooks::purge()
{
    const store::TimeMs now = QDateTime::currentMSecsSinceEpoch();
    const qint64 maxAge = qint64(m_maxAge.count()) * 1000;
    m_store.run<bool>(
        [now, maxAge](EventStore &s) {
            s.purge(now, maxAge);
            return true;
        },
        this, [this](const std::optional<bool> &done, const QString &failure) {
            if (!done)
                m_log.write(LogPriority::Warning, u"webhooks: old events not purged: %1",
                            SystemText{failure});
        });
}

void Webhooks::addRoutes(http::Router &router)
{
    router.add("GET", u"/v1/webhooks"_s, {http::Scope::Admin},
               [this](const Request &r, Responder out) { list(r, std::move(out)); });
    router.add("POST", u"/v1/webhooks/{name}/retry"_s, {http::Scope::Admin},
               [this](const Request &r, Responder out) { retry(r, std::move(out)); });
}

// Goes by the store's endpoints, not the map's: one without a running endpoint is shown with
// configured false, url null and no events.
void Webhooks::list(const Request &, Responder out)
{
    m_store.run<std::vector<EndpointState>>(
        [](EventStore &s) { return s.states(); }, this,
        [this, out](const std::optional<std::vector<EndpointState>> &states,
                    const QString &failure) {
            if (!states) {
                m_log.write(LogPriority::Warning, u"GET /v1/webhooks: %1", SystemText{failure});
                return out.send(Response::error(503, u"the store cannot be read"_s));
            }
            const store::TimeMs now = QDateTime::currentMSecsSinceEpoch();
            QList<QByteArray> items;
            for (const EndpointState &s : *states) {
                // Looked up when the answer arrives, as configure() may have changed the map
                // meanwhile. this-> is needed because the new variable already hides the method in
                // its own initialiser.
                const Endpoint *endpoint = this->endpoint(s.name);
                http::json::Object o;
                o.add(u"name", s.name);
                if (endpoint) {
                    o.add(u"url", endpoint->settings().url.toString(QUrl::FullyEncoded));
                    QList<QByteArray> events;
                    for (const QString &type : endpoint->settings().events)
                        events.append('"' + type.toLatin1() + '"'); // fixed names
                    o.addRaw(u"events", http::json::array(events));
                } else {
                    o.add(u"url", nullptr).addRaw(u"events", "[]");
                }
                o.add(u"configured", endpoint != nullptr);
                if (s.removed)
                    o.add(u"removed", api::timeText(*s.removed));
                else
                    o.add(u"removed", nullptr);
                if (s.lastSuccess)
                    o.addRaw(u"last_success", http::json::Object()
                                                  .add(u"time", api::timeText(*s.lastSuccess))
                                                  .add(u"status", s.lastSuccessStatus)
                                                  .bytes());
                else
                    o.add(u"last_success", nullptr);
                if (s.lastFailure) {
                    http::json::Object f;
                    f.add(u"time", api::timeText(*s.lastFailure));
                    // Null rather than 0, which a client could take for an HTTP status.
                    if (s.lastFailureStatus > 0)
                        f.add(u"status", s.lastFailureStatus);
                    else
                        f.add(u"status", nullptr);
                    f.add(u"error", s.lastFailureError);
                    o.addRaw(u"last_failure", f.bytes());
                } else {
                    o.add(u"last_failure", nullptr);
                }
                // A failure at 2000 after a success at 1000 is failing; both at 2000 is not; a
                // failure with no success at all is.
                const bool failing =
                    s.lastFailure && (!s.lastSuccess || *s.lastFailure > *s.lastSuccess);
                o.add(u"failing", failing);
                o.add(u"backlog", s.backlog);
                // Whole seconds, rounded down: 2500 ms gives 2. An event stamped ahead of this
                // machine's clock gives 0, not a negative age.
                if (s.oldest)
                    o.add(u"oldest_age", std::max<qint64>(0, (now - *s.oldest) / 1000));
                else
                    o.add(u"oldest_age", nullptr);
                o.add(u"given_up", s.givenUp);
                if (s.holder.isEmpty())
                    o.add(u"holder", nullptr);
                else
                    o.add(u"holder", s.holder);
                items.append(o.bytes());
            }
            out.send(Response::json(
                200, http::json::Object().addRaw(u"webhooks", http::json::array(items)).bytes()));
        });
}

void Webhooks::retry(const Request &request, Responder out)
{
    const QString name = request.parameter(u"name"_s);
    Endpoint *endpoint = this->endpoint(name);
    // Only configured names are taken: a removed endpoint gets 404 even while list() still shows
    // it.
    if (!endpoint)
        return out.send(Response::error(404, u"no webhook of that name is configured"_s));
    const store::TimeMs now = QDateTime::currentMSecsSinceEpoch();
    // configure() may destroy the endpoint while the store works. The guard is then null and only
    // the wake is skipped; the answer is still sent.
    QPointer<Endpoint> guard(endpoint);
    m_store.run<qint64>(
        [name, now](EventStore &s) { return s.resend(name, now); }, this,
        [this, out, name, guard](const std::optional<qint64> &resent, const QString &failure) {
            if (!resent) {
                m_log.write(LogPriority::Warning, u"POST /v1/webhooks/%1/retry: %2",
                            SystemText{name}, SystemText{failure});
                return out.send(Response::error(503, u"the store cannot write"_s));
            }
            m_log.write(LogPriority::Notice, u"webhook %1: %2 given-up event(s) sent again",
                        SystemText{name}, *resent);
            if (guard)
                guard->wakeNow();
            out.send(Response::json(
                200,
                http::json::Object().add(u"name", name).add(u"resent", *resent).bytes()));
        });
}

// Counters come from the endpoints in memory and the backlog from the store, so when the store
// fails the counters are still given and only the backlog's samples are missing.
void Webhooks::metrics(QObject *context, std::function<void(const QByteArray &)> done)
{
    QPointer<QObject> guard(context);
    m_store.run<std::vector<EndpointState>>(
        [](EventStore &s) { return s.states(); }, this,
        [this, guard, done](const std::optional<std::vector<EndpointState>> &states,
                            const QString &) {
            // run() guards this object only; the caller's context needs its own check, since done
            // may use what went with it.
            if (!guard)
                return;
            QByteArray text;
            const auto family = [&](const char *name, const char *type, const char *help,
                                    const std::function<std::optional<qint64>(const QString &)>
                                        &value) {
                text += QByteArray("# HELP ") + name + ' ' + help + '\n';
                text += QByteArray("# TYPE ") + name + ' ' + type + '\n';
                // The names passed to value come from m_endpoints itself, so endpoint(n) in the
                // callbacks below is not null.
                for (const auto &[endpointName, endpoint] : m_endpoints) {
                    if (const auto v = value(endpointName))
                        text += QByteArray(name) + "{webhook=\"" + label(endpointName).toUtf8() +
                                "\"} " + QByteArray::number(*v) + '\n';
                }
            };
            family("vk37_smsd_webhook_deliveries_total", "counter",
                   "Events a webhook's receiver took (2xx).", [this](const QString &n) {
                       return std::optional<qint64>(qint64(endpoint(n)->counters().deliveries));
                   });
            family("vk37_smsd_webhook_failures_total", "counter",
                   "Webhook attempts that failed (tried again).", [this](const QString &n) {
                       return std::optional<qint64>(qint64(endpoint(n)->counters().failures));
                   });
            family("vk37_smsd_webhook_given_up_total", "counter", "Webhook events given up.",
                   [this](const QString &n) {
                       return std::optional<qint64>(qint64(endpoint(n)->counters().givenUp));
                   });
            family("vk37_smsd_webhook_backlog", "gauge",
                   "Webhook events waiting for delivery.",
                   [&states](const QString &n) -> std::optional<qint64> {
                       if (!states)
                           return std::nullopt;
                       for (const EndpointState &s : *states)
                           if (s.name == n)
                               return s.backlog;
                       return std::nullopt;
                   });
            done(text);
        });
}

} // namespace gateway::webhook
