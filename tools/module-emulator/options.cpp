#include "module-emulator/options.h"

#include "module-emulator/commands.h"

#include <algorithm>
#include <functional>
#include <map>

using namespace Qt::StringLiterals;

namespace emulator {

namespace {

constexpr int LongestDelayMs = 600'000;

// Plain decimal digits only: no sign, no blanks.
std::optional<int> number(const QString &text, int lowest, int highest)
{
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
    if (text.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    QHostAddress address;
    if (!address.setAddress(text))
        return std::nullopt;
    return address;
}

} // namespace

ParsedOptions parseOptions(const QStringList &arguments)
{
    Options options;
    bool failEveryGiven = false;
    bool failCodeGiven = false;

    using Setter = std::function<std::optional<QString>(const QString &)>;
    auto port = [](quint16 &target, const char *name) -> Setter {
        return [&target, name](const QString &value) -> std::optional<QString> {
            const auto port = number(value, 0, 65535);
            if (!port)
                return QStringLiteral("%1 takes a port from 0 to 65535, not \"%2\"")
                    .arg(QLatin1String(name), value);
            target = static_cast<quint16>(*port);
            return std::nullopt;
        };
    };
    const std::map<QString, Setter> withValue{
        {QStringLiteral("--listen"),
         [&](const QString &value) -> std::optional<QString> {
             const auto address = listenAddress(value);
             if (!address)
                 return QStringLiteral("--listen takes a numeric address such as 127.0.0.1, "
                                       "not \"%1\"")
                     .arg(value);
             options.listen = *address;
             return std::nullopt;
         }},
        {QStringLiteral("--port"),
         [&](const QString &value) -> std::optional<QString> {
             if (auto error = port(options.tcpPort, "--port")(value))
                 return error;
             options.udpPort = options.tcpPort;
             return std::nullopt;
         }},
        {QStringLiteral("--tcp-port"), port(options.tcpPort, "--tcp-port")},
        {QStringLiteral("--udp-port"), port(options.udpPort, "--udp-port")},
        {QStringLiteral("--delay"),
         [&](const QString &value) -> std::optional<QString> {
             const auto delay = number(value, 0, LongestDelayMs);
             if (!delay)
                 return QStringLiteral("--delay takes milliseconds from 0 to %1, not \"%2\"")
                     .arg(LongestDelayMs)
                     .arg(value);
             options.answers.delayMs = *delay;
             return std::nullopt;
         }},
        {QStringLiteral("--fail-every"),
         [&](const QString &value) -> std::optional<QString> {
             const auto every = number(value, 1, 1'000'000);
             if (!every)
                 return QStringLiteral("--fail-every takes a count of parts from 1, not \"%1\"")
                     .arg(value);
             options.answers.failEvery = *every;
             failEveryGiven = true;
             return std::nullopt;
         }},
        {QStringLiteral("--fail-code"),
         [&](const QString &value) -> std::optional<QString> {
             if (value == u"none")
                 options.answers.failCode.reset();
             else if (value.size() == 1)
                 options.answers.failCode = value.front();
             else
                 return QStringLiteral("--fail-code takes one character (0, 1, ...) or none, "
                                       "not \"%1\"")
                     .arg(value);
             failCodeGiven = true;
             return std::nullopt;
         }},
    };

    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        std::optional<QString> value;
        if (const qsizetype equals = name.indexOf(u'='); name.startsWith(u"--") && equals > 0) {
            value = name.mid(equals + 1);
            name.truncate(equals);
        }

        if (name == u"--help" || name == u"-h")
            return HelpRequested{};
        if (name == u"--hex" || name == u"--silent") {
            if (value)
                return UsageError{QStringLiteral("%1 takes no value").arg(name)};
            (name == u"--hex" ? options.hex : options.answers.silent) = true;
            continue;
        }
        const auto setter = withValue.find(name);
        if (setter == withValue.end()) {
            return UsageError{name.startsWith(u'-')
                                  ? QStringLiteral("unknown option %1").arg(name)
                                  : QStringLiteral("unexpected argument \"%1\"").arg(name)};
        }
        if (!value) {
            if (i + 1 == arguments.size())
                return UsageError{QStringLiteral("%1 needs a value").arg(name)};
            value = arguments[++i];
        }
        if (const auto error = setter->second(*value))
            return UsageError{*error};
    }

    if (failCodeGiven && !failEveryGiven)
        options.answers.failEvery = 1; // a sub-code alone: every part fails
    if (options.answers.silent && options.answers.failEvery > 0)
        return UsageError{QStringLiteral("--silent never answers; it cannot go with --fail-every "
                                         "or --fail-code")};
    return options;
}

QString usageText(const QString &program)
{
    return u"Usage: %1 [options]\n"_s.arg(program) +
           QStringLiteral(
               "\n"
               "Plays the SMS module's side of the link, so that the client can be tried and\n"
               "tested without the hardware. It listens on TCP and on UDP, takes one TCP client\n"
               "at a time, and answers every send frame it receives: with an acknowledgement\n"
               "unless told otherwise. Over UDP it answers to the sender of the datagram. It\n"
               "never connects anywhere by itself. Every frame gets one line on standard output:\n"
               "the time, the peer, the part's number, the recipient, the part's length in code\n"
               "units and its text.\n"
               "\n"
               "Options:\n"
               "  --listen ADDR    numeric address to listen on (default 127.0.0.1;\n"
               "                   0.0.0.0 listens on every interface)\n"
               "  --port N         TCP and UDP port (default 1234; 0: the system picks free\n"
               "                   ports, which the first line tells)\n"
               "  --tcp-port N     the TCP port alone\n"
               "  --udp-port N     the UDP port alone\n"
               "  --hex            print the bytes of every frame in hex\n"
               "  --delay MS       wait MS milliseconds before every answer (default 0)\n"
               "  --fail-every N   answer every Nth part with a failure frame instead\n"
               "  --fail-code C    the failure's sub-code, one character, or none for a\n"
               "                   failure frame without one (default 1; given alone, every\n"
               "                   part fails). The client reads 0 as \"message too long\",\n"
               "                   1 as \"the module reports the send failed\", others as\n"
               "                   \"send failed\"\n"
               "  --silent         never answer, to show a chain of parts that stalls\n"
               "  -h, --help       print this help\n"
               "\n"
               "Commands, one a line on standard input (a script can pipe them in):\n") +
           commandsHelp() +
           QStringLiteral(
               "\n"
               "Frames typed by hand go to the client that spoke last: the TCP client, or the\n"
               "sender of the last datagram that came in over UDP. When standard input ends\n"
               "it goes on answering parts; quit, Ctrl-C or a signal stops it.\n");
}

} // namespace emulator
