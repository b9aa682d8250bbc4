#pragma once

// A PostgreSQL URL as libpq reads one, taken apart for Qt's PostgreSQL driver:
//
//     postgresql://[USER@][HOST][:PORT][/DATABASE][?KEY=VALUE&...]
//
// HOST is a name, an address ([::1] for IPv6), or empty (libpq's default: its Unix socket); a
// socket folder goes in as ?host=/run/postgresql (or percent-encoded in place of HOST). Every
// KEY is handed to libpq as it is (sslmode, connect_timeout, application_name, ...). A password
// is refused, in the URL and as ?password=: it would stand on the command line and in the
// configuration; libpq reads it from PGPASSFILE (~/.pgpass) or PGPASSWORD instead.

#include <QList>
#include <QPair>
#include <QString>

#include <variant>

namespace gateway {

struct PostgresUrl {
    // libpq's keywords and their values, in the order given (host, port, user, dbname first
    // when the URL's own parts give them).
    QList<QPair<QString, QString>> parameters;

    // "keyword='value' ...", as libpq reads a connection string.
    QString connectionString() const;
    // For the log and the status: every parameter, none of them secret.
    QString displayText() const;
};

// The URL taken apart, or why it is refused (never repeating the URL, which may hold a secret).
std::variant<PostgresUrl, QString> parsePostgresUrl(const QString &url);

bool isPostgresUrl(const QString &url); // postgresql:// or postgres://

} // namespace gateway
