/*
 * Turns an Alertmanager webhook call into what is needed to send it as SMS.
 * readAlertNotification() checks the JSON body and readAlertTarget() the query; each returns its
 * value or a refusal naming the field at fault. From the notification, alertText() makes a text
 * cut to the allowed parts and alertKey() a key for each recipient. The functions share no state.
 */
#include "api/alertmanager.h"

#include "api/parameters.h"
#include "api/submission.h"

#include "protocol/outgoing.h"
#include "protocol_qt/protocol_qt.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>
#include <QJsonArray>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace gateway::api {

namespace {

Refusal bad(const QString &field, const QString &what)
{
    return {400, what, field};
}

bool fitsIn(const QString &text, int parts)
{
    // A text for which partsOf() gives no count is treated as too long, so cutToParts() goes on
    // shortening it.
    const auto needed = partsOf(text);
    return needed && *needed <= parts;
}

} // namespace

std::variant<AlertNotification, Refusal> readAlertNotification(const QJsonObject &body)
{
    // The string "4" is required: a number 4, or no version at all, compares unequal and is
    // refused.
    if (body.value(u"version"_s) != QJsonValue(u"4"_s))
        return bad(u"version"_s, u"version must be \"4\": an Alertmanager webhook"_s);

    AlertNotification n;
    // toString() gives an empty string for a missing field or another type, so the comparison
    // below refuses those too.
    const QString status = body.value(u"status"_s).toString();
    if (status != u"firing" && status != u"resolved")
        return bad(u"status"_s, u"status must be firing or resolved"_s);
    n.firing = status == u"firing";

    if (!body.value(u"groupKey"_s).isString() || body.value(u"groupKey"_s).toString().isEmpty())
        return bad(u"groupKey"_s, u"groupKey must be a string that is not empty"_s);
    n.groupKey = body.value(u"groupKey"_s).toString();

    const QJsonValue labels = body.value(u"groupLabels"_s);
    if (!labels.isObject())
        return bad(u"groupLabels"_s, u"groupLabels must be an object of strings"_s);
    // A QJsonObject holds its fields sorted by name.
    for (const QJsonValue value : labels.toObject()) {
        if (!value.isString())
            return bad(u"groupLabels"_s, u"groupLabels must be an object of strings"_s);
        n.groupLabelValues << value.toString();
    }

    const QJsonValue alerts = body.value(u"alerts"_s);
    if (!alerts.isArray() || alerts.toArray().isEmpty())
        return bad(u"alerts"_s, u"alerts must be a list of alerts that is not empty"_s);
    const QJsonArray list = alerts.toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString field = u"alerts[%1]"_s.arg(i);
        if (!list.at(i).isObject())
            return bad(field, u"%1 must be an object"_s.arg(field));
        const QJsonObject alert = list.at(i).toObject();
        const QString alertStatus = alert.value(u"status"_s).toString();
        if (alertStatus != u"firing" && alertStatus != u"resolved")
            return bad(field + u".status"_s, u"%1.status must be firing or resolved"_s.arg(field));
        if (!alert.value(u"startsAt"_s).isString())
            return bad(field + u".startsAt"_s, u"%1.startsAt must be a string"_s.arg(field));
        const QJsonValue annotations = alert.value(u"annotations"_s);
        if (!annotations.isUndefined() && !annotations.isObject())
            return bad(field + u".annotations"_s, u"%1.annotations must be an object"_s.arg(field));
        // Without annotations, toObject() gives an empty object and the summary is undefined: both
        // may be left out.
        const QJsonValue summary = annotations.toObject().value(u"summary"_s);
        if (!summary.isUndefined() && !summary.isString())
            return bad(field + u".annotations"_s,
                       u"%1.annotations.summary must be a string"_s.arg(field));

        const bool alertFiring = alertStatus == u"firing";
        n.alertsFiring += alertFiring ? 1 : 0;
        n.startTimes << alert.value(u"startsAt"_s).toString();
        // A firing group leaves out the summaries of its resolved alerts, while a resolved group
        // keeps them all. With two firing alerts and one resolved in a firing group, alertsFiring
        // is 2 and at most two summaries are kept, but all three start times are.
        if (summary.isString() && (alertFiring || !n.firing))
            n.summaries << summary.toString();
    }
    // alertKey() hashes this list, so the same alerts listed in another order must give the same
    // key.
    n.startTimes.sort();
    return n;
}

std::variant<AlertTarget, Refusal> readAlertTarget(const http::QueryItems &query)
{
    Parameters p(query, {u"to", u"parts"});
    AlertTarget target;
    target.parts = p.number(u"parts", 1, int(protocol::PartCount), 2);
    const auto to = p.value(u"to");
    if (p.refusal)
        return *p.refusal;
    if (!to)
        return bad(u"to"_s, u"to is missing: the numbers to send the alerts to"_s);
    for (QString number : to->split(u',')) {
        // A '+' left unescaped in the webhook's URL arrives as a space.
        if (number.startsWith(u' '))
            number[0] = u'+';
        if (!isPhoneNumber(number))
            return bad(u"to"_s, u"to must be numbers separated by commas, each 1 to 20 digits "
                                "with an optional leading +"_s);
        // Repeated numbers are dropped before the limit is checked, so they do not count towards
        // it. The comparison is by text: "+123" and "123" remain two recipients.
        if (!target.recipients.contains(number))
            target.recipients << number;
    }
    if (target.recipients.size() > AlertRecipientLimit)
        return bad(u"to"_s, u"to holds more than %1 numbers"_s.arg(AlertRecipientLimit));
    return target;
}

QString alertText(const AlertNotification &n, int parts)
{
    // Two firing alerts with the label values "DiskFull" and "db1" begin "[FIRING:2] DiskFull
    // db1"; each summary follows on a line of its own.
    QString text = n.firing ? u"[FIRING:%1] "_s.arg(n.alertsFiring) : u"[RESOLVED] "_s;
    text += n.groupLabelValues.join(u' ');
    for (const QString &summary : n.summaries)
        text += u'\n' + summary;
    // Line breaks are converted before the cut, so that the length measured is that of the text
    // returned.
    return cutToParts(protocol::qt::withWindowLineBreaks(text), parts);
}

// The same group, state, start times and recipient give the same key; a changed state or a new
// alert's start time gives another. Summaries and label values are not hashed, so a reworded
// summary alone leaves the key as it was.
QString alertKey(const AlertNotification &n, const QString &recipient)
{
    // Each field with its length, so that no two notifications give the same bytes.
    QByteArray fields;
    QDataStream out(&fields, QIODevice::WriteOnly);
    out << u"alertmanager"_s << n.groupKey << n.firing << n.startTimes << recipient;
    return u"alertmanager:"_s +
           QString::fromLatin1(
               QCryptographicHash::hash(fields, QCryptographicHash::Sha256).toHex());
}

QString cutToParts(const QString &text, int parts)
{
    if (fitsIn(text, parts))
        return text;
    // Each part holds at most PartLength code units: start from there and step back.
    QString cut = text.left(qsizetype(parts) * qsizetype(protocol::PartLength));
    do {
        // The first step back makes room for the ellipsis, which is counted in the check below.
        cut.chop(1);
        // Removing one code unit can leave half of a pair: the '\r' of a line break, or the high
        // surrogate of a character such as an emoji. The other half goes too.
        if (cut.endsWith(u'\r') || (!cut.isEmpty() && cut.back().isHighSurrogate()))
            cut.chop(1);
    } while (!cut.isEmpty() && !fitsIn(cut + u'…', parts));
    // Trailing spaces go so that the ellipsis follows the last word directly; if nothing is left,
    // the ellipsis stands alone.
    while (cut.endsWith(u' '))
        cut.chop(1);
    return cut + u'…';
}

} // namespace gateway::api
