/*
 * Turns one typed line into a Command or an error, without sending or printing. parseCommand takes
 * the first word and hands what is left of the line to the parser for that command. Helpers that
 * take the view by reference move it past what they have read, so the order of the calls is the
 * order of the arguments. The views point into the caller's line, which has to outlive the call;
 * the results hold strings of their own.
 */
#include "module-emulator/commands.h"

#include "module-emulator/quoting.h"

using namespace Qt::StringLiterals;

namespace emulator {

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

void skipBlanks(QStringView &rest)
{
    while (!rest.isEmpty() && isBlank(rest.front()))
        rest = rest.mid(1);
}

// The word at the start of `rest` after any blanks: everything up to the next blank or the end.
// Leaves `rest` after it; empty when only blanks are left.
QStringView takeWord(QStringView &rest)
{
    skipBlanks(rest);
    qsizetype end = 0;
    while (end < rest.size() && !isBlank(rest[end]))
        ++end;
    const QStringView word = rest.left(end);
    rest = rest.mid(end);
    return word;
}

// The next word or quoted text, escapes resolved; none when only blanks are left.
std::variant<std::monostate, QString, CommandError> nextToken(QStringView &rest)
{
    skipBlanks(rest);
    if (rest.isEmpty())
        return std::monostate{};
    // Only a double quote at the start of a token opens a quoted text; one further on in a word
    // goes to unescape with the rest of it.
    if (rest.front() == u'"') {
        auto text = readQuoted(rest);
        if (auto *error = std::get_if<CommandError>(&text))
            return *error;
        // By now rest stands after the closing quote, so "a"b is refused here instead of being
        // read as two tokens.
        if (!rest.isEmpty() && !isBlank(rest.front()))
            return CommandError{u"a blank must follow the closing double quote"_s};
        return std::get<QString>(std::move(text));
    }
    QStringView word = takeWord(rest);
    auto text = unescape(word);
    if (auto *error = std::get_if<CommandError>(&text))
        return *error;
    return std::get<QString>(std::move(text));
}

// TEXT of an SMS: the rest after one blank as it stands, or one quoted text.
std::variant<QString, CommandError> messageText(QStringView rest)
{
    // Just one blank separates the number from the text. A second one belongs to the message, so
    // two blanks before Hi give a text that begins with a blank.
    if (!rest.isEmpty() && isBlank(rest.front()))
        rest = rest.mid(1);
    if (rest.startsWith(u'"')) {
        // Read on a copy: if the quoted reading fails, or more than blanks follows the closing
        // quote, rest is still whole and goes to unescape below with its opening quote.
        QStringView afterQuote = rest;
        auto text = readQuoted(afterQuote);
        skipBlanks(afterQuote);
        if (std::holds_alternative<QString>(text) && afterQuote.isEmpty())
            return text;
    }
    return unescape(rest);
}

ParsedCommand parseSms(QStringView rest, bool timeGiven)
{
    const QString usage = timeGiven ? u"sms-at TIME NUMBER TEXT"_s : u"sms NUMBER TEXT"_s;
    Command command;
    command.kind = Command::Kind::Sms;
    if (timeGiven) {
        auto time = nextToken(rest);
        if (auto *error = std::get_if<CommandError>(&time))
            return *error;
        // Missing means that only blanks were left. An empty string from nextToken is not the same
        // thing and passes.
        if (std::holds_alternative<std::monostate>(time))
            return CommandError{u"the time is missing: %1"_s.arg(usage)};
        command.time = std::get<QString>(time);
    }
    auto number = nextToken(rest);
    if (auto *error = std::get_if<CommandError>(&number))
        return *error;
    if (std::holds_alternative<std::monostate>(number))
        return CommandError{u"the number is missing: %1"_s.arg(usage)};
    command.number = std::get<QString>(number);

    auto text = messageText(rest);
    if (auto *error = std::get_if<CommandError>(&text))
        return *error;
    command.text = std::get<QString>(text);
    // Counted after the escapes are resolved and in UTF-16 code units, so a character that needs a
    // surrogate pair counts as two. 99 passes, 100 is refused.
    if (command.number.size() > 99)
        return CommandError{u"the number has %1 characters; 99 at most fit in the frame"_s.arg(
            command.number.size())};
    if (command.time && command.time->size() > 99)
        return CommandError{
            u"the time has %1 characters; 99 at most fit in the frame"_s.arg(command.time->size())};
    return command;
}

ParsedCommand parseFailure(QStringView rest)
{
    Command command;
    command.kind = Command::Kind::Failure;
    auto code = nextToken(rest);
    if (auto *error = std::get_if<CommandError>(&code))
        return *error;
    // With no token at all this is skipped and subCode stays unset, which is how a failure without
    // a sub-code is told apart from one that has it.
    if (auto *text = std::get_if<QString>(&code)) {
        // The sub-code is a single QChar, so an empty text is refused, and so is a character that
        // takes a surrogate pair, whose size is 2.
        if (text->size() != 1)
            return CommandError{u"the sub-code is one character, not %1"_s.arg(quoted(*text))};
        command.subCode = text->front();
        skipBlanks(rest);
        if (!rest.isEmpty())
            return CommandError{u"fail takes one sub-code at most"_s};
    }
    return command;
}

ParsedCommand parseRaw(QStringView rest)
{
    Command command;
    command.kind = Command::Kind::Raw;
    // Each group is checked by itself, so blanks may stand between bytes but not inside one: 31 00
    // and 3100 give the same two bytes, while 3 1 fails on its first group.
    for (QStringView group = takeWord(rest); !group.isEmpty(); group = takeWord(rest)) {
        // All digits are checked before the pairs are joined, so the sum below never works with
        // the negative value that marks a wrong digit.
        for (const QChar c : group) {
            if (hexDigitValue(c) < 0)
                return CommandError{u"%1 is not hex"_s.arg(quoted(group))};
        }
        if (group.size() % 2 != 0)
            return CommandError{
                u"%1 has an odd number of hex digits; two make a byte"_s.arg(quoted(group))};
        // The even size guarantees that group[i + 1] exists. The pair 31 gives 3 * 16 + 1 = 49.
        for (qsizetype i = 0; i < group.size(); i += 2)
            command.bytes.append(
                static_cast<char>(hexDigitValue(group[i]) * 16 + hexDigitValue(group[i + 1])));
    }
    if (command.bytes.isEmpty())
        return CommandError{u"raw needs the bytes in hex, as in: raw 31 00"_s};
    return command;
}

} // namespace

ParsedCommand parseCommand(QStringView line)
{
    if (line.endsWith(u'\r'))
        line.chop(1);
    QStringView rest = line;
    skipBlanks(rest);
    // The default kind is Nothing, so an ignored line is a valid command and not an error. Blanks
    // may come before the #.
    if (rest.isEmpty() || rest.front() == u'#')
        return Command{};

    const QStringView word = takeWord(rest);
    // Case is ignored in the command's name only; word keeps the spelling as typed for the error
    // message.
    const QString name = word.toString().toLower();
    if (name == u"sms")
        return parseSms(rest, false);
    if (name == u"sms-at")
        return parseSms(rest, true);
    if (name == u"fail")
        return parseFailure(rest);
    if (name == u"raw")
        return parseRaw(rest);

    Command command;
    if (name == u"ack")
        command.kind = Command::Kind::Acknowledgement;
    else if (name == u"help" || name == u"?")
        command.kind = Command::Kind::Help;
    else if (name == u"quit" || name == u"exit")
        command.kind = Command::Kind::Quit;
    else
        return CommandError{u"unknown command %1; type help for the list"_s.arg(quoted(word))};
    // Commands with arguments have returned above. A # has no special meaning this far into the
    // line, so quit # now is refused as well.
    if (!takeWord(rest).isEmpty())
        return CommandError{u"%1 takes no arguments"_s.arg(name)};
    return command;
}

QString commandsHelp()
{
    // The text goes through arg(), so %1 has to stay its only place holder: another % followed by
    // a digit would be taken for one too.
    return uR"(  sms NUMBER TEXT          deliver an incoming SMS from NUMBER; its time field is the
                           local time now, written as 2026-12-22 10:00:00
  sms-at TIME NUMBER TEXT  the same with the time field given, as in
                           sms-at "2026-12-22 10:00:00" 10086 Hello
  ack                      send an acknowledgement frame
  fail [C]                 send a failure frame with sub-code C (0, 1, ...), or with none
  raw HEX                  send bytes given in hex, as in raw 31 00 or raw 3100
  help                     list the commands
  quit                     stop the emulator
  NUMBER, TIME and C are words or texts in double quotes; TEXT is the rest of the
  line, or one text in double quotes. Escapes: %1.
  Blank lines and lines that begin with # are ignored.
)"_s.arg(escapesList());
}

QString smsTime(const QDateTime &localTime)
{
    // Case matters in the pattern: MM is the month and mm the minutes, and HH counts 24 hours.
    return localTime.toString(u"yyyy-MM-dd HH:mm:ss"_s);
}

} // namespace emulator
