/*
 * Reads the start of a connection line by line and either lets it through, asks for more bytes or
 * refuses it. checkHead() remembers nothing between calls: it begins at the first byte each time,
 * so the caller must hand it everything that has arrived, not just the newest part. The first line
 * with content is judged as the request line and the later ones as fields, up to the empty line
 * that ends the head. closingAnswer() then turns a refusal into the bytes to send.
 */
#include "http/head_check.h"

#include <microhttpd.h>

#include <ctime>

using namespace Qt::StringLiterals;

namespace gateway::http {

namespace {

HeadCheck refuse(int status, const QString &what)
{
    return {HeadCheck::Verdict::Refuse,
            Response::error(status, what).withHeader("Connection", "close")};
}

// The characters HTTP allows in a token, which a method name must be made of.
bool isTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isControl(char c)
{
    // char may be signed: without the cast a byte such as 0xC3 would be negative and pass for a
    // control character.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// "METHOD TARGET HTTP/d.d", blanks between them as libmicrohttpd takes them (one or more
// spaces); it serves every HTTP/1.x as 1.1 and answers 505 to another major version.
std::optional<HeadCheck> checkRequestLine(QByteArrayView line)
{
    const HeadCheck malformed = refuse(400, u"a malformed request line"_s);
    for (const char c : line)
        if (isControl(c))
            return malformed;
    QList<QByteArrayView> parts;
    // Runs of spaces, leading and trailing ones included, yield no empty parts, so "GET  /a
    // HTTP/1.1" still has three. A space inside the target makes a fourth and is refused.
    for (qsizetype at = 0; at < line.size();) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        qsizetype end = line.indexOf(' ', at);
        if (end < 0)
            end = line.size();
        parts.append(line.sliced(at, end - at));
        at = end;
    }
    if (parts.size() != 3)
        return malformed;
    for (const char c : parts[0])
        if (!isTokenChar(c))
            return malformed;
    const QByteArrayView version = parts[2];
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The size is tested first, so that indexes 5 to 7 exist. The name is case-sensitive.
    if (version.size() != 8 || !version.startsWith("HTTP/") || !digit(version[5]) ||
        version[6] != '.' || !digit(version[7]))
        return malformed;
    if (version[5] != '1')
        return refuse(505, u"only HTTP/1.1 and HTTP/1.0 are served"_s);
    return std::nullopt;
}

// What libmicrohttpd takes as a length: digits alone, blanks around them; admit() then refuses
// more than 18 of them, which is done here too (libmicrohttpd answers a number past 64 bits).
bool isLength(QByteArrayView value)
{
    value = value.trimmed();
    if (value.isEmpty() || value.size() > 18)
        return false;
    for (const char c : value)
        if (c < '0' || c > '9')
            return false;
    return true;
}

QByteArray httpDate()
{
    // Spelled out because HTTP wants English names, and strftime() would follow the locale.
    static constexpr const char *Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The text is 29 characters long for a four-digit year, plus the closing NUL.
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[utc.tm_wday],
                  utc.tm_mday, Months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

} // namespace

HeadCheck checkHead(QByteArrayView bytes, qsizetype limit)
{
    // Nothing past the limit is read as part of the head; a byte beyond it only serves the 431
    // test at the end.
    const QByteArrayView seen = bytes.first(std::min(bytes.size(), limit));
    bool requestLine = true; // still to come: empty lines before it are passed over
    bool afterField = false; // a folded line continues the field before it
    bool afterLength = false;
    qsizetype at = 0;
    for (;;) {
        qsizetype end = at;
        while (end < seen.size() && seen[end] != '\n' && seen[end] != '\r')
            ++end;
        // A line without its end yet is not judged, however wrong it looks so far.
        if (end == seen.size())
            break;
        qsizetype next = end + 1;
        if (seen[end] == '\r') {
            // The LF may be the next byte to arrive, so this is not yet a CR alone.
            if (next == seen.size())
                break;
            if (seen[next] != '\n')
                return refuse(400, u"a CR alone in the request's head"_s);
            ++next;
        }
        const QByteArrayView line = seen.sliced(at, end - at);
        // Moved on before the checks, so that each continue below starts at the next line.
        at = next;

        if (requestLine) {
            if (line.isEmpty())
                continue;
            if (auto refusal = checkRequestLine(line))
                return *refusal;
            requestLine = false;
            continue;
        }
        // Bytes after the empty line belong to the body and are not looked at.
        if (line.isEmpty())
            return {HeadCheck::Verdict::Pass, std::nullopt};
        if (line.contains('\0'))
            return refuse(400, u"a NUL byte in a header field"_s);
        if (afterField && (line[0] == ' ' || line[0] == '\t')) {
            // The value was checked on its own line; a continuation such as "Content-Length: 1"
            // followed by " 2" would change it after that check.
            if (afterLength)
                return refuse(400, u"a bad Content-Length"_s);
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            return refuse(400, u"a header field without a colon"_s);
        afterField = true;
        // The name must match exactly: "Content-Length : 5" is not caught here but by admit(),
        // which refuses the blank.
        afterLength = line.first(colon).compare("Content-Length", Qt::CaseInsensitive) == 0;
        if (afterLength && !isLength(line.sliced(colon + 1)))
            return refuse(400, u"a bad Content-Length"_s);
    }
    // Reached only when no end was found. With a limit of 100, exactly 100 bytes are still
    // Incomplete and the 101st makes it a 431.
    if (bytes.size() > limit)
        return refuse(431, u"the request's head is over %1 bytes"_s.arg(limit));
    return {};
}

QByteArray closingAnswer(const Response &response)
{
    const char *reason = MHD_get_reason_phrase_for(static_cast<unsigned int>(response.status));
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                     QByteArray(reason ? reason : "") + "\r\nDate: " + httpDate() +
                     "\r\nConnection: close\r\n";
    // These two are written by this function itself, so copying them, such as the Connection field
    // set by refuse(), would send them twice.
    for (const auto &[name, value] : response.headers.fields()) {
        if (name.compare("Connection", Qt::CaseInsensitive) != 0 &&
            name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n" +
           response.body;
    return out;
}

} // namespace gateway::http
