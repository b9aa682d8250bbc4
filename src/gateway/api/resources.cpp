#include "api/resources.h"

#include "http/json.h"

#include <QDateTime>
#include <QRegularExpression>


using namespace Qt::StringLiterals;

namespace gateway::api {

namespace json = http::json;

std::optional<store::TimeMs> parseUtcTime(QStringView text)
{
    static const QRegularExpression form(
        uR"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:[Zz]|\+00:00)$)"_s);
    const QRegularExpressionMatch match = form.match(text.toString());
    if (!match.hasMatch())
        return std::nullopt;
    const auto number = [&match](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString fraction = (match.captured(7) + u"000"_s).left(3);
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() + fraction.toInt();
}

QString errorCode(const store::Message &m)
{
    if (m.error.isEmpty())
        return {};
    // The texts the send loop and the store write, by how they begin.
    static const std::pair<QStringView, QStringView> Known[] = {
        {u"no answer within ", u"no_answer"},
        {u"the link was lost while the part was in flight", u"link_lost"},
        {u"the answer came with trailing bytes", u"answer_garbled"},
        {u"the text does not split into", u"split_mismatch"},
        {u"the gateway stopped while a part was in flight", u"gateway_stopped"},
        {u"the lease of gateway ", u"lease_lapsed"},
    };
    for (const auto &[start, code] : Known) {
        if (m.error.startsWith(start))
            return code.toString();
    }
    // Anything else is the line of the module's failure frame.
    return u"module_failed"_s;
}

QByteArray messageJson(const store::Message &m)
{
    json::Object object;
    object.add(u"id", m.id)
        .add(u"to", m.to)
        .add(u"text", m.text)
        .add(u"state", store::stateName(m.state))
        .add(u"priority", store::priorityName(m.priority))
        .add(u"parts", m.parts)
        .add(u"parts_acknowledged", m.partsAcknowledged)
        .add(u"attempts", m.attempts);
    if (m.error.isEmpty())
        object.add(u"error", nullptr).add(u"error_code", nullptr);
    else
        object.add(u"error", m.error).add(u"error_code", errorCode(m));
    object.add(u"created", timeText(m.created))
        .add(u"updated", timeText(m.updated))
        .add(u"expires", timeText(m.expires));
    if (!m.pinnedModule.isEmpty())
        object.add(u"module", m.pinnedModule); // the only module that may send it
    if (!m.waiting.isEmpty())
        object.add(u"waiting", m.waiting); // why it is not sent yet
    return object.bytes();
}

} // namespace gateway::api
