/*
 * Turns one MetricsSnapshot into the text of /metrics. metricsText walks the snapshot once, from
 * the gateway's sums over the queue and the modules to the latency histogram, and appends to a
 * single Exposition, which does the quoting and the line ends. Each family's header goes out
 * before its samples, and the samples of one family stay together, as the text format requires;
 * that is why the modules are looped over again for each family. Nothing is read but the snapshot,
 * so all figures are as fresh as its maker left them.
 */
#include "api/metrics.h"

#include <cmath>

using namespace Qt::StringLiterals;

namespace gateway::api {

namespace {

// The lines of one metric family after its HELP and TYPE lines.
class Exposition
{
public:
    // To be called once per name and before its samples. The help text is written unescaped, so it
    // must hold no line feed or backslash.
    void family(QByteArrayView name, QByteArrayView type, QByteArrayView help)
    {
        m_out.append("# HELP ").append(name).append(' ').append(help).append('\n');
        m_out.append("# TYPE ").append(name).append(' ').append(type).append('\n');
    }
    // Without a label the braces are left out altogether. Only the label's value is escaped; its
    // name and the sample's value go out as they are.
    void sample(QByteArrayView name, const QByteArray &value, QByteArrayView label = {},
                const QString &labelValue = {})
    {
        m_out.append(name);
        if (!label.isEmpty())
            m_out.append('{').append(label).append("=\"").append(escaped(labelValue)).append("\"}");
        m_out.append(' ').append(value).append('\n');
    }
    // A sample with a module's label, and another label after it when `label` is given.
    void moduleSample(QByteArrayView name, const QByteArray &value, const QString &module,
                      QByteArrayView label = {}, const QString &labelValue = {})
    {
        m_out.append(name).append("{module=\"").append(escaped(module)).append('"');
        if (!label.isEmpty())
            m_out.append(',').append(label).append("=\"").append(escaped(labelValue)).append('"');
        m_out.append("} ").append(value).append('\n');
    }
    // Takes plain counts; figures already formatted, such as those from number(), go to the
    // overload above.
    void sample(QByteArrayView name, quint64 value, QByteArrayView label = {},
                const QString &labelValue = {})
    {
        sample(name, QByteArray::number(value), label, labelValue);
    }
    void counter(QByteArrayView name, QByteArrayView help, quint64 value)
    {
        family(name, "counter", help);
        sample(name, value);
    }
    void gauge(QByteArrayView name, QByteArrayView help, const QByteArray &value)
    {
        family(name, "gauge", help);
        sample(name, value);
    }
    QByteArray bytes() const { return m_out; }

private:
    // A label's value: backslash, double quote and line feed escaped.
    static QByteArray escaped(const QString &value)
    {
        QByteArray out;
        // Going byte by byte is sound in UTF-8: the bytes of a multi-byte character are all 0x80
        // or above, so none is mistaken for a quote, backslash or line feed. A value a"b comes out
        // as a\"b.
        for (const char c : value.toUtf8()) {
            if (c == '\\' || c == '"')
                out += '\\' + QByteArray(1, c);
            else if (c == '\n')
                out += "\\n";
            else
                out += c;
        }
        return out;
    }

    QByteArray m_out;
};

QByteArray number(double value)
{
    // Fifteen significant digits keep a decimal bound readable: 0.1 prints as 0.1, where 17 digits
    // would give 0.10000000000000001.
    return QByteArray::number(value, 'g', 15);
}

} // namespace

QByteArray metricsText(const MetricsSnapshot &s)
{
    const GatewayCounters &c = s.counters;
    Exposition e;
    e.counter("vk37_smsd_submissions_total", "Messages accepted by the API.", s.submissions);
    e.counter("vk37_smsd_parts_sent_total", "Parts handed to the module.", c.partsSent);
    e.counter("vk37_smsd_acknowledgements_total", "Parts the module acknowledged.",
              c.acknowledgements);

    e.family("vk37_smsd_failures_total", "counter",
             "Failure frames from the module, by sub-code (none: a failure without one).");
    // While c.failures is empty the family has its header and no sample.
    for (const auto &[code, count] : c.failures)
        e.sample("vk37_smsd_failures_total", count, "code", code);

    e.counter("vk37_smsd_stray_answers_total",
              "Answers from the module while no part was in flight.", c.strayAnswers);

    e.family("vk37_smsd_inbox_total", "counter", "Frames from the module kept in the inbox.");
    // The array's index is taken for the InboxKind, so the two must keep the same order. Kinds
    // with a count of 0 are written as well.
    for (std::size_t kind = 0; kind < c.inbox.size(); ++kind)
        e.sample("vk37_smsd_inbox_total", c.inbox[kind], "kind",
                 store::inboxKindName(store::InboxKind(kind)));

    e.counter("vk37_smsd_reconnects_total", "Times the link to the module was opened again.",
              c.reconnects);
    e.counter("vk37_smsd_hook_failures_total", "Runs of the receive hook that failed.",
              c.hookFailures);
    e.counter("vk37_smsd_hook_given_up_total",
              "Inbox entries the receive hook failed for at every try, then given up.",
              c.hooksGivenUp);

    e.family("vk37_smsd_http_responses_total", "counter", "HTTP responses, by status code.");
    // Only status codes present in the map get a series, in rising order since a QMap is sorted by
    // key.
    for (auto it = s.httpResponses.begin(); it != s.httpResponses.end(); ++it)
        e.sample("vk37_smsd_http_responses_total", it.value(), "code", QString::number(it.key()));

    e.gauge("vk37_smsd_link_up", "1 while the link to the module is up.", s.linkUp ? "1" : "0");
    e.gauge("vk37_smsd_store_up", "1 while the store answers and writes.", s.storeUp ? "1" : "0");

    // With the store unread both families are left out, so that a failed read does not look like
    // an empty queue.
    if (s.queue) {
        e.family("vk37_smsd_queue", "gauge", "Messages in the store, by state.");
        // States without messages are written as 0 too, so a series does not vanish when its last
        // message moves on.
        for (int state = 0; state < store::MessageStateCount; ++state)
            e.sample("vk37_smsd_queue", quint64(s.queue->counts[state]), "state",
                     store::stateName(store::MessageState(state)));
        // Times are in milliseconds: a message queued 2500 ms before s.now gives 2.5. The floor of
        // 0 covers a queue time later than s.now, as after a clock set back.
        const double age = s.queue->oldestQueued
                               ? std::max<double>(0, (s.now - *s.queue->oldestQueued) / 1000.0)
                               : 0;
        e.gauge("vk37_smsd_oldest_queued_age_seconds",
                "Age of the oldest queued message (0 when none is).", number(age));
    }

    if (!s.modules.empty()) {
        // Each module's own, labelled module="NAME" (the series above are the gateway's sums).
        e.family("vk37_smsd_module_link_up", "gauge", "1 while the module's link is up.");
        for (const ModuleView &m : s.modules)
            e.moduleSample("vk37_smsd_module_link_up", m.link == base::LinkState::Up ? "1" : "0",
                           m.name);
        e.family("vk37_smsd_module_state", "gauge",
                 "1 for the module's state: idle, sending, paused, blocked, link_down, at_limit "
                 "or quiet.");
        // Only the present state gets a sample, so a module's former state simply stops appearing
        // instead of dropping to 0.
        for (const ModuleView &m : s.modules) {
            QString state = m.state;
            // A module the store has no entry for gets a default ModuleUse here, without being
            // added to the hash.
            const store::ModuleUse use = s.use.value(m.name);
            // Only "idle" gives way to "at_limit": a paused or blocked module keeps the state that
            // holds it. The window picks the count: 1 minute is index 0, 60 is 1, anything else is
            // taken as the day, 2. With a limit of 100 per 60 minutes, sent[1] = 100 already
            // reaches it; the first limit reached ends the matter, as the state is then no longer
            // idle.
            for (const ModuleView::Limit &l : m.limits)
                if (state == u"idle"_s &&
                    use.sent[l.minutes == 1 ? 0 : l.minutes == 60 ? 1 : 2] >= l.count)
                    state = u"at_limit"_s;
            e.moduleSample("vk37_smsd_module_state", "1", m.name, "state", state);
        }
        e.family("vk37_smsd_module_parts_sent_total", "counter",
                 "Parts handed to the module since the gateway started.");
        for (const ModuleView &m : s.modules)
            e.moduleSample("vk37_smsd_module_parts_sent_total",
                           QByteArray::number(m.counters.partsSent), m.name);
        e.family("vk37_smsd_module_acknowledgements_total", "counter",
                 "Parts the module acknowledged since the gateway started.");
        for (const ModuleView &m : s.modules)
            e.moduleSample("vk37_smsd_module_acknowledgements_total",
                           QByteArray::number(m.counters.acknowledgements), m.name);
        // In the order of the indexes into sent and received; the limits below map their minutes
        // to the same three places, so a limit and its use carry equal window labels.
        const char *const windows[3] = {"minute", "hour", "day"};
        // A gauge, not a counter, since the figure falls again as parts leave the window.
        e.family("vk37_smsd_module_sent", "gauge",
                 "Parts the module handed over in the last minute, hour and day (the store's "
                 "count, by whole minutes).");
        for (const ModuleView &m : s.modules)
            for (int w = 0; w < 3; ++w)
                e.moduleSample("vk37_smsd_module_sent",
                               QByteArray::number(s.use.value(m.name).sent[w]), m.name, "window",
                               QString::fromLatin1(windows[w]));
        e.family("vk37_smsd_module_received", "gauge",
                 "Frames the module reported in the last minute, hour and day.");
        for (const ModuleView &m : s.modules)
            for (int w = 0; w < 3; ++w)
                e.moduleSample("vk37_smsd_module_received",
                               QByteArray::number(s.use.value(m.name).received[w]), m.name,
                               "window", QString::fromLatin1(windows[w]));
        e.family("vk37_smsd_module_limit", "gauge", "The module's limit of parts per window.");
        for (const ModuleView &m : s.modules)
            for (const ModuleView::Limit &l : m.limits)
                e.moduleSample("vk37_smsd_module_limit", QByteArray::number(l.count), m.name,
                               "window",
                               QString::fromLatin1(windows[l.minutes == 1 ? 0 : l.minutes == 60 ? 1 : 2]));
    }

    const LatencyHistogram &h = c.answerLatency;
    const QByteArrayView latency = "vk37_smsd_answer_latency_seconds";
    e.family(latency, "histogram", "Time from a part handed to the module to its answer.");
    // Bucket samples must be cumulative. After answers of 0.3 s and 70 s, le="0.25" shows 0,
    // le="0.5" to le="60" show 1, and the sum is 70.3.
    for (std::size_t i = 0; i < LatencyHistogram::Bounds.size(); ++i)
        e.sample("vk37_smsd_answer_latency_seconds_bucket", h.cumulative(i), "le",
                 QString::fromLatin1(number(LatencyHistogram::Bounds[i])));
    // Takes the total count and not the last bucket, which misses answers slower than the highest
    // bound; it has to equal the _count sample.
    e.sample("vk37_smsd_answer_latency_seconds_bucket", h.count(), "le", u"+Inf"_s);
    e.sample("vk37_smsd_answer_latency_seconds_sum", number(h.sumSeconds()));
    e.sample("vk37_smsd_answer_latency_seconds_count", h.count());
    return e.bytes();
}

} // namespace gateway::api
