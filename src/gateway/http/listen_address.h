#pragma once

// Where the HTTP server listens: "ADDR:PORT" ("127.0.0.1:8037", "[::1]:8037"; port 0 lets the
// system choose), and the rule that keeps plain HTTP on loopback unless it is asked for.

#include <QHostAddress>
#include <QString>

#include <optional>

namespace gateway::http {

struct ListenAddress {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 8037;

    QString toString() const;
};

// A numeric address and a port 0-65535; IPv6 in brackets. nullopt for anything else (names
// are not looked up: the server binds what was typed).
std::optional<ListenAddress> parseListenAddress(QStringView text);

// Why the server may not listen there, or an empty string when it may: an address other than
// loopback needs TLS, unless plain HTTP was asked for explicitly (--plain-http).
QString listenRefusal(const ListenAddress &where, bool tls, bool plainHttpAllowed);

} // namespace gateway::http
