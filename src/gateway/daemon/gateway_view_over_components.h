#pragma once

// The API's view of the module's side (api/gateway_view.h) over the gateway's pool of send
// loops, its inbox receiver and its hook runner: their states as they are, and the counters they
// do not keep themselves (the inbox's entries by kind, the answers' latency) counted here from
// their signals. Of a pool: the link up while any module's is (else connecting while any is),
// the latest error of any module, the counters summed.

#include "api/gateway_view.h"

#include <QObject>

namespace gateway::sender {
class ModulePool;
} // namespace gateway::sender
namespace gateway::inbox {
class HookRunner;
class InboxReceiver;
} // namespace gateway::inbox

namespace gateway::daemon {

class GatewayViewOverComponents : public QObject, public api::GatewayView
{
    Q_OBJECT

public:
    // All three must outlive this view.
    GatewayViewOverComponents(sender::ModulePool &pool, inbox::InboxReceiver &inbox,
                              inbox::HookRunner &hooks, QObject *parent = nullptr);

    base::LinkState linkState() const override;
    QString moduleText() const override;
    std::optional<QString> lastError() const override;
    std::optional<store::TimeMs> lastErrorAt() const override;
    QString lastErrorCode() const override;
    std::optional<store::TimeMs> linkChangedAt() const override;
    api::GatewayCounters counters() const override;
    void wake() override;
    std::vector<api::ModuleView> modules() const override;
    bool setModulePaused(const QString &name, bool paused) override;

private:
    sender::ModulePool &m_pool;
    inbox::HookRunner &m_hooks;
    std::array<quint64, 3> m_inbox{}; // committed entries by InboxKind
    api::LatencyHistogram m_latency;
};

} // namespace gateway::daemon
