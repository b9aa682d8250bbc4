#pragma once

// What the API reads from the part of the gateway that talks to the module: the send loop's
// link and counters, the inbox receiver's and the hook runner's counters, and the one thing it
// asks of the loop: to look at the queue again once a submission or a retry is committed.
//
// The program implements it over its send loop in a few lines; the API's tests use a fake.

#include "base/send_loop_facts.h"
#include "store/message.h"

#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace gateway::api {

using base::linkStateName;

// The time from a part handed to the module to its answer, in the buckets /metrics shows.
class LatencyHistogram
{
public:
    // The buckets' upper bounds in seconds: a module takes seconds per SMS, and --ack-timeout
    // is a minute by default.
    static constexpr std::array<double, 13> Bounds = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                      2,    5,     10,   20,  30,   60};

    void observe(std::chrono::microseconds latency);

    // Observations at or below Bounds[i] (cumulative, as Prometheus counts them).
    quint64 cumulative(std::size_t bucket) const;
    quint64 count() const { return m_count; }
    double sumSeconds() const { return m_sumSeconds; }

private:
    std::array<quint64, Bounds.size()> m_buckets{}; // each observation in its first bucket only
    quint64 m_count = 0;
    double m_sumSeconds = 0;
};

// The send loop's own counters, and those of the inbox and the hook beside it.
struct GatewayCounters : base::SenderCounters {
    // Inbox rows by kind (the receiver's), indexed by InboxKind.
    std::array<quint64, 3> inbox{};
    quint64 hookFailures = 0; // the hook runner's
    quint64 hooksGivenUp = 0; // entries whose every try of the hook failed
    LatencyHistogram answerLatency;
};

// One module of the gateway as GET /v1/modules shows it (the store adds its use).
struct ModuleView {
    QString name;
    QString module; // "127.0.0.1:1234/tcp"
    base::LinkState link = base::LinkState::Down;
    // "idle", "sending", "paused", "blocked", "link_down" or "quiet" (the API tells "at_limit"
    // from the module's use of its limits)
    QString state;
    std::optional<QString> lastError;
    std::optional<store::TimeMs> lastErrorAt;
    struct InFlight {
        qint64 id = 0;
        int part = 0; // from 0
        int parts = 0;
    };
    std::optional<InFlight> inFlight;
    struct Limit {
        int minutes = 60; // 1, 60 or 1440
        int count = 0;
    };
    std::vector<Limit> limits;
    QStringList routes; // the prefixes routed to it
    base::SenderCounters counters;
};

class GatewayView
{
public:
    virtual ~GatewayView() = default;

    virtual base::LinkState linkState() const = 0;
    // Where the module is: "127.0.0.1:1234/tcp".
    virtual QString moduleText() const = 0;
    // The link's last error in the log's words, or none.
    virtual std::optional<QString> lastError() const = 0;
    // When the last error was met, and its kind ("link_lost", "store_failed"); none without one.
    virtual std::optional<store::TimeMs> lastErrorAt() const { return std::nullopt; }
    virtual QString lastErrorCode() const { return {}; }
    // When the link last came up or went down; none before either.
    virtual std::optional<store::TimeMs> linkChangedAt() const { return std::nullopt; }
    virtual GatewayCounters counters() const = 0;
    // A message was committed that may be due now (a submission, a retry).
    virtual void wake() = 0;

    // The gateway's modules, in their order; none where the view has no such list.
    virtual std::vector<ModuleView> modules() const { return {}; }
    // An operator's pause or resume of a module; false: no module of that name.
    virtual bool setModulePaused(const QString &, bool) { return false; }
};

} // namespace gateway::api
