#pragma once

// Who may call the API: the tokens of the token file and their scopes.
//
// The file holds one token a line, "TOKEN SCOPE,SCOPE...", with the scopes send, read, admin
// and metrics; '#' starts a comment, blank lines are skipped. When it is absent it is created
// with one random 256-bit token (64 hex digits) holding every scope, mode 0600 from the first
// moment. Tokens are kept only as SHA-256 digests and compared in constant time; no message
// about the file ever holds a token.

#include <QByteArray>
#include <QFlags>
#include <QList>
#include <QString>

#include <optional>

namespace gateway::base {
class Log;
}

namespace gateway::http {

enum class Scope { Send = 1, Read = 2, Admin = 4, Metrics = 8 };
Q_DECLARE_FLAGS(Scopes, Scope)
Q_DECLARE_OPERATORS_FOR_FLAGS(Scopes)

constexpr Scopes EveryScope = Scopes(Scope::Send) | Scope::Read | Scope::Admin | Scope::Metrics;

// The scope's word in the file ("send"), and back.
QString scopeName(Scope scope);
std::optional<Scope> scopeFromName(QByteArrayView word);

class TokenTable
{
public:
    // The file's text as a table; nullopt and `error` (a line number and what is wrong with it,
    // never the token) when a line does not read.
    // A token shorter than `shortest` characters is refused too.
    static std::optional<TokenTable> parse(QByteArrayView text, QString *error,
                                           qsizetype shortest = 0);

    // The scopes of `token`, or nullopt for a token that is not in the table. Every entry is
    // compared, each in time independent of where the tokens differ.
    std::optional<Scopes> scopesOf(QByteArrayView token) const;

    qsizetype size() const { return m_entries.size(); }

private:
    struct Entry {
        QByteArray digest; // SHA-256 of the token
        Scopes scopes;
    };
    QList<Entry> m_entries;
};

// The shortest token the token file may hold: a guess at it must not be a matter of minutes.
constexpr qsizetype ShortestToken = 32;

// Who a token's caller is, without the token: the first 16 bytes of its SHA-256, in hex. Keeps
// what one client keyed (its idempotency keys) apart from another's.
QString clientOf(QByteArrayView token);

// The token of "Authorization: Bearer TOKEN": the scheme in any case, the token68 of RFC 7235.
// nullopt when the value is anything else.
std::optional<QByteArray> bearerToken(QByteArrayView authorization);

// A new token: 256 random bits from the system's generator, in lower-case hex.
QByteArray newToken();

// The token file on disk.
class TokenFile
{
public:
    explicit TokenFile(QString path) : m_path(std::move(path)) {}

    // Reads the file (creating it first when it is absent) and replaces the table when it
    // reads; on failure the table stays as it was and errorString() says why. Logs the path,
    // whether it was created, and how many tokens it holds.
    bool load();
    // Where load() tells of the file; nowhere before this is called. The log must outlive it.
    void setLog(base::Log *log) { m_log = log; }

    const QString &path() const { return m_path; }
    const TokenTable &table() const { return m_table; }
    QString errorString() const { return m_error; }

private:
    bool create();

    QString m_path;
    base::Log *m_log = nullptr;
    TokenTable m_table;
    QString m_error;
};

} // namespace gateway::http
