#pragma once

// The HTTP API, version 1: every route of the gateway on a Router, answered from the store.
//
//     AsyncStore store;            // open
//     GatewayViewOverComponents loop;    // the program's GatewayView over its send loop
//     api::Api api(store, loop, {.maxAge = configuration.maxAge, .version = VK37_VERSION});
//     http::Router router;
//     router.setTokens(tokenFile.table());
//     api.addRoutes(router);
//     http::Server server(router);
//     QObject::connect(&server, &http::Server::responded, &api, &api::Api::countResponse);
//     ...
//     api.setAcceptingSubmissions(false); // on SIGTERM: new submissions answer 503
//
// Submissions: the body checked strictly (api/submission.h), then handed to the store, which
// commits those of one turn together; the answer goes out after the commit, and the send loop
// is woken for a message created. An Idempotency-Key whose first submission is still on its
// way to the store answers 409 at once. While the store cannot write (AsyncStore::isUp false)
// or the gateway is stopping, submissions answer 503 with Retry-After and nothing is stored;
// reads still ask the store.
//
// The outbox's list and the status carry an ETag of their answer: asked again with it in
// If-None-Match, an unchanged answer is 304 without a body. GET /v1/token tells any known token
// its scopes. The status's rates count what this gateway's module sent and reported.
//
// Long polls (GET /v1/messages/ID?wait=S, GET /v1/inbox?wait=S) wait on the store's signals, and
// end when their client leaves. An inbox poll reads the store again after each append, so that
// what it answers follows the order of the commits.

#include "api/event_counts.h"
#include "api/gateway_view.h"
#include "base/defaults.h"
#include "http/router.h"
#include "store/async_store.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>

#include <chrono>

namespace gateway::api {

struct ApiSettings {
    // A message's expiry when its submission gives none, and a retried message's new one.
    std::chrono::seconds maxAge = base::defaults::MaxAge;
    QString version;      // of /v1/status
    store::TimeMs startedAt = 0; // the "since" of /v1/status; 0: when the Api is made
    std::chrono::seconds queueFullRetryAfter{30};  // 429
    std::chrono::seconds unavailableRetryAfter{5}; // 503: the store cannot write, or stopping
    // This gateway's --name: on a store of one gateway the one name a message may be pinned to.
    QString name;
    // Every answer that needs the store comes by then: a store that does not answer (a database
    // that hangs) is answered 503 (AsyncStore::setAnswerDeadline).
    std::chrono::milliseconds storeAnswerDeadline{1000};
};

class Api : public QObject
{
    Q_OBJECT

public:
    // The store and the send loop must outlive the Api.
    Api(store::AsyncStore &store, GatewayView &view, ApiSettings settings = {},
        QObject *parent = nullptr);
    ~Api() override;

    // Every route. The Api must outlive the server that serves them.
    void addRoutes(http::Router &router);

    void setMaxAge(std::chrono::seconds maxAge) { m_settings.maxAge = maxAge; }
    // False: new submissions answer 503 (the gateway is stopping).
    void setAcceptingSubmissions(bool accepting) { m_accepting = accepting; }
    // Lines another room adds to /metrics (the webhooks'), answered later through `done`.
    using MoreMetrics =
        std::function<void(QObject *context, std::function<void(const QByteArray &)> done)>;
    void setMoreMetrics(MoreMetrics more) { m_moreMetrics = std::move(more); }
    bool isAcceptingSubmissions() const { return m_accepting; }

    // An answer went out with this status (Server::responded): vk37_smsd_http_responses_total.
    void countResponse(int status);

    // Long polls waiting now, and submissions handed to the store and not yet answered.
    int waitingPolls() const;
    int submissionsUnderWay() const { return m_submitting; }

private:
    class Poll;
    using Handler = void (Api::*)(const http::Request &, http::Responder);

    void postMessage(const http::Request &request, http::Responder out);
    void getMessage(const http::Request &request, http::Responder out);
    void listMessages(const http::Request &request, http::Responder out);
    void cancelMessage(const http::Request &request, http::Responder out);
    void retryMessage(const http::Request &request, http::Responder out);
    void getInbox(const http::Request &request, http::Responder out);
    void getStatus(const http::Request &request, http::Responder out);
    void getToken(const http::Request &request, http::Responder out);
    void getModules(const http::Request &request, http::Responder out);
    void pauseModule(const http::Request &request, http::Responder out);
    void resumeModule(const http::Request &request, http::Responder out);
    void changeModule(const http::Request &request, http::Responder out, bool pause);
    // The modules' objects of GET /v1/modules (`only`: that one's alone, when not null).
    QList<QByteArray> modulesJson(const QHash<QString, store::ModuleUse> &use,
                                  const QString &only) const;
    void getHealth(const http::Request &request, http::Responder out);
    void getMetrics(const http::Request &request, http::Responder out);
    void getOpenApi(const http::Request &request, http::Responder out);
    void postAlertmanager(const http::Request &request, http::Responder out);

    // Submissions: the refusal that comes before the store, if any.
    std::optional<http::Response> refuseSubmissions() const;
    void submit(std::vector<store::NewMessage> batch, http::Responder out,
                std::function<void(const std::vector<store::SubmitOutcome> &)> answer);
    void created(const std::vector<store::SubmitOutcome> &outcomes);

    void answerChange(const store::StoreResult<store::Change> &result, http::Responder out,
                      const QString &conflict);
    void readMessage(qint64 id, Poll *poll, http::Responder out, bool answerAnyState);
    void readInbox(Poll *poll);
    void messageChanged(const store::Message &message);
    void inboxAppended(qint64 lastId);
    // The module's SMS counted since the last look, into the rates of the status.
    void countReceived();
    void forget(Poll *poll);

    http::Response unavailable(const QString &what) const;
    http::Response queueFull() const;
    http::Response storeFailed(const store::StoreError &error, bool writing) const;

    store::AsyncStore &m_store;
    GatewayView &m_view;
    ApiSettings m_settings;
    bool m_accepting = true;

    QSet<QString> m_keysUnderWay;              // posted to the store, not answered yet
    QMultiHash<qint64, Poll *> m_messagePolls; // by message id
    QList<Poll *> m_inboxPolls;
    QList<http::Responder> m_healthWaiting; // answered by the one check under way

    int m_submitting = 0;
    quint64 m_submissions = 0;
    QMap<int, quint64> m_responses;
    MoreMetrics m_moreMetrics;
    EventCounts m_sent;     // messages this gateway's module acknowledged whole
    EventCounts m_received; // SMS and other frames its module reported
    quint64 m_receivedCounted = 0;
};

} // namespace gateway::api
