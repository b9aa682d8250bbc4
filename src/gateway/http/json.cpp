/*
 * Writes JSON straight into UTF-8 byte arrays and reads request bodies more strictly than Qt does.
 * Each writer appends to a buffer its caller owns, so nested values need no buffers of their own;
 * appendValue() calls itself for arrays and objects, and Object adds its fields through the same
 * helpers. Reading goes through Qt's parser first and then over the raw bytes again, for what the
 * parsed result cannot show. Times are written as UTC text to the second.
 */
#include "http/json.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QSet>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace gateway::http::json {

namespace {

constexpr char Hex[] = "0123456789abcdef";

void appendEscape(QByteArray &out, char16_t unit)
{
    out += "\\u";
    out += Hex[(unit >> 12) & 0xF];
    out += Hex[(unit >> 8) & 0xF];
    out += Hex[(unit >> 4) & 0xF];
    out += Hex[unit & 0xF];
}

// Picks one to four bytes by the size of the code: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is
// C3 A9. The code must not be a surrogate, which would come out as three bytes that are not valid
// UTF-8; appendString() sees to that.
void appendUtf8(QByteArray &out, char32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void appendNumber(QByteArray &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null"; // JSON has no infinities and no NaN
        return;
    }
    constexpr double ExactIntegers = 9007199254740992.0; // 2^53
    // Below 2^53 a double holds each integer exactly and the cast to qint64 is in range, so 3.0 is
    // written as 3. Larger values go to the general form below, where 1e20 is written as 1e+20.
    if (value == std::trunc(value) && std::fabs(value) < ExactIntegers) {
        out += QByteArray::number(static_cast<qint64>(value));
        return;
    }
    // The shortest text that reads back as the same double: 0.1 stays 0.1 and does not grow to 17
    // digits.
    out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

void appendString(QByteArray &out, QStringView text)
{
    out += '"';
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        // Each continue here is the loop's: a character with a short escape is done and skips the
        // tests after the switch.
        switch (unit) {
        case u'"':
            out += "\\\"";
            continue;
        case u'\\':
            out += "\\\\";
            continue;
        case u'\b':
            out += "\\b";
            continue;
        case u'\f':
            out += "\\f";
            continue;
        case u'\n':
            out += "\\n";
            continue;
        case u'\r':
            out += "\\r";
            continue;
        case u'\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (unit < 0x20) {
            appendEscape(out, unit);
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size &&
                   QChar::isLowSurrogate(text[i + 1].unicode())) {
            // Two units form one character: D83D and DE00 give U+1F600, written as F0 9F 98 80.
            // The extra step of i keeps the low half from being taken for a lone surrogate.
            appendUtf8(out, QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            appendEscape(out, unit); // a lone surrogate has no UTF-8 form
        } else {
            appendUtf8(out, unit);
        }
    }
    out += '"';
}

QByteArray quoted(QStringView text)
{
    QByteArray out;
    // Room for the quotes and one byte per unit; escapes or non-ASCII text make the array grow.
    out.reserve(text.size() + 2);
    appendString(out, text);
    return out;
}

void appendValue(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        break;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        break;
    case QJsonValue::Double:
        // toInteger() returns its argument when the value is no integer, so 1.5 gives 0 and 1 and
        // the two differ. An integer gives itself both times, and 9007199254740993 keeps its last
        // digit, which a double would lose.
        if (value.toInteger(0) == value.toInteger(1))
            out += QByteArray::number(value.toInteger()); // held as an integer: exact
        else
            appendNumber(out, value.toDouble());
        break;
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Array: {
        out += '[';
        bool first = true;
        for (const QJsonValue &item : value.toArray()) {
            if (!first)
                out += ',';
            first = false;
            appendValue(out, item);
        }
        out += ']';
        break;
    }
    case QJsonValue::Object: {
        out += '{';
        // Kept in a local so that begin() and end() belong to the same object. QJsonObject is
        // sorted by name, so fields come out in that order and not as they were inserted.
        const QJsonObject object = value.toObject();
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            appendString(out, it.key());
            out += ':';
            appendValue(out, it.value());
        }
        out += '}';
        break;
    }
    }
}

QByteArray encode(const QJsonValue &value)
{
    QByteArray out;
    appendValue(out, value);
    return out;
}

void Object::name(QStringView name)
{
    // One byte in the buffer means that no field has been written yet, so the first field gets no
    // comma.
    if (m_out.size() > 1)
        m_out += ',';
    appendString(m_out, name);
    m_out += ':';
}

// Like the add() functions, returns the object itself so that calls can be chained. A name given
// twice is written twice, as nothing here compares names.
Object &Object::addValue(QStringView field, const QJsonValue &value)
{
    name(field);
    appendValue(m_out, value);
    return *this;
}

Object &Object::add(QStringView field, QStringView text)
{
    name(field);
    appendString(m_out, text);
    return *this;
}

Object &Object::add(QStringView field, qint64 number)
{
    name(field);
    m_out += QByteArray::number(number);
    return *this;
}

Object &Object::add(QStringView field, bool value)
{
    name(field);
    m_out += value ? "true" : "false";
    return *this;
}

Object &Object::add(QStringView field, std::nullptr_t)
{
    name(field);
    m_out += "null";
    return *this;
}

// The bytes go in as they are: they must be one whole JSON value, such as the result of array() or
// encode().
Object &Object::addRaw(QStringView field, QByteArrayView json)
{
    name(field);
    m_out += json;
    return *this;
}

// The items must be encoded JSON already. An empty list gives "[]".
QByteArray array(const QList<QByteArray> &items)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        out += items[i];
    }
    out += ']';
    return out;
}

namespace {

// Whether an object in `json` (valid JSON) has a name twice, names compared once unescaped.
bool hasDuplicateName(const QByteArray &json)
{
    // One for each bracket still open. Names are kept per level, so {"a":{"a":1}} has no
    // duplicate.
    struct Level {
        bool object = false;
        bool nameNext = false;
        QSet<QString> names;
    };
    std::vector<Level> levels;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        // Strings are stepped over whole, so that brackets and commas inside them are not taken
        // for structure. The loop leaves i on the closing quote.
        if (c == '"') {
            const qsizetype start = i;
            bool escaped = false;
            for (++i; i < json.size() && json[i] != '"'; ++i) {
                if (json[i] == '\\') {
                    escaped = true;
                    ++i;
                }
            }
            // Strings that are values or array items are of no interest here.
            if (levels.empty() || !levels.back().object || !levels.back().nameNext)
                continue;
            const QByteArray raw = json.mid(start, i - start + 1);
            // Escapes are rare in names: the JSON reader decodes those.
            const QString name =
                escaped ? QJsonDocument::fromJson('[' + raw + ']').array().at(0).toString()
                        : QString::fromUtf8(raw.mid(1, raw.size() - 2));
            Level &level = levels.back();
            // The next string at this level is the value; the comma after it makes a name due
            // again.
            level.nameNext = false;
            if (level.names.contains(name))
                return true;
            level.names.insert(name);
        } else if (c == '{' || c == '[') {
            // An object expects a name at once, an array never does.
            levels.push_back({c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (!levels.empty())
                levels.pop_back();
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            levels.back().nameNext = true;
        }
    }
    return false;
}

} // namespace

std::optional<QJsonObject> parseObject(const QByteArray &body, ParseProblem *problem)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || document.isNull()) {
        if (problem)
            *problem = ParseProblem::NotJson;
        return std::nullopt;
    }
    if (!document.isObject()) {
        if (problem)
            *problem = ParseProblem::NotObject;
        return std::nullopt;
    }
    // Done on the bytes because the parsed object holds each name just once. It comes last, as the
    // scan relies on valid JSON.
    if (hasDuplicateName(body)) {
        if (problem)
            *problem = ParseProblem::DuplicateName;
        return std::nullopt;
    }
    return document.object();
}

// Written by hand: every answer carries three times or more, and QDateTime's formatting was a
// tenth of the work of a submission's answer.
QString timeText(qint64 time)
{
    using namespace std::chrono;
    // Milliseconds to whole seconds, rounded down on both sides of 1970: 1999 gives 1, and -1
    // gives -(1000 / 1000) = -1, or 1969-12-31T23:59:59Z. Plain division would turn -1 into 0.
    const qint64 seconds = time >= 0 ? time / 1000 : -((-time + 999) / 1000);
    const sys_seconds at{std::chrono::seconds(seconds)};
    // floor() also rounds down for negative times, so the time of day is never negative: second -1
    // lies in day -1, at 86399 seconds.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> clock{at - day};
    const int y = int(date.year());
    // The format below has room for four year digits and no sign; other years are left to Qt.
    if (y < 0 || y > 9999)
        return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, unsigned(date.month()),
                  unsigned(date.day()), int(clock.hours().count()), int(clock.minutes().count()),
                  int(clock.seconds().count()));
    return QString::fromLatin1(text);
}

} // namespace gateway::http::json
