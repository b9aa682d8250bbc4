#pragma once

// Where the HTTP server listens: "ADDR:PORT" ("127.0.0.1:8037", "[::1]:8037"; port 0 lets the
// system choose), and the rule that keeps plain HTTP on loopback unless it is asked for. The
// configuration reads it, the HTTP room binds it.

#include <QHostAddress>
#include <QString>

#include <optional>

namespace gateway::base {

struct ListenAddress {
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 8037;

    bool isLoopback() const { return address.isLoopback(); }
    QString toString() const; // 127.0.0.1:8037, [::1]:8037

    bool operator==(const ListenAddress &) const = default;
};

// A numeric address and a port 0-65535 in decimal digits; IPv6 in brackets, without a scope id.
// nullopt for anything else (names are not looked up: the server binds what was typed).
std::optional<ListenAddress> parseListenAddress(QStringView text);

// The rule: an address other than loopback needs TLS, unless plain HTTP was asked for
// explicitly (--plain-http).
bool plainHttpRefused(const ListenAddress &where, bool tls, bool plainHttpAllowed);

} // namespace gateway::base
