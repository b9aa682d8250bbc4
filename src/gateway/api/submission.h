#pragma once

// POST /v1/messages read strictly: the body's fields and the Idempotency-Key header checked,
// the text's line breaks made CR LF and its parts counted as the send loop will cut it.

#include "api/refusal.h"
#include "store/message.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>

#include <chrono>
#include <optional>
#include <variant>

namespace gateway::api {

// The longest Idempotency-Key, in characters.
constexpr qsizetype IdempotencyKeyLength = 128;

// The key of the Idempotency-Key header's values (one field, 1-128 printable ASCII characters,
// quoted or not: "abc" and abc are the same key); none when the header is absent.
struct IdempotencyKey {
    std::optional<QString> key;
    std::optional<Refusal> refusal;
};
IdempotencyKey readIdempotencyKey(const QList<QByteArray> &values);

// A recipient's number: 1 to 20 digits, with an optional leading '+'.
bool isPhoneNumber(QStringView text);

// How many parts a text needs as it goes out (NewMessage::withText's count), or none when it
// needs more than ten.
std::optional<int> partsOf(const QString &text);

// The body's fields as a message to submit, `expires` defaulting to now + maxAge; its key and
// fingerprint are the caller's to set. 400 for a field missing, of the wrong type or unknown;
// 422 for a value that is not allowed.
struct Submission {
    store::NewMessage message;
    std::optional<store::TimeMs> expiresAsGiven;
};
std::variant<Submission, Refusal> readSubmission(const QJsonObject &body, store::TimeMs now,
                                                 std::chrono::milliseconds maxAge);

} // namespace gateway::api
