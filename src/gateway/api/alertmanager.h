#pragma once

// POST /v1/alertmanager: an Alertmanager webhook notification (version 4) as an SMS text and
// an idempotency key per recipient.
//
// The text: "[FIRING:N] " (N the alerts firing) or "[RESOLVED] ", the values of the group's
// labels sorted by their names and separated by spaces, then the `summary` annotation of each
// alert (the firing ones while the group fires, every one once it is resolved) on a line of its
// own; cut to the parts asked for, with "…" as its last character when it was cut.
//
// The key: the same for the webhook's retries and for the same notification from every member
// of an Alertmanager cluster (the group key, the status, the alerts' start times in any order,
// the recipient), another for a reminder of new alerts or for the group's resolution.

#include "api/refusal.h"
#include "http/request.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <variant>

namespace gateway::api {

struct AlertNotification {
    QString groupKey;
    bool firing = true; // status firing, else resolved
    int alertsFiring = 0;
    QStringList groupLabelValues; // by the labels' names
    QStringList summaries;        // of the alerts the text tells, in their order
    QStringList startTimes;       // of every alert, sorted
};

// The body read; 400 with the field at fault when it is not a version 4 notification.
std::variant<AlertNotification, Refusal> readAlertNotification(const QJsonObject &body);

// The recipients of ?to=N1,N2 (each once, in order; at most 100) and the parts of ?parts=
// (1-10, default 2); 400 with the parameter at fault.
struct AlertTarget {
    QStringList recipients;
    int parts = 2;
};
constexpr qsizetype AlertRecipientLimit = 100;
std::variant<AlertTarget, Refusal> readAlertTarget(const http::QueryItems &query);

QString alertText(const AlertNotification &notification, int parts);

// "alertmanager:" and a SHA-256 in hex.
QString alertKey(const AlertNotification &notification, const QString &recipient);

// The longest start of `text` that goes out in at most `parts` parts, with "…" in place of what
// was cut; `text` itself when it fits. A cut never leaves half a surrogate pair or of a CR LF.
QString cutToParts(const QString &text, int parts);

} // namespace gateway::api
