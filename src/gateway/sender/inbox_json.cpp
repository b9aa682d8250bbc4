/*
 * Writes JSON by hand as UTF-8 bytes, walking the UTF-16 text one code unit at a time. An entry's
 * object grows field by field in a fixed order: text passes through the string writer, while
 * numbers and literals go in as they are. A field that the entry's kind does not have is null,
 * which keeps it apart from an empty string.
 */
#include "sender/inbox_json.h"

#include <QDateTime>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace gateway {

namespace {

void appendEscape(QByteArray &out, char16_t unit)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xF];
}

void appendUtf8(QByteArray &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

void appendField(QByteArray &out, const char *name, const QByteArray &value)
{
    // Before the first field the buffer holds just the opening brace, so a size of 1 means no
    // comma; the caller must have put the brace there.
    if (out.size() > 1)
        out += ", ";
    out += '"';
    out += name;
    out += "\": ";
    out += value;
}

QByteArray stringOrNull(const QString &text, bool present)
{
    return present ? jsonString(text) : QByteArray("null");
}

} // namespace

QByteArray jsonString(QStringView text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        // A whole pair is one code point of four bytes: D83D DE00 is U+1F600 and gives F0 9F 98
        // 80. The extra step of i passes over the low half, which would otherwise be escaped as a
        // lone one.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(unit, text.at(i + 1).unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            appendEscape(out, unit); // alone: no UTF-8 for it
        } else if (unit == u'"') {
            out += "\\\"";
        } else if (unit == u'\\') {
            out += "\\\\";
        } else if (unit == u'\n') {
            out += "\\n";
        } else if (unit == u'\r') {
            out += "\\r";
        } else if (unit == u'\t') {
            out += "\\t";
        } else if (unit < 0x20) {
            appendEscape(out, unit);
        } else {
            appendUtf8(out, unit);
        }
    }
    out += '"';
    return out;
}

QByteArray jsonTime(TimeMs time)
{
    return '"' +
           QDateTime::fromMSecsSinceEpoch(time, QTimeZone::utc())
               .toString(u"yyyy-MM-ddTHH:mm:ss'Z'"_s)
               .toLatin1() +
           '"';
}

QByteArray inboxEntryJson(const InboxEntry &entry)
{
    const bool sms = entry.kind == InboxKind::Sms;
    QByteArray out = "{";
    appendField(out, "id", QByteArray::number(entry.id));
    appendField(out, "kind", jsonString(inboxKindName(entry.kind)));
    appendField(out, "from", stringOrNull(entry.from, sms));
    appendField(out, "time", stringOrNull(entry.time, sms));
    appendField(out, "text", stringOrNull(entry.text, sms));
    appendField(out, "received", jsonTime(entry.received));
    appendField(out, "module", jsonString(entry.module));
    // Hex digits need no escaping, so the quotes go round them directly.
    if (!sms)
        appendField(out, "raw", '"' + entry.raw.toHex() + '"');
    if (entry.textCut)
        appendField(out, "cut", "true");
    out += '}';
    return out;
}

} // namespace gateway
