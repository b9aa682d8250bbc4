#include "cli/options.h"
#include "option_values/option_values.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Qt::StringLiterals;

namespace cli {

namespace {

using vk37::options::optionName;
using vk37::options::portNumber;
using vk37::options::quotedValue;

// One day, passed to decimalSeconds as the upper limit and quoted in the refusal.
constexpr double LongestTimeoutSeconds = 86'400;
constexpr qsizetype LongestNumber = 99; // the send frame's number length has two digits

// The options, for reading the arguments and for the help, which lists them in this order.
struct OptionSet {
    // The last string names the value, and having one is what makes an option take a value; udp,
    // version, help, json and reconnect have none and are plain switches.
    QCommandLineOption host{u"host"_s, u"the module's address or name; no default: always needed"_s,
                            u"H"_s};
    QCommandLineOption port{
        u"port"_s, u"the module's port (TCP, or where datagrams go over UDP); default 1234"_s,
        u"P"_s};
    QCommandLineOption udp{u"udp"_s, u"UDP instead of TCP"_s};
    QCommandLineOption localPort{u"local-port"_s,
                                 u"with --udp: the local port (default 1000) that the module sends "
                                 "to; below 1024, only root may take it on Linux"_s,
                                 u"L"_s};
    QCommandLineOption log{u"log"_s,
                           u"appends every line printed (standard output and error) to FILE, "
                           "each after its ISO 8601 time, refusals of the other options and of "
                           "the text included; FILE is never truncated, and written line by "
                           "line"_s,
                           u"FILE"_s};
    QCommandLineOption version{u"version"_s, u"prints the version"_s};
    QCommandLineOption help{{u"h"_s, u"help"_s}, u"prints this help"_s};
    QCommandLineOption number{u"number"_s, u"send: the recipient's number, 1 to 99 code units"_s,
                              u"N"_s};
    QCommandLineOption text{u"text"_s,
                            u"send: the text; without it the text is read from standard input "
                            "(UTF-8, one final line break dropped, read only until it cannot fit "
                            "in 10 parts); every line break goes out as CR LF; --text and "
                            "--number must be UTF-8"_s,
                            u"T"_s};
    QCommandLineOption timeout{
        u"timeout"_s,
        u"the longest wait for a TCP connection, in seconds; default 30; send "
        "also waits this long for the module's answer to each part"_s,
        u"S"_s};
    QCommandLineOption json{
        u"json"_s,
        u"listen: one JSON object per line: \"kind\" (sms, acknowledgement, failure, "
        "unrecognised), \"line\" (the window's log line), for an SMS \"time\", \"number\" and "
        "\"text\", for a failure \"code\" (the sub-code, null when there is none), and always "
        "\"from\" (address:port) and \"received\" (ISO 8601 time with offset)"_s};
    QCommandLineOption reconnect{
        u"reconnect"_s,
        u"listen: reopens the link when it fails or the module closes it, after 1 s, then 2, "
        "4, ... up to 60 s between attempts; each attempt is told on standard error"_s};

    // The members are initialised before this body runs, so the options are complete when they are
    // handed to the parser. The parser must outlive only this call, as no reference to it is kept.
    explicit OptionSet(QCommandLineParser &parser)
    {
        parser.setApplicationDescription(
            uR"(Sends an SMS through the module, or prints what the module sends, over the same link and
frames as the VK37-Embed window.

send    Splits the text as the window does (parts of at most 70 UTF-16 code units, at most
        10 parts; a surrogate pair is never cut, so 700 code units may need 11), sends
        part 1, and each next part only once the module has acknowledged the one before.
        Prints one line per answer, the window's log line after the part's number:
        "1/3 短信发送成功！". A received SMS that arrives meanwhile is printed as its log
        line, without a number. When the message is not done, a last line on standard error
        says what became of each part: "2 of 3 parts acknowledged, 1 failed"; a part handed
        over whose answer never came is counted apart: "1 of 3 parts acknowledged, 1 handed
        over without an answer, 1 not sent"; "1 of 1 part not sent": nothing handed over.
listen  Keeps the link open and prints every frame the module sends, one line each: the
        window's log line, or with --json one JSON object.)"_s);
        parser.addOptions({host, port, udp, localPort, log, version, help, number, text, timeout,
                           json, reconnect});
    }
};
// Appended to an argument that is not UTF-8.
constexpr char16_t NotUtf8Mark = 0xDC00;

} // namespace

// Keeps one output string per argument, in the same order, so the program's name stays first for
// the parser.
QStringList argumentsFromBytes(const QByteArrayList &arguments)
{
    QStringList decoded;
    for (const QByteArray &argument : arguments) {
        // Stateless makes a sequence cut off at the end an error: "a" followed by a lone byte 0xC3
        // is marked, instead of the decoder waiting for more. A fresh decoder per argument keeps
        // an error in one from marking the next.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8.decode(argument);
        // The mark goes at the end so that "--host=" followed by bad bytes is still recognised as
        // --host, with the mark inside its value. Decoded text never ends in a high surrogate, so
        // the mark cannot pair up and become valid.
        if (utf8.hasError())
            text += QChar(NotUtf8Mark);
        decoded << text;
    }
    return decoded;
}

// Syntax is checked first, then help and version, the encoding of values, the command, the options
// that do not belong to it, and last the values themselves. An Invocation is returned only when
// all of these pass.
ParsedArguments parseArguments(const QStringList &arguments)
{
    QCommandLineParser parser;
    // With this mode -host means --host; otherwise it would be read as the separate letters h, o,
    // s and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Lets options follow the command, as in "send --host H".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);

    const OptionSet options(parser);
    // Names are bound by position, so this list must follow the order of OptionSet's members. They
    // all have the same type: two swapped names would still compile and read each other's values.
    const auto &[host, port, udp, localPort, log, version, help, number, text, timeout, json,
                 reconnect] = options;

    // A refusal names the --log file, when it was given, so that the refusal is logged too.
    const bool parsed = parser.parse(arguments);
    // Read even when parsing failed, since the options recognised are still held by the parser.
    // Every refusal below carries this name, empty when --log was not given.
    const QString logFile = parser.isSet(log) ? parser.value(log) : QString();
    const auto refuse = [&logFile](const QString &message) { return UsageError{message, logFile}; };
    if (!parsed) {
        // An unknown option is told before any other parse error, and only the first one is named.
        if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty())
            return refuse(u"unknown option %1"_s.arg(optionName(unknown.front())));
        // Fits the parser's sentence to the style of the other refusals: "Missing value after
        // '--host'." becomes "missing value after '--host'".
        QString error = parser.errorText();
        if (!error.isEmpty())
            error[0] = error[0].toLower();
        if (error.endsWith(u'.'))
            error.chop(1);
        return refuse(error);
    }
    // Asked before the required options are checked, so --help works alone. It wins over
    // --version, but a line that failed to parse has already been refused.
    if (parser.isSet(help))
        return HelpRequested{};
    if (parser.isSet(version))
        return VersionRequested{};

    // The options that take a value; the mark from argumentsFromBytes makes isValidUtf16 false.
    // For a repeated option value() gives the last one, which is the one checked here and used
    // below. A marked command needs no check: it equals neither send nor listen.
    for (const QCommandLineOption *option :
         {&host, &port, &localPort, &number, &text, &timeout, &log}) {
        if (parser.isSet(*option) && !parser.value(*option).isValidUtf16())
            return refuse(u"--%1 is not UTF-8"_s.arg(option->names().front()));
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return refuse(u"give a command: send or listen"_s);
    // Starts with the defaults of its struct; options that are not given leave them as they are.
    Invocation invocation;
    if (positional.front() == u"send")
        invocation.command = Command::Send;
    else if (positional.front() == u"listen")
        invocation.command = Command::Listen;
    else
        return refuse(u"unknown command %1: the commands are send and listen"_s.arg(
            quotedValue(positional.front())));
    if (positional.size() > 1)
        return refuse(
            u"unexpected argument %1 after the command"_s.arg(quotedValue(positional.at(1))));

    const bool sending = invocation.command == Command::Send;
    const QString commandName = sending ? u"send"_s : u"listen"_s;
    const QString otherName = sending ? u"listen"_s : u"send"_s;
    // The other command's own options, refused rather than silently ignored. --timeout and --log
    // are in neither list, as both commands take them.
    const std::vector<const QCommandLineOption *> notHere =
        sending ? std::vector{&json, &reconnect} : std::vector{&number, &text};
    for (const QCommandLineOption *option : notHere) {
        if (parser.isSet(*option))
            return refuse(u"--%1 is an option of %2, not of %3"_s.arg(option->names().front(),
                                                                      otherName, commandName));
    }

    // A host of blanks alone counts as missing, and blanks around a real one are dropped.
    if (!parser.isSet(host) || parser.value(host).trimmed().isEmpty())
        return refuse(u"--host is needed: the module's address (there is no default)"_s);
    invocation.link.host = parser.value(host).trimmed();

    if (parser.isSet(port)) {
        const auto value = portNumber(parser.value(port));
        if (!value)
            return refuse(u"--port takes a port from 1 to 65535, not %1"_s.arg(
                quotedValue(parser.value(port))));
        invocation.link.port = *value;
    }
    invocation.link.udp = parser.isSet(udp);
    if (parser.isSet(localPort)) {
        // Comes before the value is read, so "--local-port abc" without --udp is told about --udp,
        // not about the port.
        if (!invocation.link.udp)
            return refuse(u"--local-port is the local UDP port: it needs --udp"_s);
        const auto value = portNumber(parser.value(localPort));
        if (!value)
            return refuse(u"--local-port takes a port from 1 to 65535, not %1"_s.arg(
                quotedValue(parser.value(localPort))));
        invocation.link.localPort = *value;
    }

    if (sending) {
        // An empty value is treated like a missing option.
        if (!parser.isSet(number) || parser.value(number).isEmpty())
            return refuse(u"--number is needed: the recipient's number"_s);
        invocation.number = parser.value(number);
        // size() counts UTF-16 code units: 99 pass and 100 are refused, and a character outside
        // the Basic Multilingual Plane counts as two.
        if (invocation.number.size() > LongestNumber)
            return refuse(u"--number has %1 code units; the frame's number length field "
                          "takes at most %2"_s.arg(invocation.number.size())
                              .arg(LongestNumber));
        // An empty --text still sets the optional, which keeps it apart from no --text at all,
        // where the text comes from standard input.
        if (parser.isSet(text))
            invocation.text = parser.value(text);
    } else {
        invocation.json = parser.isSet(json);
        invocation.reconnect = parser.isSet(reconnect);
    }

    if (parser.isSet(timeout)) {
        const auto value =
            vk37::options::decimalSeconds(parser.value(timeout), LongestTimeoutSeconds);
        if (!value)
            return refuse(u"--timeout takes seconds from 0.001 to %1 (such as 30 or "
                          "0.5), not %2"_s.arg(LongestTimeoutSeconds)
                              .arg(quotedValue(parser.value(timeout))));
        invocation.timeout = *value;
    }

    // An empty logFile means no log, so "--log=" has to be refused here or the request would
    // vanish unnoticed.
    if (parser.isSet(log)) {
        if (parser.value(log).isEmpty())
            return refuse(u"--log needs a file name"_s);
        invocation.logFile = parser.value(log);
    }
    return invocation;
}

QString helpText()
{
    QCommandLineParser parser;
    // Declared for its constructor, which registers the options and the description that
    // helpText() prints.
    const OptionSet options(parser);
    // The parser's first line names the program by its path and no command: the help gives
    // the two commands' usage instead.
    QString help = parser.helpText();
    // Replaces everything up to and including the first line break. Were there none, indexOf would
    // give -1, the length would be 0, and the usage would simply be put in front.
    help.replace(
        0, help.indexOf(u'\n') + 1,
        uR"(Usage: vk37-sms send --host H [--port P] [--udp [--local-port L]] --number N [--text T]
                     [--timeout S] [--log FILE]
       vk37-sms listen --host H [--port P] [--udp [--local-port L]] [--json] [--reconnect]
                     [--timeout S] [--log FILE]

)"_s);
    // Appended after the parser's list of options. The statuses told here have to match those the
    // commands end with, such as 3 for a lost link.
    return help + uR"(
Standard output holds only the module's answers and frames; everything else goes to standard
error. A link error names the module as typed (or the local UDP port that could not be bound)
and the error as the window's notice shows it: "127.0.0.1:1234: 错误10061:Connection refused".
SIGINT and SIGTERM end either command cleanly and at once, even while a reader of standard
output has stopped reading: what it has not taken is dropped. Output waits in the program up to
1 MiB a stream; past that nothing more is taken from the module until the reader catches up.
A reader that has gone (a closed pipe) ends the program by SIGPIPE.

Exit status:
  0  send: every part acknowledged; listen: ended by SIGINT or SIGTERM
  1  the module answered a part with a failure frame; the rest was not sent
  2  bad usage or bad input (the error names the option); nothing was sent
  3  the link could not be opened, or broke (failed, or closed by the module)
  4  a part got no answer within --timeout seconds
  5  standard output or the --log file could not be written (told once on standard error);
     send goes on to the message's end, and its status 1, 3 or 4 comes first
  128+N  send interrupted by signal N (130 for SIGINT, 143 for SIGTERM); listen ended by
     signal N while output it had not written yet was waiting for a reader, and was dropped
)"_s;
}

} // namespace cli
