/*
 * Delivers one endpoint's events by HTTP POST as a chain of callbacks: take the endpoint's hold
 * where the store is shared, read the next event, post it, commit the outcome, look again. m_busy
 * stays set along that chain, backoff included, so a plain wake() meanwhile only leaves m_woken
 * behind. m_event is the event in hand: a failed attempt keeps it for another try, while a commit
 * or a store failure drops it. m_epoch goes with each commit, so that a gateway whose hold was
 * lost cannot move the endpoint's position.
 */
#include "webhook/endpoint.h"

#include "base/log.h"
#include "option_values/option_values.h"

#include <QDateTime>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

using gateway::base::LogPriority;
using gateway::base::SystemText;
using vk37::options::secondsText;

namespace gateway::webhook {

namespace {

// Retry-After: seconds, or an HTTP date.
std::optional<std::chrono::milliseconds> retryAfter(const QByteArray &value, store::TimeMs now)
{
    // Gives "120" as 120,000 ms, a negative number as nothing and a date already past as zero.
    // Text that is neither number nor date counts as no header.
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool number = false;
    const qint64 seconds = text.toLongLong(&number);
    // Capped at a day before the multiplication, so a huge number cannot overflow; retryLater()
    // then cuts the wait to LongestBackoff.
    if (number)
        return seconds < 0 ? std::nullopt
                           : std::optional(std::chrono::milliseconds(
                                 std::min<qint64>(seconds, 86'400) * 1000));
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(text), Qt::RFC2822Date);
    if (!when.isValid())
        return std::nullopt;
    return std::chrono::milliseconds(std::max<qint64>(0, when.toMSecsSinceEpoch() - now));
}


} // namespace

Endpoint::Endpoint(EventStoreThread &store, EndpointSettings settings, QObject *parent)
    : QObject(parent), m_store(store), m_settings(std::move(settings)),
      m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_timeout.setSingleShot(true);
    // The flag goes up before abort(), since aborting finishes the reply and answered() tells a
    // timeout from other errors by it.
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        if (m_reply)
            m_reply->abort();
    });
    m_later.setSingleShot(true);
    // One timer serves the backoff, the wait for another gateway's hold and the pause after a
    // store failure. Only a backoff leaves m_event set, so that decides between another attempt
    // and a fresh look.
    connect(&m_later, &QTimer::timeout, this, [this] {
        if (m_event)
            attempt();
        else
            holdThenLook();
    });
    connect(&m_renew, &QTimer::timeout, this, [this] {
        const QString name = m_settings.name;
        const qint64 lease = leaseMs();
        m_store.run<std::optional<qint64>>(
            [name, lease](EventStore &s) { return s.hold(name, lease); }, this,
            [this](const std::optional<std::optional<qint64>> &held, const QString &) {
                // A store failure counts as a lost hold too: held is then empty and the epoch is
                // dropped.
                if (held && *held == m_epoch)
                    return;
                // Lost, or taken again under a new epoch: what is under way no longer counts.
                m_epoch.reset();
                m_renew.stop();
            });
    });
}

Endpoint::~Endpoint()
{
    // Disconnected first, or abort() could run answered() on an object half destroyed.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void Endpoint::setSettings(EndpointSettings settings)
{
    m_settings = std::move(settings);
}

qint64 Endpoint::leaseMs() const
{
    // A 10 s timeout gives 30 s, a 25 s one 75 s. Renewals come at every third of it, well before
    // it lapses.
    return std::max<qint64>(30'000, 3 * m_settings.timeout.count());
}

void Endpoint::wake()
{
    // Noted even when nothing starts here: look() checks it on finding no event, so one stored
    // after the read began is not left waiting.
    m_woken = true;
    if (!m_busy && !m_later.isActive())
        holdThenLook();
}

void Endpoint::wakeNow()
{
    m_woken = true;
    // The event and its attempt count are kept, so the next backoff goes on growing. While the
    // store is down the one-second retry is left to run.
    if (m_later.isActive() && !m_storeDown) {
        m_later.stop();
        if (m_event)
            attempt();
        else
            holdThenLook();
        return;
    }
    wake();
}

void Endpoint::holdThenLook()
{
    m_busy = true;
    m_woken = false;
    if (!m_store.isShared() || (m_epoch && m_renew.isActive()))
        return look();
    const QString name = m_settings.name;
    const qint64 lease = leaseMs();
    m_store.run<std::optional<qint64>>(
        [name, lease](EventStore &s) { return s.hold(name, lease); }, this,
        [this, lease](const std::optional<std::optional<qint64>> &held, const QString &failure) {
            // The outer optional is empty when the store failed, the inner one when the hold was
            // not given.
            if (!held)
                return storeFailed(failure);
            m_epoch = *held;
            if (!m_epoch) {
                // Another gateway delivers it; looked at again in case it goes.
                m_busy = false;
                m_later.start(std::chrono::milliseconds(lease / 2));
                return;
            }
            m_renew.start(std::chrono::milliseconds(lease / 3));
            look();
        });
}

void Endpoint::look()
{
    const QString name = m_settings.name;
    m_store.run<std::optional<Event>>(
        [name](EventStore &s) { return s.next(name); }, this,
        [this](const std::optional<std::optional<Event>> &next, const QString &failure) {
            if (!next)
                return storeFailed(failure);
            if (std::exchange(m_storeDown, false))
                m_log.write(LogPriority::Notice, u"webhook %1: the store is read again",
                            SystemText{m_settings.name});
            if (!*next) {
                m_event.reset();
                m_busy = false;
                if (m_woken)
                    holdThenLook();
                return;
            }
            m_event = **next;
            m_attempts = 0;
            attempt();
        });
}

QString Endpoint::eventText() const
{
    return u"event evt_%1 (%2)"_s.arg(m_event->id).arg(m_event->type);
}

void Endpoint::attempt()
{
    m_busy = true;
    // Checked before each request, so an event can be given up without being posted at all, logged
    // as after 0 attempts. For a resent event the age runs from the resend.
    if (now() - m_event->ageFrom > qint64(m_maxAge.count()))
        return giveUp(0, u"older than --webhook-max-age"_s);
    ++m_attempts;
    // The id stays the same over all attempts of an event, so a receiver can tell a repeat; the
    // time, in seconds, and the signature that takes it in are made anew.
    const QByteArray id = "evt_" + QByteArray::number(m_event->id);
    const qint64 timestamp = now() / 1000;
    QNetworkRequest request(m_settings.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setHeader(QNetworkRequest::UserAgentHeader, "vk37-smsd");
    request.setRawHeader("webhook-id", id);
    request.setRawHeader("webhook-timestamp", QByteArray::number(timestamp));
    request.setRawHeader("webhook-signature",
                         signatureHeader(m_settings.secrets, id, timestamp, m_event->body));
    // These replace the system's certificates rather than add to them.
    if (!m_settings.caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(m_settings.caCertificates);
        request.setSslConfiguration(tls);
    }
    m_answerBytes = 0;
    m_timedOut = false;
    m_tooLarge = false;
    m_reply = m_network.post(request, m_event->body);
    m_reply->setReadBufferSize(LargestAnswer);
    QNetworkReply *reply = m_reply;
    // Drained as it comes, because the read buffer is limited and a full one would stall the
    // answer. The reply itself is captured, since abort() leads to answered(), which clears
    // m_reply.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // Read and thrown away, up to LargestAnswer.
        while (reply->bytesAvailable() > 0) {
            m_answerBytes += reply->read(16 * 1024).size();
            if (m_answerBytes > LargestAnswer) {
                m_tooLarge = true;
                reply->abort();
                return;
            }
        }
    });
    connect(reply, &QNetworkReply::finished, this, &Endpoint::answered);
    m_timeout.start(m_settings.timeout);
    emit attempted(m_event->id);
}

void Endpoint::answered()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    m_timeout.stop();
    reply->disconnect(this);
    reply->deleteLater();
    if (reply->isReadable())
        m_answerBytes += reply->readAll().size();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    // Our own aborts are tested first: a 200 whose body stalls has a good status here, yet must be
    // tried again.
    if (m_timedOut)
        return retryLater(status, u"no whole answer within %1"_s.arg(
                                      secondsText(m_settings.timeout)),
                          std::nullopt);
    if (m_tooLarge || m_answerBytes > LargestAnswer)
        return retryLater(status, u"an answer over 64 KiB"_s, std::nullopt);
    if (status == 0)
        return retryLater(0, reply->errorString(), std::nullopt);
    if (status >= 200 && status < 300) {
        if (error != QNetworkReply::NoError)
            return retryLater(status, u"HTTP %1, then: %2"_s.arg(status).arg(reply->errorString()),
                              std::nullopt);
        return succeeded(status);
    }
    if (status >= 300 && status < 400)
        return retryLater(status, u"HTTP %1, a redirect (not followed)"_s.arg(status),
                          std::nullopt);
    if (status == 408 || status == 429 || status >= 500)
        return retryLater(status, u"HTTP %1"_s.arg(status),
                          retryAfter(reply->rawHeader("Retry-After"), now()));
    giveUp(status, u"HTTP %1"_s.arg(status));
}

void Endpoint::succeeded(int status)
{
    const QString name = m_settings.name;
    const Event event = *m_event;
    // Without a hold 0 is passed; a store that is not shared leaves the epoch unread.
    const qint64 epoch = m_epoch.value_or(0);
    const store::TimeMs at = now();
    m_store.run<bool>(
        [=](EventStore &s) { return s.delivered(name, event, epoch, status, at); }, this,
        [this](const std::optional<bool> &done, const QString &failure) {
            // With the position not moved, the next look finds the event again and posts it a
            // second time under the same webhook-id.
            if (!done)
                return storeFailed(failure);
            if (*done) {
                ++m_counters.deliveries;
                if (std::exchange(m_failing, false))
                    m_log.write(LogPriority::Notice, u"webhook %1: delivered again",
                                SystemText{m_settings.name});
            } else {
                // The hold lapsed and another gateway took the endpoint meanwhile.
                m_epoch.reset();
                m_renew.stop();
            }
            m_event.reset();
            holdThenLook();
        });
}

std::chrono::milliseconds Endpoint::backoff() const
{
    // The first attempt gives 1 s, the fourth 8 s, which jitter makes 4 to 8 s. Twelve doublings
    // make 4,096 s, already above the one-hour cap, and the limit keeps the shift from
    // overflowing.
    const int doublings = std::min(m_attempts - 1, 12);
    const qint64 base = std::min<qint64>(LongestBackoff.count(),
                                         ShortestBackoff.count() << std::max(0, doublings));
    // Between half and the whole of it, so that receivers back from an outage are not met by
    // every sender at once.
    const qint64 jittered = base / 2 + qint64(QRandomGenerator::global()->bounded(base / 2 + 1));
    return std::chrono::milliseconds(std::max<qint64>(ShortestBackoff.count(), jittered));
}

void Endpoint::retryLater(int status, const QString &error,
                          std::optional<std::chrono::milliseconds> after)
{
    ++m_counters.failures;
    m_failing = true;
    std::chrono::milliseconds delay = backoff();
    // Retry-After can lengthen the wait but not shorten it: against a backoff of 4 s, 2 s is
    // ignored, 120 s is taken and two hours become one.
    if (after && *after > delay)
        delay = std::min(*after, std::chrono::milliseconds(LongestBackoff));
    m_log.write(LogPriority::Warning,
                u"webhook %1: %2 not delivered (attempt %3): %4; tried again in %5",
                SystemText{m_settings.name}, SystemText{eventText()}, m_attempts,
                SystemText{error}, SystemText{secondsText(delay)});
    const QString name = m_settings.name;
    const store::TimeMs at = now();
    // Serves only the endpoint's reported state, so a failure to write it is ignored and the retry
    // goes ahead.
    m_store.run<bool>(
        [=](EventStore &s) {
            s.failed(name, status, error, at);
            return true;
        },
        this, [](const std::optional<bool> &, const QString &) {});
    // m_busy and m_event stay set, so the timer leads straight to attempt() with the same event,
    // and later events wait behind it.
    m_later.start(delay);
}

void Endpoint::giveUp(int status, const QString &reason)
{
    m_log.write(LogPriority::Warning, u"webhook %1: %2 given up after %3 attempt(s): %4",
                SystemText{m_settings.name}, SystemText{eventText()}, m_attempts,
                SystemText{reason});
    const QString name = m_settings.name;
    const Event event = *m_event;
    const qint64 epoch = m_epoch.value_or(0);
    const store::TimeMs at = now();
    m_store.run<bool>(
        [=](EventStore &s) { return s.givenUp(name, event, epoch, status, reason, at); }, this,
        [this](const std::optional<bool> &done, const QString &failure) {
            if (!done)
                return storeFailed(failure);
            if (*done) {
                ++m_counters.givenUp;
                m_failing = true;
            } else {
                // The hold was lost and nothing was recorded; whichever gateway has it now decides
                // about the event.
                m_epoch.reset();
                m_renew.stop();
            }
            m_event.reset();
            holdThenLook();
        });
}

void Endpoint::storeFailed(const QString &text)
{
    if (!std::exchange(m_storeDown, true))
        m_log.write(LogPriority::Error,
                    u"webhook %1: the store cannot be read or written: %2; tried again every "
                    "second",
                    SystemText{m_settings.name}, SystemText{text});
    // Without an event the timer begins again at the hold and the read, which follow the position
    // as the store has it. The attempt count starts over as well.
    m_event.reset();
    m_busy = false;
    m_later.start(1s);
}

} // namespace gateway::webhook
