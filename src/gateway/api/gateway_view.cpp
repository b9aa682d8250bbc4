/*
 * Files each latency under the first bound not below it, and adds the buckets up only when read.
 */
#include "api/gateway_view.h"

#include <algorithm>

namespace gateway::api {

void LatencyHistogram::observe(std::chrono::microseconds latency)
{
    const double seconds = std::max<double>(0, latency.count() / 1e6);
    // Exactly 1 s lands in the bucket of 1; 61 s lands in none and shows only in m_count.
    const auto bucket = std::lower_bound(Bounds.begin(), Bounds.end(), seconds);
    if (bucket != Bounds.end())
        ++m_buckets[std::size_t(bucket - Bounds.begin())];
    ++m_count;
    m_sumSeconds += seconds;
}

quint64 LatencyHistogram::cumulative(std::size_t bucket) const
{
    quint64 total = 0;
    for (std::size_t i = 0; i <= bucket && i < m_buckets.size(); ++i)
        total += m_buckets[i];
    return total;
}

} // namespace gateway::api
