#include "api/submission.h"

#include "api/resources.h"

#include "protocol/outgoing.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace gateway::api {

namespace {

const QString KeyHeader = u"Idempotency-Key"_s;

Refusal badKey(const QString &what)
{
    return {400, what, KeyHeader};
}

// A quoted key as a structured field's string: \" and \\ are its only escapes.
std::optional<QByteArray> unquoted(QByteArrayView quoted)
{
    QByteArray key;
    // The bounds leave out the two quotes, which the caller has made sure are there.
    for (qsizetype i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c == '\\') {
            // A backslash just before the final quote would escape it, as in "a\", and leave the
            // string without an end.
            if (i + 2 >= quoted.size())
                return std::nullopt;
            c = quoted[++i];
            if (c != '"' && c != '\\')
                return std::nullopt;
        } else if (c == '"') {
            return std::nullopt;
        }
        key += c;
    }
    return key;
}

} // namespace

IdempotencyKey readIdempotencyKey(const QList<QByteArray> &values)
{
    if (values.isEmpty())
        return {};
    const QString rule =
        u"Idempotency-Key must be 1 to %1 printable ASCII characters, quoted or not"_s.arg(
            IdempotencyKeyLength);
    if (values.size() > 1)
        return {std::nullopt, badKey(u"Idempotency-Key is given twice"_s)};
    const QByteArray value = values.at(0).trimmed();
    std::optional<QByteArray> key = value;
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        key = unquoted(value);
    // Measured after unquoting, so quotes and escapes do not count towards the limit.
    if (!key || key->isEmpty() || key->size() > IdempotencyKeyLength)
        return {std::nullopt, badKey(rule)};
    for (const char c : *key) {
        // Bytes from 0x80 up are refused whether char is signed or not: they compare as negative
        // or as above 0x7e. What is left is ASCII, so fromLatin1() is exact.
        if (c < 0x20 || c > 0x7e)
            return {std::nullopt, badKey(rule)};
    }
    return {QString::fromLatin1(*key), std::nullopt};
}

bool isPhoneNumber(QStringView text)
{
    if (text.startsWith(u'+'))
        text = text.sliced(1);
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

std::optional<int> partsOf(const QString &text)
{
    const auto m = store::NewMessage::withText(text);
    if (!m)
        return std::nullopt;
    return m->parts;
}

std::variant<Submission, Refusal> readSubmission(const QJsonObject &body, store::TimeMs now,
                                                 std::chrono::milliseconds maxAge)
{
    static const QStringList Fields = {u"to"_s, u"text"_s, u"priority"_s, u"expires"_s,
                                       u"module"_s};
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (!Fields.contains(it.key()))
            return Refusal{400, u"%1 is not a field of a message"_s.arg(it.key()), it.key()};
    }
    for (const QString &name : {u"to"_s, u"text"_s}) {
        if (!body.contains(name))
            return Refusal{400, u"%1 is missing"_s.arg(name), name};
    }
    for (const QString &name : Fields) {
        if (body.contains(name) && !body.value(name).isString())
            return Refusal{400, u"%1 must be a string"_s.arg(name), name};
    }

    const QString to = body.value(u"to"_s).toString();
    if (!isPhoneNumber(to))
        return Refusal{422, u"to must be 1 to 20 digits, with an optional leading +"_s, u"to"_s};

    const QString text = body.value(u"text"_s).toString();
    if (text.isEmpty())
        return Refusal{422, u"text is empty"_s, u"text"_s};
    auto made = store::NewMessage::withText(text);
    if (!made)
        return Refusal{422,
                       u"text needs more than %1 parts of at most %2 code units (a line break "
                       "counts two)"_s.arg(protocol::PartCount)
                           .arg(protocol::PartLength),
                       u"text"_s};
    Submission s;
    s.message = std::move(*made);
    store::NewMessage &m = s.message;
    m.to = to;

    if (body.contains(u"priority"_s)) {
        const auto priority = store::priorityFromName(body.value(u"priority"_s).toString());
        if (!priority)
            return Refusal{422, u"priority must be normal or high"_s, u"priority"_s};
        m.priority = *priority;
    }

    m.expires = now + maxAge.count();
    if (body.contains(u"expires"_s)) {
        s.expiresAsGiven = parseUtcTime(body.value(u"expires"_s).toString());
        if (!s.expiresAsGiven)
            return Refusal{422, u"expires must be a time in UTC, as 2026-12-24T12:00:00Z"_s,
                           u"expires"_s};
        if (*s.expiresAsGiven <= now)
            return Refusal{422, u"expires is in the past"_s, u"expires"_s};
        m.expires = *s.expiresAsGiven;
    }

    // Pinned: only the gateway of that --name sends it (the same rule as --name's).
    if (body.contains(u"module"_s)) {
        const QString module = body.value(u"module"_s).toString();
        const bool printable =
            std::all_of(module.begin(), module.end(), [](QChar ch) { return ch.isPrint(); });
        if (module.isEmpty() || module.size() > store::LongestModuleName || !printable)
            return Refusal{422,
                           u"module must be a gateway's --name: 1 to %1 printable characters"_s.arg(
                               store::LongestModuleName),
                           u"module"_s};
        m.pinnedModule = module;
    }
    return s;
}

} // namespace gateway::api
