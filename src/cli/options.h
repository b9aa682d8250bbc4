#pragma once

// The command line of vk37-sms: a command (send or listen) and its options, read with
// QCommandLineParser and checked before anything is opened or sent.

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <variant>

namespace cli {

constexpr quint16 DefaultPort = 1234;
constexpr quint16 DefaultLocalPort = 1000;
constexpr std::chrono::milliseconds DefaultTimeout{30'000};

enum class Command { Send, Listen };

struct LinkOptions {
    QString host; // as typed; never defaulted
    quint16 port = DefaultPort;
    bool udp = false;
    quint16 localPort = DefaultLocalPort; // UDP only
};

struct Invocation {
    Command command = Command::Send;
    LinkOptions link;
    QString logFile; // empty: no log

    // send
    QString number;
    std::optional<QString> text; // none: read from standard input

    // send: the wait for each answer; both: the longest wait for a TCP connection
    std::chrono::milliseconds timeout = DefaultTimeout;

    // listen
    bool json = false;
    bool reconnect = false;
};

struct HelpRequested {
};
struct VersionRequested {
};
struct UsageError {
    QString message; // names the option at fault
    QString logFile; // the --log file, when one was given
};
using ParsedArguments = std::variant<Invocation, HelpRequested, VersionRequested, UsageError>;

// The command line as the process got it, its bytes read as UTF-8. An argument that is not
// UTF-8 keeps a mark of it (an unpaired surrogate, which no UTF-8 decodes to), so that
// parseArguments refuses the option it is the value of rather than send U+FFFD in its place.
QStringList argumentsFromBytes(const QByteArrayList &arguments);

// The whole command line, the program's name first.
ParsedArguments parseArguments(const QStringList &arguments);

// What --help prints: the commands, their options, the defaults and the exit statuses.
QString helpText();

} // namespace cli
