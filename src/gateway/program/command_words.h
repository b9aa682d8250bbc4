#pragma once

// The words of --on-receive: the program and its arguments, split once when the configuration is
// read, never by a shell and never again from what an SMS holds.
//
// The rules, which the manual page repeats:
//   - words are separated by spaces or tabs;
//   - 'single quotes' keep everything up to the next single quote as it is;
//   - "double quotes" keep everything up to the next double quote, except that \" and \\ stand
//     for " and \ (any other backslash stays as it is);
//   - outside quotes a backslash keeps the character after it as it is (\  is a space);
//   - quoted and unquoted pieces next to each other make one word; "" is an empty word;
//   - nothing else is special: $, `, *, ~, ;, |, <, > and # are ordinary characters, so nothing
//     is expanded, substituted, globbed or redirected.

#include <QString>
#include <QStringList>

#include <variant>

namespace gateway::program {

struct CommandWordsError {
    QString message; // what is wrong, such as "a double quote is not closed"
};

// The words, or what is wrong. Empty text gives no words; control characters are refused.
std::variant<QStringList, CommandWordsError> splitCommandWords(const QString &text);

} // namespace gateway::program
