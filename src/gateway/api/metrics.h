#pragma once

// GET /metrics: the gateway's figures in Prometheus's text format 0.0.4, under fixed names.

#include "api/gateway_view.h"
#include "store/store.h"

#include <QByteArray>
#include <QMap>

#include <optional>

namespace gateway::api {

inline constexpr QByteArrayView MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsSnapshot {
    quint64 submissions = 0; // messages created through the API
    GatewayCounters counters;
    QMap<int, quint64> httpResponses; // by status code
    bool linkUp = false;
    bool storeUp = false;
    std::optional<store::QueueStatus> queue; // none when the store could not be read
    store::TimeMs now = 0;
    // Each module's series (none without a list of modules), with the store's count of its use.
    std::vector<ModuleView> modules;
    QHash<QString, store::ModuleUse> use;
};

QByteArray metricsText(const MetricsSnapshot &snapshot);

} // namespace gateway::api
