#pragma once

// A PostgreSQL URL as libpq reads one, taken apart for Qt's PostgreSQL driver:
//
//     postgresql://[USER@][HOST][:PORT][/DATABASE][?KEY=VALUE&...]
//
// HOST is a name, an address ([::1] for IPv6), or empty (libpq's default: its Unix socket); a
// socket folder goes in as ?host=/run/postgresql (or percent-encoded in place of HOST). Every
// KEY is handed to libpq as it is (sslmode, connect_timeout, application_name, ...). A password
// is refused, in the URL and as any parameter that holds a secret (?password=, ?sslpassword=,
// in any case): it would stand on the command line, in the configuration and in the log; libpq
// reads it from PGPASSFILE (~/.pgpass), PGPASSWORD or the key's own file instead.

#include <QList>
#include <QPair>
#include <QString>

#include <variant>

namespace gateway::store {

struct PostgresUrl {
    // libpq's keywords and their values, in the order given (host, port, user, dbname first
    // when the URL's own parts give them).
    QList<QPair<QString, QString>> parameters;

    // "keyword='value' ...", as libpq reads a connection string.
    QString connectionString() const;
    // For the log and the status: every parameter, with the values of sslmode, connect_timeout,
    // application_name, host, port, dbname and user only.
    QString displayText() const;
};

// The URL taken apart, or why it is refused (never repeating the URL, which may hold a secret).
std::variant<PostgresUrl, QString> parsePostgresUrl(const QString &url);

bool isPostgresUrl(const QString &url); // postgresql:// or postgres://

} // namespace gateway::store
