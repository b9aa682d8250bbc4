#pragma once

// The gateway's configuration: the command line and the --config file read into one typed value,
// checked before anything is opened, bound or sent. The same reading serves the start and a
// SIGHUP, and planReload() says what of a re-read configuration can be applied to a running
// gateway without dropping the link.
//
// The reading is pure: the environment and the configuration file's bytes are handed in, so
// that every rule is tested in-process.

#include "base/defaults.h"
#include "base/listen_address.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <variant>

namespace gateway::program {

using namespace std::chrono_literals;

// Where the store lives: an SQLite file (the embedded default) or a PostgreSQL server shared by a
// fleet of gateways.
struct DatabaseUrl {
    enum class Kind { Sqlite, PostgreSql };

    Kind kind = Kind::Sqlite;
    QString sqlitePath;    // SQLite: an absolute path
    QString postgresqlUrl; // PostgreSQL: the URL as given (it may hold a password)

    // For the log and the status: the SQLite path, or the URL without its password.
    QString displayText() const;

    bool operator==(const DatabaseUrl &) const = default;
};

// Where the HTTP server listens.
using base::ListenAddress;

// A [webhook NAME] section of the configuration file: where the gateway pushes its events.
struct WebhookSection {
    QString name;
    QString url;            // https; http on loopback, or anywhere with plainHttp
    bool plainHttp = false; // plain HTTP to an address other than loopback, asked for explicitly
    // The event types it takes, each once, in a fixed order: "inbox.received", "message.queued",
    // "message.sending", "message.sent", ...
    QStringList events;
    QString secretFile; // absolute; created when absent
    QString caFile;     // absolute; empty: the system's certificate authorities
    std::chrono::milliseconds timeout = 10s;

    bool operator==(const WebhookSection &) const = default;
};

// At most `count` SMS a module may hand to the mobile network in a window (a carrier's limit
// for one SIM): "100/min", "100/h", "500/d".
struct SendLimit {
    enum class Window { Minute, Hour, Day };
    Window window = Window::Hour;
    int count = 0;

    // The window's length, as the store counts a module's use (store::UseWindowMinutes).
    int minutes() const;

    bool operator==(const SendLimit &) const = default;
};

// "100/h"
QString sendLimitText(const SendLimit &limit);

// One module of a pool: --module NAME=HOST[:PORT][,udp][,local-port=L][,limit=N/W]...
// [,min-interval=MS], or a [module NAME] section of the configuration file.
struct ModuleSection {
    QString name;
    QString host;
    quint16 port = base::defaults::ModulePort;
    bool udp = false;
    quint16 localPort = base::defaults::LocalPort; // UDP only
    QList<SendLimit> limits;                       // each window once, in the order given
    // The least time between two parts handed to this module; none: --min-interval's.
    std::optional<std::chrono::milliseconds> minInterval;

    bool operator==(const ModuleSection &) const = default;
};

// route = PREFIX... -> MODULE...: a recipient that starts with one of the prefixes goes only
// through these modules (the longest prefix of all routes first; of equal ones, the first
// route's).
struct Route {
    QStringList prefixes;
    QStringList modules;

    bool operator==(const Route &) const = default;
};

// How many failures in a row for a module's last parts mark it blocked (a SIM the carrier
// blocked): passed over for new claims until it recovers.
inline constexpr int DefaultBlockedAfter = 3;

struct Configuration {
    // The link to the module
    QString moduleHost; // as typed; there is no default
    quint16 modulePort = base::defaults::ModulePort;
    bool udp = false;
    quint16 localPort = base::defaults::LocalPort; // UDP only
    QString name; // the module's name in the store; default host:port

    // A pool: the modules of --module and the [module NAME] sections, in the order given; empty
    // with --module-host (the one module above). routes: the --route options and route lines.
    QList<ModuleSection> modules;
    QList<Route> routes;
    int blockedAfter = DefaultBlockedAfter;

    // The store
    DatabaseUrl database;

    // HTTP
    ListenAddress listen;
    QString tlsCertificate; // absolute paths; both or neither
    QString tlsKey;
    bool plainHttp = false; // plain HTTP on an address other than loopback, asked for explicitly
    QString tokenFile;      // an absolute path

    // Sending
    std::chrono::milliseconds ackTimeout = base::defaults::AckTimeout;
    int maxAttempts = base::defaults::MaxAttempts;
    std::chrono::milliseconds minInterval = 0ms;
    qint64 maxQueued = base::defaults::MaxQueued;
    std::chrono::seconds maxAge = base::defaults::MaxAge;
    std::chrono::seconds keep = 90 * 24h;

    // Receiving: the hook's program and its arguments; empty when there is no hook.
    QStringList onReceive;

    // Logging
    bool logNumbers = false;

    // Webhooks, in the order of their sections
    QList<WebhookSection> webhooks;
    // an event not delivered by then is given up
    std::chrono::seconds webhookMaxAge = base::defaults::WebhookMaxAge;
    // not delivered by then is given up

    // The --config file it was read from, absolute; empty when none.
    QString configFile;

    bool tls() const { return !tlsCertificate.isEmpty(); }
    // Every module the gateway drives: the pool's, or the one of --module-host as one module
    // named --name.
    QList<ModuleSection> pool() const;

    bool operator==(const Configuration &) const = default;
};

// `vk37-smsd backup --database URL FILE`
struct BackupRequest {
    DatabaseUrl database;
    QString file; // an absolute path
};

struct HelpRequested {
};
struct VersionRequested {
};
struct UsageError {
    QString message; // one line naming the option or key at fault
};

using ParsedConfiguration =
    std::variant<Configuration, BackupRequest, HelpRequested, VersionRequested, UsageError>;

// What the reading needs from outside the arguments.
struct Environment {
    QString stateDirectory;   // $STATE_DIRECTORY (its first entry); empty when not set
    QString currentDirectory; // where the program was started
    // Reads the --config file: its bytes, or nullopt and a reason (such as "No such file").
    std::function<std::optional<QByteArray>(const QString &path, QString *error)> readFile;

    // The process's own: its environment, its current directory, the file system.
    static Environment ofProcess();
};

// The whole command line, the program's name first.
//
// Relative paths (an SQLite database, the token file, the TLS files) are taken in the state
// directory: $STATE_DIRECTORY when systemd sets it, else the current directory. The backup's FILE
// and the --config file are taken in the current directory.
ParsedConfiguration parseConfiguration(const QStringList &arguments,
                                       const Environment &environment);

// The configuration as parsed, then refused (a UsageError) when the --on-receive program is
// not an executable file (a name without a slash is looked for in PATH): a hook that cannot
// start would fail for every SMS. Looks at the file system, unlike parseConfiguration.
ParsedConfiguration withProgramsChecked(ParsedConfiguration parsed);

// What --help prints.
QString helpText();

// What a SIGHUP does with a configuration read again: `next` is the running configuration with
// what can change without dropping the link taken from the new one (the hook, pacing, the limits,
// logging); `applied` and `needsRestart` name the options that differ, by kind.
struct ReloadPlan {
    Configuration next;
    QStringList applied;      // option names, in the order of --help
    QStringList needsRestart; // option names whose new value waits for a restart
};

ReloadPlan planReload(const Configuration &running, const Configuration &reread);

// The file names the gateway uses by default, in its state directory.
inline constexpr QStringView DefaultDatabaseFile = u"vk37-smsd.sqlite";
inline constexpr QStringView DefaultTokenFile = u"vk37-smsd.tokens";

} // namespace gateway::program
