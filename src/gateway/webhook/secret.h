#pragma once

// A webhook's secret file and the signatures it makes, as Standard Webhooks 1.0 has them.
//
// The file holds one secret a line, "whsec_" and the base64 of at least 24 random bytes: the
// first is the one in use, a second one (the old, while receivers move to the new) signs too.
// An absent file is created, mode 0600, with one new secret of 32 bytes.
//
//     webhook-signature: v1,<base64 of HMAC-SHA256(secret, id "." timestamp "." body)> [v1,...]

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace gateway::webhook {

constexpr int ShortestSecret = 24; // bytes, decoded

struct Secrets {
    QList<QByteArray> keys; // decoded, the one in use first (one or two)
};

// The file's secrets, creating it when absent; nullopt and *error (one line, naming the file)
// when it cannot be used. *created tells that it was made now.
std::optional<Secrets> loadSecrets(const QString &path, QString *error, bool *created = nullptr);

// One secret's text as the file holds it, or nullopt when it is not one.
std::optional<QByteArray> decodeSecret(QByteArrayView line);

// The webhook-signature header's value: one "v1,..." per key, space-separated.
QByteArray signatureHeader(const Secrets &secrets, QByteArrayView id, qint64 timestamp,
                           QByteArrayView body);

} // namespace gateway::webhook
