#include "module-emulator/commands.h"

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

int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// Reads from `rest` up to the end or up to an unescaped `stop`, resolving escapes. Leaves `rest`
// at the stop character (or empty).
std::variant<QString, CommandError> unescape(QStringView &rest, std::optional<QChar> stop)
{
    QString result;
    while (!rest.isEmpty() && (!stop || rest.front() != *stop)) {
        const QChar c = rest.front();
        rest = rest.mid(1);
        if (c != u'\\') {
            result += c;
            continue;
        }
        if (rest.isEmpty())
            return CommandError{QStringLiteral("a backslash ends the line; write \\\\ for one")};
        const QChar escaped = rest.front();
        rest = rest.mid(1);
        switch (escaped.unicode()) {
        case u'\\':
            result += u'\\';
            break;
        case u'"':
            result += u'"';
            break;
        case u'n':
            result += u'\n';
            break;
        case u'r':
            result += u'\r';
            break;
        case u't':
            result += u'\t';
            break;
        case u'u': {
            char16_t unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = i < rest.size() ? hexValue(rest[i]) : -1;
                if (digit < 0)
                    return CommandError{QStringLiteral("\\u takes four hex digits, as in \\u4F60")};
                unit = static_cast<char16_t>(unit * 16 + digit);
            }
            rest = rest.mid(4);
            result += QChar(unit);
            break;
        }
        default:
            return CommandError{QStringLiteral("unknown escape \\%1; the escapes are \\\\ \\\" "
                                               "\\n \\r \\t \\uXXXX")
                                    .arg(escaped)};
        }
    }
    return result;
}

// A text in double quotes at the start of `rest`, which is left after the closing quote.
std::variant<QString, CommandError> quotedText(QStringView &rest)
{
    rest = rest.mid(1); // the opening quote
    auto text = unescape(rest, QChar(u'"'));
    if (std::holds_alternative<CommandError>(text))
        return text;
    if (rest.isEmpty())
        return CommandError{QStringLiteral("a double quote is not closed")};
    rest = rest.mid(1);
    return text;
}

// The next word or quoted text; none when only blanks are left.
std::variant<std::monostate, QString, CommandError> nextToken(QStringView &rest)
{
    skipBlanks(rest);
    if (rest.isEmpty())
        return std::monostate{};
    if (rest.front() == u'"') {
        auto text = quotedText(rest);
        if (auto *error = std::get_if<CommandError>(&text))
            return *error;
        if (!rest.isEmpty() && !isBlank(rest.front()))
            return CommandError{QStringLiteral("a blank must follow the closing double quote")};
        return std::get<QString>(text);
    }
    qsizetype end = 0;
    while (end < rest.size() && !isBlank(rest[end]))
        ++end;
    QStringView word = rest.left(end);
    rest = rest.mid(end);
    auto text = unescape(word, std::nullopt);
    if (auto *error = std::get_if<CommandError>(&text))
        return *error;
    return std::get<QString>(text);
}

// TEXT of an SMS: the rest after one blank as it stands, or one quoted text.
std::variant<QString, CommandError> messageText(QStringView rest)
{
    if (!rest.isEmpty() && isBlank(rest.front()))
        rest = rest.mid(1);
    if (rest.startsWith(u'"')) {
        QStringView afterQuote = rest;
        auto text = quotedText(afterQuote);
        skipBlanks(afterQuote);
        if (std::holds_alternative<QString>(text) && afterQuote.isEmpty())
            return text;
    }
    return unescape(rest, std::nullopt);
}

CommandError noArguments(QStringView command)
{
    return CommandError{QStringLiteral("%1 takes no arguments").arg(command)};
}

ParsedCommand parseSms(QStringView rest, bool timeGiven)
{
    const QString usage =
        timeGiven ? QStringLiteral("sms-at TIME NUMBER TEXT") : QStringLiteral("sms NUMBER TEXT");
    Command command;
    command.kind = Command::Kind::Sms;
    if (timeGiven) {
        auto time = nextToken(rest);
        if (auto *error = std::get_if<CommandError>(&time))
            return *error;
        if (std::holds_alternative<std::monostate>(time))
            return CommandError{QStringLiteral("the time is missing: %1").arg(usage)};
        command.time = std::get<QString>(time);
    }
    auto number = nextToken(rest);
    if (auto *error = std::get_if<CommandError>(&number))
        return *error;
    if (std::holds_alternative<std::monostate>(number))
        return CommandError{QStringLiteral("the number is missing: %1").arg(usage)};
    command.number = std::get<QString>(number);

    auto text = messageText(rest);
    if (auto *error = std::get_if<CommandError>(&text))
        return *error;
    command.text = std::get<QString>(text);
    if (command.number.size() > 99)
        return CommandError{QStringLiteral("the number has %1 characters; 99 at most fit in the "
                                           "frame")
                                .arg(command.number.size())};
    if (command.time && command.time->size() > 99)
        return CommandError{QStringLiteral("the time has %1 characters; 99 at most fit in the "
                                           "frame")
                                .arg(command.time->size())};
    return command;
}

ParsedCommand parseFailure(QStringView rest)
{
    Command command;
    command.kind = Command::Kind::Failure;
    auto code = nextToken(rest);
    if (auto *error = std::get_if<CommandError>(&code))
        return *error;
    if (auto *text = std::get_if<QString>(&code)) {
        if (text->size() != 1)
            return CommandError{
                QStringLiteral("the sub-code is one character, not \"%1\"").arg(*text)};
        command.subCode = text->front();
        skipBlanks(rest);
        if (!rest.isEmpty())
            return CommandError{QStringLiteral("fail takes one sub-code at most")};
    }
    return command;
}

ParsedCommand parseRaw(QStringView rest)
{
    Command command;
    command.kind = Command::Kind::Raw;
    for (;;) {
        skipBlanks(rest);
        if (rest.isEmpty())
            break;
        qsizetype end = 0;
        while (end < rest.size() && !isBlank(rest[end]))
            ++end;
        const QStringView group = rest.left(end);
        rest = rest.mid(end);
        for (const QChar c : group) {
            if (hexValue(c) < 0)
                return CommandError{QStringLiteral("\"%1\" is not hex").arg(group)};
        }
        if (group.size() % 2 != 0)
            return CommandError{QStringLiteral("\"%1\" has an odd number of hex digits; two "
                                               "make a byte")
                                    .arg(group)};
        for (qsizetype i = 0; i < group.size(); i += 2)
            command.bytes.append(
                static_cast<char>(hexValue(group[i]) * 16 + hexValue(group[i + 1])));
    }
    if (command.bytes.isEmpty())
        return CommandError{QStringLiteral("raw needs the bytes in hex, as in: raw 31 00")};
    return command;
}

} // namespace

ParsedCommand parseCommand(QStringView line)
{
    if (line.endsWith(u'\r'))
        line.chop(1);
    QStringView rest = line;
    skipBlanks(rest);
    if (rest.isEmpty() || rest.front() == u'#')
        return Command{};

    qsizetype end = 0;
    while (end < rest.size() && !isBlank(rest[end]))
        ++end;
    const QStringView word = rest.left(end);
    const QString name = word.toString().toLower();
    rest = rest.mid(end);

    QStringView afterName = rest;
    skipBlanks(afterName);
    const bool hasArguments = !afterName.isEmpty();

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
        return CommandError{
            QStringLiteral("unknown command \"%1\"; type help for the list").arg(word)};
    if (hasArguments)
        return noArguments(name);
    return command;
}

QString commandsHelp()
{
    return QStringLiteral(
        "  sms NUMBER TEXT          deliver an incoming SMS from NUMBER; its time field is the\n"
        "                           local time now, written as 2026-12-22 10:00:00\n"
        "  sms-at TIME NUMBER TEXT  the same with the time field given, as in\n"
        "                           sms-at \"2026-12-22 10:00:00\" 10086 Hello\n"
        "  ack                      send an acknowledgement frame\n"
        "  fail [C]                 send a failure frame with sub-code C (0, 1, ...), or with "
        "none\n"
        "  raw HEX                  send bytes given in hex, as in raw 31 00 or raw 3100\n"
        "  help                     list the commands\n"
        "  quit                     stop the emulator\n"
        "  NUMBER, TIME and C are words or texts in double quotes; TEXT is the rest of the\n"
        "  line, or one text in double quotes. Escapes: \\\\ \\\" \\n \\r \\t \\uXXXX.\n"
        "  Blank lines and lines that begin with # are ignored.\n");
}

QString smsTime(const QDateTime &localTime)
{
    return localTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace emulator
