#pragma once

// The webhooks' side of the store: the events the store's triggers wrote (store/schema.cpp,
// version 4), each endpoint's cursor, the events given up, and a fleet's hold of an endpoint.
// A connection of its own to the gateway's database, used from one thread (EventStoreThread's);
// every write is one transaction. A failure throws EventStoreFailure: nothing of it was stored.

#include "store/message.h"

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace gateway::webhook {

struct EventStoreFailure {
    QString text;
};

// One event as it goes to an endpoint.
struct Event {
    qint64 id = 0;      // in commit order; the webhook-id is made from it
    QString type;       // "message.sent", "inbox.received"
    store::TimeMs occurred = 0;
    QByteArray body;    // {"type": ..., "timestamp": ..., "data": {the API's JSON}}
    bool resend = false; // given up before and sent again by an operator
    store::TimeMs ageFrom =
        0; // its age counts from here: when it happened, or when it was sent again
};

// What GET /v1/webhooks shows of one endpoint.
struct EndpointState {
    QString name;
    std::optional<store::TimeMs> removed;
    std::optional<store::TimeMs> lastSuccess;
    int lastSuccessStatus = 0;
    std::optional<store::TimeMs> lastFailure;
    int lastFailureStatus = 0; // 0: no answer (a timeout, a connection's error)
    QString lastFailureError;
    qint64 backlog = 0;         // events still to deliver (those sent again included)
    std::optional<store::TimeMs> oldest; // when the oldest of them happened
    qint64 givenUp = 0;         // events given up and not sent again
    QString holder;             // in a fleet: the gateway delivering it
};

class EventStore
{
public:
    // url: sqlite:PATH or postgresql://... (as the store's); `holder`: this gateway's name.
    EventStore(QString url, QString holder);
    ~EventStore();
    EventStore(const EventStore &) = delete;
    EventStore &operator=(const EventStore &) = delete;

    bool isShared() const { return m_shared; }
    quint64 commitCount() const { return m_commits.load(std::memory_order_relaxed); }

    // The endpoints the configuration names now, each with the event types it takes: a new one
    // starts after the last event written; one no longer named is marked removed (its backlog is
    // kept until purge drops it).
    void registerEndpoints(const QList<std::pair<QString, QStringList>> &endpoints,
                           store::TimeMs now);
    // In a fleet: takes or renews this gateway's hold of the endpoint for leaseMs; the epoch of
    // the hold, or none while another gateway holds it. One gateway always holds its endpoints.
    std::optional<qint64> hold(const QString &endpoint, qint64 leaseMs);
    // The next event of the endpoint: one sent again first, else the first after its cursor.
    std::optional<Event> next(const QString &endpoint);
    // The receiver took it (2xx): the cursor moves on, or the one sent again is done. False when
    // the hold of `epoch` was lost meanwhile (nothing changed).
    bool delivered(const QString &endpoint, const Event &event, qint64 epoch, int status,
                   store::TimeMs now);
    void failed(const QString &endpoint, int status, const QString &error, store::TimeMs now);
    // Given up: kept apart for POST /v1/webhooks/NAME/retry, the cursor moves on.
    bool givenUp(const QString &endpoint, const Event &event, qint64 epoch, int status,
                 const QString &reason, store::TimeMs now);
    // Every event of the endpoint given up is sent again (its age counting from now); how many.
    qint64 resend(const QString &endpoint, store::TimeMs now);
    std::vector<EndpointState> states();
    // Drops what nobody waits for: events every endpoint is done with, given up ones and
    // removed endpoints older than maxAgeMs.
    void purge(store::TimeMs now, qint64 maxAgeMs);

private:
    void ensureOpen();
    QSqlQuery exec(const QString &sql, const QVariantList &values = {});
    template <typename F> auto transaction(F &&f) -> decltype(f());
    QString clock() const; // the time leases are kept in: the database's in a fleet

    QString m_url;
    QString m_holder;
    QString m_connection;
    bool m_shared = false;
    bool m_open = false;
    std::atomic<quint64> m_commits{0};
};

} // namespace gateway::webhook
