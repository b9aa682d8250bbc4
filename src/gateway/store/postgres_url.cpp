#include "store/postgres_url.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace gateway::store {

namespace {

// Runs only on pieces already cut out of the URL, so an encoded separator stays part of its value:
// %26 in a parameter does not start another one. A '+' stays a plus and does not become a space.
QString decoded(QStringView text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// libpq's quoting: in single quotes, with \ before ' and \.
QString quoted(const QString &value)
{
    // The quotes keep spaces and empty values intact: O'Neil becomes 'O\'Neil', and an empty value
    // becomes ''.
    QString out = u"'"_s;
    for (QChar ch : value) {
        if (ch == u'\'' || ch == u'\\')
            out += u'\\';
        out += ch;
    }
    return out + u'\'';
}

// The parameters that hold a secret, in any case (libpq's keywords are lower case; another
// case is refused by libpq, whose error would repeat the value).
bool isSecretParameter(const QString &key)
{
    // Matching a part of the name also catches longer keywords such as sslpassword.
    const QString lower = key.toLower();
    return lower.contains(u"password") || lower.contains(u"secret");
}

// The parameters whose values the log and the status show; any other's value is left out.
bool isShownParameter(const QString &key)
{
    static const QStringList shown = {u"sslmode"_s, u"connect_timeout"_s, u"application_name"_s,
                                      u"host"_s,    u"port"_s,            u"dbname"_s,
                                      u"user"_s};
    // The comparison is exact, so a name in another case has its value hidden.
    return shown.contains(key);
}

} // namespace

bool isPostgresUrl(const QString &url)
{
    return url.startsWith(u"postgresql://") || url.startsWith(u"postgres://");
}

std::variant<PostgresUrl, QString> parsePostgresUrl(const QString &url)
{
    if (!isPostgresUrl(url))
        return u"is not a postgresql:// URL"_s;
    QStringView rest = QStringView(url).sliced(url.indexOf(u"//") + 2);
    // The query goes first, so that a '/' in it, as in sslrootcert=/etc/ca.pem, is not taken for
    // the start of the path.
    const qsizetype queryAt = rest.indexOf(u'?');
    const QStringView query = queryAt < 0 ? QStringView() : rest.sliced(queryAt + 1);
    if (queryAt >= 0)
        rest = rest.first(queryAt);
    const qsizetype pathAt = rest.indexOf(u'/');
    const QStringView path = pathAt < 0 ? QStringView() : rest.sliced(pathAt + 1);
    QStringView authority = pathAt < 0 ? rest : rest.first(pathAt);

    PostgresUrl parsed;
    // Keeps one entry per key. A later value replaces the earlier one in its place, so with
    // /a?dbname=b the query wins and dbname is b.
    auto set = [&parsed](const QString &key, const QString &value) {
        for (auto &parameter : parsed.parameters) {
            if (parameter.first == key) {
                parameter.second = value;
                return;
            }
        }
        parsed.parameters.append({key, value});
    };

    // The last '@' ends the user, so an unencoded '@' may stand in the name. The ':' is looked for
    // before decoding, so %3A counts as part of the name.
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0) {
        const QStringView user = authority.first(at);
        if (user.contains(u':'))
            return u"holds a password: give it through PGPASSFILE (~/.pgpass) or PGPASSWORD, "
                   "never in the URL"_s;
        if (!user.isEmpty())
            set(u"user"_s, decoded(user));
        authority = authority.sliced(at + 1);
    }
    QStringView host = authority;
    QStringView port;
    // An IPv6 address has colons of its own, so the brackets decide where it ends: [::1]:5432
    // gives host ::1 and port 5432.
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return u"has an IPv6 address without its closing ]"_s;
        host = authority.sliced(1, close - 1);
        const QStringView after = authority.sliced(close + 1);
        if (!after.isEmpty() && !after.startsWith(u':'))
            return u"has something after the IPv6 address that is not a port"_s;
        if (!after.isEmpty())
            port = after.sliced(1);
    } else if (const qsizetype colon = authority.lastIndexOf(u':'); colon >= 0) {
        host = authority.first(colon);
        port = authority.sliced(colon + 1);
    }
    if (!host.isEmpty())
        set(u"host"_s, decoded(host));
    if (!port.isEmpty()) {
        bool number = false;
        const int value = port.toInt(&number);
        if (!number || value < 1 || value > 65535)
            return u"has a port that is not a number from 1 to 65535"_s;
        set(u"port"_s, QString::number(value));
    }
    if (!path.isEmpty())
        set(u"dbname"_s, decoded(path));

    if (!query.isEmpty()) {
        for (QStringView pair : query.split(u'&')) {
            if (pair.isEmpty())
                continue;
            const qsizetype equals = pair.indexOf(u'=');
            // Also refuses an empty name, as in "=x"; an empty value, as in "key=", passes.
            if (equals <= 0)
                return u"has a parameter without KEY=VALUE"_s;
            const QString key = decoded(pair.first(equals));
            const QString value = decoded(pair.sliced(equals + 1));
            if (key == u"password")
                return u"holds a password: give it through PGPASSFILE (~/.pgpass) or PGPASSWORD, "
                       "never in the URL"_s;
            if (isSecretParameter(key))
                return u"holds a secret (?%1=): it would stand in the configuration and the log; "
                       "give a password through PGPASSFILE (~/.pgpass) or PGPASSWORD, a client "
                       "key through sslkey without a passphrase, never in the URL"_s
                    .arg(key.left(40));
            // connectionString writes names unquoted, so a space or '=' in a decoded name would
            // change how the string is read.
            const bool word = !key.isEmpty() && std::all_of(key.begin(), key.end(), [](QChar ch) {
                return ch.isLetterOrNumber() || ch == u'_';
            });
            if (!word)
                return u"has a parameter whose name is not a libpq keyword"_s;
            // Qt's driver reads ';' as a separator of its own options.
            if (value.contains(u';'))
                return u"has a parameter value with ';', which the driver cannot pass on"_s;
            set(key, value);
        }
    }
    return parsed;
}

QString PostgresUrl::connectionString() const
{
    QStringList words;
    for (const auto &[key, value] : parameters)
        words << key + u'=' + quoted(value);
    return words.join(u' ');
}

QString PostgresUrl::displayText() const
{
    QStringList words;
    // A hidden value still shows its name, so a reader can tell that the parameter is set.
    for (const auto &[key, value] : parameters)
        words << key + u'=' + (isShownParameter(key) ? value : u"…"_s);
    return u"postgresql ("_s + (words.isEmpty() ? u"libpq's defaults"_s : words.join(u' ')) + u')';
}

} // namespace gateway::store
