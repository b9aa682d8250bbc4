/*
 * Parses a text of bearer tokens and their scopes into a table, looks tokens up in it, and loads
 * that text from a file, which is created with one fresh token when absent. The table holds
 * SHA-256 digests instead of the tokens, so a lookup hashes what the client sent and compares
 * digests. A request's Authorization value goes through bearerToken(), whose result scopesOf() can
 * look up and clientOf() can turn into an identifier. Loading replaces the table only once the
 * whole text has parsed.
 */
#include "http/tokens.h"

#include "base/log.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace gateway::http {

namespace {

// Read in both directions, by scopeName() and scopeFromName(): a scope without a row here has no
// name and cannot be granted in a token file.
constexpr std::pair<Scope, const char *> ScopeNames[] = {
    {Scope::Send, "send"},
    {Scope::Read, "read"},
    {Scope::Admin, "admin"},
    {Scope::Metrics, "metrics"},
};

// The 32 raw bytes, not hex; clientOf() does its own hex encoding.
QByteArray digestOf(QByteArrayView token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Equal digests, in time that does not depend on where they differ.
bool sameDigest(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of every byte pair; it stays 0 only if all pairs are equal.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool isToken68Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Call it before anything else that may set errno, such as close().
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString scopeName(Scope scope)
{
    for (const auto &[value, name] : ScopeNames)
        if (value == scope)
            return QString::fromLatin1(name);
    return {};
}

std::optional<Scope> scopeFromName(QByteArrayView word)
{
    for (const auto &[value, name] : ScopeNames)
        if (word == name)
            return value;
    return std::nullopt;
}

// One bad line fails the whole text, so a partly filled table is never returned. A text with only
// blank lines and comments gives an empty table, which is not an error.
std::optional<TokenTable> TokenTable::parse(QByteArrayView text, QString *error,
                                            qsizetype shortest)
{
    TokenTable table;
    int lineNumber = 0;
    for (QByteArrayView rest = text; !rest.isEmpty();) {
        const qsizetype end = rest.indexOf('\n');
        QByteArrayView line = end < 0 ? rest : rest.first(end);
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
        // Blank and comment lines count too, so the number in an error matches what an editor
        // shows.
        ++lineNumber;
        const auto fail = [&](const QString &what) {
            if (error)
                *error = u"line %1: %2"_s.arg(lineNumber).arg(what);
            return std::nullopt;
        };

        // A '#' starts a comment anywhere in the line, even inside a token: "abc#d send" leaves
        // "abc", which then fails for having no scopes.
        if (const qsizetype hash = line.indexOf('#'); hash >= 0)
            line = line.first(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;

        qsizetype split = 0;
        while (split < line.size() && !isBlank(line[split]))
            ++split;
        const QByteArrayView token = line.first(split);
        const QByteArrayView scopes = line.sliced(split).trimmed();
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
        // negative.
        for (const char c : token)
            if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
                return fail(u"the token holds a character that is not printable "
                                           "ASCII"_s);
        if (scopes.isEmpty())
            return fail(u"no scopes after the token"_s);
        if (token.size() < shortest)
            return fail(u"the token is shorter than %1 characters"_s.arg(shortest));

        Entry entry{digestOf(token), {}};
        // Blanks around a comma are allowed ("send, read"), but an empty word, as after a trailing
        // comma, is refused as an unknown scope. Names are case-sensitive; a repeated one changes
        // nothing.
        for (const QByteArrayView word : scopes.toByteArray().split(',')) {
            const auto scope = scopeFromName(word.trimmed());
            if (!scope)
                return fail(u"unknown scope \"%1\" (send, read, admin, metrics)"_s
                                .arg(base::printable(word.trimmed())));
            entry.scopes |= *scope;
        }
        // Keeps digests unique in the table, so at most one entry can match in scopesOf().
        for (const Entry &other : table.m_entries)
            if (other.digest == entry.digest)
                return fail(u"the same token as an earlier line"_s);
        table.m_entries.append(entry);
    }
    return table;
}

std::optional<Scopes> TokenTable::scopesOf(QByteArrayView token) const
{
    const QByteArray digest = digestOf(token);
    std::optional<Scopes> found;
    for (const Entry &entry : m_entries) {
        // No early exit: the time spent says nothing about which entry matched.
        if (sameDigest(entry.digest, digest))
            found = entry.scopes;
    }
    return found;
}

// The first 16 digest bytes as 32 hex characters: the same token always gives the same text,
// without revealing the token.
QString clientOf(QByteArrayView token)
{
    return QString::fromLatin1(digestOf(token).first(16).toHex());
}

std::optional<QByteArray> bearerToken(QByteArrayView authorization)
{
    const QByteArrayView value = authorization.trimmed();
    constexpr QByteArrayView Scheme = "bearer";
    // The size test comes first because it makes the index valid. After trimming, "Bearer " is
    // only six characters long and fails here. The scheme matches in any case.
    if (value.size() <= Scheme.size() || !isBlank(value[Scheme.size()]) ||
        value.first(Scheme.size()).toByteArray().toLower() != Scheme)
        return std::nullopt;
    const QByteArrayView token = value.sliced(Scheme.size()).trimmed();
    qsizetype i = 0;
    while (i < token.size() && isToken68Character(token[i]))
        ++i;
    if (i == 0)
        return std::nullopt;
    // '=' may only be padding at the end: "ab==" passes, while "a=b" stops at index 2 of 3 and is
    // refused.
    while (i < token.size() && token[i] == '=')
        ++i;
    if (i != token.size())
        return std::nullopt;
    return token.toByteArray();
}

QByteArray newToken()
{
    // 8 words of 32 bits are 32 random bytes, hence 64 hex characters.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

bool TokenFile::create()
{
    // Written whole into a file of its own, mode 0600 from its creation, then linked into
    // place: the token file never exists half-written, and an existing one is never replaced
    // (link fails when someone created it meanwhile, and then that file is read).
    QByteArray temporary = QFile::encodeName(m_path) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) {
        m_error = u"cannot create the token file %1: %2"_s.arg(m_path, errnoText());
        return false;
    }
    const QByteArray content = "# vk37-smsd API tokens: TOKEN SCOPE,SCOPE... (send, read, admin, "
                               "metrics)\n" +
                               newToken() + " send,read,admin,metrics\n";
    // The content is synced before link() gives it its final name. The error text is taken before
    // close() can change errno.
    bool written =
        ::write(fd, content.constData(), static_cast<size_t>(content.size())) == content.size() &&
        fsync(fd) == 0;
    QString why = written ? QString() : errnoText();
    ::close(fd);
    if (written && link(temporary.constData(), QFile::encodeName(m_path).constData()) != 0 &&
        errno != EEXIST) {
        written = false;
        why = errnoText();
    }
    // Removes only the temporary name; after a successful link the file lives on under its real
    // one.
    unlink(temporary.constData());
    if (!written) {
        m_error = u"cannot create the token file %1: %2"_s.arg(m_path, why);
        return false;
    }
    return true;
}

bool TokenFile::load()
{
    bool created = false;
    if (!QFileInfo::exists(m_path)) {
        if (!create())
            return false;
        created = true;
    }
    // A file just created is read back through the same checks as an existing one.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK); // a FIFO never blocks the start
    if (fd < 0) {
        m_error = u"cannot read the token file %1: %2"_s.arg(m_path, errnoText());
        return false;
    }
    QFile file;
    struct stat status {
    };
    // fstat() examines the descriptor already open, so the checks below concern the very file that
    // is read. Once open() succeeds, the QFile owns the descriptor and closes it on every later
    // return.
    const bool opened =
        fstat(fd, &status) == 0 && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (!opened) {
        m_error = u"cannot read the token file %1: %2"_s.arg(m_path, errnoText());
        ::close(fd);
        return false;
    }
    constexpr qint64 LargestFile = 1024 * 1024;
    if (!S_ISREG(status.st_mode) || status.st_size > LargestFile) {
        m_error =
            u"the token file %1 is not a regular file of at most 1 MiB"_s.arg(m_path);
        return false;
    }
    const QByteArray text = file.read(LargestFile + 1);
    QString problem;
    const auto table = TokenTable::parse(text, &problem, ShortestToken);
    if (!table) {
        m_error = u"the token file %1, %2"_s.arg(m_path, problem);
        return false;
    }
    // Reached only after a full parse: a failed load leaves the earlier table in place.
    m_table = *table;
    m_error.clear();
    if (!m_log)
        return true;
    m_log->info(u"token file %1 %2: %3 token(s)", base::FilePath{m_path},
                base::SystemText{created ? u"created"_s : u"read"_s}, m_table.size());
    // Any group or other permission bit warns, but the load still succeeds. The mode is printed as
    // four octal digits, such as 0644.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        m_log->warning(u"the token file %1 may be read by other users (mode %2); chmod 600 it",
                       base::FilePath{m_path},
                       base::SystemText{u"%1"_s.arg(status.st_mode & 07777, 4, 8, QChar(u'0'))});
    return true;
}

} // namespace gateway::http
