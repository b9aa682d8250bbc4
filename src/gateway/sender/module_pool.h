#pragma once

// The send loops of a gateway's modules over its one store: a pool. Each module has its own
// link, loop, quiet period and status; the store, the inbox and the hook are shared (what a
// module reports is told by received() with its name).
//
// Which module takes a message: the store's rules (priority, then age; one recipient's messages
// in order, across modules too, since they share the queue; a message's parts through the
// module that claimed it unless it went back to the queue), then the pool's own:
// - routes (a recipient's longest matching prefix names the modules that may send to it; a
//   message pinned to a module goes by its pin) and limits (parts a module may hand over per
//   minute, hour and day, counted in the store), both told to the store as claim rules;
// - a module whose link is down, that an operator paused, or that is blocked (its last
//   blockedAfter parts all answered with failures: a SIM the carrier blocked) claims nothing; a
//   blocked module is tried again after BlockedFor;
// - of the idle modules that may take a message, the one idle longest claims it (ClaimTurns).
//
// A pool of one module is the gateway of one module as it always was: its loop recovers what it
// left in flight itself, claims without turns and is never blocked.
//
//     ModulePool pool(store);
//     pool.configure(modules, routes, blockedAfter);
//     connect(&pool, &ModulePool::received, &inbox, &inbox::InboxReceiver::take);
//     pool.start();
//     ...
//     pool.configure(...);   // SIGHUP: modules added start, modules removed stop
//     pool.stop();           // every loop waits for its part in flight, then stopped()

#include "base/log.h"
#include "sender/claim_turns.h"
#include "sender/module_sender.h"
#include "sender/sender_on_store_thread.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

namespace gateway::sender {

struct PoolModule {
    SenderSettings sender; // its link, its name (sender.module) and its pacing
    std::vector<store::ClaimRules::Limit> limits;
};

struct PoolRoute {
    QStringList prefixes;
    QStringList modules;
};

class ModulePool : public QObject
{
    Q_OBJECT

public:
    // How long a blocked module is passed over before it is tried again.
    static constexpr std::chrono::minutes BlockedFor{10};

    explicit ModulePool(store::AsyncStore &store, QObject *parent = nullptr);
    ~ModulePool() override;

    void setLog(base::Log *log);

    // The modules, in order, and the routes. Called again (SIGHUP): a module added starts (once
    // the pool has started), a module gone stops after the answer to its part in flight (up to
    // its ack timeout) and its queue goes to the others, a module kept takes its new pacing;
    // a module whose address changed is stopped and started again.
    void configure(std::vector<PoolModule> modules, std::vector<PoolRoute> routes,
                   int blockedAfter);

    void start();
    // Every loop stops (each waits for the answer to its part in flight); then stopped().
    void stop();
    void wake();

    // An operator's pause or resume (a resume also ends a block); false: no such module.
    bool setPaused(const QString &name, bool paused);

    struct Member {
        PoolModule settings;
        SenderOnStoreThread sender; // lives on the store's thread
        bool paused = false;
        bool blocked = false;
        int failuresInRow = 0;
        QStringList routes; // the prefixes routed to it
        // The module's last failure answer (its line) and when it came; null before any.
        QString lastFailure;
        store::TimeMs lastFailureAt = 0;
    };
    // The modules in their order (not those stopping after a removal).
    const std::vector<std::unique_ptr<Member>> &members() const { return m_members; }
    const Member *member(const QString &name) const;
    bool isPool() const { return m_members.size() > 1; }

    // For the log and the status: "127.0.0.1:1234/tcp", of every module, with ", " between.
    QString moduleText() const;

signals:
    // A frame from a module that is not an answer, with the module's name.
    void received(const gateway::store::InboxEntry &entry);
    void linkStatusChanged(const QString &module, gateway::base::LinkState status);
    void answerLatency(std::chrono::microseconds latency);
    void recoveredUnderOtherNames(const QStringList &names, int count);
    // A module was blocked, or tried again after it (`blocked` false).
    void blockedChanged(const QString &module, bool blocked);
    void stopped();

private:
    Member &add(PoolModule settings, int rank, bool recoversItself);
    void startMember(Member &member);
    void retire(std::unique_ptr<Member> member);
    void answered(const QString &name, bool acknowledged, const QString &text);
    Member *memberNamed(const QString &name);
    void tellRules();
    void hold(Member &member);
    void recoverThenStart();
    void finishStopIfDone();
    void windowMoved();

    store::AsyncStore &m_store;
    base::Log *m_log = nullptr;
    base::LogHandle m_logHandle;
    ClaimTurns *m_turns = nullptr; // on the store's thread, with the loops that ask it
    std::vector<std::unique_ptr<Member>> m_members;
    std::vector<std::unique_ptr<Member>> m_retiring; // removed, waiting for their part in flight
    std::vector<PoolRoute> m_routes;
    int m_blockedAfter = 3;
    bool m_started = false;
    bool m_recovered = false;
    bool m_stopping = false;
    bool m_stoppedTold = false;
    int m_nextRank = 0;
    QTimer m_minute; // a limit's window moves on at each whole minute
};

} // namespace gateway::sender
