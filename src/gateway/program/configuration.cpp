/*
 * Turns the command line, and the file --config names, into a Configuration, a backup request, a
 * request for help or the version, or a UsageError saying what is wrong. parseConfiguration leads:
 * QCommandLineParser splits the arguments, readConfigText the file, Settings merges both by option
 * name, and readModules, readGateway, readRoute and readWebhooks check the values and fill the
 * Configuration. Their order matters, since readGateway looks at the modules and routes are
 * checked against the names it leaves. The first refusal ends the reading. withProgramsChecked and
 * planReload work on finished results.
 */
#include "program/configuration.h"

#include "program/command_words.h"
#include "program/config_file.h"

#include "link/address_text.h"
#include "option_values/option_values.h"
#include "store/message.h"
#include "store/postgres_url.h"
#include "store/store.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace gateway::program {

namespace {

using vk37::options::allDigits;
using vk37::options::decimalSeconds;
using vk37::options::optionName;
using vk37::options::portNumber;
using vk37::options::quotedValue;

constexpr int LongestName = int(gateway::store::LongestModuleName);
constexpr double LongestAckTimeoutSeconds = 3600;
constexpr int MostAttempts = 100;
constexpr qint64 LongestMinIntervalMs = 3'600'000;
constexpr qint64 MostQueued = 100'000'000;
// 36,500 days are 3,153,600,000 seconds, more than a 32-bit int holds, so the product is made in
// 64 bits.
constexpr qint64 LongestDurationSeconds = 36'500LL * 86'400;

// The options in the order --help lists them. `value` is empty for a flag.
struct OptionEntry {
    // Without dashes: the same text is the option on the command line and the key in the
    // configuration file.
    QString name;
    QString value;
    QString description;
};

// The one table of options: addOptions declares them from it, Settings collects their values by
// it, and parseConfiguration checks the file's keys and backup's options against it. A new option
// needs a row here, the code in readGateway that reads it, and a row in fieldRules if a reload
// should notice it. config, version and help are added by addOptions alone, so as keys of the file
// they are unknown.
const QList<OptionEntry> &optionEntries()
{
    static const QList<OptionEntry> entries = {
        {u"module-host"_s, u"H"_s, u"the module's address or name; needed, there is no default"_s},
        {u"module-port"_s, u"P"_s,
         u"the module's port (TCP, or where datagrams go over UDP); default %1"_s.arg(
             base::defaults::ModulePort)},
        {u"udp"_s, {}, u"UDP instead of TCP"_s},
        {u"local-port"_s, u"L"_s,
         u"with --udp: the local port the module sends to; default %1 (below 1024 needs "
         "CAP_NET_BIND_SERVICE, which the systemd unit grants)"_s.arg(base::defaults::LocalPort)},
        {u"name"_s, u"NAME"_s,
         u"the module's name in the store: the parts in flight and the messages pinned to it "
         "are marked with it, so keep it when the module's address changes; default H:P; "
         "needed with PostgreSQL, and unique in the fleet"_s},
        {u"database"_s, u"URL"_s,
         u"the store: sqlite:PATH, or postgresql://[USER@][HOST][:PORT][/DB][?KEY=VALUE...] "
         "shared by a fleet (no password: PGPASSFILE); default sqlite:vk37-smsd.sqlite in the "
         "state directory ($STATE_DIRECTORY, else the current directory)"_s},
        {u"listen"_s, u"ADDR:PORT"_s,
         u"where the HTTP API listens, a numeric address ([::1]:8037 for IPv6); default "
         "127.0.0.1:8037"_s},
        {u"tls-cert"_s, u"FILE"_s, u"the certificate (PEM) for HTTPS; needs --tls-key"_s},
        {u"tls-key"_s, u"FILE"_s, u"the private key (PEM) for HTTPS; needs --tls-cert"_s},
        {u"plain-http"_s,
         {},
         u"allows plain HTTP on an address other than loopback (refused without it)"_s},
        {u"token-file"_s, u"FILE"_s,
         u"the API's tokens, \"TOKEN SCOPE,...\" a line; created with one token of every scope "
         "when absent; default vk37-smsd.tokens in the state directory"_s},
        {u"ack-timeout"_s, u"S"_s,
         u"seconds to wait for the module's answer to a part (such as 60 or 2.5); default %1"_s
             .arg(base::defaults::AckTimeout.count())},
        {u"max-attempts"_s, u"N"_s,
         u"tries of a part the module answers with a failure; default %1"_s.arg(
             base::defaults::MaxAttempts)},
        {u"min-interval"_s, u"MS"_s,
         u"the least milliseconds between two parts handed to the module; default 0"_s},
        {u"max-queued"_s, u"N"_s,
         u"submissions are refused (429) while this many messages wait; default %1"_s.arg(
             base::defaults::MaxQueued)},
        {u"max-age"_s, u"DURATION"_s,
         u"a message not sent by then is expired (30s, 10m, 24h, 90d); default %1h"_s.arg(
             base::defaults::MaxAge.count())},
        {u"keep"_s, u"DURATION"_s,
         u"finished messages and inbox entries older than this are deleted; default 90d"_s},
        {u"on-receive"_s, u"\"PROGRAM ARGS...\""_s,
         u"runs PROGRAM, without a shell, for every inbox entry; the words are split once, here "
         "(blanks between words, 'single' and \"double\" quotes, backslash escapes)"_s},
        {u"log-numbers"_s,
         {},
         u"logs phone numbers whole (masked to the last four digits "
         "without it)"_s},
        {u"module"_s, u"NAME=HOST[:PORT][,...]"_s,
         u"one module of a pool, given once per module instead of --module-host: "
         "NAME=HOST[:PORT][,udp][,local-port=L][,limit=N/W]...[,min-interval=MS], W being min, "
         "h or d (limit=100/h,limit=500/d)"_s},
        {u"route"_s, u"'PREFIX... -> MODULE...'"_s,
         u"recipients starting with a PREFIX go only through these modules; given once per "
         "route, the longest prefix first"_s},
        {u"blocked-after"_s, u"N"_s,
         u"a module whose last N parts were all answered with failures is blocked: passed over "
         "until it recovers (10 minutes later, or resumed); default %1"_s.arg(
             DefaultBlockedAfter)},
        {u"webhook-max-age"_s, u"DURATION"_s,
         u"a webhook's event not delivered by then is given up (30s, 10m, 24h); default %1h"_s
             .arg(base::defaults::WebhookMaxAge.count())},
    };
    return entries;
}

const QStringList backupOptions = {u"database"_s};

// Gives nothing both for text that is no number and for a number out of range, so the caller's
// refusal states the range. At most 12 characters are converted, which cannot overflow a qint64.
std::optional<qint64> wholeNumber(QStringView text, qint64 least, qint64 most)
{
    if (text.isEmpty() || text.size() > 12 || !allDigits(text))
        return std::nullopt;
    const qint64 value = text.toLongLong();
    if (value < least || value > most)
        return std::nullopt;
    return value;
}

// 30s, 10m, 24h, 90d: a whole number and its unit.
std::optional<std::chrono::seconds> duration(const QString &text)
{
    // Nine digits at most keep the product below in range: 999,999,999 days are about 8.6e13
    // seconds, far within a qint64. The form has no sign, fraction or blank and one unit only, so
    // 1h30m is refused.
    static const QRegularExpression form(u"^(\\d{1,9})([smhd])$"_s);
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 count = match.captured(1).toLongLong();
    const QChar unit = match.captured(2).front();
    // For 24h this is 3600, and the total 24 * 3600 = 86,400 seconds. The form lets only s, m, h
    // and d through, so the last case is days.
    const qint64 scale = unit == u's' ? 1 : unit == u'm' ? 60 : unit == u'h' ? 3600 : 86'400;
    const qint64 total = count * scale;
    // 0s matches the form and is refused here, as is 36501d, one day over the longest.
    if (total < 1 || total > LongestDurationSeconds)
        return std::nullopt;
    return std::chrono::seconds(total);
}

// One option's value, from the command line or else from the configuration file, with the words
// that name where it came from in an error.
struct Setting {
    // False when neither the command line nor the file gives the option. A key with nothing after
    // its = is present with an empty value, and is checked like any other.
    bool present = false;
    QString value;
    QString origin; // "--module-port", or "module-port (/etc/vk37-smsd/vk37-smsd.conf line 4)"

    // For messages that leave the value out, because it says nothing or must not be shown. `what`
    // continues the sentence the origin begins: "--on-receive names no program".
    QString error(const QString &what) const { return origin + u' ' + what; }
    // Quotes the value, so it is not for one that may hold a password. `takes` is the phrase
    // between: "--module-port takes a port from 1 to 65535, not ...".
    QString refusal(const QString &takes) const
    {
        return origin + u" takes "_s + takes + u", not "_s + quotedValue(value);
    }
};

// Merges both sources into one value per option name, as copies that need neither the parser nor
// the entries afterwards. The entries must be those outside any section, because the hash goes by
// the key alone. Where an option may be given several times, such as route, only the last value
// stays here, so parseConfiguration takes module and route straight from their sources.
class Settings
{
public:
    Settings(const QCommandLineParser &parser, const QList<ConfigEntry> &file,
             const QString &filePath)
    {
        // The file goes in first and the command line after it: insert replaces, which is what
        // makes the typed option win.
        for (const ConfigEntry &entry : file)
            m_settings.insert(
                entry.key,
                {true, entry.value, u"%1 (%2 line %3)"_s.arg(entry.key, filePath).arg(entry.line)});
        for (const OptionEntry &option : optionEntries()) {
            // A flag typed on the command line has no value, so it is stored as "true" for flag()
            // to read. --udp thus overrides udp = no in the file, while no option switches a flag
            // of the file off.
            if (parser.isSet(option.name))
                m_settings.insert(option.name,
                                  {true,
                                   option.value.isEmpty() ? u"true"_s : parser.value(option.name),
                                   optionName(option.name)});
        }
    }

    // An option that was not given still gets its origin, so a caller can name it when it is
    // missing, as readGateway does for module-host.
    Setting operator[](const QString &name) const
    {
        Setting setting = m_settings.value(name);
        if (!setting.present)
            setting.origin = optionName(name);
        return setting;
    }

private:
    QHash<QString, Setting> m_settings;
};

// A flag is given by its option alone; in the file as true/false, yes/no, on/off or 1/0.
std::variant<bool, UsageError> flag(const Setting &setting)
{
    // Not given means off. The words are compared as they are written, so "True" and an empty
    // value are both refused.
    if (!setting.present)
        return false;
    static const QStringList yes = {u"true"_s, u"yes"_s, u"on"_s, u"1"_s};
    static const QStringList no = {u"false"_s, u"no"_s, u"off"_s, u"0"_s};
    if (yes.contains(setting.value))
        return true;
    if (no.contains(setting.value))
        return false;
    return UsageError{setting.refusal(u"true or false"_s)};
}

QString inDirectory(const QString &directory, const QString &path)
{
    return QDir::cleanPath(QDir(directory).absoluteFilePath(path));
}

// Tells the stores apart by the start of the text and checks the form only; no store is opened
// here. An SQLite path goes through inDirectory into sqlitePath, a PostgreSQL URL stays as text in
// postgresqlUrl. `kind` is set only for the latter, so DatabaseUrl's default has to be SQLite.
std::variant<DatabaseUrl, UsageError> databaseUrl(const Setting &setting,
                                                  const QString &stateDirectory)
{
    DatabaseUrl database;
    if (!setting.present) {
        database.sqlitePath = inDirectory(stateDirectory, DefaultDatabaseFile.toString());
        return database;
    }
    const QString &text = setting.value;
    if (text.startsWith(u"sqlite:")) {
        const QString path = text.sliced(7);
        if (path.isEmpty())
            return UsageError{setting.error(u"names no file after sqlite:"_s)};
        database.sqlitePath = inDirectory(stateDirectory, path);
        return database;
    }
    if (gateway::store::isPostgresUrl(text)) {
        // The refusal never repeats the URL: it may hold a password.
        const auto parsed = gateway::store::parsePostgresUrl(text);
        if (const auto *refusal = std::get_if<QString>(&parsed))
            return UsageError{setting.error(u"(a PostgreSQL URL) "_s + *refusal)};
        database.kind = DatabaseUrl::Kind::PostgreSql;
        // Parsed above only to refuse a bad URL while the option can still be named; displayText
        // parses the text again.
        database.postgresqlUrl = text;
        return database;
    }
    // The value may be a URL with a password: it is not repeated.
    return UsageError{setting.error(u"takes sqlite:PATH or postgresql://..."_s)};
}

std::variant<ListenAddress, UsageError> listenAddress(const Setting &setting)
{
    if (!setting.present)
        return ListenAddress{};
    const auto listen = base::parseListenAddress(setting.value);
    // The configuration wants a port it can tell its clients: not 0.
    if (!listen || listen->port == 0)
        return UsageError{setting.refusal(
            u"a numeric address and a port, such as 127.0.0.1:8037 or [::1]:8037"_s)};
    return *listen;
}

// Gives the path without looking at the file. An absent setting has an empty value and would be
// refused here too, so callers check `present` first for a file that may be left out.
std::variant<QString, UsageError> filePath(const Setting &setting, const QString &directory)
{
    if (setting.value.isEmpty())
        return UsageError{setting.error(u"needs a file name"_s)};
    return inDirectory(directory, setting.value);
}


// A module's name: what routes, the API's paths and the store's rows name it by.
bool isModuleName(const QString &name)
{
    // The same form as a NAME in a section header of the configuration file, so both ways of
    // naming a module follow one rule and have to change together. --name, for the one module,
    // takes any printable characters instead.
    static const QRegularExpression form(u"^[A-Za-z0-9_.-]{1,64}$"_s);
    return form.match(name).hasMatch();
}

// "100/h, 500/d": each window once.
std::variant<QList<SendLimit>, QString> sendLimits(const QString &text)
{
    static const QRegularExpression form(u"^(\\d{1,8})/(min|h|d)$"_s);
    QList<SendLimit> limits;
    // Blanks and commas both separate, so "100/h,500/d" and "100/h 500/d" read the same, and so
    // does what moduleOption joins from several limit= items. The QString returned on a refusal is
    // not a whole message but the `takes` part for Setting::refusal.
    const QStringList words = text.split(QRegularExpression(u"[\\s,]+"_s), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return u"a limit such as 100/min, 100/h or 500/d"_s;
    for (const QString &word : words) {
        const QRegularExpressionMatch match = form.match(word);
        // A word of another form counts as 0 and so falls into the refusal below together with
        // "0/h". The upper bound lets the count fit an int.
        const qint64 count = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        if (count < 1 || count > 10'000'000)
            return u"limits such as 100/min, 100/h or 500/d (from 1 to 10000000 a window)"_s;
        const QString unit = match.captured(2);
        SendLimit limit;
        limit.count = int(count);
        limit.window = unit == u"min"_s ? SendLimit::Window::Minute
                       : unit == u"h"_s ? SendLimit::Window::Hour
                                        : SendLimit::Window::Day;
        // Two limits for one window would contradict each other: "100/h,200/h" is refused,
        // "100/h,500/d" is not.
        if (std::any_of(limits.begin(), limits.end(),
                        [&](const SendLimit &l) { return l.window == limit.window; }))
            return u"each window (min, h, d) once"_s;
        limits.append(limit);
    }
    return limits;
}

// A module's keys, from --module or a [module NAME] section.
std::variant<ModuleSection, UsageError> moduleSection(const QString &name,
                                                      const QHash<QString, Setting> &keys,
                                                      const QString &missingHost)
{
    // Both sources bring their keys in one shape, so the checks are the same for --module and for
    // a section. The callers have refused unknown keys already. A key left out gives a Setting
    // that is not present, and the member keeps ModuleSection's default. missingHost comes from
    // the caller because an absent key has no origin to name.
    ModuleSection m;
    m.name = name;
    const Setting host = keys.value(u"host"_s);
    if (!host.present || host.value.trimmed().isEmpty())
        return UsageError{missingHost};
    m.host = host.value.trimmed();
    if (const Setting port = keys.value(u"port"_s); port.present) {
        const auto value = portNumber(port.value);
        if (!value)
            return UsageError{port.refusal(u"a port from 1 to 65535"_s)};
        m.port = *value;
    }
    const auto udp = flag(keys.value(u"udp"_s));
    if (const auto *error = std::get_if<UsageError>(&udp))
        return *error;
    m.udp = std::get<bool>(udp);
    // Read after udp, because a local port has a meaning only there; with TCP it is refused rather
    // than ignored.
    if (const Setting local = keys.value(u"local-port"_s); local.present) {
        if (!m.udp)
            return UsageError{local.error(u"is the local UDP port: it needs udp"_s)};
        const auto value = portNumber(local.value);
        if (!value)
            return UsageError{local.refusal(u"a port from 1 to 65535"_s)};
        m.localPort = *value;
    }
    if (const Setting limit = keys.value(u"limit"_s); limit.present) {
        auto limits = sendLimits(limit.value);
        if (const auto *takes = std::get_if<QString>(&limits))
            return UsageError{limit.refusal(*takes)};
        m.limits = std::get<QList<SendLimit>>(limits);
    }
    if (const Setting interval = keys.value(u"min-interval"_s); interval.present) {
        const auto value = wholeNumber(interval.value, 0, LongestMinIntervalMs);
        if (!value)
            return UsageError{
                interval.refusal(u"milliseconds from 0 to %1"_s.arg(LongestMinIntervalMs))};
        m.minInterval = std::chrono::milliseconds(*value);
    }
    return m;
}

// --module NAME=HOST[:PORT][,udp][,local-port=L][,limit=N/W]...[,min-interval=MS]
std::variant<ModuleSection, UsageError> moduleOption(const QString &value)
{
    const QString option = u"--module "_s + quotedValue(value);
    const QString form = u"--module takes NAME=HOST[:PORT][,udp][,local-port=L][,limit=N/W]..."
                         "[,min-interval=MS], not "_s +
                         quotedValue(value);
    // Only the first = ends the NAME; those after it belong to the items.
    // "cm1=h1:8000,udp,limit=100/h" gives the name cm1, the address h1:8000 and the items udp and
    // limit=100/h.
    const qsizetype equals = value.indexOf(u'=');
    if (equals < 0)
        return UsageError{form};
    const QString name = value.first(equals);
    if (!isModuleName(name))
        return UsageError{option + u": a NAME is 1 to 64 letters, digits, '-', '_' or '.'"_s};
    QStringList items = value.sliced(equals + 1).split(u',');
    QString address = items.takeFirst().trimmed();
    QHash<QString, Setting> keys;
    // Builds the keys moduleSection expects, with an origin such as "--module cm1 port". A comma
    // already ends an item, so several limits arrive as several limit= items and are joined:
    // limit=100/h and limit=500/d become "100/h, 500/d", which sendLimits splits again.
    const auto set = [&](const QString &key, const QString &v) {
        Setting &s = keys[key];
        if (s.present && key == u"limit"_s) {
            s.value += u", "_s + v;
            return;
        }
        s = {true, v, u"--module %1 %2"_s.arg(name, key)};
    };
    // HOST, [IPV6], HOST:PORT, [IPV6]:PORT
    QString host = address;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[A]:8000" gives the host
    // A, without its brackets, and the port 8000. After the closing bracket only a colon and the
    // port, or nothing, may follow.
    if (address.startsWith(u'[')) {
        const qsizetype close = address.indexOf(u']');
        if (close < 0)
            return UsageError{form};
        host = address.sliced(1, close - 1);
        const QString rest = address.sliced(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return UsageError{form};
            set(u"port"_s, rest.sliced(1));
        }
    } else if (address.count(u':') == 1) {
        // Exactly one colon is the one before a port. With none, or with several as in an IPv6
        // address without brackets, the whole text stays the host.
        host = address.section(u':', 0, 0);
        set(u"port"_s, address.section(u':', 1));
    }
    // An empty HOST, as in "cm1=:8000", is left unset, so moduleSection answers with the message
    // about the missing HOST.
    if (!host.isEmpty())
        set(u"host"_s, host);
    for (const QString &item : std::as_const(items)) {
        const QString trimmed = item.trimmed();
        if (trimmed == u"udp"_s) {
            set(u"udp"_s, u"true"_s);
            continue;
        }
        const qsizetype is = trimmed.indexOf(u'=');
        const QString key = is < 0 ? trimmed : trimmed.first(is);
        static const QStringList known = {u"local-port"_s, u"limit"_s, u"min-interval"_s};
        if (is < 0 || !known.contains(key))
            return UsageError{form};
        if (keys.value(key).present && key != u"limit"_s)
            return UsageError{option + u": "_s + key + u" is given twice"_s};
        set(key, trimmed.sliced(is + 1));
    }
    return moduleSection(name, keys,
                         option + u": the module's HOST is needed (there is no default)"_s);
}

// The pool: the --module options, then the [module NAME] sections; each name once, each address
// once.
std::variant<QList<ModuleSection>, UsageError>
readModules(const QStringList &options, const QList<ConfigEntry> &entries,
            const QString &configFile)
{
    // The order is kept throughout, --module options first and sections after them in the file's
    // order, since readGateway names the gateway after the first module.
    QList<ModuleSection> modules;
    QStringList origins; // where each came from, for the refusal of a second
    for (const QString &value : options) {
        auto module = moduleOption(value);
        if (const auto *error = std::get_if<UsageError>(&module))
            return *error;
        modules.append(std::get<ModuleSection>(module));
        origins.append(u"--module "_s + quotedValue(value));
    }
    QHash<QString, QHash<QString, Setting>> keysOf;
    QStringList order;
    static const QStringList known = {u"host"_s,  u"port"_s,  u"udp"_s,
                                      u"local-port"_s, u"limit"_s, u"min-interval"_s};
    for (const ConfigEntry &entry : entries) {
        if (entry.sectionKind != u"module"_s)
            continue;
        if (!known.contains(entry.key))
            return UsageError{u"--config %1 line %2: unknown key %3 in [module %4] (it takes "
                              "host, port, udp, local-port, limit and min-interval)"_s
                                  .arg(configFile)
                                  .arg(entry.line)
                                  .arg(entry.key, entry.section)};
        if (!keysOf.contains(entry.section))
            order.append(entry.section);
        // readConfigText has refused a key given twice in a section, so insert replaces nothing.
        keysOf[entry.section].insert(
            entry.key, {true, entry.value,
                        u"[module %1] %2 (%3 line %4)"_s.arg(entry.section, entry.key, configFile)
                            .arg(entry.line)});
    }
    for (const QString &name : order) {
        auto module = moduleSection(name, keysOf[name],
                                    u"--config %1: [module %2] needs host"_s.arg(configFile, name));
        if (const auto *error = std::get_if<UsageError>(&module))
            return *error;
        modules.append(std::get<ModuleSection>(module));
        origins.append(u"[module %1] (%2)"_s.arg(name, configFile));
    }
    // Compares each module with those before it, so the later one is reported and the earlier one
    // named beside it. Hosts are compared as written, without a lookup.
    for (qsizetype i = 0; i < modules.size(); ++i) {
        for (qsizetype j = 0; j < i; ++j) {
            const ModuleSection &a = modules.at(j);
            const ModuleSection &b = modules.at(i);
            if (a.name == b.name)
                return UsageError{u"%1 names the module %2 again (first %3)"_s.arg(
                    origins.at(i), b.name, origins.at(j))};
            if (a.host == b.host && a.port == b.port && a.udp == b.udp)
                return UsageError{u"%1 is on the same address and port as the module %2 (%3)"_s.arg(
                    origins.at(i), a.name, vk37::link::endpoint(a.host, a.port))};
            // Two modules over UDP cannot share the local port they send to. If both leave
            // local-port out they have the same default and are refused, so a second UDP module
            // needs a local-port of its own.
            if (a.udp && b.udp && a.localPort == b.localPort)
                return UsageError{u"%1 takes the same local UDP port as the module %2 (%3)"_s.arg(
                    origins.at(i), a.name)
                                      .arg(a.localPort)};
        }
    }
    return modules;
}

// route = PREFIX... -> MODULE..., against the modules there are.
std::variant<Route, UsageError> readRoute(const Setting &setting, const QStringList &moduleNames)
{
    const QString takes = u"\"PREFIX... -> MODULE...\" (such as +86134 13 -> cm1 cm2)"_s;
    const QStringList sides = setting.value.split(u"->"_s);
    // Exactly one arrow: none gives one side and "13 -> cm1 -> cm2" gives three. A side left
    // empty, as in "-> cm1", passes this and is refused further down.
    if (sides.size() != 2)
        return UsageError{setting.refusal(takes)};
    static const QRegularExpression blanks(u"\\s+"_s);
    // Digits with at most a leading +, so a + alone is refused. The prefix is kept as written,
    // sign included.
    static const QRegularExpression prefixForm(u"^\\+?[0-9]{1,20}$"_s);
    Route route;
    route.prefixes = sides.at(0).split(blanks, Qt::SkipEmptyParts);
    route.modules = sides.at(1).split(blanks, Qt::SkipEmptyParts);
    if (route.prefixes.isEmpty() || route.modules.isEmpty())
        return UsageError{setting.refusal(takes)};
    for (const QString &prefix : std::as_const(route.prefixes))
        if (!prefixForm.match(prefix).hasMatch())
            return UsageError{setting.error(
                u"names %1, not a prefix of a number (1 to 20 digits, an optional leading +)"_s
                    .arg(quotedValue(prefix)))};
    // The names come from the configuration's pool(), so a route cannot lead to a module that is
    // not configured.
    for (const QString &module : std::as_const(route.modules))
        if (!moduleNames.contains(module))
            return UsageError{setting.error(u"names an unknown module %1"_s.arg(quotedValue(module)))};
    return route;
}

// Reads everything but the link and the checks that need the whole.
std::optional<UsageError> readGateway(const Settings &settings, const QString &stateDirectory,
                                      Configuration &c)
{
    // Fills c member by member, so c is whole only when no error is returned. c.modules must be
    // set before the call, as it decides between the options of one module and those of a pool.
    // Numbers and durations that are not given leave the member's default. Checks that join
    // several options stand after the last of them has been read.
    const Setting host = settings[u"module-host"_s];
    if (!c.modules.isEmpty()) {
        // A pool names each module itself: the one module's options have no part in it.
        for (const QString &single :
             {u"module-host"_s, u"module-port"_s, u"udp"_s, u"local-port"_s, u"name"_s}) {
            if (const Setting given = settings[single]; given.present)
                return UsageError{given.error(u"is the one module's: with --module or [module "
                                              "NAME] each module has its own"_s)};
        }
        // The gateway's own name (a fleet's, the webhooks') is its first module's.
        c.name = c.modules.front().name;
    } else {
    if (!host.present || host.value.trimmed().isEmpty())
        return UsageError{host.origin +
                          u" is needed: the module's address (there is no default)"_s};
    c.moduleHost = host.value.trimmed();

    if (const Setting port = settings[u"module-port"_s]; port.present) {
        const auto value = portNumber(port.value);
        if (!value)
            return UsageError{port.refusal(u"a port from 1 to 65535"_s)};
        c.modulePort = *value;
    }
    const Setting udp = settings[u"udp"_s];
    const auto udpFlag = flag(udp);
    if (const auto *error = std::get_if<UsageError>(&udpFlag))
        return *error;
    c.udp = std::get<bool>(udpFlag);
    if (const Setting local = settings[u"local-port"_s]; local.present) {
        if (!c.udp)
            return UsageError{local.error(u"is the local UDP port: it needs --udp"_s)};
        const auto value = portNumber(local.value);
        if (!value)
            return UsageError{local.refusal(u"a port from 1 to 65535"_s)};
        c.localPort = *value;
    }

    // Made after the port is read, because the default name holds it; --name then replaces it.
    c.name = vk37::link::endpoint(c.moduleHost, c.modulePort);
    if (const Setting name = settings[u"name"_s]; name.present) {
        const bool printable = std::all_of(name.value.begin(), name.value.end(),
                                           [](QChar ch) { return ch.isPrint(); });
        if (name.value.isEmpty() || name.value.size() > LongestName || !printable)
            return UsageError{name.error(u"takes 1 to %1 printable characters"_s.arg(LongestName))};
        c.name = name.value;
    }
    }

    auto database = databaseUrl(settings[u"database"_s], stateDirectory);
    if (const auto *error = std::get_if<UsageError>(&database))
        return *error;
    c.database = std::get<DatabaseUrl>(database);
    if (c.database.kind == DatabaseUrl::Kind::PostgreSql && c.modules.size() > 1)
        return UsageError{u"--module is given %1 times: a PostgreSQL store's gateway drives one "
                          "module (a fleet runs a gateway per module); a pool needs an SQLite "
                          "store"_s.arg(c.modules.size())};
    // With PostgreSQL a pool can have only one module at this point, and its NAME serves in place
    // of --name.
    if (c.database.kind == DatabaseUrl::Kind::PostgreSql && !settings[u"name"_s].present &&
        c.modules.isEmpty())
        return UsageError{u"--name is needed with a PostgreSQL store: it names this gateway and "
                          "its module in the fleet, and must be unique there"_s};

    const Setting listen = settings[u"listen"_s];
    auto address = listenAddress(listen);
    if (const auto *error = std::get_if<UsageError>(&address))
        return *error;
    c.listen = std::get<ListenAddress>(address);

    const Setting cert = settings[u"tls-cert"_s];
    const Setting key = settings[u"tls-key"_s];
    // One of the two is no use alone. The message starts from the one given and names the other.
    if (cert.present != key.present)
        return UsageError{
            (cert.present ? cert : key)
                .error(u"needs %1 too"_s.arg(cert.present ? u"--tls-key"_s : u"--tls-cert"_s))};
    if (cert.present) {
        for (const auto &[setting, target] :
             {std::pair{&cert, &c.tlsCertificate}, std::pair{&key, &c.tlsKey}}) {
            auto path = filePath(*setting, stateDirectory);
            if (const auto *error = std::get_if<UsageError>(&path))
                return *error;
            *target = std::get<QString>(path);
        }
    }
    const Setting plain = settings[u"plain-http"_s];
    const auto plainFlag = flag(plain);
    if (const auto *error = std::get_if<UsageError>(&plainFlag))
        return *error;
    c.plainHttp = std::get<bool>(plainFlag);
    if (c.plainHttp && c.tls())
        return UsageError{plain.error(u"and --tls-cert exclude each other"_s)};
    // Needs the address, TLS and plain-http together, so it comes after all three have been read.
    if (base::plainHttpRefused(c.listen, c.tls(), c.plainHttp))
        return UsageError{listen.error(
            u"%1 is not a loopback address: plain HTTP there needs --plain-http, or give "
            "--tls-cert and --tls-key"_s.arg(c.listen.toString()))};

    if (const Setting tokens = settings[u"token-file"_s]; tokens.present) {
        auto path = filePath(tokens, stateDirectory);
        if (const auto *error = std::get_if<UsageError>(&path))
            return *error;
        c.tokenFile = std::get<QString>(path);
    } else {
        c.tokenFile = inDirectory(stateDirectory, DefaultTokenFile.toString());
    }

    if (const Setting ack = settings[u"ack-timeout"_s]; ack.present) {
        const auto value = decimalSeconds(ack.value, LongestAckTimeoutSeconds);
        if (!value)
            return UsageError{ack.refusal(
                u"seconds from 0.001 to %1 (such as 60 or 2.5)"_s.arg(LongestAckTimeoutSeconds))};
        c.ackTimeout = *value;
    }
    if (const Setting attempts = settings[u"max-attempts"_s]; attempts.present) {
        const auto value = wholeNumber(attempts.value, 1, MostAttempts);
        if (!value)
            return UsageError{attempts.refusal(u"a number from 1 to %1"_s.arg(MostAttempts))};
        c.maxAttempts = int(*value);
    }
    if (const Setting interval = settings[u"min-interval"_s]; interval.present) {
        const auto value = wholeNumber(interval.value, 0, LongestMinIntervalMs);
        if (!value)
            return UsageError{
                interval.refusal(u"milliseconds from 0 to %1"_s.arg(LongestMinIntervalMs))};
        c.minInterval = std::chrono::milliseconds(*value);
    }
    if (const Setting queued = settings[u"max-queued"_s]; queued.present) {
        const auto value = wholeNumber(queued.value, 1, MostQueued);
        if (!value)
            return UsageError{queued.refusal(u"a number from 1 to %1"_s.arg(MostQueued))};
        c.maxQueued = *value;
    }
    for (const auto &[name, target] :
         {std::pair{u"max-age"_s, &c.maxAge}, std::pair{u"keep"_s, &c.keep}}) {
        if (const Setting setting = settings[name]; setting.present) {
            const auto value = duration(setting.value);
            if (!value)
                return UsageError{setting.refusal(
                    u"a whole number and a unit (s, m, h or d), such as 30s or 24h"_s)};
            *target = *value;
        }
    }

    if (const Setting hook = settings[u"on-receive"_s]; hook.present) {
        // Splits the command now, so a quoting mistake is an error of the configuration and no SMS
        // has to arrive to show it.
        auto words = splitCommandWords(hook.value);
        if (const auto *error = std::get_if<CommandWordsError>(&words))
            return UsageError{hook.error(u"does not read: "_s + error->message)};
        c.onReceive = std::get<QStringList>(words);
        // Blank text gives no words, and a pair of quotes with nothing between gives one empty
        // word; neither names a program. The arguments after the program may be empty.
        if (c.onReceive.isEmpty() || c.onReceive.front().isEmpty())
            return UsageError{hook.error(u"names no program"_s)};
    }

    const auto numbers = flag(settings[u"log-numbers"_s]);
    if (const auto *error = std::get_if<UsageError>(&numbers))
        return *error;
    c.logNumbers = std::get<bool>(numbers);

    if (const Setting blocked = settings[u"blocked-after"_s]; blocked.present) {
        const auto value = wholeNumber(blocked.value, 1, 1000);
        if (!value)
            return UsageError{blocked.refusal(u"a number from 1 to 1000"_s)};
        c.blockedAfter = int(*value);
    }

    if (const Setting setting = settings[u"webhook-max-age"_s]; setting.present) {
        const auto value = duration(setting.value);
        if (!value)
            return UsageError{setting.refusal(
                u"a whole number and a unit (s, m, h or d), such as 30s or 24h"_s)};
        c.webhookMaxAge = *value;
    }
    return std::nullopt;
}

// The event types in the order a section lists them.
const QStringList &webhookEventTypes()
{
    // readWebhooks gives a section's events in this order, whatever the order of the words in the
    // file. The list also bounds them: a type that is not in it is dropped there, so a new message
    // state needs its entry here.
    static const QStringList types = {
        u"inbox.received"_s,  u"message.queued"_s,    u"message.sending"_s, u"message.sent"_s,
        u"message.failed"_s,  u"message.uncertain"_s, u"message.cancelled"_s,
        u"message.expired"_s,
    };
    return types;
}

// Looks nothing up: localhost is known by its text, and any other name gives a null QHostAddress
// and counts as not loopback.
bool isLoopbackHost(const QString &host)
{
    if (host == u"localhost"_s)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The [webhook NAME] sections, each checked whole.
std::variant<QList<WebhookSection>, UsageError>
readWebhooks(const QList<ConfigEntry> &entries, const QString &configFile,
             const QString &stateDirectory)
{
    // Works in three passes: the entries are gathered by section, then unknown keys are refused in
    // the order of their lines, then each section is read in the order in which it first appears.
    QList<WebhookSection> sections;
    QHash<QString, QHash<QString, Setting>> keysOf; // by section
    QStringList order;
    for (const ConfigEntry &entry : entries) {
        if (entry.sectionKind != u"webhook"_s)
            continue;
        if (!keysOf.contains(entry.section))
            order.append(entry.section);
        keysOf[entry.section].insert(
            entry.key, {true, entry.value,
                        u"[webhook %1] %2 (%3 line %4)"_s.arg(entry.section, entry.key, configFile)
                            .arg(entry.line)});
    }
    static const QStringList known = {u"url"_s,     u"events"_s,  u"secret-file"_s,
                                      u"timeout"_s, u"ca-file"_s, u"plain-http"_s};
    for (const ConfigEntry &entry : entries) {
        if (entry.sectionKind == u"webhook"_s && !known.contains(entry.key))
            return UsageError{u"--config %1 line %2: unknown key %3 in [webhook %4] (it takes "
                              "url, events, secret-file, timeout, ca-file and plain-http)"_s
                                  .arg(configFile)
                                  .arg(entry.line)
                                  .arg(entry.key, entry.section)};
    }
    for (const QString &name : order) {
        const QHash<QString, Setting> &keys = keysOf[name];
        // Gives an absent key an origin as well, naming the section and the file but no line, as
        // Settings does for an option.
        const auto setting = [&](const QString &key) {
            Setting s = keys.value(key);
            if (!s.present)
                s.origin = u"[webhook %1] %2 (%3)"_s.arg(name, key, configFile);
            return s;
        };
        WebhookSection w;
        w.name = name;
        // Asks only whether the key is there. An empty value is refused later by its own check: as
        // no URL, as no event, or as no file name.
        for (const QString &needed : {u"url"_s, u"events"_s, u"secret-file"_s}) {
            if (!keys.contains(needed))
                return UsageError{u"--config %1: [webhook %2] needs %3"_s.arg(configFile, name,
                                                                               needed)};
        }
        const auto plain = flag(setting(u"plain-http"_s));
        if (const auto *error = std::get_if<UsageError>(&plain))
            return *error;
        w.plainHttp = std::get<bool>(plain);

        const Setting url = setting(u"url"_s);
        // StrictMode refuses a malformed URL instead of repairing it. A fragment is refused
        // because HTTP never sends one to the server.
        const QUrl parsed(url.value, QUrl::StrictMode);
        const QString scheme = parsed.scheme();
        if (!parsed.isValid() || parsed.host().isEmpty() ||
            (scheme != u"https"_s && scheme != u"http"_s) || parsed.hasFragment())
            return UsageError{url.refusal(u"an http or https URL, such as "
                                          "https://example.org/sms"_s)};
        if (!parsed.userInfo().isEmpty())
            return UsageError{url.error(u"holds a user or password: the signature tells the "
                                        "receiver who sent it, keep no secret in the URL"_s)};
        // Plain http passes on one of two grounds: plain-http = yes in this section, or a loopback
        // host such as localhost. The gateway's own --plain-http has no part here.
        if (scheme == u"http"_s && !w.plainHttp && !isLoopbackHost(parsed.host()))
            return UsageError{url.error(u"is plain http to an address other than loopback: use "
                                        "https, or plain-http = yes"_s)};
        w.url = parsed.toString(QUrl::FullyEncoded);

        const Setting events = setting(u"events"_s);
        // A set, so "message sent" gives message.sent once. "inbox" stands for inbox.received,
        // "message" for the seven message types, and a state's name for the one type made from it.
        QSet<QString> wanted;
        const QStringList words = events.value.split(QRegularExpression(u"[\\s,]+"_s),
                                                     Qt::SkipEmptyParts);
        for (const QString &word : words) {
            if (word == u"inbox"_s) {
                wanted.insert(u"inbox.received"_s);
            } else if (word == u"message"_s) {
                for (const QString &type : webhookEventTypes())
                    if (type.startsWith(u"message."_s))
                        wanted.insert(type);
            } else if (const auto state = store::stateFromName(word)) {
                wanted.insert(u"message."_s + word);
            } else {
                return UsageError{events.error(
                    u"names an unknown event \"%1\" (inbox, message, or the states queued, "
                    "sending, sent, failed, uncertain, cancelled and expired)"_s.arg(word))};
            }
        }
        if (wanted.isEmpty())
            return UsageError{events.error(u"names no event"_s)};
        for (const QString &type : webhookEventTypes())
            if (wanted.contains(type))
                w.events.append(type);

        auto secret = filePath(setting(u"secret-file"_s), stateDirectory);
        if (const auto *error = std::get_if<UsageError>(&secret))
            return *error;
        w.secretFile = std::get<QString>(secret);
        if (const Setting ca = setting(u"ca-file"_s); ca.present) {
            auto path = filePath(ca, stateDirectory);
            if (const auto *error = std::get_if<UsageError>(&path))
                return *error;
            w.caFile = std::get<QString>(path);
        }
        if (const Setting timeout = setting(u"timeout"_s); timeout.present) {
            const auto value = decimalSeconds(timeout.value, 300);
            if (!value)
                return UsageError{
                    timeout.refusal(u"seconds from 0.001 to 300 (such as 10 or 2.5)"_s)};
            w.timeout = *value;
        }
        sections.append(w);
    }
    return sections;
}

// Used for parsing and for the help text, so both know the same options. An option without a value
// name becomes a flag; with one it needs a value.
void addOptions(QCommandLineParser &parser)
{
    for (const OptionEntry &option : optionEntries())
        parser.addOption(option.value.isEmpty()
                             ? QCommandLineOption(option.name, option.description)
                             : QCommandLineOption(option.name, option.description, option.value));
    parser.addOption({u"config"_s,
                      u"reads the options from FILE, one \"name = value\" a line (the names "
                      "without --); options given here win"_s,
                      u"FILE"_s});
    parser.addOption({u"version"_s, u"prints the version"_s});
    parser.addOption({{u"h"_s, u"help"_s}, u"prints this help"_s});
}

} // namespace

// Looks the length up in the store's table instead of keeping a second one; the assertion stops
// the build if the enumerators are ever reordered.
int SendLimit::minutes() const
{
    static_assert(int(Window::Minute) == 0 && int(Window::Hour) == 1 && int(Window::Day) == 2,
                  "a window is its index among the store's windows of use");
    return store::UseWindowMinutes[int(window)];
}

// Writes the form sendLimits reads: a count of 100 with the hour window gives "100/h".
QString sendLimitText(const SendLimit &limit)
{
    const QString window = limit.window == SendLimit::Window::Minute ? u"min"_s
                           : limit.window == SendLimit::Window::Hour ? u"h"_s
                                                                     : u"d"_s;
    return u"%1/%2"_s.arg(limit.count).arg(window);
}

// Lets callers treat both forms alike: the one module's members become a pool of one. readGateway
// must have run before, as it sets those members and the name. The limits and the interval of that
// single entry keep ModuleSection's defaults; --min-interval is in Configuration::minInterval.
QList<ModuleSection> Configuration::pool() const
{
    if (!modules.isEmpty())
        return modules;
    ModuleSection one;
    one.name = name;
    one.host = moduleHost;
    one.port = modulePort;
    one.udp = udp;
    one.localPort = localPort;
    return {one};
}

// Does not give the raw PostgreSQL text, which may hold a password: a URL that parses is left to
// PostgresUrl's own displayText, any other gets a fixed phrase.
QString DatabaseUrl::displayText() const
{
    if (kind == Kind::Sqlite)
        return u"sqlite:"_s + sqlitePath;
    const auto parsed = gateway::store::parsePostgresUrl(postgresqlUrl);
    if (const auto *url = std::get_if<gateway::store::PostgresUrl>(&parsed))
        return url->displayText();
    return u"postgresql (a URL that does not read)"_s;
}


// Gathers what parseConfiguration needs from the process, so that function itself asks neither for
// variables nor for files. An unset STATE_DIRECTORY gives an empty text, which parseConfiguration
// replaces with the current directory.
Environment Environment::ofProcess()
{
    Environment environment;
    // systemd joins several state directories with colons; the gateway keeps its files in the
    // first.
    environment.stateDirectory = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    environment.currentDirectory = QDir::currentPath();
    // `error` is written without a check and must point to a string. An empty file is a success
    // with no bytes; only a failed open gives nothing.
    environment.readFile = [](const QString &path, QString *error) -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = file.errorString();
            return std::nullopt;
        }
        return file.readAll();
    };
    return environment;
}

// Looks at the file system for the hook's program, which parseConfiguration does not. Any result
// other than a Configuration with a hook is handed through unchanged; a program that fails the
// checks turns the configuration into a UsageError.
ParsedConfiguration withProgramsChecked(ParsedConfiguration parsed)
{
    const auto *c = std::get_if<Configuration>(&parsed);
    if (!c || c->onReceive.isEmpty())
        return parsed;
    const QString &program = c->onReceive.front();
    // A name with a slash is taken as a path; any other is looked for in PATH, where an empty
    // result means not found.
    const QString found =
        program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    const QFileInfo file(found);
    if (found.isEmpty() || !file.exists())
        return UsageError{u"--on-receive: %1 does not exist"_s.arg(program)};
    if (!file.isFile() || !file.isExecutable())
        return UsageError{u"--on-receive: %1 is not an executable file"_s.arg(program)};
    return parsed;
}

// Goes by stages, each ending at its first refusal: the form of the arguments, help and version,
// the words of backup, the file, then the values. Help and version are answered before the file is
// read, so a broken one does not hide them. The file comes through environment.readFile; whether
// the hook's program exists is left to withProgramsChecked.
ParsedConfiguration parseConfiguration(const QStringList &arguments, const Environment &environment)
{
    QCommandLineParser parser;
    // Reads -udp as --udp; by default Qt would take it as the three short options u, d and p.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    addOptions(parser);

    if (!parser.parse(arguments)) {
        // An unknown option gets this program's own wording; Qt's text, without its capital and
        // full stop, serves for the other mistakes, such as a missing value.
        if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty())
            return UsageError{u"unknown option %1"_s.arg(optionName(unknown.front()))};
        QString error = parser.errorText();
        if (!error.isEmpty())
            error[0] = error[0].toLower();
        if (error.endsWith(u'.'))
            error.chop(1);
        return UsageError{error};
    }
    if (parser.isSet(u"help"_s))
        return HelpRequested{};
    if (parser.isSet(u"version"_s))
        return VersionRequested{};

    const QStringList positional = parser.positionalArguments();
    // Only the first positional word is the command; the FILE is the second, so a file named
    // backup can follow it.
    const bool backup = !positional.isEmpty() && positional.front() == u"backup";
    if (!positional.isEmpty() && !backup)
        return UsageError{u"unexpected argument %1: the one command is backup"_s.arg(
            quotedValue(positional.front()))};
    if (backup) {
        if (positional.size() < 2)
            return UsageError{u"backup needs the FILE to write the copy to"_s};
        if (positional.size() > 2)
            return UsageError{
                u"unexpected argument %1 after backup's FILE"_s.arg(quotedValue(positional.at(2)))};
        // Only what was typed is checked. Other known keys in the --config file are let through
        // and not read, so backup can share the running gateway's file.
        for (const OptionEntry &option : optionEntries()) {
            if (parser.isSet(option.name) && !backupOptions.contains(option.name))
                return UsageError{u"--%1 is not an option of backup"_s.arg(option.name)};
        }
    }

    const QString currentDirectory = environment.currentDirectory;
    // Two bases for relative paths: the gateway's own files go by the state directory, while
    // --config and backup's FILE go by the directory the command is typed in.
    const QString stateDirectory =
        environment.stateDirectory.isEmpty() ? currentDirectory : environment.stateDirectory;

    QList<ConfigEntry> fileEntries;
    QString configFile;
    if (parser.isSet(u"config"_s)) {
        if (parser.value(u"config"_s).isEmpty())
            return UsageError{u"--config needs a file name"_s};
        configFile = inDirectory(currentDirectory, parser.value(u"config"_s));
        QString reason;
        const auto bytes = environment.readFile(configFile, &reason);
        if (!bytes)
            return UsageError{u"--config: cannot read %1: %2"_s.arg(configFile, reason)};
        auto read = readConfigText(*bytes);
        if (const auto *error = std::get_if<ConfigFileError>(&read))
            return UsageError{u"--config %1 %2"_s.arg(configFile, error->message)};
        fileEntries = std::get<QList<ConfigEntry>>(read);
        for (const ConfigEntry &entry : fileEntries) {
            if (!entry.section.isEmpty())
                continue; // a webhook's or a module's: readWebhooks, readModules
            const bool known = std::any_of(
                optionEntries().begin(), optionEntries().end(),
                [&entry](const OptionEntry &option) { return option.name == entry.key; });
            // readConfigText lets dashes through, so "--udp = yes" arrives here with its dashes
            // and gets this advice instead of the plain refusal below.
            if (!known && entry.key.startsWith(u'-'))
                return UsageError{
                    u"--config %1 line %2: %3: write the key without dashes"_s.arg(configFile)
                        .arg(entry.line)
                        .arg(entry.key)};
            if (!known)
                return UsageError{u"--config %1 line %2: unknown key %3"_s.arg(configFile)
                                      .arg(entry.line)
                                      .arg(entry.key)};
        }
    }
    // Keys inside sections must not reach Settings: plain-http of a [webhook NAME] would otherwise
    // turn on the gateway's own plain-http.
    QList<ConfigEntry> topEntries;
    for (const ConfigEntry &entry : fileEntries)
        if (entry.section.isEmpty())
            topEntries.append(entry);
    const Settings settings(parser, topEntries, configFile);

    // Settings is ready by now, so backup finds the store by --database, the file's key or the
    // default, as the gateway does.
    if (backup) {
        auto database = databaseUrl(settings[u"database"_s], stateDirectory);
        if (const auto *error = std::get_if<UsageError>(&database))
            return *error;
        // inDirectory would make the current directory out of an empty FILE.
        if (positional.at(1).isEmpty())
            return UsageError{u"backup needs the FILE to write the copy to"_s};
        return BackupRequest{std::get<DatabaseUrl>(database),
                             inDirectory(currentDirectory, positional.at(1))};
    }

    Configuration configuration;
    configuration.configFile = configFile;
    // The modules come first, because readGateway decides by them and takes the gateway's name
    // from the first.
    auto modules = readModules(parser.values(u"module"_s), fileEntries, configFile);
    if (const auto *error = std::get_if<UsageError>(&modules))
        return *error;
    configuration.modules = std::get<QList<ModuleSection>>(modules);
    if (auto error = readGateway(settings, stateDirectory, configuration))
        return *error;
    {
        // The command line's routes, then the file's, in their order: the first that matches
        // (of the longest prefix) wins.
        QStringList names;
        // pool() has the one module under its name too, so a route can name it; this needs the
        // name readGateway has set.
        for (const ModuleSection &m : configuration.pool())
            names.append(m.name);
        // Settings keeps one value per name, so the routes are gathered here from their sources,
        // each with the origin its error would show.
        QList<Setting> routes;
        for (const QString &value : parser.values(u"route"_s))
            routes.append({true, value, u"--route"_s});
        for (const ConfigEntry &entry : topEntries)
            if (entry.key == u"route"_s)
                routes.append({true, entry.value,
                               u"route (%1 line %2)"_s.arg(configFile).arg(entry.line)});
        for (const Setting &setting : std::as_const(routes)) {
            auto route = readRoute(setting, names);
            if (const auto *error = std::get_if<UsageError>(&route))
                return *error;
            configuration.routes.append(std::get<Route>(route));
        }
    }
    auto webhooks = readWebhooks(fileEntries, configFile, stateDirectory);
    if (const auto *error = std::get_if<UsageError>(&webhooks))
        return *error;
    configuration.webhooks = std::get<QList<WebhookSection>>(webhooks);
    return configuration;
}

// Takes Qt's list of options but not its first line, the usage: everything up to and including the
// first line feed is replaced by the text here. Were there no line feed, indexOf would give -1,
// the length would be 0 and the text would go in front.
QString helpText()
{
    QCommandLineParser parser;
    addOptions(parser);
    QString help = parser.helpText();
    help.replace(0, help.indexOf(u'\n') + 1, uR"(Usage: vk37-smsd --module-host H [options]
       vk37-smsd --module NAME=HOST[:PORT][,...] [--module ...] [--route '...'] [options]
       vk37-smsd backup [--database URL] [--config FILE] FILE

The unattended SMS gateway beside one module or a pool of them: takes messages to send over
HTTP, sends them one part at a time with the module's acknowledgements, keeps every SMS the
module reports, and never sends a part twice by itself. "backup" writes an online copy of the store to FILE, safe while the
gateway runs.

)"_s);
    return help + uR"(
Signals: SIGTERM and SIGINT stop taking submissions, wait up to --ack-timeout for the answer to
a part in flight, and end; SIGHUP reads the configuration again and applies the hook, pacing,
limits, logging, the webhooks, and a pool's modules and routes (a module added starts, a
module removed ends after the answer to its part in flight, its queue going to the others;
the one module's link, the store and HTTP need a restart).

A pool: each --module, or [module NAME] section of the --config file (host, port, udp,
local-port, limit, min-interval), is a module with its own link and send loop over the one
store; the module idle longest takes the next message; route lines (route = PREFIX... ->
MODULE...) keep recipients to some modules; see the manual page.

Webhooks: each [webhook NAME] section of the --config file (url, events, secret-file, timeout,
ca-file, plain-http) is an endpoint every inbox entry and change of a message's state is pushed
to, signed as Standard Webhooks 1.0 has it; see the manual page.

Exit status:
  0  stopped by SIGTERM or SIGINT; backup written
  1  the gateway could not start or stopped on a fault (the store, the HTTP address); the
     backup failed
  2  bad usage or configuration (the error names the option)
)"_s;
}

namespace {

// One field of the configuration, for planReload.
struct FieldRule {
    // What ReloadPlan reports: the option's name, or webhook for all the [webhook NAME] sections
    // together.
    QString option;
    bool live; // may change while the link stays up
    bool (*differs)(const Configuration &, const Configuration &);
    void (*take)(Configuration &, const Configuration &);
};

// The member is a template argument, so the lambdas capture nothing and become plain function
// pointers. The member's type needs an operator==, and a list of sections is compared and taken
// over as a whole.
template <auto Member> FieldRule rule(const QString &option, bool live)
{
    return {
        option, live,
        [](const Configuration &a, const Configuration &b) { return !(a.*Member == b.*Member); },
        [](Configuration &to, const Configuration &from) { to.*Member = from.*Member; }};
}

// Each row says whether a change of the field can be applied while the gateway runs. A member of
// Configuration without a row is invisible to planReload: its change is neither applied nor
// reported, as with configFile.
const QList<FieldRule> &fieldRules()
{
    static const QList<FieldRule> rules = {
        rule<&Configuration::moduleHost>(u"module-host"_s, false),
        rule<&Configuration::modulePort>(u"module-port"_s, false),
        rule<&Configuration::udp>(u"udp"_s, false),
        rule<&Configuration::localPort>(u"local-port"_s, false),
        rule<&Configuration::name>(u"name"_s, false),
        rule<&Configuration::database>(u"database"_s, false),
        rule<&Configuration::listen>(u"listen"_s, false),
        rule<&Configuration::tlsCertificate>(u"tls-cert"_s, false),
        rule<&Configuration::tlsKey>(u"tls-key"_s, false),
        rule<&Configuration::plainHttp>(u"plain-http"_s, false),
        rule<&Configuration::tokenFile>(u"token-file"_s, false),
        rule<&Configuration::ackTimeout>(u"ack-timeout"_s, true),
        rule<&Configuration::maxAttempts>(u"max-attempts"_s, true),
        rule<&Configuration::minInterval>(u"min-interval"_s, true),
        rule<&Configuration::maxQueued>(u"max-queued"_s, true),
        rule<&Configuration::maxAge>(u"max-age"_s, true),
        rule<&Configuration::keep>(u"keep"_s, true),
        rule<&Configuration::onReceive>(u"on-receive"_s, true),
        rule<&Configuration::logNumbers>(u"log-numbers"_s, true),
        rule<&Configuration::modules>(u"module"_s, true),
        rule<&Configuration::routes>(u"route"_s, true),
        rule<&Configuration::blockedAfter>(u"blocked-after"_s, true),
        rule<&Configuration::webhookMaxAge>(u"webhook-max-age"_s, true),
        rule<&Configuration::webhooks>(u"webhook"_s, true),
    };
    return rules;
}

} // namespace

// `next` begins as the running configuration and takes over only live fields, so the others keep
// the values in use. If max-queued and listen both change, `next` has the new max-queued and the
// old listen, `applied` names max-queued and `needsRestart` names listen.
ReloadPlan planReload(const Configuration &running, const Configuration &reread)
{
    ReloadPlan plan{running, {}, {}};
    // A pool's modules come and go on a SIGHUP; the gateway's name stays its first one's.
    const bool pools = !running.modules.isEmpty() && !reread.modules.isEmpty();
    for (const FieldRule &field : fieldRules()) {
        if (!field.differs(running, reread))
            continue;
        // name is not a live field, so without this a pool whose first module was removed would be
        // told to restart.
        if (pools && field.option == u"name"_s)
            continue;
        if (field.live) {
            field.take(plan.next, reread);
            plan.applied.append(field.option);
        } else {
            plan.needsRestart.append(field.option);
        }
    }
    return plan;
}

} // namespace gateway::program
