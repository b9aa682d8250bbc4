#pragma once

// One webhook endpoint's deliveries: its events one at a time in commit order, the next only
// after the receiver answered the last 2xx (or it was given up), over a QNetworkAccessManager of
// its own (so at most one connection). A timeout, a failed connection, an answer over 64 KiB, a
// redirect (never followed), 408, 429 and 5xx are tried again after a backoff (1 s doubling to
// 1 h, with jitter; a longer Retry-After is honoured) until the event is older than the maximum
// age; any other 4xx gives it up at once.

#include "base/defaults.h"
#include "base/log.h"
#include "webhook/event_store_thread.h"
#include "webhook/secret.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkReply;

namespace gateway::webhook {

// The largest answer read (and thrown away); a longer one is a failure.
constexpr qint64 LargestAnswer = 64 * 1024;
constexpr std::chrono::milliseconds ShortestBackoff = std::chrono::seconds(1);
constexpr std::chrono::milliseconds LongestBackoff = std::chrono::hours(1);

struct EndpointSettings {
    QString name;
    QUrl url;
    QStringList events; // the types it takes
    Secrets secrets;
    QList<QSslCertificate> caCertificates; // empty: the system's
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    bool operator==(const EndpointSettings &) const = default;
};

struct EndpointCounters {
    quint64 deliveries = 0; // answered 2xx
    quint64 failures = 0;   // attempts that failed
    quint64 givenUp = 0;
};

class Endpoint : public QObject
{
    Q_OBJECT

public:
    Endpoint(EventStoreThread &store, EndpointSettings settings, QObject *parent = nullptr);
    ~Endpoint() override;

    const EndpointSettings &settings() const { return m_settings; }
    // From the next attempt on.
    void setSettings(EndpointSettings settings);
    void setMaxAge(std::chrono::milliseconds maxAge) { m_maxAge = maxAge; }
    void setLog(base::Log *log) { m_log.set(log); }
    void setClock(std::function<store::TimeMs()> clock) { m_clock = std::move(clock); }
    const EndpointCounters &counters() const { return m_counters; }
    bool isFailing() const { return m_failing; }

    // Events may be waiting: looks now, unless it is busy or waits for a backoff.
    void wake();
    // An operator sent the given-up events again: looks now, a backoff cut short.
    void wakeNow();

signals:
    // An attempt's request went out (the tests and figures watch it).
    void attempted(qint64 eventId);

private:
    void look();
    void holdThenLook();
    void attempt();
    void answered();
    void succeeded(int status);
    void retryLater(int status, const QString &error, std::optional<std::chrono::milliseconds> after);
    void giveUp(int status, const QString &reason);
    void storeFailed(const QString &text);
    std::chrono::milliseconds backoff() const;
    QString eventText() const;
    store::TimeMs now() const { return m_clock(); }
    qint64 leaseMs() const;

    EventStoreThread &m_store;
    EndpointSettings m_settings;
    base::LogHandle m_log;
    std::chrono::milliseconds m_maxAge = base::defaults::WebhookMaxAge;
    std::function<store::TimeMs()> m_clock;
    QNetworkAccessManager m_network;

    bool m_busy = false;  // a look, a request or a commit under way
    bool m_woken = false; // told of events while busy
    std::optional<Event> m_event; // the one being delivered
    int m_attempts = 0;
    QPointer<QNetworkReply> m_reply;
    qint64 m_answerBytes = 0;
    bool m_timedOut = false;
    bool m_tooLarge = false;
    QTimer m_timeout;
    QTimer m_later; // a backoff, or a store that failed
    bool m_failing = false;
    bool m_storeDown = false;
    // A fleet's hold of the endpoint, renewed while it lasts.
    std::optional<qint64> m_epoch;
    QTimer m_renew;
    EndpointCounters m_counters;
};

} // namespace gateway::webhook
