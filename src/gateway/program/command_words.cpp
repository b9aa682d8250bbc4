/*
 * Turns one command text into a list of words in a single pass over its characters. The loop
 * carries the word being built, whether a word has begun, and the kind of quote it is inside; a
 * blank outside quotes ends the word, and the end of the text ends the last one. The first error
 * stops the pass and is returned in place of the words.
 */
#include "program/command_words.h"

using namespace Qt::StringLiterals;

namespace gateway::program {

std::variant<QStringList, CommandWordsError> splitCommandWords(const QString &text)
{
    QStringList words;
    QString word;
    bool inWord = false; // "" makes a word although it adds no character
    enum class Quote { None, Single, Double } quote = Quote::None;

    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.unicode() < 0x20 && c != u'\t')
            return CommandWordsError{u"a control character (U+%1) is in the command"_s.arg(
                uint(c.unicode()), 4, 16, QChar(u'0'))};
        if (c.unicode() == 0x7f)
            return CommandWordsError{u"a control character (U+007F) is in the command"_s};
        switch (quote) {
        case Quote::Single:
            if (c == u'\'')
                quote = Quote::None;
            else
                word += c;
            continue;
        case Quote::Double:
            if (c == u'"') {
                quote = Quote::None;
            } else if (c == u'\\' && i + 1 < text.size() &&
                       (text.at(i + 1) == u'"' || text.at(i + 1) == u'\\')) {
                word += text.at(++i);
            } else {
                word += c;
            }
            continue;
        case Quote::None:
            break;
        }
        // Closing a quote leaves inWord set, so touching pieces stay together: a'b c'd gives the
        // one word "ab cd". A second blank in a row finds inWord false and adds no empty word.
        if (c == u' ' || c == u'\t') {
            if (inWord)
                words.append(std::exchange(word, QString()));
            inWord = false;
        } else if (c == u'\'') {
            quote = Quote::Single;
            inWord = true;
        } else if (c == u'"') {
            quote = Quote::Double;
            inWord = true;
        } else if (c == u'\\') {
            // Without this check the ++i below would read past the end of the text.
            if (i + 1 == text.size())
                return CommandWordsError{u"a backslash ends the command"_s};
            word += text.at(++i);
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote == Quote::Single)
        return CommandWordsError{u"a single quote is not closed"_s};
    if (quote == Quote::Double)
        return CommandWordsError{u"a double quote is not closed"_s};
    if (inWord)
        words.append(word);
    return words;
}

} // namespace gateway::program
