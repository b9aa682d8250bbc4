/*
 * Turns the emulator's command-line arguments into an Options value, a request for help or a usage
 * error that says why, and builds the help text. parseOptions and usageText each fill a parser of
 * their own from the same OptionSet, so what is accepted and what the help lists stay in step.
 * Parsing returns at the first fault, so one message comes out at a time, with the refused value
 * quoted in it. Nothing is printed here and the process is not ended: the caller acts on the
 * alternative it gets back.
 */
#include "module-emulator/options.h"

#include "module-emulator/commands.h"
#include "module-emulator/quoting.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace emulator {

namespace {

// Ten minutes. The range check of --delay and its error message both read this, so they cannot
// disagree.
constexpr int LongestDelayMs = 600'000;

// The options, for reading the arguments and for the help.
struct OptionSet {
    QCommandLineOption help{{u"h"_s, u"help"_s}, u"Print this help."_s};
    QCommandLineOption listen{u"listen"_s,
                              u"Numeric address to listen on (default 127.0.0.1; 0.0.0.0 listens "
                              "on every interface)."_s,
                              u"ADDR"_s};
    QCommandLineOption port{u"port"_s,
                            u"TCP and UDP port (default 1234; 0: the system picks free ports, "
                            "which the first line tells)."_s,
                            u"N"_s};
    QCommandLineOption tcpPort{u"tcp-port"_s, u"The TCP port alone (wins over --port)."_s, u"N"_s};
    QCommandLineOption udpPort{u"udp-port"_s, u"The UDP port alone (wins over --port)."_s, u"N"_s};
    QCommandLineOption hex{u"hex"_s, u"Print the bytes of every frame in hex."_s};
    QCommandLineOption delay{u"delay"_s, u"Wait MS milliseconds before every answer (default 0)."_s,
                             u"MS"_s};
    QCommandLineOption failEvery{u"fail-every"_s,
                                 u"Answer every Nth part with a failure frame instead."_s, u"N"_s};
    QCommandLineOption failCode{
        u"fail-code"_s,
        u"The failure's sub-code, one character, or none for a failure frame without one "
        "(default 1; given alone, every part fails). The client reads 0 as \"message too "
        "long\", 1 as \"the module reports the send failed\", others as \"send failed\"."_s,
        u"C"_s};
    QCommandLineOption silent{u"silent"_s,
                              u"Never answer, to show a chain of parts that stalls."_s};

    // The members are built before this body runs, so the parser receives them complete. It keeps
    // copies and finds an option by its name, which is why parseOptions can ask about it with
    // these same objects.
    explicit OptionSet(QCommandLineParser &parser)
    {
        parser.setApplicationDescription(
            u"Plays the SMS module's side of the link, so that the client can be tried and\n"
            "tested without the hardware. It listens on TCP and on UDP, takes one TCP client\n"
            "at a time, and answers every send frame it receives: with an acknowledgement\n"
            "unless told otherwise. Over UDP it answers to the sender of the datagram. It\n"
            "never connects anywhere by itself. Every frame gets one line on standard output:\n"
            "the time, the peer, the part's number, the recipient, the part's length in code\n"
            "units and its text."_s);
        parser.addOptions(
            {help, listen, port, tcpPort, udpPort, hex, delay, failEvery, failCode, silent});
    }
};

// Plain decimal digits only: no sign, no blanks.
std::optional<int> number(const QString &text, int lowest, int highest)
{
    // Nine digits at most keep the value within an int (999999999), so toInt() cannot overflow.
    // Leading zeros pass: "0080" is 80.
    if (text.isEmpty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const int value = text.toInt();
    if (value < lowest || value > highest)
        return std::nullopt;
    return value;
}

std::optional<QHostAddress> listenAddress(const QString &text)
{
    // setAddress() reads numeric forms and looks up no names, so this one name is mapped by hand,
    // to the IPv4 loopback address.
    if (text.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    QHostAddress address;
    if (!address.setAddress(text))
        return std::nullopt;
    return address;
}

// Qt's message without its full stop, so that "(see --help)" can follow it.
QString withoutFullStop(QString message)
{
    if (message.endsWith(u'.'))
        message.chop(1);
    return message;
}

} // namespace

ParsedOptions parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    const OptionSet o(parser);
    // parse() reports a fault by returning false, where process() would print and exit. It takes
    // the first element for the program's name, so one is put in front and `arguments` must come
    // without it.
    const bool parsed = parser.parse(QStringList{u"module-emulator"_s} + arguments);
    // Asked before the result of parsing is looked at, so --help together with an unknown option
    // still gives the help.
    if (parser.isSet(o.help))
        return HelpRequested{};
    if (!parsed)
        return UsageError{withoutFullStop(parser.errorText())};
    // Only options are taken: a bare 1234 without --port is refused, not ignored.
    if (const QStringList extra = parser.positionalArguments(); !extra.isEmpty())
        return UsageError{u"unexpected argument %1"_s.arg(quoted(extra.front()))};

    Options options;
    if (parser.isSet(o.listen)) {
        const QString value = parser.value(o.listen);
        const auto address = listenAddress(value);
        if (!address)
            return UsageError{
                u"--listen takes a numeric address such as 127.0.0.1, not %1"_s.arg(quoted(value))};
        options.listen = *address;
    }

    // --port first: the port options of one transport win over it.
    const std::pair<const QCommandLineOption &, QList<quint16 *>> ports[] = {
        {o.port, {&options.tcpPort, &options.udpPort}},
        {o.tcpPort, {&options.tcpPort}},
        {o.udpPort, {&options.udpPort}},
    };
    // The order of the table decides, not the order typed: --udp-port 5000 --port 4000 gives TCP
    // 4000 and UDP 5000. A --port that both others override must still be valid.
    for (const auto &[option, targets] : ports) {
        if (!parser.isSet(option))
            continue;
        const QString value = parser.value(option);
        const auto port = number(value, 0, 65535);
        if (!port)
            return UsageError{u"--%1 takes a port from 0 to 65535, not %2"_s.arg(
                option.names().front(), quoted(value))};
        for (quint16 *target : targets)
            *target = static_cast<quint16>(*port);
    }

    options.hex = parser.isSet(o.hex);
    options.answers.silent = parser.isSet(o.silent);
    if (parser.isSet(o.delay)) {
        const QString value = parser.value(o.delay);
        const auto delay = number(value, 0, LongestDelayMs);
        if (!delay)
            return UsageError{u"--delay takes milliseconds from 0 to %1, not %2"_s.arg(
                QString::number(LongestDelayMs), quoted(value))};
        options.answers.delayMs = *delay;
    }
    if (parser.isSet(o.failEvery)) {
        const QString value = parser.value(o.failEvery);
        // Zero is refused, since the --silent check below reads a failEvery above 0 as failures
        // asked for.
        const auto every = number(value, 1, 1'000'000);
        if (!every)
            return UsageError{
                u"--fail-every takes a count of parts from 1, not %1"_s.arg(quoted(value))};
        options.answers.failEvery = *every;
    }
    if (parser.isSet(o.failCode)) {
        // Apart from the word none, the value must be exactly one UTF-16 code unit, so an empty
        // value or a character outside the BMP is refused.
        const QString value = parser.value(o.failCode);
        if (value == u"none")
            options.answers.failCode.reset();
        else if (value.size() == 1)
            options.answers.failCode = value.front();
        else
            return UsageError{u"--fail-code takes one character (0, 1, ...) or none, not %1"_s.arg(
                quoted(value))};
        // With --fail-every 3 --fail-code 0 the interval stays 3.
        if (!parser.isSet(o.failEvery))
            options.answers.failEvery = 1; // a sub-code alone: every part fails
    }
    // Has to follow both failure options: --fail-code alone has set failEvery to 1 by now, so this
    // one field covers either.
    if (options.answers.silent && options.answers.failEvery > 0)
        return UsageError{
            u"--silent never answers; it cannot go with --fail-every or --fail-code"_s};
    return options;
}

QString usageText(const QString &program)
{
    QCommandLineParser parser;
    const OptionSet options(parser);
    // The parser's first line names the program by the path it was started with; the help
    // names it by its file name, as its messages do.
    QString help = parser.helpText();
    // Replaces everything up to and including the first line break. Without one, indexOf() gives
    // -1, the length is 0 and the usage line is simply put in front.
    help.replace(0, help.indexOf(u'\n') + 1, u"Usage: %1 [options]\n\n"_s.arg(program));
    return help +
           u"\nCommands, one a line on standard input (a script can pipe "
           "them in):\n"_s +
           commandsHelp() +
           u"\nFrames typed by hand go to the client that spoke last: the TCP client, or the\n"
           "sender of the last datagram that came in over UDP. When standard input ends\n"
           "it goes on answering parts; quit, Ctrl-C or a signal stops it.\n"_s;
}

} // namespace emulator
