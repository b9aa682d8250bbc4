#include "module-emulator/quoting.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace emulator {

namespace {

// The escapes that stand for one character each: the letter after the backslash, and the
// character it stands for.
struct Escape {
    char16_t letter;
    char16_t character;
};
constexpr Escape Escapes[] = {
    {u'\\', u'\\'}, {u'"', u'"'}, {u'n', u'\n'}, {u'r', u'\r'}, {u't', u'\t'},
};
constexpr char16_t CodeUnitLetter = u'u'; // \uXXXX
constexpr qsizetype CodeUnitDigits = 4;

const Escape *escapeFor(QChar character)
{
    for (const Escape &escape : Escapes) {
        if (escape.character == character)
            return &escape;
    }
    return nullptr;
}

const Escape *escapeLettered(QChar letter)
{
    for (const Escape &escape : Escapes) {
        if (escape.letter == letter)
            return &escape;
    }
    return nullptr;
}

QString codeUnitEscape(QChar c)
{
    return u"\\"_s + QChar(CodeUnitLetter) +
           QString::number(c.unicode(), 16).toUpper().rightJustified(CodeUnitDigits, u'0');
}

// What an unknown escape is told by: the character after the backslash as typed when it shows
// as itself, and quoted otherwise.
QString unknownEscape(QChar letter)
{
    const QString shown = quoted(QStringView(&letter, 1));
    if (shown.size() == 3)
        return u"unknown escape \\%1; the escapes are %2"_s.arg(letter, escapesList());
    return u"unknown escape: a backslash before %1; the escapes are %2"_s.arg(shown, escapesList());
}

} // namespace

QString quoted(QStringView text)
{
    QString result(1, u'"');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (const Escape *escape = escapeFor(c)) {
            result += u'\\';
            result += QChar(escape->letter);
            continue;
        }
        const bool pairStart =
            c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pairStart) {
            result += c;
            result += text[++i];
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.isSurrogate()) {
            result += codeUnitEscape(c);
        } else {
            result += c;
        }
    }
    result += u'"';
    return result;
}

std::variant<QString, TextError> unescape(QStringView &rest, std::optional<QChar> stop)
{
    QString result;
    // Plain runs are taken whole, escapes one by one: linear in the length of the text.
    while (!rest.isEmpty() && (!stop || rest.front() != *stop)) {
        qsizetype plain = 0;
        while (plain < rest.size() && rest[plain] != u'\\' && (!stop || rest[plain] != *stop))
            ++plain;
        result += rest.left(plain);
        rest = rest.mid(plain);
        if (rest.isEmpty() || rest.front() != u'\\')
            break;

        rest = rest.mid(1); // the backslash
        if (rest.isEmpty())
            return TextError{u"a backslash ends the line; write \\\\ for one"_s};
        const QChar letter = rest.front();
        rest = rest.mid(1);
        if (const Escape *escape = escapeLettered(letter)) {
            result += QChar(escape->character);
        } else if (letter == CodeUnitLetter) {
            char16_t unit = 0;
            for (qsizetype i = 0; i < CodeUnitDigits; ++i) {
                const int digit = i < rest.size() ? hexDigitValue(rest[i]) : -1;
                if (digit < 0)
                    return TextError{u"\\u takes four hex digits, as in \\u4F60"_s};
                unit = static_cast<char16_t>(unit * 16 + digit);
            }
            rest = rest.mid(CodeUnitDigits);
            result += QChar(unit);
        } else {
            return TextError{unknownEscape(letter)};
        }
    }
    return result;
}

std::variant<QString, TextError> readQuoted(QStringView &rest)
{
    rest = rest.mid(1); // the opening quote
    auto text = unescape(rest, QChar(u'"'));
    if (std::holds_alternative<TextError>(text))
        return text;
    if (rest.isEmpty())
        return TextError{u"a double quote is not closed"_s};
    rest = rest.mid(1);
    return text;
}

std::optional<QString> unquoted(QStringView text)
{
    if (!text.startsWith(u'"'))
        return std::nullopt;
    auto read = readQuoted(text);
    if (!text.isEmpty() || std::holds_alternative<TextError>(read))
        return std::nullopt;
    return std::get<QString>(std::move(read));
}

QString escapesList()
{
    QStringList escapes;
    for (const Escape &escape : Escapes)
        escapes << u"\\"_s + QChar(escape.letter);
    escapes << u"\\"_s + QChar(CodeUnitLetter) + QString(CodeUnitDigits, u'X');
    return escapes.join(u' ');
}

int hexDigitValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

} // namespace emulator
