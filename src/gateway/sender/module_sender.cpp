#include "sender/module_sender.h"

#include "option_values/option_values.h"
#include "protocol_qt/protocol_qt.h"
#include "sender/frame_router.h"

#include <QThread>

#include <algorithm>

using namespace Qt::StringLiterals;
using gateway::base::LogPriority;
using gateway::base::SystemText;
using protocol::FrameKind;
using protocol::qt::fromText;
using vk37::options::secondsText;

namespace gateway::sender {

namespace {

// A wait the timer can hold; a far time is looked at again when it comes.
constexpr std::chrono::milliseconds LongestTimerWait = std::chrono::hours(1);

bool isResting(SendState state)
{
    switch (state) {
    case SendState::Idle:
    case SendState::StorePaused:
    case SendState::LinkDown:
    case SendState::Quiet:
        return true;
    case SendState::NotStarted:
    case SendState::Recovering:
    case SendState::Claiming:
    case SendState::InFlight:
    case SendState::Recording:
    case SendState::Stopping:
    case SendState::Stopped:
        break;
    }
    return false;
}

// The moves the send loop makes.
bool allowed(SendState from, SendState to)
{
    if (to == SendState::Stopping)
        return from != SendState::Stopping && from != SendState::Stopped;
    switch (from) {
    case SendState::NotStarted:
        return to == SendState::Recovering;
    case SendState::Recovering:
    case SendState::Claiming:
    case SendState::Recording:
        return isResting(to);
    case SendState::Idle:
    case SendState::StorePaused:
    case SendState::LinkDown:
    case SendState::Quiet:
        // A claim, or a part given back; the next part the acknowledgement's call claimed; an
        // answer kept while the store could not write.
        return isResting(to) || to == SendState::Claiming || to == SendState::InFlight ||
               to == SendState::Recording;
    case SendState::InFlight:
        // Its answer recorded, or kept until the store writes again.
        return to == SendState::Recording || isResting(to);
    case SendState::Stopping:
        return to == SendState::Stopped;
    case SendState::Stopped:
        break;
    }
    return false;
}

} // namespace

ModuleSender::ModuleSender(store::AsyncStore &store, SenderSettings settings, QObject *parent)
    : QObject(parent), m_store(store), m_settings(std::move(settings)),
      m_link(m_settings, [&store] { return store.now(); })
{
    for (QTimer *timer : {&m_answerTimer, &m_paceTimer, &m_wakeTimer, &m_retryTimer, &m_drainTimer})
        timer->setSingleShot(true);
    m_retryTimer.setInterval(std::chrono::seconds(1));
    // A coarse timer may fire a little early, before the time it waits for has come.
    m_wakeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_answerTimer, &QTimer::timeout, this, &ModuleSender::answerTimedOut);
    connect(&m_paceTimer, &QTimer::timeout, this, &ModuleSender::pump);
    connect(&m_wakeTimer, &QTimer::timeout, this, &ModuleSender::wakeTimerFired);
    connect(&m_retryTimer, &QTimer::timeout, this, &ModuleSender::storeCameUp);
    connect(&m_drainTimer, &QTimer::timeout, this, &ModuleSender::drainEnded);

    connect(&m_link, &LinkSupervisor::statusChanged, this, &ModuleSender::linkStatusChangedTo);
    connect(&m_link, &LinkSupervisor::opened, this, &ModuleSender::linkOpened);
    connect(&m_link, &LinkSupervisor::lost, this, &ModuleSender::linkLost);
    connect(&m_link, &LinkSupervisor::quietEnded, this, &ModuleSender::pump);
    connect(&m_link, &LinkSupervisor::arrived, this, &ModuleSender::dataArrived);

    // Told on this thread (its own store calls' changes, when it lives on the store's thread) at
    // once; from another (the submissions, on the main thread) gathered into one wake-up.
    connect(
        &m_store, &store::AsyncStore::messageChanged, this,
        [this](const store::Message &message) {
            if (QThread::currentThread() == thread())
                messageChanged(message);
            else
                messageChangedElsewhere(message);
        },
        Qt::DirectConnection);
    connect(&m_store, &store::AsyncStore::storeUp, this, &ModuleSender::storeCameUp);
    connect(&m_store, &store::AsyncStore::storeDown, this, [this] {
        if (isResting(m_state))
            rest();
    });
    connect(&m_store, &store::AsyncStore::queueChanged, this, [this] {
        if (stopping())
            return;
        // What the claim under way may not have seen: looked at again once it found nothing.
        if (m_state == SendState::Claiming)
            m_lookAgain = true;
        pump();
    });
    connect(&m_store, &store::AsyncStore::pollDue, this, [this] {
        if (m_state != SendState::NotStarted && !stopping())
            wakeTimerFired();
    });
    m_leaseTimer.setInterval(m_settings.leaseRenewal());
    connect(&m_leaseTimer, &QTimer::timeout, this, &ModuleSender::renewLease);
}

ModuleSender::~ModuleSender()
{
    // Deleted on its own thread while the main thread waits (makeSenderOnStoreThread), or on
    // the main thread: nothing is told from elsewhere meanwhile.
    disconnect(&m_store, nullptr, this, nullptr);
    if (m_standingBy)
        m_store.standDown(m_settings.module);
    if (m_turns)
        m_turns->forget(this);
}

template <typename F> bool ModuleSender::elsewhere(F f)
{
    if (QThread::currentThread() == thread())
        return false;
    QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
    return true;
}

void ModuleSender::setMaxAttempts(int maxAttempts)
{
    if (elsewhere([this, maxAttempts] { setMaxAttempts(maxAttempts); }))
        return;
    m_settings.maxAttempts = maxAttempts;
}

void ModuleSender::setAckTimeout(std::chrono::milliseconds timeout)
{
    if (elsewhere([this, timeout] { setAckTimeout(timeout); }))
        return;
    m_settings.ackTimeout = timeout;
    m_leaseTimer.setInterval(m_settings.leaseRenewal());
    m_store.setLeaseLength(m_settings.leaseLength());
}

void ModuleSender::setMinInterval(std::chrono::milliseconds interval)
{
    if (elsewhere([this, interval] { setMinInterval(interval); }))
        return;
    m_settings.minInterval = interval;
    m_paceTimer.stop();
    if (interval.count() > 0)
        standDown(); // paced parts are claimed by the loop itself
    pump();
}

base::SenderCounters ModuleSender::counters() const
{
    QMutexLocker locked(&m_toldMutex);
    base::SenderCounters counters = m_counters;
    counters.reconnects = m_link.reconnects();
    return counters;
}

QString ModuleSender::lastError() const
{
    QMutexLocker locked(&m_toldMutex);
    return m_lastError;
}

store::TimeMs ModuleSender::lastErrorAt() const
{
    QMutexLocker locked(&m_toldMutex);
    return m_lastErrorAt;
}

QString ModuleSender::lastErrorCode() const
{
    QMutexLocker locked(&m_toldMutex);
    return m_lastErrorCode;
}

void ModuleSender::setLastError(const QString &text, const QString &code)
{
    const store::TimeMs at = m_store.now();
    QMutexLocker locked(&m_toldMutex);
    m_lastError = text;
    m_lastErrorAt = at;
    m_lastErrorCode = code;
}

void ModuleSender::setLog(base::Log *log)
{
    m_log.set(log);
    m_link.setLog(log);
}

QString ModuleSender::partName(const store::Message &message, int part) const
{
    return u"message %1 part %2/%3"_s.arg(message.id).arg(part + 1).arg(message.parts);
}

// --- the state

void ModuleSender::enter(SendState next)
{
    // While stopping, what is under way ends under Stopping; only Stopped follows it, and
    // nothing follows that (a store call's answer that comes after the drain gave up).
    if ((m_state == SendState::Stopping && next != SendState::Stopped) ||
        m_state == SendState::Stopped)
        return;
    Q_ASSERT(next == m_state || allowed(m_state, next));
    if (m_state == SendState::Idle && next != SendState::Idle)
        standDown();
    const auto unready = [](SendState state) {
        return state == SendState::LinkDown || state == SendState::Quiet;
    };
    // In a fleet a module that cannot take work for now is not the idle one the other gateways
    // leave new messages to.
    if (m_store.isShared() && unready(next) && !unready(m_state))
        m_store.leaveIdle(m_settings.module, this, {});
    m_state = next;
}

SendState ModuleSender::restingState(bool answering) const
{
    if (!m_store.isUp() || (m_outcome && !answering))
        return SendState::StorePaused;
    if (m_link.status() != base::LinkState::Up)
        return SendState::LinkDown;
    if (m_link.isQuiet())
        return SendState::Quiet;
    return SendState::Idle;
}

void ModuleSender::rest()
{
    if (m_state == SendState::NotStarted || m_state == SendState::Recovering || stopping())
        return;
    enter(restingState(false));
}

bool ModuleSender::mayHandOver() const
{
    if (m_held)
        return false;
    switch (m_state) {
    case SendState::Idle:
        return true;
    case SendState::NotStarted:
    case SendState::Recovering:
    case SendState::StorePaused:
    case SendState::LinkDown:
    case SendState::Quiet:
    case SendState::Claiming:
    case SendState::InFlight:
    case SendState::Recording:
    case SendState::Stopping:
    case SendState::Stopped:
        break;
    }
    return false;
}

// --- starting and stopping

void ModuleSender::start()
{
    if (elsewhere([this] { start(); }))
        return;
    if (m_state != SendState::NotStarted)
        return;
    enter(SendState::Recovering);
    m_store.setLeaseLength(m_settings.leaseLength());
    m_link.open();
    if (!m_settings.recoverAtStart) {
        enter(restingState(false));
        wakeTimerFired();
        return;
    }
    recover();
}

RecoveredElsewhere logRecovered(const std::vector<store::Message> &recovered,
                                const base::LogHandle &log,
                                const std::function<bool(const QString &)> &isOurs)
{
    RecoveredElsewhere elsewhere;
    for (const store::Message &m : recovered) {
        log.write(LogPriority::Warning,
                  u"message %1 is uncertain: part %2 was in flight when the gateway stopped", m.id,
                  m.partsAcknowledged + 1);
        if (!isOurs(m.module)) {
            ++elsewhere.count;
            if (!elsewhere.names.contains(m.module))
                elsewhere.names << m.module;
        }
    }
    elsewhere.names.sort();
    return elsewhere;
}

void ModuleSender::recover()
{
    m_store.recoverInFlight(
        m_settings.module, u"the gateway stopped while a part was in flight"_s, this,
        [this](const store::StoreResult<std::vector<store::Message>> &result) {
            if (!result) {
                storeCallFailed(result.error());
                return;
            }
            const RecoveredElsewhere elsewhere =
                logRecovered(result.value(), m_log,
                             [this](const QString &module) { return module == m_settings.module; });
            if (elsewhere.count > 0)
                emit recoveredUnderOtherNames(elsewhere.names, elsewhere.count);
            if (m_state == SendState::Recovering)
                enter(restingState(false));
            wakeTimerFired(); // what expired meanwhile, then the queue
        });
}

void ModuleSender::stop()
{
    if (elsewhere([this] { stop(); }))
        return;
    if (stopping())
        return;
    m_link.stop();
    for (QTimer *timer : {&m_paceTimer, &m_wakeTimer})
        timer->stop();
    enter(SendState::Stopping);
    if (m_inFlight || m_storeCallUnderWay || m_outcome) {
        m_log.write(LogPriority::Info, u"stopping: waiting up to %1 for the answer in flight",
                    SystemText{secondsText(m_settings.ackTimeout)});
        m_drainTimer.start(m_settings.ackTimeout);
    }
    finishStopIfDone();
}

void ModuleSender::drainEnded()
{
    if (m_inFlight)
        m_log.write(LogPriority::Warning,
                    u"stopping without the answer to %1: it stays in flight and is uncertain at "
                    "the next start",
                    SystemText{partName(m_inFlight->message, m_inFlight->part)});
    m_inFlight.reset();
    tellPartInFlight();
    m_answerTimer.stop();
    m_outcome.reset();
    m_storeCallUnderWay = false;
    finishStopIfDone();
}

void ModuleSender::finishStopIfDone()
{
    if (m_state != SendState::Stopping || m_inFlight || m_storeCallUnderWay || m_outcome)
        return;
    enter(SendState::Stopped);
    m_drainTimer.stop();
    m_answerTimer.stop();
    m_retryTimer.stop();
    m_link.close();
    m_log.write(LogPriority::Info, u"stopped");
    emit stopped();
}

// --- the link

void ModuleSender::linkStatusChangedTo(base::LinkState status)
{
    if (isResting(m_state))
        rest();
    emit linkStatusChanged(status);
}

void ModuleSender::linkOpened()
{
    pump();
}

void ModuleSender::linkLost(const QString &why)
{
    setLastError(why, u"link_lost"_s);
    if (m_inFlight) {
        // The part may have reached the module before the link went.
        m_answerTimer.stop();
        const Handed handed = std::move(*m_inFlight);
        m_inFlight.reset();
        tellPartInFlight();
    tellPartInFlight();
        m_outcome = Outcome{Outcome::Uncertain, handed.message, handed.part, std::nullopt,
                            u"the link was lost while the part was in flight: %1"_s.arg(why)};
        record();
    }
    finishStopIfDone();
}

// --- what the module sends

void ModuleSender::dataArrived(const QByteArray &bytes)
{
    const RoutedRead read = routeRead(bytes, m_inFlight.has_value());
    switch (read.answer) {
    case RoutedRead::Answer::ToPartInFlight:
        answerArrived(read.frame, read.clean);
        break;
    case RoutedRead::Answer::Stray:
        strayAnswer(read.frame);
        break;
    case RoutedRead::Answer::None:
        break;
    }
    if (read.entry)
        emit received(*read.entry);
}

void ModuleSender::strayAnswer(const protocol::DecodedFrame &frame)
{
    {
        QMutexLocker locked(&m_toldMutex);
        ++m_counters.strayAnswers;
    }
    m_log.write(
        LogPriority::Warning, u"stray %1: no part in flight%2",
        SystemText{frame.kind == FrameKind::Acknowledgement ? u"acknowledgement"_s : u"failure"_s},
        SystemText{m_link.isQuiet() ? u" (quiet period after an answer timed out)"_s : QString()});
}

void ModuleSender::answerArrived(const protocol::DecodedFrame &frame, bool clean)
{
    m_answerTimer.stop();
    const Handed handed = std::move(*m_inFlight);
    m_inFlight.reset();
    tellPartInFlight();
    // Told once the answer is recorded (and the next part out): on another thread than the
    // view's, the signal wakes that thread, which the next frame need not wait for.
    m_latencyToTell = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::nanoseconds(handed.since.nsecsElapsed()));
    const QString line = fromText(frame.line);
    if (!clean) {
        m_log.write(LogPriority::Warning, u"%1: the answer came with trailing bytes; uncertain",
                    SystemText{partName(handed.message, handed.part)});
        m_outcome = Outcome{Outcome::Uncertain, handed.message, handed.part, std::nullopt,
                            u"the answer came with trailing bytes: %1"_s.arg(line)};
    } else if (frame.kind == FrameKind::Acknowledgement) {
        QMutexLocker locked(&m_toldMutex);
        ++m_counters.acknowledgements;
        locked.unlock();
        m_outcome = Outcome{Outcome::Acknowledged, handed.message, handed.part, std::nullopt, {}};
    } else {
        const QString code = frame.subCode.empty() ? u"none"_s : fromText(frame.subCode);
        QMutexLocker locked(&m_toldMutex);
        ++m_counters.failures[code];
        locked.unlock();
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
    if (clean)
        emit partAnswered(handed.message.id, handed.part,
                          frame.kind == FrameKind::Acknowledgement, line);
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
    tellPartInFlight();
    const QString reason = u"no answer within %1"_s.arg(secondsText(m_settings.ackTimeout));
    m_log.write(LogPriority::Warning, u"%1: %2; uncertain, nothing handed over for %3",
                SystemText{partName(handed.message, handed.part)}, SystemText{reason},
                SystemText{secondsText(m_settings.quietPeriod)});
    m_outcome = Outcome{Outcome::Uncertain, handed.message, handed.part, std::nullopt, reason};
    record();
    if (stopping()) {
        finishStopIfDone();
        return;
    }
    m_link.startQuietPeriod();
}

// --- handing parts over

void ModuleSender::wake()
{
    if (QThread::currentThread() != thread()) {
        // Asked on each submission, after its commit: nothing while the loop holds a part (it
        // looks at the queue again when that is done), else gathered into one wake-up.
        if (holdsAPart())
            return;
        QMutexLocker locked(&m_elsewhereMutex);
        postChangesFromElsewhere();
        m_elsewhere.pump = true;
        return;
    }
    pump();
}

void ModuleSender::setClaimTurns(ClaimTurns *turns, int rank)
{
    m_turns = turns;
    m_rank = rank;
}

void ModuleSender::setHeld(bool held)
{
    if (elsewhere([this, held] { setHeld(held); }))
        return;
    if (m_held.exchange(held) == held)
        return;
    if (held)
        standDown(); // the next submissions claim nothing for a held module
    else
        pump();
}

std::optional<ModuleSender::PartInFlight> ModuleSender::partInFlight() const
{
    QMutexLocker locked(&m_toldMutex);
    return m_partInFlightTold;
}

void ModuleSender::tellPartInFlight()
{
    QMutexLocker locked(&m_toldMutex);
    if (m_inFlight)
        m_partInFlightTold =
            PartInFlight{m_inFlight->message.id, m_inFlight->part, m_inFlight->message.parts};
    else
        m_partInFlightTold.reset();
}

// The pool's turn to claim came: claimed now, or given up at once when the loop may not claim
// any more.
void ModuleSender::takeTurn()
{
    m_turn = true;
    pump();
    if (m_turn && m_state != SendState::Claiming)
        endTurn();
}

void ModuleSender::endTurn()
{
    if (!std::exchange(m_turn, false) || !m_turns)
        return;
    m_turns->done(this);
}

void ModuleSender::pump()
{
    if (isResting(m_state))
        rest();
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
    if (m_turns && !m_turn) {
        // The module idle longest claims first.
        m_turns->ask(this, idleSince(), m_rank, [this] { takeTurn(); });
        return;
    }
    enter(SendState::Claiming);
    m_storeCallUnderWay = true;
    m_lookAgain = false;
    const Clock::time_point deadline = handOverDeadline(Clock::now());
    m_store.claimNext(
        m_settings.module, this,
        [this, deadline](const store::StoreResult<std::optional<store::Message>> &result) {
            endTurn();
            callEnded();
            if (!result) {
                storeCallFailed(result.error());
                return;
            }
            if (result.value()) {
                handOver(*result.value(), deadline);
                return;
            }
            finishStopIfDone();
            standBy();
            if (stopping() || !m_store.isShared())
                return;
            // A message may have been left to a gateway idle longer: taken here
            // if that one has not taken it in time.
            askNextWake();
            if (std::exchange(m_lookAgain, false))
                pump();
        });
}

// Nothing was due: rather than wait for the submissions' commit to be told and claim in a commit
// of its own, the loop has the next submissions claim for it in theirs. Not when it paces its
// parts, nor in a fleet.
// In a pool, the order of the modules' claims: the one that handed a part over longest ago
// first (0: never).
qint64 ModuleSender::idleSince() const
{
    return m_lastHandOver ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                m_lastHandOver->time_since_epoch())
                                .count()
                          : 0;
}

void ModuleSender::standBy()
{
    if (!m_settings.claimWithSubmissions || m_standingBy || m_held || m_state != SendState::Idle ||
        m_settings.minInterval.count() > 0 || m_store.isShared() || !m_store.isUp())
        return;
    m_standingBy = true;
    m_store.standBy(m_settings.module, this,
                    [this](const store::Message &message) { claimedWithSubmission(message); },
                    {idleSince(), m_rank});
}

// Leaving Idle (for a claim of its own, a lost link, a stop ...): what the submissions claimed
// for the loop before the store saw this goes back to the queue (AsyncStore::standDown).
void ModuleSender::standDown()
{
    if (!m_standingBy)
        return;
    m_standingBy = false;
    m_store.standDown(m_settings.module);
}

// Told only while the loop stands by, so in Idle.
void ModuleSender::claimedWithSubmission(const store::Message &message)
{
    m_standingBy = false; // the store took the claim back as it made it
    handOver(message, handOverDeadline(Clock::now()));
}

// The message's part is marked in flight (committed): the frame goes out now, or, if it cannot,
// the mark is taken back so that the message stays queued.
//
// In a fleet the claim holds the message for a lease in the database's clock, which began after
// the claim was asked for: the frame goes out only before `deadline`, while the lease surely
// holds by the local monotonic clock (handOverDeadline). A gateway paused past it (stopped, a
// virtual machine moved, swapping) may find the message made uncertain, retried and sent by
// another: the part is not written, and given back only if nobody took the message since.
void ModuleSender::handOver(const store::Message &message, Clock::time_point deadline)
{
    const int part = message.partInFlight.value_or(message.partsAcknowledged);
    if (stopping()) {
        giveBack(message, u"stopping"_s);
        return;
    }
    if (m_link.status() != base::LinkState::Up || m_outcome || m_inFlight) {
        giveBack(message, u"the link is not up"_s);
        return;
    }
    const auto parts = store::storedParts(message);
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
        m_link.fail(vk37::link::errors::userText(*refused));
        return;
    }
    m_inFlight = Handed{message, part, {}};
    tellPartInFlight();
    m_inFlight->since.start();
    enter(SendState::InFlight);
    m_lastHandOver = std::chrono::steady_clock::now();
    {
        QMutexLocker locked(&m_toldMutex);
        ++m_counters.partsSent;
    }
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

void ModuleSender::giveBack(const store::Message &message, const QString &why)
{
    const int part = message.partInFlight.value_or(message.partsAcknowledged);
    enter(SendState::Claiming);
    m_storeCallUnderWay = true;
    m_store.release(
        message.id, part, m_settings.module, this,
        [this, message, part, why](const store::StoreResult<store::Change> &result) {
            callEnded();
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
    const store::Message message = m_inFlight->message;
    m_store.renewLease(message.id, m_settings.module, message.leaseEpoch, this,
                       [this, message](const store::StoreResult<bool> &held) {
                           if (!held)
                               return storeCallFailed(held.error());
                           if (!held.value() && m_inFlight &&
                               m_inFlight->message.id == message.id &&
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

// A store call that held a part (a claim, a give-back, a record) has answered.
void ModuleSender::callEnded()
{
    m_storeCallUnderWay = false;
    if (m_state == SendState::Claiming || m_state == SendState::Recording)
        rest();
}

void ModuleSender::record()
{
    if (!m_outcome || m_storeCallUnderWay)
        return;
    if (!m_store.isUp()) {
        tellAnswerLatency();
        rest(); // kept until the store writes again
        return;
    }
    const Outcome &o = *m_outcome;
    const qint64 id = o.message.id;
    switch (o.kind) {
    case Outcome::Acknowledged: {
        bool paced = false;
        if (m_settings.minInterval.count() > 0 && m_lastHandOver)
            paced = std::chrono::steady_clock::now() - *m_lastHandOver < m_settings.minInterval;
        const bool handNext =
            !paced && !m_held && !stopping() && restingState(true) == SendState::Idle;
        enter(SendState::Recording);
        m_storeCallUnderWay = true;
        const Clock::time_point deadline = handOverDeadline(Clock::now());
        m_store.acknowledge(
            id, o.part, m_settings.module,
            handNext ? store::AfterAck::HandNext : store::AfterAck::Pause, this,
            [this, id, deadline](const store::StoreResult<store::Acknowledged> &result) {
                if (!result) {
                    callEnded();
                    storeCallFailed(result.error());
                    return;
                }
                const store::Acknowledged &a = result.value();
                if (a.status != store::Change::Done)
                    m_log.write(LogPriority::Warning,
                                u"message %1: the acknowledgement was not recorded: the store "
                                "had another view of it",
                                id);
                m_outcome.reset();
                callEnded();
                if (a.handedOver)
                    handOver(*a.handedOver, deadline);
                recorded();
            },
            o.message.leaseEpoch);
        return;
    }
    case Outcome::Failed:
        enter(SendState::Recording);
        m_storeCallUnderWay = true;
        m_store.fail(
            id, o.part, o.subCode, o.text, m_settings.maxAttempts, this,
            [this](const store::StoreResult<store::Change> &result) {
                if (!result) {
                    callEnded();
                    storeCallFailed(result.error());
                    return;
                }
                if (result->message)
                    m_log.write(LogPriority::Info, u"message %1 is %2", result->message->id,
                                SystemText{store::stateName(result->message->state)});
                m_outcome.reset();
                callEnded();
                recorded();
            },
            o.message.leaseEpoch);
        return;
    case Outcome::Uncertain:
        enter(SendState::Recording);
        m_storeCallUnderWay = true;
        m_store.makeUncertain(
            id, o.text, this,
            [this](const store::StoreResult<store::Change> &result) {
                if (!result) {
                    callEnded();
                    storeCallFailed(result.error());
                    return;
                }
                m_outcome.reset();
                callEnded();
                recorded();
            },
            o.message.leaseEpoch);
        return;
    }
}

void ModuleSender::tellAnswerLatency()
{
    if (const auto latency = std::exchange(m_latencyToTell, std::nullopt))
        emit answerLatency(*latency);
}

void ModuleSender::recorded()
{
    tellAnswerLatency();
    finishStopIfDone();
    pump();
}

void ModuleSender::storeCallFailed(const store::StoreError &error)
{
    tellAnswerLatency();
    setLastError(error.text, u"store_failed"_s);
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
    if (m_state == SendState::Recovering) {
        recover();
        return;
    }
    record();
    pump();
}

// --- waking up

void ModuleSender::messageChanged(const store::Message &message)
{
    if (message.state != store::MessageState::Queued || stopping())
        return;
    const store::TimeMs now = m_store.now();
    if (message.expires > now)
        wakeAt(message.expires);
    if (message.notBefore > now)
        wakeAt(message.notBefore);
    else
        pump();
}

// On another thread than the loop's: what messageChanged would do, gathered until the loop's
// thread takes it (the earliest of the times is all wakeAt keeps).
void ModuleSender::messageChangedElsewhere(const store::Message &message)
{
    if (message.state != store::MessageState::Queued)
        return;
    const store::TimeMs now = m_store.now();
    // Told after the commit that made it so: a loop that holds a part claims again when it is
    // done with that part (its call's work and its answer are one event of the store's thread,
    // so the state read here is the one after its last call before that commit). What it still
    // needs is a time to wake at, when this message's comes before the one it has.
    const store::TimeMs wakeAt = m_wakeAtTold.load();
    if (holdsAPart() && message.notBefore <= now && wakeAt != 0 && message.expires >= wakeAt)
        return;
    QMutexLocker locked(&m_elsewhereMutex);
    postChangesFromElsewhere();
    auto earliest = [&](store::TimeMs when) {
        m_elsewhere.wakeAt = m_elsewhere.wakeAt ? std::min(*m_elsewhere.wakeAt, when) : when;
    };
    if (message.expires > now)
        earliest(message.expires);
    if (message.notBefore > now)
        earliest(message.notBefore);
    else
        m_elsewhere.pump = true;
}

bool ModuleSender::holdsAPart() const
{
    const SendState state = m_state.load();
    return state == SendState::Claiming || state == SendState::InFlight ||
           state == SendState::Recording;
}

// Under m_elsewhereMutex: the first change gathered posts their taking.
void ModuleSender::postChangesFromElsewhere()
{
    if (m_elsewhere.pump || m_elsewhere.wakeAt)
        return;
    QMetaObject::invokeMethod(this, &ModuleSender::takeChangesFromElsewhere,
                              Qt::QueuedConnection);
}

void ModuleSender::takeChangesFromElsewhere()
{
    QMutexLocker locked(&m_elsewhereMutex);
    const ChangedElsewhere changed = std::exchange(m_elsewhere, {});
    locked.unlock();
    if (stopping())
        return;
    if (changed.wakeAt)
        wakeAt(*changed.wakeAt);
    if (changed.pump)
        pump();
}

void ModuleSender::wakeAt(store::TimeMs when)
{
    if (stopping() || (m_wakeAt && *m_wakeAt <= when))
        return;
    m_wakeAt = when;
    m_wakeAtTold = when;
    const auto wait = std::chrono::milliseconds(std::max<store::TimeMs>(0, when - m_store.now()));
    m_wakeTimer.start(std::min(wait, LongestTimerWait));
}

void ModuleSender::wakeTimerFired()
{
    m_wakeAt.reset();
    m_wakeAtTold = 0;
    if (stopping())
        return;
    m_store.expire(this, [this](const store::StoreResult<std::vector<store::Message>> &result) {
        if (!result)
            return storeCallFailed(result.error());
        for (const store::Message &m : result.value()) {
            if (m.state == store::MessageState::Uncertain) // a fleet's lease that lapsed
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
    m_store.nextWake(m_settings.module, this,
                     [this](const store::StoreResult<std::optional<store::TimeMs>> &r) {
                         if (r && r.value())
                             wakeAt(*r.value());
                     });
}

} // namespace gateway::sender
