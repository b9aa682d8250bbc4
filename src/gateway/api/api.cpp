#include "api/api.h"

#include "api/alertmanager.h"
#include "api/metrics.h"
#include "api/parameters.h"
#include "api/resources.h"
#include "api/submission.h"

#include "http/json.h"
#include "inbox/inbox_json.h"
#include "protocol/outgoing.h"

#include <QFile>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>

using namespace Qt::StringLiterals;

namespace gateway::api {

namespace json = http::json;
using http::Request;
using http::Responder;
using http::Response;

namespace {

// Set as keyKeep on alert messages alone; a message from postMessage leaves that field as
// NewMessage makes it.
constexpr std::chrono::minutes AlertKeyKeep{10};

// A page and its `next`, always the cursor to go on from: the last id on the page, or on an
// empty page the `after` asked for (0 without one). A page shorter than its limit is the end for
// now; asking again with after=NEXT gives what came since, nothing twice and nothing left out.
QByteArray pageJson(const QList<QByteArray> &items, std::optional<qint64> lastId,
                    std::optional<qint64> after)
{
    json::Object object;
    object.addRaw(u"messages", json::array(items));
    object.add(u"next", lastId ? *lastId : after.value_or(0));
    return object.bytes();
}

Response messageResponse(int status, const store::Message &m)
{
    return Response::json(status, messageJson(m))
        .withHeader("Location", "/v1/messages/" + QByteArray::number(m.id));
}

// Also the answer to an id that readId cannot read: a malformed id is a 404 here, not a 400.
Response noSuchMessage()
{
    return Response::error(404, u"no such message"_s);
}

// Sent from two places: submit(), when this Api still holds the key, and postMessage, when the
// store itself reports the key as InProgress.
Response keyUnderWay()
{
    return Response::error(409,
                           u"a submission with this Idempotency-Key is still being "
                           "committed"_s,
                           u"Idempotency-Key"_s);
}

} // namespace

// A long poll: the answer waits for a message's final state or a new inbox entry until its time
// is up; it goes when it has answered or its client has left.
class Api::Poll : public QObject
{
public:
    // A wait of 0: no time limit of its own (a single read).
    Poll(Api *api, Responder responder, std::chrono::milliseconds wait)
        : QObject(api), api(api), out(std::move(responder))
    {
        // With a wait of 0 the timer is neither connected nor started, so timeUp is not called and
        // the poll ends by its read or by its client leaving.
        if (wait.count() > 0) {
            m_timer.setSingleShot(true);
            connect(&m_timer, &QTimer::timeout, this, [this] { timeUp(); });
            m_timer.start(wait);
        }
        // Without an exchange no ended signal will come, so the poll has to end itself. The call
        // is queued because the maker still uses the pointer after the constructor: it lists the
        // poll and starts a read first, and finish() then takes it off the list again.
        if (out.exchange())
            connect(out.exchange(), &http::Exchange::ended, this, &Poll::finish);
        else
            QMetaObject::invokeMethod(this, &Poll::finish, Qt::QueuedConnection);
    }
    // For a poll that went through finish() this second forget() finds nothing to remove. When the
    // Api itself is being destroyed, api is null and its lists are left alone.
    ~Poll() override
    {
        if (api)
            api->forget(this);
    }

    // Answers (when the client is still there) and goes.
    void answer(Response response)
    {
        out.send(std::move(response));
        finish();
    }
    // Deletion is deferred because this runs inside the poll's own timer callback or a store
    // callback that still holds the pointer. The lists are cleared at once, so no later signal
    // picks the poll up while it awaits deletion.
    void finish()
    {
        if (api)
            api->forget(this);
        deleteLater();
    }

    Api *api; // null once the Api is going
    Responder out;
    std::function<void()> timeUp = [] {};
    // An inbox poll's query; a read of it under way, and an append seen meanwhile.
    store::InboxQuery query;
    bool reading = false;
    bool readAgain = false;

private:
    QTimer m_timer;
};

Api::Api(store::AsyncStore &store, GatewayView &view, ApiSettings settings, QObject *parent)
    : QObject(parent), m_store(store), m_view(view), m_settings(std::move(settings))
{
    if (m_settings.startedAt == 0)
        m_settings.startedAt = m_store.now();
    m_store.setAnswerDeadline(this, m_settings.storeAnswerDeadline);
    connect(&m_store, &store::AsyncStore::messageChanged, this, &Api::messageChanged);
    // Sent through this asynchronous store: by this gateway's module (another gateway's count is
    // its own).
    connect(&m_store, &store::AsyncStore::messageChanged, this,
            [this](const store::Message &message) {
                if (message.state == store::MessageState::Sent)
                    m_sent.record(m_store.now());
            });
    connect(&m_store, &store::AsyncStore::inboxAppended, this, &Api::inboxAppended);
    for (const quint64 count : m_view.counters().inbox)
        m_receivedCounted += count;
    // In a fleet: what the other gateways finished, for the answers waiting on it; and a slow
    // look at the inbox, for a notification that was lost.
    connect(&m_store, &store::AsyncStore::messageFinishedElsewhere, this, [this](qint64 id) {
        if (!m_messagePolls.contains(id))
            return;
        m_store.message(id, this,
                        [this](const store::StoreResult<std::optional<store::Message>> &r) {
                            if (r && r.value())
                                messageChanged(*r.value());
                        });
    });
    connect(&m_store, &store::AsyncStore::pollDue, this,
            [this] { inboxAppended(std::numeric_limits<qint64>::max()); });
}

Api::~Api()
{
    // The polls are children: they go with the Api, which must not hear of it any more.
    m_messagePolls.clear();
    m_inboxPolls.clear();
    // The children are deleted by QObject's destructor, after this class's members are gone. A
    // poll that still had its api pointer would then call forget() on destroyed lists.
    for (Poll *poll : findChildren<Poll *>(Qt::FindDirectChildrenOnly))
        poll->api = nullptr;
}

void Api::addRoutes(http::Router &router)
{
    using http::Scope;
    const auto bind = [this](Handler handler) {
        return [this, handler](const Request &request, Responder out) {
            (this->*handler)(request, std::move(out));
        };
    };
    router.add("POST", u"/v1/messages"_s, {Scope::Send, true}, bind(&Api::postMessage));
    router.add("GET", u"/v1/messages"_s, {Scope::Read}, bind(&Api::listMessages));
    router.add("GET", u"/v1/messages/{id}"_s, {Scope::Read}, bind(&Api::getMessage));
    router.add("DELETE", u"/v1/messages/{id}"_s, {Scope::Send}, bind(&Api::cancelMessage));
    router.add("POST", u"/v1/messages/{id}/retry"_s, {Scope::Admin}, bind(&Api::retryMessage));
    router.add("GET", u"/v1/inbox"_s, {Scope::Read}, bind(&Api::getInbox));
    router.add("GET", u"/v1/status"_s, {Scope::Read}, bind(&Api::getStatus));
    router.add("GET", u"/v1/token"_s, {std::nullopt, false, http::DefaultBodyLimit, true},
               bind(&Api::getToken));
    router.add("POST", u"/v1/alertmanager"_s, {Scope::Send, true, 1024 * 1024},
               bind(&Api::postAlertmanager));
    router.add("GET", u"/v1/modules"_s, {Scope::Read}, bind(&Api::getModules));
    router.add("POST", u"/v1/modules/{name}/pause"_s, {Scope::Admin}, bind(&Api::pauseModule));
    router.add("POST", u"/v1/modules/{name}/resume"_s, {Scope::Admin}, bind(&Api::resumeModule));
    router.add("GET", u"/healthz"_s, {}, bind(&Api::getHealth));
    router.add("GET", u"/metrics"_s, {Scope::Metrics}, bind(&Api::getMetrics));
    router.add("GET", u"/v1/openapi.json"_s, {}, bind(&Api::getOpenApi));
}

// A status seen for the first time starts from 0 in the map, so it is absent from the metrics
// until its first answer.
void Api::countResponse(int status)
{
    ++m_responses[status];
}

// A single inbox read (wait 0) also has a Poll but is not listed, so it is not counted.
int Api::waitingPolls() const
{
    return int(m_messagePolls.size() + m_inboxPolls.size());
}

// Searches by pointer, since a poll does not know its message id. Calling it for a poll that is
// not listed, or a second time, does nothing; finish(), the destructor and timeUp rely on that.
void Api::forget(Poll *poll)
{
    for (auto it = m_messagePolls.begin(); it != m_messagePolls.end();) {
        if (it.value() == poll)
            it = m_messagePolls.erase(it);
        else
            ++it;
    }
    m_inboxPolls.removeOne(poll);
}

// --- answers of the store's failures

Response Api::unavailable(const QString &what) const
{
    return Response::error(503, what).withHeader(
        "Retry-After", QByteArray::number(qint64(m_settings.unavailableRetryAfter.count())));
}

Response Api::storeFailed(const store::StoreError &error, bool writing) const
{
    if (error.unanswered)
        return unavailable(writing ? u"the store does not answer; what was sent may still be "
                                     "stored when it does: send it again with the same "
                                     "Idempotency-Key"_s
                                   : u"the store does not answer"_s);
    if (error.kind == store::StoreError::Unavailable || error.kind == store::StoreError::Corrupt)
        return unavailable(writing ? u"the store cannot write; nothing was stored"_s
                                   : u"the store cannot be read"_s);
    return Response::error(500, writing ? u"the store failed; nothing was stored"_s
                                        : u"the store failed"_s);
}

// --- submissions

Response Api::queueFull() const
{
    return Response::error(429, u"the queue is full"_s)
        .withHeader("Retry-After",
                    QByteArray::number(qint64(m_settings.queueFullRetryAfter.count())));
}

// Called before the request's contents are read, so a request that is also malformed gets the 503
// first. Stopping is tested before the store, so it is the reason given when both hold.
std::optional<Response> Api::refuseSubmissions() const
{
    if (!m_accepting)
        return unavailable(u"the gateway is stopping"_s);
    if (!m_store.isUp())
        return unavailable(u"the store cannot write; nothing was stored"_s);
    return std::nullopt;
}

void Api::submit(std::vector<store::NewMessage> batch, Responder out,
                 std::function<void(const std::vector<store::SubmitOutcome> &)> answer)
{
    QStringList keys;
    for (const store::NewMessage &m : batch) {
        if (m.idempotencyKey.isEmpty())
            continue;
        if (m_keysUnderWay.contains(m.idempotencyKey))
            return out.send(keyUnderWay());
        keys << m.idempotencyKey;
    }
    for (const QString &key : keys)
        m_keysUnderWay.insert(key);
    ++m_submitting;
    m_store.submit(std::move(batch), this,
                   [this, out, keys, answer = std::move(answer)](
                       const store::StoreResult<std::vector<store::SubmitOutcome>> &result) {
                       --m_submitting;
                       for (const QString &key : keys)
                           m_keysUnderWay.remove(key);
                       if (!result)
                           return out.send(storeFailed(result.error(), true));
                       created(result.value());
                       answer(result.value());
                   });
}

void Api::created(const std::vector<store::SubmitOutcome> &outcomes)
{
    bool any = false;
    for (const store::SubmitOutcome &o : outcomes) {
        if (o.status == store::SubmitOutcome::Created) {
            ++m_submissions;
            any = true;
        }
    }
    if (any)
        m_view.wake();
}

void Api::postMessage(const Request &request, Responder out)
{
    if (auto refusal = refuseSubmissions())
        return out.send(*refusal);
    const IdempotencyKey key = readIdempotencyKey(request.headers.values("Idempotency-Key"));
    if (key.refusal)
        return out.send(key.refusal->response());
    auto read = readSubmission(request.json, m_store.now(), m_settings.maxAge);
    if (auto *refusal = std::get_if<Refusal>(&read))
        return out.send(refusal->response());
    Submission &s = std::get<Submission>(read);
    // Pinned to a name no gateway of this store has: never sent, and in the way of the
    // recipient's later messages until it expires.
    const std::vector<ModuleView> modules = m_view.modules();
    if (modules.size() > 1 && !s.message.pinnedModule.isNull() && !m_store.isShared() &&
        std::none_of(modules.begin(), modules.end(),
                     [&](const ModuleView &m) { return m.name == s.message.pinnedModule; })) {
        QStringList names;
        for (const ModuleView &m : modules)
            names << m.name;
        return out.sendError(422,
                             u"module must be one of this gateway's modules (%1)"_s.arg(
                                 names.join(u", "_s)),
                             u"module"_s);
    }
    if (modules.size() <= 1 && !s.message.pinnedModule.isNull() && !m_store.isShared() &&
        s.message.pinnedModule != m_settings.name)
        return out.sendError(422,
                             u"module must be this gateway's --name (%1): no other gateway "
                             "sends from its store"_s.arg(m_settings.name),
                             u"module"_s);
    if (key.key) {
        // Each client's keys its own: another token's same key is another key.
        s.message.idempotencyKey = request.client + u'/' + *key.key;
        s.message.fingerprint =
            store::messageFingerprint(s.message.to, s.message.text, s.message.priority,
                                      s.expiresAsGiven, s.message.pinnedModule);
    }

    submit({std::move(s.message)}, out,
           [this, out](const std::vector<store::SubmitOutcome> &outcomes) {
               const store::SubmitOutcome &o = outcomes.at(0);
               switch (o.status) {
               case store::SubmitOutcome::Created:
                   return out.send(messageResponse(201, *o.message));
               case store::SubmitOutcome::Existing:
                   return out.send(messageResponse(200, *o.message));
               case store::SubmitOutcome::KeyReused:
                   return out.sendError(422,
                                        u"the Idempotency-Key was used for a message with other "
                                        "fields"_s,
                                        u"Idempotency-Key"_s);
               case store::SubmitOutcome::InProgress:
                   return out.send(keyUnderWay());
               case store::SubmitOutcome::QueueFull:
                   return out.send(queueFull());
               case store::SubmitOutcome::UnknownModule:
                   return out.sendError(
                       422,
                       u"module names no gateway of this fleet: none has run under "
                       "that --name"_s,
                       u"module"_s);
               }
           });
}

void Api::postAlertmanager(const Request &request, Responder out)
{
    if (auto refusal = refuseSubmissions())
        return out.send(*refusal);
    const auto readTarget = readAlertTarget(request.query);
    if (auto *refusal = std::get_if<Refusal>(&readTarget))
        return out.send(refusal->response());
    const AlertTarget &target = std::get<AlertTarget>(readTarget);

    auto read = readAlertNotification(request.json);
    if (auto *refusal = std::get_if<Refusal>(&read))
        return out.send(refusal->response());
    const AlertNotification &notification = std::get<AlertNotification>(read);

    const QString text = alertText(notification, target.parts);
    std::vector<store::NewMessage> batch;
    for (const QString &recipient : std::as_const(target.recipients)) {
        // alertText cut it to fit its parts.
        std::optional<store::NewMessage> made = store::NewMessage::withText(text);
        store::NewMessage m = made ? std::move(*made) : store::NewMessage();
        if (!made)
            m.text = text;
        m.to = recipient;
        m.expires = m_store.now() + std::chrono::milliseconds(m_settings.maxAge).count();
        m.idempotencyKey = alertKey(notification, recipient);
        // The key stands for the notification: its retries and its copies from the other
        // members of a cluster match it whatever their texts.
        m.fingerprint = m.idempotencyKey.toLatin1();
        m.keyKeep = AlertKeyKeep;
        batch.push_back(std::move(m));
    }

    submit(std::move(batch), out, [this, out](const std::vector<store::SubmitOutcome> &outcomes) {
        int status = 200;
        QList<QByteArray> messages;
        for (const store::SubmitOutcome &o : outcomes) {
            switch (o.status) {
            case store::SubmitOutcome::Created:
                status = 201;
                [[fallthrough]];
            case store::SubmitOutcome::Existing:
                messages << messageJson(*o.message);
                break;
            case store::SubmitOutcome::QueueFull:
                // What was stored is found again by the retry's keys.
                return out.send(queueFull());
            case store::SubmitOutcome::KeyReused:
                return out.sendError(422, u"a message with this notification's key was made "
                                          "with other fields"_s);
            case store::SubmitOutcome::InProgress:
                return out.sendError(409, u"the same notification is still being committed"_s);
            case store::SubmitOutcome::UnknownModule: // an alert is never pinned
                return out.sendError(500, u"an alert was pinned to a module"_s);
            }
        }
        out.send(Response::json(status,
                                json::Object().addRaw(u"messages", json::array(messages)).bytes()));
    });
}

// --- one message

void Api::readMessage(qint64 id, Poll *poll, Responder out, bool answerAnyState)
{
    QObject *context = poll ? static_cast<QObject *>(poll) : this;
    m_store.message(id, context,
                    [this, poll, out,
                     answerAnyState](const store::StoreResult<std::optional<store::Message>> &r) {
                        std::optional<Response> answer;
                        if (!r)
                            answer = storeFailed(r.error(), false);
                        else if (!r.value())
                            answer = noSuchMessage();
                        else if (answerAnyState || store::isFinal(r.value()->state))
                            answer = Response::json(200, messageJson(*r.value()));
                        if (!answer)
                            return; // the poll waits on
                        if (poll)
                            poll->answer(*answer);
                        else
                            out.send(*answer);
                    });
}

void Api::getMessage(const Request &request, Responder out)
{
    Parameters p(request.query, {u"wait"});
    const std::chrono::milliseconds wait = p.wait();
    if (p.refusal)
        return out.send(p.refusal->response());
    const auto id = readId(request.parameter(u"id"_s));
    if (!id)
        return out.send(noSuchMessage());
    // Without a wait the state does not matter and no Poll is made.
    if (wait.count() == 0)
        return readMessage(*id, nullptr, out, true);

    // Heard of before the store is asked: a change committed after the read reaches the poll.
    auto *poll = new Poll(this, out, wait);
    m_messagePolls.insert(*id, poll);
    // Delisted first, so that a change signalled during this last read does not answer as well.
    // The read then reports whatever state the message has, so a wait that runs out gives a normal
    // 200, not an error.
    poll->timeUp = [this, poll, id = *id] {
        forget(poll);
        readMessage(id, poll, poll->out, true);
    };
    // Asks for a final state only: a message already finished is answered at once, any other
    // leaves the poll to messageChanged or its timer.
    readMessage(*id, poll, out, false);
}

void Api::messageChanged(const store::Message &message)
{
    if (!store::isFinal(message.state))
        return;
    const QList<Poll *> polls = m_messagePolls.values(message.id);
    for (Poll *poll : polls)
        poll->answer(Response::json(200, messageJson(message)));
}

void Api::listMessages(const Request &request, Responder out)
{
    Parameters p(request.query, {u"state", u"to", u"after", u"limit", u"order"});
    store::MessageQuery query;
    query.states = p.states();
    if (const auto to = p.value(u"to")) {
        if (isPhoneNumber(*to))
            query.to = *to;
        else if (!p.refusal)
            p.refusal =
                Refusal{400, u"to must be 1 to 20 digits, with an optional leading +"_s, u"to"_s};
    }
    query.after = p.id(u"after");
    query.limit = p.number(u"limit", 1, 1000, 100);
    query.order = p.order();
    if (p.refusal)
        return out.send(p.refusal->response());
    m_store.messages(
        query, this,
        [this, out, request, after = query.after](const store::StoreResult<store::MessagePage> &r) {
            if (!r)
                return out.send(storeFailed(r.error(), false));
            QList<QByteArray> items;
            for (const store::Message &m : r->messages)
                items << messageJson(m);
            const std::optional<qint64> last =
                r->messages.empty() ? std::nullopt : std::optional(r->messages.back().id);
            // A client that asks again with the tag it has is told "unchanged" in a few bytes.
            out.send(Response::json(200, pageJson(items, last, after)).taggedFor(request));
        });
}

void Api::answerChange(const store::StoreResult<store::Change> &r, Responder out,
                       const QString &conflict)
{
    if (!r && r.error().unanswered)
        return out.send(
            unavailable(u"the store does not answer; the change may still be made when it does"_s));
    if (!r)
        return out.send(storeFailed(r.error(), true));
    switch (r->status) {
    case store::Change::Done:
        return out.send(Response::json(200, messageJson(*r->message)));
    case store::Change::NotFound:
        return out.send(noSuchMessage());
    case store::Change::Conflict:
        return out.sendError(409, conflict.arg(store::stateName(r->message->state)));
    }
}

void Api::cancelMessage(const Request &request, Responder out)
{
    if (!request.query.isEmpty())
        return out.send(Parameters(request.query, {}).refusal->response());
    const auto id = readId(request.parameter(u"id"_s));
    if (!id)
        return out.send(noSuchMessage());
    m_store.cancel(*id, this, [this, out](const store::StoreResult<store::Change> &r) {
        answerChange(r, out, u"the message is %1: only a queued message can be cancelled"_s);
        // The recipient's next message waited behind it (even through its backoff): due now.
        if (r && r->status == store::Change::Done)
            m_view.wake();
    });
}

void Api::retryMessage(const Request &request, Responder out)
{
    if (!request.query.isEmpty())
        return out.send(Parameters(request.query, {}).refusal->response());
    const auto id = readId(request.parameter(u"id"_s));
    if (!id)
        return out.send(noSuchMessage());
    const store::TimeMs renewExpires =
        m_store.now() + std::chrono::milliseconds(m_settings.maxAge).count();
    m_store.retry(*id, renewExpires, this, [this, out](const store::StoreResult<store::Change> &r) {
        answerChange(r, out,
                     u"the message is %1: only an uncertain or failed message can be retried"_s);
        if (r && r->status == store::Change::Done)
            m_view.wake();
    });
}

// --- the inbox

void Api::getInbox(const Request &request, Responder out)
{
    Parameters p(request.query, {u"after", u"limit", u"wait", u"order"});
    store::InboxQuery query;
    query.after = p.id(u"after");
    query.limit = p.number(u"limit", 1, 1000, 100);
    query.order = p.order();
    const std::chrono::milliseconds wait = p.wait();
    if (p.refusal)
        return out.send(p.refusal->response());

    // Even without a wait: its one read is a poll's first.
    auto *poll = new Poll(this, out, wait);
    poll->query = query;
    if (wait.count()) {
        m_inboxPolls.append(poll);
        poll->timeUp = [poll] {
            poll->answer(Response::json(200, pageJson({}, std::nullopt, poll->query.after)));
        };
    }
    readInbox(poll);
}

void Api::readInbox(Poll *poll)
{
    poll->reading = true;
    poll->readAgain = false;
    m_store.inbox(poll->query, poll, [this, poll](const store::StoreResult<store::InboxPage> &r) {
        poll->reading = false;
        if (!r)
            return poll->answer(storeFailed(r.error(), false));
        const bool waiting = m_inboxPolls.contains(poll);
        if (!r->entries.empty() || !waiting) {
            QList<QByteArray> items;
            for (const store::InboxEntry &e : r->entries)
                items << inbox::inboxEntryJson(e);
            const std::optional<qint64> last =
                r->entries.empty() ? std::nullopt : std::optional(r->entries.back().id);
            return poll->answer(Response::json(200, pageJson(items, last, poll->query.after)));
        }
        if (poll->readAgain)
            readInbox(poll);
    });
}

void Api::countReceived()
{
    quint64 total = 0;
    for (const quint64 count : m_view.counters().inbox)
        total += count;
    if (total > m_receivedCounted)
        m_received.record(m_store.now(), total - m_receivedCounted);
    m_receivedCounted = total;
}

void Api::inboxAppended(qint64 lastId)
{
    countReceived();
    const QList<Poll *> polls = m_inboxPolls;
    for (Poll *poll : polls) {
        if (poll->query.after && lastId <= *poll->query.after)
            continue;
        // Read again rather than trust the signal: the store hands out positions in commit
        // order, and the page is what the store holds now.
        if (poll->reading)
            poll->readAgain = true;
        else
            readInbox(poll);
    }
}

// --- the gateway

void Api::getStatus(const Request &request, Responder out)
{
    if (!request.query.isEmpty())
        return out.send(Parameters(request.query, {}).refusal->response());
    countReceived();
    // Both asked at once (the store answers in order): a store that hangs delays the status by
    // one answer's deadline, not two.
    const auto use = std::make_shared<QHash<QString, store::ModuleUse>>();
    m_store.moduleUse(this, [use](const store::StoreResult<QHash<QString, store::ModuleUse>> &u) {
        if (u)
            *use = u.value();
    });
    m_store.status(this, [this, out, request,
                          use](const store::StoreResult<store::QueueStatus> &r) {
        json::Object status;
        status.add(u"link", linkStateName(m_view.linkState()))
            .add(u"store", r && m_store.isUp() ? u"up"_s : u"down"_s)
            .add(u"module", m_view.moduleText());
        if (r) {
            json::Object queue;
            for (int state = 0; state < store::MessageStateCount; ++state)
                queue.add(store::stateName(store::MessageState(state)), r->counts[state]);
            status.addRaw(u"queue", queue.bytes());
            if (r->oldestQueued)
                status.add(u"oldest_queued", timeText(*r->oldestQueued));
            else
                status.add(u"oldest_queued", nullptr);
        } else {
            // The store cannot be read: the rest of the status still tells what is wrong.
            status.add(u"queue", nullptr).add(u"oldest_queued", nullptr);
        }
        const auto error = m_view.lastError();
        const auto errorAt = m_view.lastErrorAt();
        const QString errorCode = m_view.lastErrorCode();
        if (error)
            status.add(u"last_error", *error);
        else
            status.add(u"last_error", nullptr);
        if (error && !errorCode.isEmpty())
            status.add(u"last_error_code", errorCode);
        else
            status.add(u"last_error_code", nullptr);
        if (error && errorAt)
            status.add(u"last_error_at", timeText(*errorAt));
        else
            status.add(u"last_error_at", nullptr);
        if (const auto changed = m_view.linkChangedAt())
            status.add(u"link_changed", timeText(*changed));
        else
            status.add(u"link_changed", nullptr);
        const store::TimeMs now = m_store.now();
        const EventCounts::Recent sent = m_sent.recent(now);
        const EventCounts::Recent received = m_received.recent(now);
        json::Object rates;
        rates.add(u"sent_last_minute", qint64(sent.lastMinute))
            .add(u"sent_last_hour", qint64(sent.lastHour))
            .add(u"received_last_minute", qint64(received.lastMinute))
            .add(u"received_last_hour", qint64(received.lastHour));
        status.addRaw(u"rates", rates.bytes());
        if (const QList<QByteArray> modules = modulesJson(*use, QString()); !modules.isEmpty())
            status.addRaw(u"modules", json::array(modules));
        status.add(u"since", timeText(m_settings.startedAt)).add(u"version", m_settings.version);
        out.send(Response::json(200, status.bytes()).taggedFor(request));
    });
}

namespace {

// Which of the store's windows of use (store::UseWindowMinutes) a limit's is.
int windowIndex(int minutes)
{
    const auto *windows = std::begin(store::UseWindowMinutes);
    const int found = int(std::find(windows, std::end(store::UseWindowMinutes), minutes) - windows);
    return std::min(found, int(std::size(store::UseWindowMinutes)) - 1); // else the longest
}

QString windowName(int minutes)
{
    static const QString names[] = {u"minute"_s, u"hour"_s, u"day"_s};
    static_assert(std::size(names) == std::size(store::UseWindowMinutes));
    return names[windowIndex(minutes)];
}

} // namespace

// Each module as GET /v1/modules lists it: its own state and the store's count of its use.
QList<QByteArray> Api::modulesJson(const QHash<QString, store::ModuleUse> &use,
                                   const QString &only) const
{
    QList<QByteArray> items;
    for (const ModuleView &m : m_view.modules()) {
        if (!only.isNull() && m.name != only)
            continue;
        const store::ModuleUse u = use.value(m.name);
        json::Object o;
        o.add(u"name", m.name).add(u"module", m.module).add(u"link", linkStateName(m.link));
        QString state = m.state;
        QList<QByteArray> limits;
        for (const ModuleView::Limit &limit : m.limits) {
            const qint64 used = u.sent[windowIndex(limit.minutes)];
            if (used >= limit.count && state == u"idle"_s)
                state = u"at_limit"_s;
            limits << json::Object()
                          .add(u"window", windowName(limit.minutes))
                          .add(u"limit", qint64(limit.count))
                          .add(u"used", used)
                          .bytes();
        }
        o.add(u"state", state);
        if (m.lastError)
            o.add(u"last_error", *m.lastError);
        else
            o.add(u"last_error", nullptr);
        if (m.lastError && m.lastErrorAt)
            o.add(u"last_error_at", timeText(*m.lastErrorAt));
        else
            o.add(u"last_error_at", nullptr);
        if (m.inFlight)
            o.addRaw(u"in_flight", json::Object()
                                       .add(u"id", m.inFlight->id)
                                       .add(u"part", qint64(m.inFlight->part + 1))
                                       .add(u"parts", qint64(m.inFlight->parts))
                                       .bytes());
        else
            o.add(u"in_flight", nullptr);
        const auto counts = [](const qint64 (&c)[3]) {
            return json::Object()
                .add(u"minute", c[0])
                .add(u"hour", c[1])
                .add(u"day", c[2])
                .bytes();
        };
        o.addRaw(u"sent", counts(u.sent)).addRaw(u"received", counts(u.received));
        o.addRaw(u"limits", json::array(limits));
        QList<QByteArray> routes;
        for (const QString &prefix : m.routes)
            routes << json::encode(prefix);
        o.addRaw(u"routes", json::array(routes));
        items << o.bytes();
    }
    return items;
}

void Api::getModules(const Request &request, Responder out)
{
    if (!request.query.isEmpty())
        return out.send(Parameters(request.query, {}).refusal->response());
    m_store.moduleUse(this, [this, out, request](
                                const store::StoreResult<QHash<QString, store::ModuleUse>> &r) {
        if (!r)
            return out.send(storeFailed(r.error(), false));
        out.send(Response::json(
                     200, json::Object()
                              .addRaw(u"modules", json::array(modulesJson(r.value(), QString())))
                              .bytes())
                     .taggedFor(request));
    });
}

void Api::pauseModule(const Request &request, Responder out)
{
    changeModule(request, std::move(out), true);
}

void Api::resumeModule(const Request &request, Responder out)
{
    changeModule(request, std::move(out), false);
}

void Api::changeModule(const Request &request, Responder out, bool pause)
{
    if (!request.query.isEmpty())
        return out.send(Parameters(request.query, {}).refusal->response());
    const QString name = request.parameter(u"name"_s);
    if (!m_view.setModulePaused(name, pause))
        return out.sendError(404, u"no module of that name"_s);
    m_store.moduleUse(
        this, [this, out, name](const store::StoreResult<QHash<QString, store::ModuleUse>> &r) {
            if (!r)
                return out.send(storeFailed(r.error(), false));
            // The module as it is now.
            const QList<QByteArray> module = modulesJson(r.value(), name);
            if (module.isEmpty())
                return out.sendError(404, u"no module of that name"_s);
            out.send(Response::json(200, module.front()));
        });
}

void Api::getToken(const Request &request, Responder out)
{
    if (!request.query.isEmpty())
        return out.send(Parameters(request.query, {}).refusal->response());
    // What the caller's token may do, never the token itself.
    QList<QByteArray> scopes;
    for (const http::Scope scope :
         {http::Scope::Send, http::Scope::Read, http::Scope::Admin, http::Scope::Metrics}) {
        if (request.scopes.testFlag(scope))
            scopes << "\"" + http::scopeName(scope).toLatin1() + "\""; // plain words
    }
    out.send(Response::json(200, json::Object().addRaw(u"scopes", json::array(scopes)).bytes()));
}

void Api::getHealth(const Request &, Responder out)
{
    // One check at a time, however many ask: each is a commit.
    m_healthWaiting.append(out);
    if (m_healthWaiting.size() > 1)
        return;
    m_store.checkHealth(this, [this](const store::StoreResult<void> &r) {
        const QList<Responder> waiting = std::exchange(m_healthWaiting, {});
        for (const Responder &o : waiting)
            o.send(r                      ? Response::text(200, "ok")
                   : r.error().unanswered ? Response::text(503, "the store does not answer")
                                          : Response::text(503, "the store cannot write"));
    });
}

void Api::getMetrics(const Request &request, Responder out)
{
    if (!request.query.isEmpty())
        return out.send(Parameters(request.query, {}).refusal->response());
    const auto use = std::make_shared<QHash<QString, store::ModuleUse>>();
    m_store.moduleUse(this, [use](const store::StoreResult<QHash<QString, store::ModuleUse>> &u) {
        if (u)
            *use = u.value();
    });
    m_store.status(this, [this, out, use](const store::StoreResult<store::QueueStatus> &r) {
        MetricsSnapshot s;
        s.modules = m_view.modules();
        s.use = *use;
        s.submissions = m_submissions;
        s.counters = m_view.counters();
        s.httpResponses = m_responses;
        s.linkUp = m_view.linkState() == base::LinkState::Up;
        s.storeUp = m_store.isUp() && r;
        if (r)
            s.queue = r.value();
        s.now = m_store.now();
        const QByteArray text = metricsText(s);
        if (!m_moreMetrics)
            return out.send(Response::text(200, text, MetricsContentType.toByteArray()));
        m_moreMetrics(this, [out, text](const QByteArray &more) {
            out.send(Response::text(200, text + more, MetricsContentType.toByteArray()));
        });
    });
}

// The description of this API (docs/openapi.json), for its clients: no token needed.
void Api::getOpenApi(const Request &, Responder out)
{
    QFile file(u":/gateway/api/openapi.json"_s);
    const bool opened = file.open(QIODevice::ReadOnly);
    Q_ASSERT_X(opened, "Api::getOpenApi", "the API's description missing from the resources");
    out.send(Response::json(200, file.readAll()));
}

} // namespace gateway::api
