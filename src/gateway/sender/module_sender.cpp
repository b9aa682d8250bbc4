#include "sender/module_sender.h"

#include "link/address_text.h"
#include "option_values/option_values.h"
#include "protocol_qt/protocol_qt.h"

#include <algorithm>

using vk37::options::secondsText;
using namespace Qt::StringLiterals;
using protocol::FrameKind;
using protocol::qt::fromText;
using vk37::link::ModuleLink;
using vk37::link::SocketProtocol;
using gateway::base::LogPriority;
using gateway::base::SystemText;

namespace gateway {

namespace {


// A wait the timer can hold; a far time is looked at again when it comes.
constexpr std::chrono::milliseconds LongestTimerWait = std::chrono::hours(1);

// The code units an answer takes at the front of its read: "1"; "2" and its sub-code, or "2"
// alone at the end of the read.
qsizetype answerLength(const protocol::DecodedFrame &frame)
{
    return frame.kind == FrameKind::Failure && !frame.subCode.empty() ? 2 : 1;
}

InboxEntry smsEntry(const protocol::DecodedFrame &frame)
{
    InboxEntry entry;
    entry.kind = InboxKind::Sms;
    entry.from = fromText(frame.number);
    entry.time = fromText(frame.time);
    entry.text = fromText(frame.text);
    return entry;
}

InboxEntry rawEntry(InboxKind kind, const QByteArray &bytes)
{
    InboxEntry entry;
    entry.kind = kind;
    entry.raw = bytes;
    return entry;
}

} // namespace

ModuleSender::ModuleSender(StoreFace &store, SenderSettings settings, QObject *parent)
    : QObject(parent), m_store(store), m_settings(std::move(settings)),
      m_reopenWait(m_settings.firstReconnectWait)
{
    for (QTimer *timer : {&m_answerTimer, &m_quietTimer, &m_reopenTimer, &m_paceTimer, &m_wakeTimer,
                          &m_retryTimer, &m_drainTimer})
        timer->setSingleShot(true);
    m_retryTimer.setInterval(std::chrono::seconds(1));
    // A coarse timer may fire a little early, before the time it waits for has come.
    m_wakeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_answerTimer, &QTimer::timeout, this, &ModuleSender::answerTimedOut);
    connect(&m_quietTimer, &QTimer::timeout, this, &ModuleSender::quietEnded);
    connect(&m_reopenTimer, &QTimer::timeout, this, &ModuleSender::openLink);
    connect(&m_paceTimer, &QTimer::timeout, this, &ModuleSender::pump);
    connect(&m_wakeTimer, &QTimer::timeout, this, &ModuleSender::wakeTimerFired);
    connect(&m_retryTimer, &QTimer::timeout, this, &ModuleSender::storeCameUp);
    connect(&m_drainTimer, &QTimer::timeout, this, [this] {
        if (m_inFlight)
            m_log.write(LogPriority::Warning,
                        u"stopping without the answer to %1: it stays in flight and is uncertain "
                        "at the next start",
                        SystemText{partName(m_inFlight->message, m_inFlight->part)});
        m_inFlight.reset();
        m_answerTimer.stop();
        m_outcome.reset();
        m_recording = false;
        m_claiming = false;
        finishStopIfDone();
    });

    m_link.setConnectTimeout(m_settings.connectTimeout);
    connect(&m_link, &ModuleLink::opened, this, &ModuleSender::linkOpened);
    connect(&m_link, &ModuleLink::arrived, this, &ModuleSender::dataArrived);
    connect(&m_link, &ModuleLink::lost, this, [this](const vk37::link::SocketError &error) {
        linkLost(vk37::link::errors::userText(error));
    });
    connect(&m_link, &ModuleLink::closedByPeer, this,
            [this] { linkLost(u"the module closed the connection"_s); });

    connect(&m_store, &StoreFace::messageChanged, this, &ModuleSender::messageChanged);
    connect(&m_store, &StoreFace::storeUp, this, &ModuleSender::storeCameUp);
    connect(&m_store, &StoreFace::queueChanged, this, [this] {
        if (!m_stopping)
            pump();
    });
    connect(&m_store, &StoreFace::pollDue, this, [this] {
        if (m_started && !m_stopping)
            wakeTimerFired();
    });
    m_leaseTimer.setInterval(m_settings.leaseRenewal());
    connect(&m_leaseTimer, &QTimer::timeout, this, &ModuleSender::renewLease);
}

ModuleSender::~ModuleSender()
{
    m_link.close();
}

void ModuleSender::setAckTimeout(std::chrono::milliseconds timeout)
{
    m_settings.ackTimeout = timeout;
    m_leaseTimer.setInterval(m_settings.leaseRenewal());
    m_store.setLeaseLength(m_settings.leaseLength());
}

void ModuleSender::setMinInterval(std::chrono::milliseconds interval)
{
    m_settings.minInterval = interval;
    m_paceTimer.stop();
    pump();
}

QString ModuleSender::moduleText() const
{
    return vk37::link::endpoint(m_settings.host, m_settings.port) +
           (m_settings.udp ? u"/udp"_s : u"/tcp"_s);
}

QString ModuleSender::partName(const Message &message, int part) const
{
    return u"message %1 part %2/%3"_s.arg(message.id).arg(part + 1).arg(message.parts);
}

// --- starting and stopping

void ModuleSender::start()
{
    if (m_started)
        return;
    m_started = true;
    m_store.setLeaseLength(m_settings.leaseLength());
    openLink();
    recover();
}

void ModuleSender::recover()
{
    m_store.recoverInFlight(
        m_settings.module, u"the gateway stopped while a part was in flight"_s, this,
        [this](const StoreResult<std::vector<Message>> &result) {
            if (!result) {
                storeCallFailed(result.error());
                return;
            }
            QStringList otherNames;
            int underOtherNames = 0;
            for (const Message &m : result.value()) {
                m_log.write(LogPriority::Warning,
                            u"message %1 is uncertain: part %2 was in flight when the gateway "
                            "stopped",
                            m.id, m.partsAcknowledged + 1);
                if (m.module != m_settings.module) {
                    ++underOtherNames;
                    if (!otherNames.contains(m.module))
                        otherNames << m.module;
                }
            }
            if (underOtherNames > 0) {
                otherNames.sort();
                emit recoveredUnderOtherNames(otherNames, underOtherNames);
            }
            m_recovered = true;
            wakeTimerFired(); // what expired meanwhile, then the queue
        });
}

void ModuleSender::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    for (QTimer *timer : {&m_paceTimer, &m_wakeTimer, &m_quietTimer, &m_reopenTimer})
        timer->stop();
    if (m_inFlight || m_claiming || m_outcome) {
        m_log.write(LogPriority::Info, u"stopping: waiting up to %1 for the answer in flight",
                    SystemText{secondsText(m_settings.ackTimeout)});
        m_drainTimer.start(m_settings.ackTimeout);
    }
    finishStopIfDone();
}

void ModuleSender::finishStopIfDone()
{
    if (!m_stopping || m_stopped || m_inFlight || m_claiming || m_outcome)
        return;
    m_stopped = true;
    m_drainTimer.stop();
    m_answerTimer.stop();
    m_retryTimer.stop();
    m_link.close();
    setLinkStatus(LinkStatus::Down);
    m_log.write(LogPriority::Info, u"stopped");
    emit stopped();
}

// --- the link

void ModuleSender::setLinkStatus(LinkStatus status)
{
    if (status == m_linkStatus)
        return;
    // Connecting again after a loss is no change an operator counts: only up and not up.
    if ((status == LinkStatus::Up) != (m_linkStatus == LinkStatus::Up))
        m_linkChangedAt = m_store.now();
    m_linkStatus = status;
    emit linkStatusChanged(status);
}

void ModuleSender::openLink()
{
    if (m_stopping)
        return;
    setLinkStatus(LinkStatus::Connecting);
    m_link.open(m_settings.udp ? SocketProtocol::Udp : SocketProtocol::Tcp, m_settings.host,
                m_settings.port, m_settings.localPort);
}

void ModuleSender::linkOpened()
{
    m_reopenWait = m_settings.firstReconnectWait;
    setLinkStatus(LinkStatus::Up);
    if (m_settings.udp)
        m_log.write(LogPriority::Info, u"UDP port %1 open for %2", m_link.localPort(),
                    SystemText{moduleText()});
    else
        m_log.write(LogPriority::Info, u"connected to %1", SystemText{moduleText()});
    pump();
}

void ModuleSender::linkLost(const QString &why)
{
    if (m_stopped)
        return;
    m_lastError = why;
    m_lastErrorAt = m_store.now();
    m_lastErrorCode = u"link_lost"_s;
    m_link.close(); // nothing more of this link is told
    setLinkStatus(LinkStatus::Down);
    m_log.write(LogPriority::Warning, u"link to %1 lost: %2", SystemText{moduleText()},
                SystemText{why});
    if (m_inFlight) {
        // The part may have reached the module before the link went.
        m_answerTimer.stop();
        const Handed handed = std::move(*m_inFlight);
        m_inFlight.reset();
        m_outcome = Outcome{Outcome::Uncertain, handed.message, handed.part, std::nullopt,
                            u"the link was lost while the part was in flight: %1"_s.arg(why)};
        record();
    }
    if (m_stopping) {
        finishStopIfDone();
        return;
    }
    scheduleReopen();
}

void ModuleSender::scheduleReopen()
{
    if (m_reopenTimer.isActive() || m_stopping)
        return;
    m_log.write(LogPriority::Info, u"reopening the link to %1 in %2", SystemText{moduleText()},
                SystemText{secondsText(m_reopenWait)});
    ++m_counters.reconnects;
    m_reopenTimer.start(m_reopenWait);
    m_reopenWait = std::min(m_reopenWait * 2, m_settings.longestReconnectWait);
}

// --- what the module sends

// As the window reads it: the read is one frame, except that a complete received SMS after an
// answer is a frame of its own. An answer is clean when nothing else follows it, or only such
// an SMS; anything else after it (even one odd byte) makes its part uncertain.
void ModuleSender::dataArrived(const QByteArray &bytes)
{
    const std::vector<protocol::DecodedFrame> frames = protocol::qt::decodeRead(bytes);
    if (frames.empty()) {
        emit received(rawEntry(InboxKind::Undecodable, bytes));
        return;
    }
    const protocol::DecodedFrame &first = frames.front();
    switch (first.kind) {
    case FrameKind::ReceivedSms:
        emit received(smsEntry(first));
        return;
    case FrameKind::Unrecognised:
        emit received(rawEntry(InboxKind::Unrecognised, bytes));
        return;
    case FrameKind::Acknowledgement:
    case FrameKind::Failure:
        break;
    }
    const qsizetype answerBytes = 2 * answerLength(first);
    const bool clean = frames.size() == 2 || bytes.size() == answerBytes;
    answerArrived(first, clean);
    if (frames.size() == 2)
        emit received(smsEntry(frames[1]));
    else if (!clean) // kept, so that nothing the module sent is dropped unseen
        emit received(rawEntry(InboxKind::Unrecognised, bytes.mid(answerBytes)));
}

void ModuleSender::answerArrived(const protocol::DecodedFrame &frame, bool clean)
{
    const bool ack = frame.kind == FrameKind::Acknowledgement;
    if (!m_inFlight) {
        ++m_counters.strayAnswers;
        m_log.write(LogPriority::Warning, u"stray %1: no part in flight%2",
                    SystemText{ack ? u"acknowledgement"_s : u"failure"_s},
                    SystemText{m_quietTimer.isActive()
                                   ? u" (quiet period after an answer timed out)"_s
                                   : QString()});
        return;
    }
    m_answerTimer.stop();
    const Handed handed = std::move(*m_inFlight);
    m_inFlight.reset();
    emit answerLatency(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::nanoseconds(handed.since.nsecsElapsed())));
    const QString line = fromText(frame.line);
    if (!clean) {
        m_log.write(LogPriority::Warning, u"%1: the answer came with trailing bytes; uncertain",
                    SystemText{partName(handed.message, handed.part)});
        m_outcome = Outcome{Outcome::Uncertain, handed.message, handed.part, std::nullopt,
                            u"the answer came with trailing bytes: %1"_s.arg(line)};
    } else if (ack) {
        ++m_counters.acknowledgements;
        m_outcome = Outcome{Outcome::Acknowledged, handed.message, handed.part, std::nullopt, {}};
    } else {
        const QString code = frame.subCode.empty() ? u"none"_s : fromText(frame.subCode);
        ++m_counters.failures[code];
        std::optional<int> subCode;
        if (!frame.subCode.empty()) {
            // A digit as its value; any other code unit above them, never read as 0.
            const char16_t unit = frame.subCode.front();
            subCode = unit >= u'0' && unit <= u'9' ? int(unit - u'0') : 1000 + int(unit);
        }
        m_log.write(LogPriority::Warning, u"%1: %2 (sub-code %3)",
                    SystemText{partName(handed.message, handed.part)}, SystemText{line},
                    SystemText{code});
        m_outcome = Outcome{Outcome::Failed, handed.message, handed.part, subCode, line};
    }
    record();
}

void ModuleSender::answerTimedOut()
{
    if (!m_inFlight)
        return;
    // A timer that fired well after its time (the process was stopped, swapped out, its loop
    // busy) may have an answer waiting behind it in the socket's buffer: that is read first.
    constexpr qint64 LateTimerMs = 100;
    constexpr auto AnswerReadGrace = std::chrono::milliseconds(50);
    if (!m_inFlight->readAfterLateTimer &&
        m_inFlight->since.elapsed() > m_settings.ackTimeout.count() + LateTimerMs) {
        m_inFlight->readAfterLateTimer = true;
        m_answerTimer.start(AnswerReadGrace);
        return;
    }
    const Handed handed = std::move(*m_inFlight);
    m_inFlight.reset();
    const QString reason = u"no answer within %1"_s.arg(secondsText(m_settings.ackTimeout));
    m_log.write(LogPriority::Warning, u"%1: %2; uncertain, nothing handed over for %3",
                SystemText{partName(handed.message, handed.part)}, SystemText{reason},
                SystemText{secondsText(m_settings.quietPeriod)});
    m_outcome = Outcome{Outcome::Uncertain, handed.message, handed.part, std::nullopt, reason};
    record();
    if (m_stopping) {
        finishStopIfDone();
        return;
    }
    m_quietTimer.start(m_settings.quietPeriod);
    if (!m_settings.udp) {
        // A late answer on this connection dies with it; the new one starts clean.
        m_link.close();
        m_reopenTimer.stop();
        ++m_counters.reconnects;
        openLink();
    }
}

void ModuleSender::quietEnded()
{
    pump();
}

// --- handing parts over

bool ModuleSender::mayHandOver(bool answering) const
{
    return m_recovered && !m_stopping && m_linkStatus == LinkStatus::Up && !m_inFlight &&
           !m_claiming && (answering || !m_outcome) && !m_quietTimer.isActive() && m_store.isUp();
}

void ModuleSender::wake()
{
    pump();
}

void ModuleSender::pump()
{
    if (!mayHandOver())
        return;
    if (m_settings.minInterval.count() > 0 && m_lastHandOver) {
        const auto since = std::chrono::steady_clock::now() - *m_lastHandOver;
        if (since < m_settings.minInterval) {
            if (!m_paceTimer.isActive())
                m_paceTimer.start(
                    std::chrono::ceil<std::chrono::milliseconds>(m_settings.minInterval - since));
            return;
        }
    }
    m_claiming = true;
    const Clock::time_point deadline = handOverDeadline(Clock::now());
    m_store.claimNext(m_settings.module, this,
                      [this, deadline](const StoreResult<std::optional<Message>> &result) {
                          m_claiming = false;
                          if (!result) {
                              storeCallFailed(result.error());
                              return;
                          }
                          if (result.value())
                              handOver(*result.value(), deadline);
                          else
                              finishStopIfDone();
                      });
}

// The message's part is marked in flight (committed): the frame goes out now, or, if it cannot,
// the mark is taken back so that the message stays queued.
//
// In a fleet the claim holds the message for a lease in the database's clock, which began after
// the claim was asked for: the frame goes out only before `deadline`, while the lease surely
// holds by the local monotonic clock (handOverDeadline). A gateway paused past it (stopped, a
// virtual machine moved, swapping) may find the message made uncertain, retried and sent by
// another: the part is not written, and given back only if nobody took the message since.
void ModuleSender::handOver(const Message &message, Clock::time_point deadline)
{
    const int part = message.partInFlight.value_or(message.partsAcknowledged);
    if (m_stopping) {
        giveBack(message, u"stopping"_s);
        return;
    }
    if (m_linkStatus != LinkStatus::Up || m_outcome || m_inFlight) {
        giveBack(message, u"the link is not up"_s);
        return;
    }
    const auto parts = storedParts(message);
    if (!parts || part >= message.parts) {
        // An old row (no cuts kept) counted otherwise when it was submitted, or cuts that do not
        // fit its text: sending it would cut it in other places.
        m_outcome = Outcome{
            Outcome::Failed, message, part, 0,
            u"the text does not split into the %1 parts it was stored with"_s.arg(message.parts)};
        record();
        return;
    }
    const protocol::Text frame =
        protocol::sendFrame(protocol::qt::toText(message.to), (*parts)[std::size_t(part)]);
    // Right before the write, nothing but the write after it.
    if (m_store.isShared() && Clock::now() >= deadline) {
        const auto late =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - deadline);
        m_log.write(LogPriority::Warning,
                    u"%1: not handed over: the claim was answered %2 after its lease may have "
                    "run out",
                    SystemText{partName(message, part)}, SystemText{secondsText(late)});
        giveBack(message, u"its lease may have run out"_s);
        return;
    }
    if (const auto refused = m_link.send(protocol::qt::wireBytes(frame))) {
        giveBack(message, u"the socket refused the frame"_s);
        linkLost(vk37::link::errors::userText(*refused));
        return;
    }
    m_inFlight = Handed{message, part, {}};
    m_inFlight->since.start();
    m_lastHandOver = std::chrono::steady_clock::now();
    ++m_counters.partsSent;
    m_answerTimer.start(m_settings.ackTimeout);
    if (m_store.isShared() && !m_leaseTimer.isActive())
        m_leaseTimer.start();
    emit partHandedOver(message.id, part);
}

ModuleSender::Clock::time_point ModuleSender::handOverDeadline(Clock::time_point asked) const
{
    // From the moment the claim is asked for (before the database's lease begins); the margin: a
    // renewal's period (a quarter of the answer's timeout, at least 0.25 s), far beyond what the
    // database's clock may run apart from this one's within a lease.
    return asked + m_settings.leaseLength() - m_settings.leaseRenewal();
}

void ModuleSender::giveBack(const Message &message, const QString &why)
{
    const int part = message.partInFlight.value_or(message.partsAcknowledged);
    m_claiming = true;
    m_store.release(
        message.id, part, m_settings.module, this,
        [this, message, part, why](const StoreResult<Change> &result) {
                        m_claiming = false;
                        if (!result) {
                            // Left in flight: uncertain at the next start, never sent twice.
                            m_log.write(LogPriority::Warning,
                                        u"%1 could not be given back to the queue (%2): %3",
                                        SystemText{partName(message, part)}, SystemText{why},
                                        SystemText{result.error().text});
                            storeCallFailed(result.error());
                        }
                        finishStopIfDone();
                        pump();
        },
        message.leaseEpoch);
}

// In a fleet: the hold on the message in flight renewed, or told lost (its lease lapsed while
// the database could not be reached, and another gateway made it uncertain; the answer, when it
// comes, changes nothing then).
void ModuleSender::renewLease()
{
    if (!m_inFlight) {
        m_leaseTimer.stop();
        return;
    }
    const Message message = m_inFlight->message;
    m_store.renewLease(message.id, m_settings.module, message.leaseEpoch, this,
                       [this, message](const StoreResult<bool> &held) {
                           if (!held)
                               return storeCallFailed(held.error());
                           if (!held.value() && m_inFlight && m_inFlight->message.id == message.id &&
                               m_inFlight->message.leaseEpoch == message.leaseEpoch) {
                               m_log.write(LogPriority::Warning,
                                           u"message %1: its lease lapsed; another gateway took "
                                           "it for uncertain",
                                           message.id);
                               m_leaseTimer.stop();
                           }
                       });
}

// --- recording answers

void ModuleSender::record()
{
    if (!m_outcome || m_recording || !m_store.isUp())
        return;
    m_recording = true;
    const Outcome &o = *m_outcome;
    const qint64 id = o.message.id;
    switch (o.kind) {
    case Outcome::Acknowledged: {
        bool paced = false;
        if (m_settings.minInterval.count() > 0 && m_lastHandOver)
            paced = std::chrono::steady_clock::now() - *m_lastHandOver < m_settings.minInterval;
        const bool handNext = !paced && mayHandOver(true);
        m_claiming = handNext;
        const Clock::time_point deadline = handOverDeadline(Clock::now());
        m_store.acknowledge(
            id, o.part, m_settings.module, handNext ? AfterAck::HandNext : AfterAck::Pause, this,
            [this, handNext, deadline](const StoreResult<Acknowledged> &result) {
                m_recording = false;
                if (handNext)
                    m_claiming = false;
                if (!result) {
                    storeCallFailed(result.error());
                    return;
                }
                const Acknowledged &a = result.value();
                if (a.status != Change::Done)
                    m_log.write(LogPriority::Warning,
                                u"message %1: the acknowledgement was not recorded: the store "
                                "had another view of it",
                                m_outcome->message.id);
                m_outcome.reset();
                if (a.handedOver)
                    handOver(*a.handedOver, deadline);
                recorded();
            },
            o.message.leaseEpoch);
        return;
    }
    case Outcome::Failed:
        m_store.fail(id, o.part, o.subCode, o.text, m_settings.maxAttempts, this,
                     [this](const StoreResult<Change> &result) {
                         m_recording = false;
                         if (!result) {
                             storeCallFailed(result.error());
                             return;
                         }
                         if (result->message)
                             m_log.write(LogPriority::Info, u"message %1 is %2",
                                         result->message->id,
                                         SystemText{stateName(result->message->state)});
                         m_outcome.reset();
                         recorded();
                     },
                     o.message.leaseEpoch);
        return;
    case Outcome::Uncertain:
        m_store.makeUncertain(
            id, o.text, this,
            [this](const StoreResult<Change> &result) {
                m_recording = false;
                if (!result) {
                    storeCallFailed(result.error());
                    return;
                }
                m_outcome.reset();
                recorded();
            },
            o.message.leaseEpoch);
        return;
    }
}

void ModuleSender::recorded()
{
    finishStopIfDone();
    pump();
}

void ModuleSender::storeCallFailed(const StoreError &error)
{
    m_lastError = error.text;
    m_lastErrorAt = m_store.now();
    m_lastErrorCode = u"store_failed"_s;
    // A store that went down is logged once, by its owner; while it stays down (a fleet's
    // database gone for a while) the calls that meet it say nothing more.
    if (m_store.isUp())
        m_log.write(LogPriority::Warning, u"store: %1", SystemText{error.text});
    // A store that went down says when it is up again; any other failure is tried again soon.
    if (m_store.isUp() && !m_retryTimer.isActive())
        m_retryTimer.start();
}

void ModuleSender::storeCameUp()
{
    if (!m_recovered && m_started) {
        recover();
        return;
    }
    record();
    pump();
}

// --- waking up

void ModuleSender::messageChanged(const Message &message)
{
    if (message.state != MessageState::Queued || m_stopping)
        return;
    const TimeMs now = m_store.now();
    if (message.expires > now)
        wakeAt(message.expires);
    if (message.notBefore > now)
        wakeAt(message.notBefore);
    else
        pump();
}

void ModuleSender::wakeAt(TimeMs when)
{
    if (m_stopping || (m_wakeAt && *m_wakeAt <= when))
        return;
    m_wakeAt = when;
    const auto wait = std::chrono::milliseconds(std::max<TimeMs>(0, when - m_store.now()));
    m_wakeTimer.start(std::min(wait, LongestTimerWait));
}

void ModuleSender::wakeTimerFired()
{
    m_wakeAt.reset();
    if (m_stopping)
        return;
    m_store.expire(this, [this](const StoreResult<std::vector<Message>> &result) {
        if (!result)
            return storeCallFailed(result.error());
        for (const Message &m : result.value()) {
            if (m.state == MessageState::Uncertain) // a fleet's lease that lapsed
                m_log.write(LogPriority::Warning, u"message %1 is uncertain: %2", m.id,
                            SystemText{m.error});
            else
                m_log.write(LogPriority::Warning,
                            u"message %1 expired with %2 of %3 parts acknowledged", m.id,
                            m.partsAcknowledged, m.parts);
        }
    });
    askNextWake();
    pump();
}

void ModuleSender::askNextWake()
{
    m_store.nextWake(m_settings.module, this, [this](const StoreResult<std::optional<TimeMs>> &r) {
        if (r && r.value())
            wakeAt(*r.value());
    });
}

} // namespace gateway
