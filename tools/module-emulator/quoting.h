#pragma once

// Texts in double quotes, both ways. The emulator's lines quote every text that came from the
// client or from its input, so that a line stays one line and shows what was there; its command
// lines read the same escapes back.
//
// The escapes: \\ \" \n \r \t, and \uXXXX (four hex digits: one UTF-16 code unit), which quoting
// uses for every other control character and for a half of a surrogate pair that stands alone.

#include <QChar>
#include <QString>
#include <QStringView>

#include <optional>
#include <variant>

namespace emulator {

// Why a text does not read.
struct TextError {
    QString message;
};

// The text in double quotes, written so that it reads back as the same text.
QString quoted(QStringView text);

// Reads from `rest` up to its end or up to an unescaped `stop`, resolving escapes. Leaves `rest`
// at the stop (or empty).
std::variant<QString, TextError> unescape(QStringView &rest, std::optional<QChar> stop = {});

// The text in double quotes at the start of `rest` (which starts with the opening quote),
// escapes resolved. Leaves `rest` after the closing quote.
std::variant<QString, TextError> readQuoted(QStringView &rest);

// The whole of `text` read as one text in double quotes; none when it is not exactly one.
std::optional<QString> unquoted(QStringView text);

// The escapes as the help lists them: \\ \" \n \r \t \uXXXX
QString escapesList();

// 0 to 15 for a hex digit of either case; -1 for anything else.
int hexDigitValue(QChar c);

} // namespace emulator
