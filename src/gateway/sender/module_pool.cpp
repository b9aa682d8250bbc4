/*
 * Runs the send loops of several modules as one group over a shared store. configure() sorts a new
 * module list into kept, retired and added ones and turns routes and limits into the store's claim
 * rules. start() has leftovers recovered before a loop may claim, choosing the way by the number
 * of modules, so configure() comes first. Answers then feed a failure count per module, which
 * together with an operator's pause decides whether its loop is held. m_members has the current
 * modules, m_retiring those still finishing, and stopped() waits for both.
 */
#include "sender/module_pool.h"

#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;
using gateway::base::LogPriority;
using gateway::base::SystemText;

namespace gateway::sender {

namespace {

// A change in one of these four needs a new sender; configure() gives a running one only its new
// timeout, attempts and pacing.
bool sameLink(const SenderSettings &a, const SenderSettings &b)
{
    return a.host == b.host && a.port == b.port && a.udp == b.udp && a.localPort == b.localPort;
}

} // namespace

ModulePool::ModulePool(store::AsyncStore &store, QObject *parent) : QObject(parent), m_store(store)
{
    // The send loops live on the store's thread (their store calls are answered there, their
    // links read away from the HTTP server's turns), and so do the turns they ask.
    m_store.runOnStoreThread([this] { m_turns = new ClaimTurns; });
    // Single-shot, since windowMoved() works out the wait to the next minute anew each time.
    m_minute.setSingleShot(true);
    // A coarse timer may fire up to 5% early, which on a wait of a minute is 3 seconds before the
    // window moves.
    m_minute.setTimerType(Qt::PreciseTimer);
    connect(&m_minute, &QTimer::timeout, this, &ModulePool::windowMoved);
}

ModulePool::~ModulePool()
{
    // The senders go before the turns they ask.
    m_members.clear();
    // Each sender's destructor calls forget() on the turns, so the retiring ones must be gone as
    // well before the delete below.
    m_retiring.clear();
    ClaimTurns *turns = m_turns;
    m_store.runOnStoreThread([turns] { delete turns; });
}

// Modules added later take the log from m_log in add().
void ModulePool::setLog(base::Log *log)
{
    m_log = log;
    m_logHandle.set(log);
    for (const auto &m : m_members)
        m->sender->setLog(log);
}

const ModulePool::Member *ModulePool::member(const QString &name) const
{
    for (const auto &m : m_members)
        if (m->settings.sender.module == name)
            return m.get();
    return nullptr;
}

QString ModulePool::moduleText() const
{
    QStringList texts;
    for (const auto &m : m_members)
        texts << m->sender->moduleText();
    return texts.join(u", "_s);
}

// Builds a member and appends it to m_members without starting it; configure() then moves it to
// its place. The rank goes with each request for a turn to claim.
ModulePool::Member &ModulePool::add(PoolModule settings, int rank, bool recoversItself)
{
    auto member = std::make_unique<Member>();
    member->settings = std::move(settings);
    // A copy, so that the change to recoverAtStart reaches the loop but not the settings the
    // member keeps.
    SenderSettings sender = member->settings.sender;
    // A pool recovers for all its modules at once (before any claims), and once.
    sender.recoverAtStart = recoversItself;
    // setClaimTurns() does not change threads by itself as setHeld() does, so the turns are given
    // here, before the loop can start and ask for one.
    member->sender = makeSenderOnStoreThread(m_store, sender, [this, rank](ModuleSender &s) {
        s.setLog(m_log);
        s.setClaimTurns(m_turns, rank);
    });
    Member *m = member.get();
    ModuleSender *s = m->sender.get();
    const QString name = sender.module;
    // The entry is taken by value so that the name can be written into it before it is passed on.
    connect(s, &ModuleSender::received, this, [this, name](store::InboxEntry entry) {
        entry.module = name;
        emit received(entry);
    });
    connect(s, &ModuleSender::linkStatusChanged, this,
            [this, name](base::LinkState status) { emit linkStatusChanged(name, status); });
    connect(s, &ModuleSender::answerLatency, this, &ModulePool::answerLatency);
    connect(s, &ModuleSender::recoveredUnderOtherNames, this,
            &ModulePool::recoveredUnderOtherNames);
    // Told here after the loop's thread went on: by name, the module may have gone since.
    connect(s, &ModuleSender::partAnswered, this,
            [this, name](qint64, int, bool acknowledged, const QString &text) {
                answered(name, acknowledged, text);
            });
    // One loop's end says nothing about the others, so each one has the whole pool checked again.
    connect(s, &ModuleSender::stopped, this, &ModulePool::finishStopIfDone);
    m_members.push_back(std::move(member));
    return *m;
}

// May be called before or after start(). A first pass retires, a second builds the new order, and
// only then are the rules told, since they depend on the final members and routes.
void ModulePool::configure(std::vector<PoolModule> modules, std::vector<PoolRoute> routes,
                           int blockedAfter)
{
    m_routes = std::move(routes);
    // At least 1, because a block ends with the count at m_blockedAfter - 1: with 1 that is 0, and
    // the next failure makes it 1 and blocks again.
    m_blockedAfter = std::max(1, blockedAfter);
    // Gone, or moved to another address: stopped after the answer to its part in flight.
    for (auto it = m_members.begin(); it != m_members.end();) {
        // Name and link must both match. A module that keeps its name but gets another port is
        // retired here, and the second pass, finding no such name, adds it as a new one.
        const auto kept = std::find_if(modules.begin(), modules.end(), [&](const PoolModule &p) {
            return p.sender.module == (*it)->settings.sender.module &&
                   sameLink(p.sender, (*it)->settings.sender);
        });
        if (kept == modules.end()) {
            // Taken out before the erase, which would otherwise destroy the loop with its part
            // still in flight.
            std::unique_ptr<Member> gone = std::move(*it);
            it = m_members.erase(it);
            // Only after the erase: retire() may reach finishStopIfDone(), which looks into every
            // entry of m_members and must not meet an emptied one.
            retire(std::move(gone));
        } else {
            ++it;
        }
    }
    std::vector<std::unique_ptr<Member>> ordered;
    for (PoolModule &p : modules) {
        auto found = std::find_if(m_members.begin(), m_members.end(), [&](const auto &m) {
            return m && m->settings.sender.module == p.sender.module;
        });
        if (found != m_members.end()) {
            Member &m = **found;
            m.settings.limits = p.limits;
            m.settings.sender = p.sender;
            m.sender->setAckTimeout(p.sender.ackTimeout);
            m.sender->setMaxAttempts(p.sender.maxAttempts);
            m.sender->setMinInterval(p.sender.minInterval);
            ordered.push_back(std::move(*found));
            m_members.erase(found);
        } else {
            // Only a sole module configured before the start recovers by itself. Once the pool
            // runs, a recovery would take the other loops' parts in flight for leftovers. Ranks
            // only grow, so a module added later ranks after the earlier ones.
            add(std::move(p), m_nextRank++, !m_started && !m_recovered && modules.size() == 1);
            ordered.push_back(std::move(m_members.back()));
            m_members.pop_back();
            // Before the recovery is through, the new module waits with the others and is started
            // along with them.
            if (m_recovered && !m_stopping)
                startMember(*ordered.back());
        }
    }
    // With distinct names, m_members is empty by now: the first pass left only modules that the
    // second one moved over.
    m_members = std::move(ordered);
    if (!isPool()) {
        // One module is never blocked: there is nobody to pass its messages to.
        for (const auto &m : m_members) {
            if (m->blocked) {
                m->blocked = false;
                hold(*m);
            }
        }
    }
    tellRules();
    wake();
}

void ModulePool::tellRules()
{
    // The routes' prefixes, the longest first; of equal ones the first route's.
    struct Prefix {
        QString prefix;
        const PoolRoute *route;
    };
    std::vector<Prefix> prefixes;
    for (const PoolRoute &route : m_routes)
        for (const QString &prefix : route.prefixes)
            if (std::none_of(prefixes.begin(), prefixes.end(),
                             [&](const Prefix &p) { return p.prefix == prefix; }))
                prefixes.push_back({prefix, &route});
    std::stable_sort(prefixes.begin(), prefixes.end(), [](const Prefix &a, const Prefix &b) {
        return a.prefix.size() > b.prefix.size();
    });
    // For example, "+49" routed to A and "+4917" to B gives A the list "+4917" false, "+49" true.
    // The false entry has to be there: without it, A's longest match for a +4917 number would be
    // "+49" and A would take it.
    QHash<QString, store::ClaimRules> rules;
    bool any = isPool();
    for (const auto &m : m_members) {
        const QString &name = m->settings.sender.module;
        store::ClaimRules r;
        m->routes.clear();
        for (const Prefix &p : prefixes) {
            const bool mine = p.route->modules.contains(name);
            r.routes.emplace_back(p.prefix, mine);
            if (mine)
                m->routes << p.prefix;
        }
        r.limits = m->settings.limits;
        any = any || !r.routes.empty() || !r.limits.empty();
        rules.insert(name, r);
    }
    // One module without routes or limits claims by the store's rules alone, as it always did.
    m_store.setClaimRules(any ? rules : QHash<QString, store::ClaimRules>());
    // The minute timer is needed only for limits. One already running is left alone, and without
    // limits it is stopped, as it would otherwise set itself again each minute.
    const bool limited = std::any_of(m_members.begin(), m_members.end(),
                                     [](const auto &m) { return !m->settings.limits.empty(); });
    if (limited && m_started && !m_minute.isActive())
        windowMoved();
    if (!limited)
        m_minute.stop();
}

void ModulePool::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!isPool()) {
        // One module: its loop recovers what it left in flight, as it always did.
        m_recovered = true;
        for (const auto &m : m_members)
            startMember(*m);
        // configure() told the same rules, but before the start it did not set the minute timer;
        // this call does.
        tellRules();
        return;
    }
    recoverThenStart();
}

// A store of one gateway: whatever an earlier run left in flight, on whichever of its modules
// (or under a name no module has now), is uncertain before any module claims.
void ModulePool::recoverThenStart()
{
    // The store's call takes one module name though it recovers for all of them, so the first
    // stands for the pool.
    const QString first = m_members.front()->settings.sender.module;
    m_store.recoverInFlight(
        first, u"the gateway stopped while a part was in flight"_s, this,
        [this](const store::StoreResult<std::vector<store::Message>> &result) {
            // Nothing is started on a failure, so no module claims before the leftovers are
            // marked; the call is repeated each second until it succeeds.
            if (!result) {
                m_logHandle.write(LogPriority::Warning, u"store: %1",
                                  SystemText{result.error().text});
                QTimer::singleShot(std::chrono::seconds(1), this, &ModulePool::recoverThenStart);
                return;
            }
            // With modules A and B, leftovers of A, old and old give a count of 2 and the single
            // name old.
            const RecoveredElsewhere elsewhere =
                logRecovered(result.value(), m_logHandle,
                             [this](const QString &module) { return member(module) != nullptr; });
            if (elsewhere.count > 0)
                emit recoveredUnderOtherNames(elsewhere.names, elsewhere.count);
            m_recovered = true;
            // stop() came during the recovery. The loops stay unstarted, and m_stoppedTold keeps
            // stopped() from being told a second time.
            if (m_stopping)
                return finishStopIfDone();
            for (const auto &m : m_members)
                startMember(*m);
            tellRules();
        });
}

void ModulePool::startMember(Member &member)
{
    if (!m_started || m_stopping)
        return;
    member.sender->start();
    hold(member);
}

// From here on the module is in neither the rules nor the lookups by name, and wake() passes it
// over; it is kept only until its loop ends.
void ModulePool::retire(std::unique_ptr<Member> member)
{
    ModuleSender *sender = member->sender.get();
    m_logHandle.write(LogPriority::Notice,
                      u"module %1 removed: it stops after the answer to its part in flight",
                      SystemText{member->settings.sender.module});
    m_retiring.push_back(std::move(member));
    // A loop that has not started has no answer to wait for and counts as done at once.
    if (sender->state() == SendState::NotStarted) {
        finishStopIfDone();
        return;
    }
    sender->stop();
}

void ModulePool::stop()
{
    if (std::exchange(m_stopping, true))
        return;
    m_minute.stop();
    for (const auto &m : m_members)
        m->sender->stop();
    // Needed where no loop has anything to wait for: a pool without modules, or one not started
    // yet.
    finishStopIfDone();
}

void ModulePool::finishStopIfDone()
{
    const auto done = [](const std::unique_ptr<Member> &m) {
        return m->sender->isStopped() || m->sender->state() == SendState::NotStarted;
    };
    // The modules removed whose loops ended go (later: this may be their own signal).
    if (std::any_of(m_retiring.begin(), m_retiring.end(), done)) {
        // Put off to the event loop, because destroying a sender inside its own stopped() signal
        // would pull it away under the running emit. The check is then repeated without the erased
        // ones.
        QTimer::singleShot(0, this, [this, done] {
            std::erase_if(m_retiring, done);
            if (m_stopping)
                finishStopIfDone();
        });
    }
    if (!m_stopping)
        return;
    if (std::all_of(m_members.begin(), m_members.end(), done) &&
        std::all_of(m_retiring.begin(), m_retiring.end(), done)) {
        // Several loops' signals and the deferred cleanup can each find everything done; listeners
        // are told once.
        if (!m_stoppedTold) {
            m_stoppedTold = true;
            emit stopped();
        }
    }
}

void ModulePool::wake()
{
    for (const auto &m : m_members)
        m->sender->wake();
}

// A pause stops new claims only: a part already handed over still gets its answer recorded.
bool ModulePool::setPaused(const QString &name, bool paused)
{
    for (const auto &m : m_members) {
        if (m->settings.sender.module != name)
            continue;
        m->paused = paused;
        if (!paused && m->blocked) {
            m->blocked = false;
            // A resume gives the module a clean count: with m_blockedAfter at 3 it takes three new
            // failures to block it, against one after a block that ran out.
            m->failuresInRow = 0;
            emit blockedChanged(name, false);
        }
        m_logHandle.write(LogPriority::Notice, u"module %1 %2", SystemText{name},
                          SystemText{paused ? u"paused: it claims nothing until resumed"_s
                                            : u"resumed"_s});
        hold(*m);
        return true;
    }
    return false;
}

// Pause and block are kept apart and joined only here, so a paused module whose block runs out
// stays held. Call this after each change to either flag.
void ModulePool::hold(Member &member)
{
    member.sender->setHeld(member.paused || member.blocked);
}

ModulePool::Member *ModulePool::memberNamed(const QString &name)
{
    return const_cast<Member *>(std::as_const(*this).member(name));
}

// Only clean answers arrive here. Timeouts, lost links and answers with trailing bytes make a
// message uncertain without counting as failures.
void ModulePool::answered(const QString &name, bool acknowledged, const QString &text)
{
    Member *found = memberNamed(name);
    if (!found)
        return;
    Member &member = *found;
    if (acknowledged) {
        member.failuresInRow = 0;
        return;
    }
    member.lastFailure = text;
    member.lastFailureAt = m_store.now();
    ++member.failuresInRow;
    // With m_blockedAfter at 3, failures one and two return here and the third blocks. An
    // acknowledgement in between starts the count again from 0.
    if (member.blocked || !isPool() || member.failuresInRow < m_blockedAfter)
        return;
    member.blocked = true;
    m_logHandle.write(LogPriority::Warning,
                      u"module %1 is blocked: its last %2 parts were answered with failures; "
                      "the other modules take its messages, and it is tried again in %3 minutes",
                      SystemText{name}, m_blockedAfter, qint64(BlockedFor.count()));
    hold(member);
    emit blockedChanged(name, true);
    // Looks the module up by name when the time comes, as it may have been removed by then. The
    // timer is bound to the pool and does not fire once that is gone.
    QTimer::singleShot(BlockedFor, this, [this, name] {
        for (const auto &m : m_members) {
            if (m->settings.sender.module != name || !m->blocked)
                continue;
            // One more failure blocks it again.
            m->blocked = false;
            m->failuresInRow = m_blockedAfter - 1;
            m_logHandle.write(LogPriority::Notice, u"module %1 is tried again after its block",
                              SystemText{name});
            // Lifting the hold also makes the loop look at the queue, so no separate wake is
            // needed.
            hold(*m);
            emit blockedChanged(name, false);
        }
    });
}

void ModulePool::windowMoved()
{
    // At each whole minute a module at its limit may have room again.
    wake();
    const store::TimeMs now = m_store.now();
    // At 90,000 ms this gives 60,000 - 30,000 + 20 = 30,020 ms, so the timer is due at 120,020.
    // The 20 ms put it just past the minute; exactly on a minute the wait is 60,020. Reading the
    // store's clock each time keeps delays from adding up.
    const qint64 toNextMinute = 60'000 - now % 60'000 + 20;
    m_minute.start(std::chrono::milliseconds(toNextMinute));
}

} // namespace gateway::sender
