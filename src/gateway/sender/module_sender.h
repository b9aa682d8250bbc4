#pragma once

// The send loop of one module. Its link supervisor keeps the link open (reopening it, backing
// off 1, 2, 4 ... 60 s), its frame router sorts what the module sends, and the loop hands the
// module one part at a time:
//
//   claim the next due message ("part k in flight" committed)  ->  the frame to the socket
//   ->  its answer: acknowledged (committed together with the next part's mark), failed (the
//       store decides between a retry after a backoff and failed), or uncertain (an answer with
//       trailing bytes, none within the ack timeout, the link lost)  ->  the next claim.
//
// What the module cannot tell is never guessed: an answer belongs to the part in flight only
// while it is in flight; any other acknowledgement or failure is stray and changes nothing. After
// an answer timed out nothing is handed over for a quiet period (a TCP link is closed and
// reopened first), so a late answer cannot be taken for the next part's.
//
// Every frame that is not an answer is told by received(), in arrival order, for the inbox.
//
// The loop is in one SendState at a time (below); a part is claimed only in Idle. It wakes for a
// new or changed queued message (the asynchronous store's messageChanged, or wake()), and for the
// nearest backoff or expiry by a timer; it never polls a store of its own. In a fleet it also
// wakes when another gateway makes a message due (the asynchronous store's queueChanged), looks
// again at the asynchronous store's slow pollDue (for a lost notification, and for leases that
// lapsed), and renews the lease of the part in flight; a claim that found nothing (a new message
// may have been left to a gateway idle longer, Store::claimNext) asks when to look again, and a
// module whose link is down or quiet leaves the fleet's idle ones. While the store cannot write
// nothing new is handed over; an answer read meanwhile is kept (there is one at most) and recorded
// once the store writes again.
//
//     ModuleSender sender(store, settings);
//     connect(&sender, &ModuleSender::received, &inbox, &inbox::InboxReceiver::take);
//     connect(&sender, &ModuleSender::stopped, &app, &QCoreApplication::quit);
//     sender.setLog(&log);
//     sender.start();
//     ...
//     sender.stop(); // SIGTERM: waits up to the ack timeout for the part in flight
//
// The loop may live on another thread than its owner's (made on the store's thread, so that its
// store calls are answered there and its link read away from the HTTP server's turns:
// makeSenderOnStoreThread). Then what changes it (start, stop, wake, the setters) is carried out
// on its thread, a little later, and what tells of it (the link's state, the last error, the
// counters, the state) may be read on any thread.

#include "base/log.h"
#include "base/send_loop_facts.h"
#include "protocol/frames.h"
#include "sender/claim_turns.h"
#include "sender/link_supervisor.h"
#include "sender/sender_settings.h"
#include "store/async_store.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace gateway::sender {

// What the send loop is doing. Nothing under way, it rests in Idle, or in the first of
// StorePaused, LinkDown and Quiet that holds it back; Claiming, InFlight and Recording hold a part.
// Every change goes through ModuleSender::enter, which knows the moves allowed.
enum class SendState {
    NotStarted,
    Recovering,  // parts an earlier run left in flight are being made uncertain
    Idle,        // the next due part may be claimed
    StorePaused, // the store cannot write (or a call failed): an answer read meanwhile waits
    LinkDown,    // the link is opening, or waits to be reopened
    Quiet,       // an answer timed out: nothing is handed over for the quiet period
    Claiming,    // the store is asked for the next part, or given back one that could not go out
    InFlight,    // a part handed to the socket, its answer awaited
    Recording,   // the part's answer (or the want of one) being recorded; an acknowledgement may
                 // claim the next part in the same call
    Stopping,    // stop(): nothing new; what is under way ends, or the ack timeout does
    Stopped,
};

// What a start found left in flight, each message logged as uncertain: of those marked under a
// name that is not `isOurs` (the gateway's name changed since), the names, sorted, and how many.
struct RecoveredElsewhere {
    QStringList names;
    int count = 0;
};
RecoveredElsewhere logRecovered(const std::vector<store::Message> &recovered,
                                const base::LogHandle &log,
                                const std::function<bool(const QString &)> &isOurs);

class ModuleSender : public QObject
{
    Q_OBJECT

public:
    ModuleSender(store::AsyncStore &store, SenderSettings settings, QObject *parent = nullptr);
    ~ModuleSender() override;

    // Where each line of the log goes (none: nowhere). The lines name messages by id and never
    // hold a number or a text. The log must outlive the sender.
    void setLog(base::Log *log);

    // What SIGHUP may change without dropping the link; taken for the next part.
    void setMaxAttempts(int maxAttempts);
    // The wait for the answer to the next part handed over (the part in flight keeps its own).
    void setAckTimeout(std::chrono::milliseconds timeout);
    void setMinInterval(std::chrono::milliseconds interval);
    const SenderSettings &settings() const { return m_settings; } // on the loop's thread

    // Messages left in flight by an earlier run become uncertain, then the link opens and the
    // queue goes.
    void start();
    // Stops handing parts over, waits up to the ack timeout for the answer of the part in
    // flight, closes the link and emits stopped() (once).
    void stop();
    bool isStopped() const { return m_state == SendState::Stopped; }
    // What an earlier run left in flight has been dealt with: the queue may go.
    bool isRecovered() const
    {
        return m_state != SendState::NotStarted && m_state != SendState::Recovering;
    }
    SendState state() const { return m_state; }
    // Something may be due now (a submission, a retry).
    void wake();

    // In a pool: claims are asked for through `turns`, which lets the module idle longest claim
    // first (the acknowledgement's claim of the next part stays the loop's own). `rank` breaks
    // ties among modules that never sent. The turns must outlive the sender and live on its thread;
    // set before it starts.
    void setClaimTurns(ClaimTurns *turns, int rank);
    // Held (paused by an operator, or blocked): nothing new is claimed; a part in flight ends.
    // Called on another thread than the loop's, carried out on the loop's a little later.
    void setHeld(bool held);
    bool isHeld() const { return m_held; }
    // The part in flight, if any: its message's id, the part (from 0) and the message's parts.
    struct PartInFlight {
        qint64 id = 0;
        int part = 0;
        int parts = 0;
    };
    std::optional<PartInFlight> partInFlight() const; // on any thread

    base::LinkState linkStatus() const { return m_link.status(); }
    // The last link or store error, for the status; null when none yet. Its time, and its
    // kind: "link_lost" or "store_failed".
    QString lastError() const;
    store::TimeMs lastErrorAt() const;
    QString lastErrorCode() const;
    // When the link last came up or went down (0 before either).
    store::TimeMs linkChangedAt() const { return m_link.changedAt(); }
    // "127.0.0.1:1234/tcp"
    QString moduleText() const { return m_link.moduleText(); }
    base::SenderCounters counters() const;

signals:
    // A frame from the module that is not an answer, without its time of arrival or module.
    void received(const gateway::store::InboxEntry &entry);
    void linkStatusChanged(gateway::base::LinkState status);
    // The time from a part handed over to its answer (an acknowledgement or a failure).
    void answerLatency(std::chrono::microseconds latency);
    // A part was handed to the socket (after its mark was committed).
    void partHandedOver(qint64 messageId, int part);
    // The module answered the part in flight: an acknowledgement, or a failure (`text` its line).
    void partAnswered(qint64 messageId, int part, bool acknowledged, const QString &text);
    // At start: parts found in flight under other names than this module's (the gateway's name
    // changed since they were marked), made uncertain like its own. `names` as found, sorted.
    void recoveredUnderOtherNames(const QStringList &names, int count);
    void stopped();

private:
    struct Handed {
        store::Message message;
        int part = 0;
        QElapsedTimer since;
        bool readAfterLateTimer = false; // the timeout fired late: judged after one more read
    };
    struct Outcome {
        enum Kind { Acknowledged, Failed, Uncertain };
        Kind kind = Uncertain;
        store::Message message;
        int part = 0;
        std::optional<int> subCode; // Failed
        QString text;               // the answer's log line (Failed), the reason (Uncertain)
    };

    // Called on another thread than the loop's: `f` is carried out on the loop's.
    template <typename F> bool elsewhere(F f);
    void setLastError(const QString &text, const QString &code);

    // The moves of the state, in one place.
    void enter(SendState next);
    // Nothing under way (any more): rest in the state that holds the loop back, if any.
    void rest();
    SendState restingState(bool answering) const;
    bool stopping() const
    {
        return m_state == SendState::Stopping || m_state == SendState::Stopped;
    }
    // May a part be claimed now?
    bool mayHandOver() const;

    void recover();
    void linkOpened();
    void linkLost(const QString &why);
    void linkStatusChangedTo(base::LinkState status);
    void dataArrived(const QByteArray &bytes);
    void answerArrived(const protocol::DecodedFrame &frame, bool clean);
    void strayAnswer(const protocol::DecodedFrame &frame);
    void answerTimedOut();

    void pump();
    // Nothing due: the next submissions' commit claims for this loop (AsyncStore::standBy).
    void standBy();
    qint64 idleSince() const;
    void standDown();
    void claimedWithSubmission(const store::Message &message);
    using Clock = std::chrono::steady_clock;
    // `deadline`: in a fleet, the part is not written to the module after it.
    void handOver(const store::Message &message, Clock::time_point deadline);
    // For a claim asked for at `asked`: the time after which its lease may have run out.
    Clock::time_point handOverDeadline(Clock::time_point asked) const;
    void giveBack(const store::Message &message, const QString &why);
    void record();
    void recorded();
    void tellAnswerLatency();
    void callEnded();
    void storeCallFailed(const store::StoreError &error);
    void storeCameUp();
    void messageChanged(const store::Message &message);
    void messageChangedElsewhere(const store::Message &message);
    bool holdsAPart() const; // Claiming, InFlight or Recording
    void postChangesFromElsewhere();
    void takeChangesFromElsewhere();
    void wakeAt(store::TimeMs when);
    void wakeTimerFired();
    void askNextWake();
    void renewLease();
    void drainEnded();
    void finishStopIfDone();
    QString partName(const store::Message &message, int part) const; // "message 17 part 2/3"

    void takeTurn();
    void tellPartInFlight();
    void endTurn();

    store::AsyncStore &m_store;
    SenderSettings m_settings;
    ClaimTurns *m_turns = nullptr;
    int m_rank = 0;
    bool m_turn = false; // granted by m_turns, the claim not yet answered
    std::atomic<bool> m_held = false; // set on the loop's thread, read on any
    LinkSupervisor m_link;
    base::LogHandle m_log;

    std::atomic<SendState> m_state = SendState::NotStarted; // read on any thread
    mutable QMutex m_toldMutex; // what is read on any thread: the last error and the counters
    std::optional<PartInFlight> m_partInFlightTold; // partInFlight(), under m_toldMutex
    QString m_lastError;
    store::TimeMs m_lastErrorAt = 0;
    QString m_lastErrorCode;
    base::SenderCounters m_counters;

    std::optional<Handed> m_inFlight; // InFlight: handed to the socket, its answer awaited
    std::optional<Outcome> m_outcome; // the part's answer, not yet recorded
    std::optional<std::chrono::microseconds> m_latencyToTell; // answerLatency, once recorded
    bool m_storeCallUnderWay = false; // a claim, a give-back or a record (what Stopping waits for)
    bool m_standingBy = false;        // Idle: the next submissions claim for this loop
    std::optional<std::chrono::steady_clock::time_point> m_lastHandOver;
    bool m_lookAgain = false; // in a fleet: told of a change while the claim was under way

    QTimer m_answerTimer;
    QTimer m_paceTimer;
    QTimer m_wakeTimer;
    QTimer m_retryTimer; // a store call that failed without the store going down
    QTimer m_drainTimer;
    QTimer m_leaseTimer; // in a fleet: renews the lease of the part in flight
    std::optional<store::TimeMs> m_wakeAt;
    std::atomic<store::TimeMs> m_wakeAtTold{0}; // m_wakeAt, 0 for none, read on any thread

    // What messageChanged and wake() told on another thread, not taken yet (posted once).
    struct ChangedElsewhere {
        bool pump = false;
        std::optional<store::TimeMs> wakeAt;
    };
    QMutex m_elsewhereMutex;
    ChangedElsewhere m_elsewhere;
};

} // namespace gateway::sender
