#pragma once

// The gateway's webhooks: the endpoints of the configuration, each delivering its own events
// (endpoint.h), the store of events on a thread of its own, and what the API shows of them:
// GET /v1/webhooks and POST /v1/webhooks/NAME/retry (admin), and the lines of /metrics.
//
//     Webhooks webhooks(u"sqlite:/var/lib/vk37-smsd/vk37-smsd.sqlite"_s, u"gw-1"_s);
//     if (const QString refusal = webhooks.configure(sections, 24h); !refusal.isEmpty())
//         return fail(refusal);         // a secret or a CA file that cannot be used
//     webhooks.addRoutes(router);
//     connect(&store, &AsyncStore::inboxAppended, &webhooks, &Webhooks::eventsMayBeWaiting);

#include "webhook/endpoint.h"
#include "webhook/event_store_thread.h"

#include "base/defaults.h"
#include "base/log.h"
#include "http/router.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>

namespace gateway::webhook {

// One endpoint as the configuration gives it.
struct EndpointConfig {
    QString name;
    QString url;
    QStringList events;
    QString secretFile;
    QString caFile;
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

class Webhooks : public QObject
{
    Q_OBJECT

public:
    // How often what nobody waits for is dropped, and (in a fleet, where other gateways' events
    // are not told here) how often each endpoint looks for events.
    static constexpr std::chrono::minutes PurgeInterval{10};
    static constexpr std::chrono::seconds FleetLookInterval{1};

    Webhooks(const QString &storeUrl, const QString &holder, QObject *parent = nullptr);
    ~Webhooks() override;

    // Where the webhooks' lines go (none: nowhere); the log must outlive them.
    void setLog(base::Log *log);

    // The endpoints from now on: each one's secret file (created when absent) and CA file read,
    // then added, changed or removed. A file that cannot be used changes nothing: its one-line
    // refusal is answered (empty when all is well). `waitForStore`: returns only once the store
    // took the endpoints (the start: before then nothing may write an event), and a store that
    // does not is refused too.
    QString configure(const QList<EndpointConfig> &endpoints, std::chrono::seconds maxAge,
                      bool waitForStore = false, bool *storeFailed = nullptr);

    void addRoutes(http::Router &router);
    // /metrics's lines for the webhooks, answered later (the backlog is read from the store).
    void metrics(QObject *context, std::function<void(const QByteArray &)> done);

    // Commits made for the webhooks (the figures count them).
    quint64 commitCount() const { return m_store.commitCount(); }
    // An endpoint by name (tests and figures watch its attempts); nullptr when none.
    Endpoint *endpoint(const QString &name) const;

    // Events may have been written (an inbox entry, a message's change of state).
    void eventsMayBeWaiting();

signals:
    // The store took the endpoints of the configuration: events are written for them from now.
    void endpointsRegistered();

private:
    void list(const http::Request &request, http::Responder out);
    void retry(const http::Request &request, http::Responder out);
    void purge();
    QList<std::pair<QString, QStringList>> registration() const;
    void registerEndpoints();

    EventStoreThread m_store;
    base::Log *m_logTo = nullptr; // handed to each endpoint
    base::LogHandle m_log;
    std::map<QString, std::unique_ptr<Endpoint>> m_endpoints;
    std::chrono::seconds m_maxAge = base::defaults::WebhookMaxAge;
    bool m_registered = false; // the store knows the endpoints of the configuration
    QTimer m_purge;
    QTimer m_fleetLook;
    QTimer m_registerAgain; // after the store failed to take the endpoints
};

} // namespace gateway::webhook
