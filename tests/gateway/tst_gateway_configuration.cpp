// The gateway's configuration: its options and the --config file read into one value, the
// errors naming what is at fault, the hook's words, and what a SIGHUP may apply.

#include "program/command_words.h"
#include "program/configuration.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace gateway::program;

Q_DECLARE_METATYPE(gateway::program::Configuration)

namespace {

const QString StateDirectory = u"/var/lib/vk37-smsd"_s;
const QString CurrentDirectory = u"/home/op"_s;
const QString ConfigPath = u"/etc/vk37-smsd/vk37-smsd.conf"_s;

Environment environment(const QByteArray &configText, const QString &stateDirectory)
{
    Environment env;
    env.stateDirectory = stateDirectory;
    env.currentDirectory = CurrentDirectory;
    env.readFile = [configText](const QString &path, QString *error) -> std::optional<QByteArray> {
        if (path != ConfigPath) {
            *error = u"No such file or directory"_s;
            return std::nullopt;
        }
        return configText;
    };
    return env;
}

QStringList command(const QStringList &options)
{
    return QStringList{u"vk37-smsd"_s} + options;
}

// Every field on a line of its own, so that a failing comparison shows which differs.
QString describe(const Configuration &c)
{
    QStringList lines = {
        u"module %1 port %2 udp %3 local %4 name %5"_s.arg(c.moduleHost)
            .arg(c.modulePort)
            .arg(c.udp)
            .arg(c.localPort)
            .arg(c.name),
        u"database %1 %2 %3"_s.arg(int(c.database.kind))
            .arg(c.database.sqlitePath, c.database.postgresqlUrl),
        u"listen %1 cert %2 key %3 plain %4"_s.arg(c.listen.toString(), c.tlsCertificate, c.tlsKey)
            .arg(c.plainHttp),
        u"tokens %1"_s.arg(c.tokenFile),
        u"ack %1 ms, attempts %2, interval %3 ms, queued %4"_s.arg(c.ackTimeout.count())
            .arg(c.maxAttempts)
            .arg(c.minInterval.count())
            .arg(c.maxQueued),
        u"max-age %1 s, keep %2 s"_s.arg(c.maxAge.count()).arg(c.keep.count()),
        u"hook [%1]"_s.arg(c.onReceive.join(u"|"_s)),
        u"log-numbers %1, config %2"_s.arg(c.logNumbers).arg(c.configFile),
        u"webhook-max-age %1 s"_s.arg(c.webhookMaxAge.count()),
    };
    for (const ModuleSection &m : c.modules) {
        QStringList limits;
        for (const SendLimit &l : m.limits)
            limits << sendLimitText(l);
        lines << u"module %1: %2 port %3 udp %4 local %5 limits [%6] interval %7"_s.arg(m.name, m.host)
                     .arg(m.port)
                     .arg(m.udp)
                     .arg(m.localPort)
                     .arg(limits.join(u' '))
                     .arg(m.minInterval ? QString::number(m.minInterval->count()) : u"-"_s);
    }
    for (const Route &r : c.routes)
        lines << u"route %1 -> %2"_s.arg(r.prefixes.join(u' '), r.modules.join(u' '));
    lines << u"blocked-after %1"_s.arg(c.blockedAfter);
    for (const WebhookSection &w : c.webhooks)
        lines << u"webhook %1: %2 plain %3 [%4] secret %5 ca %6 timeout %7 ms"_s.arg(w.name, w.url)
                     .arg(w.plainHttp)
                     .arg(w.events.join(u' '), w.secretFile, w.caFile)
                     .arg(w.timeout.count());
    return lines.join(u'\n');
}

// The configuration of --module-host 192.0.2.7 and nothing else, in the state directory.
Configuration defaults()
{
    Configuration c;
    c.moduleHost = u"192.0.2.7"_s;
    c.name = u"192.0.2.7:1234"_s;
    c.database.sqlitePath = StateDirectory + u"/vk37-smsd.sqlite"_s;
    c.tokenFile = StateDirectory + u"/vk37-smsd.tokens"_s;
    return c;
}

template <typename Change> Configuration with(Change change)
{
    Configuration c = defaults();
    change(c);
    return c;
}

} // namespace

class TstGatewayConfiguration : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void helpVersionAndBackup();
    void commandWords_data();
    void commandWords();
    void reload_data();
    void reload();
    void passwordNotShown();
};

void TstGatewayConfiguration::accepted_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("stateDirectory");
    QTest::addColumn<Configuration>("expected");

    const QStringList host = {u"--module-host"_s, u"192.0.2.7"_s};
    auto row = [&](const char *name, const QStringList &options, const Configuration &expected,
                   const QByteArray &file = {}, const QString &state = StateDirectory) {
        QTest::newRow(name) << options << file << state << expected;
    };

    row("defaults", host, defaults());
    row("without a state directory: the current one", host, with([](Configuration &c) {
            c.database.sqlitePath = CurrentDirectory + u"/vk37-smsd.sqlite"_s;
            c.tokenFile = CurrentDirectory + u"/vk37-smsd.tokens"_s;
        }),
        {}, QString());
    row("host trimmed, name from host and port",
        {u"--module-host"_s, u" 127.0.0.2 "_s, u"--module-port"_s, u"4001"_s},
        with([](Configuration &c) {
            c.moduleHost = u"127.0.0.2"_s;
            c.modulePort = 4001;
            c.name = u"127.0.0.2:4001"_s;
        }));
    row("IPv6 module: name in brackets", {u"--module-host"_s, u"::1"_s}, with([](Configuration &c) {
            c.moduleHost = u"::1"_s;
            c.name = u"[::1]:1234"_s;
        }));
    row("port bounds", host + QStringList{u"--module-port"_s, u"65535"_s},
        with([](Configuration &c) {
            c.modulePort = 65535;
            c.name = u"192.0.2.7:65535"_s;
        }));
    row("UDP with a local port", host + QStringList{u"--udp"_s, u"--local-port"_s, u"1"_s},
        with([](Configuration &c) {
            c.udp = true;
            c.localPort = 1;
        }));
    row("name", host + QStringList{u"--name"_s, u"sim-a"_s},
        with([](Configuration &c) { c.name = u"sim-a"_s; }));
    row("sqlite, relative: in the state directory",
        host + QStringList{u"--database"_s, u"sqlite:db/x.sqlite"_s},
        with([](Configuration &c) { c.database.sqlitePath = StateDirectory + u"/db/x.sqlite"_s; }));
    row("sqlite, absolute", host + QStringList{u"--database"_s, u"sqlite:/srv/a.sqlite"_s},
        with([](Configuration &c) { c.database.sqlitePath = u"/srv/a.sqlite"_s; }));
    for (const QString &url : {u"postgresql://gw@db.example/sms"_s,
                               u"postgres://gw@[::1]:5433/sms?sslmode=verify-full"_s,
                               u"postgresql://postgres@/sms?host=/run/postgresql"_s,
                               u"postgresql://%2Frun%2Fpostgresql/sms"_s, u"postgresql://"_s}) {
        QTest::addRow("postgresql %s", qPrintable(url))
            << host + QStringList{u"--database"_s, url, u"--name"_s, u"sim-a"_s} << QByteArray()
            << StateDirectory << with([&url](Configuration &c) {
                   c.name = u"sim-a"_s;
                   c.database.kind = DatabaseUrl::Kind::PostgreSql;
                   c.database.sqlitePath.clear();
                   c.database.postgresqlUrl = url;
               });
    }
    row("listen on another loopback port", host + QStringList{u"--listen"_s, u"127.0.0.1:9000"_s},
        with([](Configuration &c) { c.listen.port = 9000; }));
    row("listen on IPv6 loopback", host + QStringList{u"--listen"_s, u"[::1]:8037"_s},
        with([](Configuration &c) { c.listen.address = QHostAddress::LocalHostIPv6; }));
    row("anywhere with plain HTTP asked for",
        host + QStringList{u"--listen"_s, u"0.0.0.0:8037"_s, u"--plain-http"_s},
        with([](Configuration &c) {
            c.listen.address = QHostAddress(u"0.0.0.0"_s);
            c.plainHttp = true;
        }));
    row("anywhere with TLS",
        host + QStringList{u"--listen"_s, u"[::]:443"_s, u"--tls-cert"_s, u"tls/cert.pem"_s,
                           u"--tls-key"_s, u"/etc/ssl/private/gw.key"_s},
        with([](Configuration &c) {
            c.listen = {QHostAddress(u"::"_s), 443};
            c.tlsCertificate = StateDirectory + u"/tls/cert.pem"_s;
            c.tlsKey = u"/etc/ssl/private/gw.key"_s;
        }));
    row("token file", host + QStringList{u"--token-file"_s, u"/etc/vk37-smsd/tokens"_s},
        with([](Configuration &c) { c.tokenFile = u"/etc/vk37-smsd/tokens"_s; }));
    row("limits and pacing",
        host + QStringList{u"--ack-timeout"_s, u"2.5"_s, u"--max-attempts"_s, u"1"_s,
                           u"--min-interval"_s, u"1500"_s, u"--max-queued"_s, u"10"_s,
                           u"--max-age"_s, u"30s"_s, u"--keep"_s, u"10m"_s},
        with([](Configuration &c) {
            c.ackTimeout = 2500ms;
            c.maxAttempts = 1;
            c.minInterval = 1500ms;
            c.maxQueued = 10;
            c.maxAge = 30s;
            c.keep = 600s;
        }));
    row("durations in hours and days",
        host + QStringList{u"--max-age"_s, u"2h"_s, u"--keep"_s, u"365d"_s},
        with([](Configuration &c) {
            c.maxAge = 7200s;
            c.keep = 365 * 24h;
        }));
    row("hook: quotes, escapes and shell characters as data",
        host +
            QStringList{u"--on-receive"_s, uR"(/usr/bin/logger -t "sms in" 'a $(b)' c\ d ;|>)"_s},
        with([](Configuration &c) {
            c.onReceive = {u"/usr/bin/logger"_s, u"-t"_s,  u"sms in"_s,
                           u"a $(b)"_s,          u"c d"_s, u";|>"_s};
        }));
    row("log numbers", host + QStringList{u"--log-numbers"_s},
        with([](Configuration &c) { c.logNumbers = true; }));
    row("single dash long options", {u"-module-host"_s, u"192.0.2.7"_s}, defaults());

    row("the file alone", {u"--config"_s, ConfigPath}, with([](Configuration &c) {
            c.configFile = ConfigPath;
            c.modulePort = 4001;
            c.name = u"192.0.2.7:4001"_s;
            c.udp = true;
            c.onReceive = {u"/usr/local/bin/hook"_s, u"a # b"_s};
            c.maxAge = 3600s;
        }),
        "# the gateway\r\n"
        "module-host = 192.0.2.7\r\n"
        "\n"
        "  ; port\n"
        "module-port=4001\n"
        "udp = yes\n"
        "log-numbers = off\n"
        "on-receive = /usr/local/bin/hook \"a # b\"\n"
        "max-age = 1h\n");
    row("options win over the file",
        {u"--config"_s, u"../../etc/vk37-smsd/vk37-smsd.conf"_s, u"--module-port"_s, u"5000"_s,
         u"--log-numbers"_s},
        with([](Configuration &c) {
            c.configFile = ConfigPath;
            c.modulePort = 5000;
            c.name = u"192.0.2.7:5000"_s;
            c.logNumbers = true;
        }),
        "module-host = 192.0.2.7\nmodule-port = 4001\nlog-numbers = false\n");
    row("a file with a byte-order mark and no last line break", {u"--config"_s, ConfigPath},
        with([](Configuration &c) { c.configFile = ConfigPath; }),
        "\xEF\xBB\xBFmodule-host = 192.0.2.7");
    row("webhook sections", {u"--config"_s, ConfigPath}, with([](Configuration &c) {
            c.configFile = ConfigPath;
            c.webhookMaxAge = 7200s;
            WebhookSection billing;
            billing.name = u"billing"_s;
            billing.url = u"https://billing.example/sms?from=gw"_s;
            billing.events = {u"inbox.received"_s, u"message.sent"_s, u"message.failed"_s};
            billing.secretFile = StateDirectory + u"/billing.secret"_s;
            WebhookSection local;
            local.name = u"local-1"_s;
            local.url = u"http://127.0.0.1:9000/in"_s;
            local.events = {u"message.queued"_s,   u"message.sending"_s,
                            u"message.sent"_s,     u"message.failed"_s,
                            u"message.uncertain"_s, u"message.cancelled"_s,
                            u"message.expired"_s};
            local.secretFile = u"/etc/vk37-smsd/local.secret"_s;
            local.caFile = StateDirectory + u"/ca.pem"_s;
            local.timeout = 2500ms;
            WebhookSection plain;
            plain.name = u"plain"_s;
            plain.url = u"http://192.0.2.9/x"_s;
            plain.plainHttp = true;
            plain.events = {u"message.expired"_s};
            plain.secretFile = StateDirectory + u"/p.secret"_s;
            c.webhooks = {billing, local, plain};
        }),
        "module-host = 192.0.2.7\nwebhook-max-age = 2h\n"
        "[webhook billing]\nurl = https://billing.example/sms?from=gw\n"
        "events = sent, inbox failed\nsecret-file = billing.secret\n\n"
        "[webhook local-1]\nurl = http://127.0.0.1:9000/in\nevents = message sent\n"
        "secret-file = /etc/vk37-smsd/local.secret\ntimeout = 2.5\nca-file = ca.pem\n"
        "[webhook plain]\nurl = http://192.0.2.9/x\nplain-http = yes\nevents = expired\n"
        "secret-file = p.secret\n");

    // A pool: the modules of --module and [module NAME], the routes of --route and route lines.
    const auto pool = [](Configuration &c) {
        c.moduleHost.clear();
        c.name = u"cm1"_s;
        ModuleSection a;
        a.name = u"cm1"_s;
        a.host = u"127.0.0.1"_s;
        a.port = 4001;
        ModuleSection b;
        b.name = u"cm2"_s;
        b.host = u"::1"_s;
        b.udp = true;
        b.localPort = 4002;
        b.limits = {{SendLimit::Window::Hour, 100}, {SendLimit::Window::Day, 500}};
        b.minInterval = std::chrono::milliseconds(250);
        c.modules = {a, b};
    };
    row("a pool on the command line",
        {u"--module"_s, u"cm1=127.0.0.1:4001"_s, u"--module"_s,
         u"cm2=[::1],udp,local-port=4002,limit=100/h,limit=500/d,min-interval=250"_s,
         u"--route"_s, u"+86134 13 -> cm2"_s, u"--route"_s, u"1 -> cm1 cm2"_s},
        with([&](Configuration &c) {
            pool(c);
            c.routes = {{{u"+86134"_s, u"13"_s}, {u"cm2"_s}}, {{u"1"_s}, {u"cm1"_s, u"cm2"_s}}};
        }));
    row("a pool in the file", {u"--config"_s, ConfigPath, u"--blocked-after"_s, u"5"_s},
        with([&](Configuration &c) {
            pool(c);
            c.routes = {{{u"+86134"_s, u"13"_s}, {u"cm2"_s}}, {{u"1"_s}, {u"cm1"_s, u"cm2"_s}}};
            c.blockedAfter = 5;
            c.configFile = ConfigPath;
        }),
        "route = +86134 13 -> cm2\nroute = 1 -> cm1 cm2\n"
        "[module cm1]\nhost = 127.0.0.1\nport = 4001\n"
        "[module cm2]\nhost = ::1\nudp = yes\nlocal-port = 4002\nlimit = 100/h, 500/d\n"
        "min-interval = 250\n");
    row("a route to the one module", {u"--module-host"_s, u"192.0.2.7"_s, u"--route"_s,
                                      u"10086 -> 192.0.2.7:1234"_s},
        with([](Configuration &c) { c.routes = {{{u"10086"_s}, {u"192.0.2.7:1234"_s}}}; }));
}

void TstGatewayConfiguration::accepted()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, file);
    QFETCH(QString, stateDirectory);
    QFETCH(Configuration, expected);

    const ParsedConfiguration parsed =
        parseConfiguration(command(options), environment(file, stateDirectory));
    if (const auto *error = std::get_if<UsageError>(&parsed))
        QFAIL(qPrintable(error->message));
    QVERIFY(std::holds_alternative<Configuration>(parsed));
    QCOMPARE(describe(std::get<Configuration>(parsed)), describe(expected));
    QVERIFY(std::get<Configuration>(parsed) == expected);
}

void TstGatewayConfiguration::refused_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");

    const QStringList host = {u"--module-host"_s, u"192.0.2.7"_s};
    auto row = [](const char *name, const QStringList &options, const QString &error,
                  const QByteArray &file = {}) { QTest::newRow(name) << options << file << error; };

    row("no host", {}, u"--module-host is needed: the module's address (there is no default)"_s);
    row("blank host", {u"--module-host"_s, u"  "_s},
        u"--module-host is needed: the module's address (there is no default)"_s);
    row("unknown option", host + QStringList{u"--colour"_s}, u"unknown option --colour"_s);
    row("a value missing", {u"--module-host"_s}, u"missing value after '--module-host'"_s);
    for (const char *port : {"0", "65536", "+1", " 1", "1e3", "0x10", ""}) {
        QTest::addRow("module port \"%s\"", port)
            << host + QStringList{u"--module-port"_s, QString::fromLatin1(port)} << QByteArray()
            << u"--module-port takes a port from 1 to 65535, not \"%1\""_s.arg(
                   QString::fromLatin1(port));
    }
    row("local port without UDP", host + QStringList{u"--local-port"_s, u"2000"_s},
        u"--local-port is the local UDP port: it needs --udp"_s);
    row("local port out of range", host + QStringList{u"--udp"_s, u"--local-port"_s, u"70000"_s},
        u"--local-port takes a port from 1 to 65535, not \"70000\""_s);
    row("empty name", host + QStringList{u"--name"_s, QString()},
        u"--name takes 1 to 128 printable characters"_s);
    row("name with a line break", host + QStringList{u"--name"_s, u"a\nb"_s},
        u"--name takes 1 to 128 printable characters"_s);
    row("database kind", host + QStringList{u"--database"_s, u"mysql://x/y"_s},
        u"--database takes sqlite:PATH or postgresql://..."_s);
    row("database without a file", host + QStringList{u"--database"_s, u"sqlite:"_s},
        u"--database names no file after sqlite:"_s);
    row("postgresql without --name",
        host + QStringList{u"--database"_s, u"postgresql://db.example/x"_s},
        u"--name is needed with a PostgreSQL store: it names this gateway and its module in the "
        "fleet, and must be unique there"_s);
    row("postgresql with a bad port",
        host + QStringList{u"--database"_s, u"postgresql://db.example:99999/x"_s, u"--name"_s,
                           u"a"_s},
        u"--database (a PostgreSQL URL) has a port that is not a number from 1 to 65535"_s);
    row("postgresql with a value the driver cannot pass",
        host + QStringList{u"--database"_s, u"postgresql://db.example/x?application_name=a;b"_s,
                           u"--name"_s, u"a"_s},
        u"--database (a PostgreSQL URL) has a parameter value with ';', which the driver cannot "
        "pass on"_s);
    const QString listenTakes =
        u"--listen takes a numeric address and a port, such as 127.0.0.1:8037 or [::1]:8037, "
        "not \"%1\""_s;
    for (const char *listen :
         {"localhost:8037", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:", "::1:8037", "[127.0.0.1]:80",
          "[::1]8037", "127.0.0.1:80:80", "[fe80::1%eth0]:80"}) {
        QTest::addRow("listen \"%s\"", listen)
            << host + QStringList{u"--listen"_s, QString::fromLatin1(listen)} << QByteArray()
            << listenTakes.arg(QString::fromLatin1(listen));
    }
    row("not loopback without TLS", host + QStringList{u"--listen"_s, u"192.0.2.1:8037"_s},
        u"--listen 192.0.2.1:8037 is not a loopback address: plain HTTP there needs --plain-http, "
        "or give --tls-cert and --tls-key"_s);
    // Named as typed, not as the IPv4 side of it.
    row("every IPv6 address without TLS", host + QStringList{u"--listen"_s, u"[::]:8037"_s},
        u"--listen [::]:8037 is not a loopback address: plain HTTP there needs --plain-http, "
        "or give --tls-cert and --tls-key"_s);
    row("an IPv4-mapped address without TLS",
        host + QStringList{u"--listen"_s, u"[::ffff:192.0.2.1]:8037"_s},
        u"--listen [::ffff:192.0.2.1]:8037 is not a loopback address: plain HTTP there needs "
        "--plain-http, or give --tls-cert and --tls-key"_s);
    row("a certificate without its key", host + QStringList{u"--tls-cert"_s, u"c.pem"_s},
        u"--tls-cert needs --tls-key too"_s);
    row("a key without its certificate", host + QStringList{u"--tls-key"_s, u"k.pem"_s},
        u"--tls-key needs --tls-cert too"_s);
    row("TLS and plain HTTP",
        host + QStringList{u"--tls-cert"_s, u"c"_s, u"--tls-key"_s, u"k"_s, u"--plain-http"_s},
        u"--plain-http and --tls-cert exclude each other"_s);
    row("empty token file", host + QStringList{u"--token-file"_s, QString()},
        u"--token-file needs a file name"_s);
    for (const char *timeout : {"0", "0.0001", "3601", "-1", "1,5", "60s"}) {
        QTest::addRow("ack timeout \"%s\"", timeout)
            << host + QStringList{u"--ack-timeout"_s, QString::fromLatin1(timeout)} << QByteArray()
            << u"--ack-timeout takes seconds from 0.001 to 3600 (such as 60 or 2.5), not \"%1\""_s
                   .arg(QString::fromLatin1(timeout));
    }
    row("no attempts", host + QStringList{u"--max-attempts"_s, u"0"_s},
        u"--max-attempts takes a number from 1 to 100, not \"0\""_s);
    row("negative interval", host + QStringList{u"--min-interval"_s, u"-5"_s},
        u"--min-interval takes milliseconds from 0 to 3600000, not \"-5\""_s);
    row("nothing queued", host + QStringList{u"--max-queued"_s, u"0"_s},
        u"--max-queued takes a number from 1 to 100000000, not \"0\""_s);
    for (const char *duration : {"24", "0s", "1w", "1.5h", "h", "1h30m", "36501d"}) {
        QTest::addRow("max age \"%s\"", duration)
            << host + QStringList{u"--max-age"_s, QString::fromLatin1(duration)} << QByteArray()
            << u"--max-age takes a whole number and a unit (s, m, h or d), such as 30s or 24h, "
               "not \"%1\""_s.arg(QString::fromLatin1(duration));
    }
    row("keep", host + QStringList{u"--keep"_s, u"forever"_s},
        u"--keep takes a whole number and a unit (s, m, h or d), such as 30s or 24h, not "
        "\"forever\""_s);
    row("hook with an open quote", host + QStringList{u"--on-receive"_s, u"prog \"a"_s},
        u"--on-receive does not read: a double quote is not closed"_s);
    row("hook without a program", host + QStringList{u"--on-receive"_s, u"  "_s},
        u"--on-receive names no program"_s);
    row("hook with an empty program", host + QStringList{u"--on-receive"_s, u"'' a"_s},
        u"--on-receive names no program"_s);
    row("a stray argument", host + QStringList{u"serve"_s},
        u"unexpected argument \"serve\": the one command is backup"_s);

    row("config file missing", {u"--config"_s, u"/nowhere.conf"_s},
        u"--config: cannot read /nowhere.conf: No such file or directory"_s);
    row("config with an unknown key", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 2: unknown key colour"_s,
        "module-host = h\ncolour = blue\n");
    row("config key of other characters", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 1: a key is an option's name, such as "
        "module-host"_s,
        "Module_Host = h\n");
    row("config naming itself", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 1: unknown key config"_s, "config = x\n");
    row("config key twice", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 3: module-port is given again (first on "
        "line 1)"_s,
        "module-port = 1\nmodule-host = h\nmodule-port = 2\n");
    row("config without =", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 1: no = after the key"_s, "module-host h\n");
    row("config with a section", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 1: a section is [webhook NAME] or [module "
        "NAME], a NAME of 1 to 64 letters, digits, '-', '_' or '.'"_s,
        "[vk37-smsd]\nmodule-host = h\n");
    const auto webhook = [](const QByteArray &lines) {
        return "module-host = h\n[webhook a]\n" + lines;
    };
    const QByteArray good = "url = https://x.example/in\nevents = inbox\nsecret-file = a.s\n";
    row("webhook: a section without a name", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 2: a section is [webhook NAME] or [module "
        "NAME], a NAME of 1 to 64 letters, digits, '-', '_' or '.'"_s,
        "module-host = h\n[webhook]\n");
    row("webhook: a section twice", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 6: [webhook a] is given again (first on "
        "line 2)"_s,
        webhook(good) + "[webhook a]\n");
    row("webhook: an unknown key", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 6: unknown key colour in [webhook a] (it "
        "takes url, events, secret-file, timeout, ca-file and plain-http)"_s,
        webhook(good + "colour = red\n"));
    row("webhook: an option in a section", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 6: unknown key max-age in [webhook a] (it "
        "takes url, events, secret-file, timeout, ca-file and plain-http)"_s,
        webhook(good + "max-age = 1h\n"));
    for (const char *needed : {"url", "events", "secret-file"}) {
        QByteArray lines;
        for (const QByteArray &line : good.split('\n'))
            if (!line.isEmpty() && !line.startsWith(QByteArray(needed) + " "))
                lines += line + '\n';
        QTest::addRow("webhook: no %s", needed)
            << QStringList{u"--config"_s, ConfigPath} << webhook(lines)
            << u"--config /etc/vk37-smsd/vk37-smsd.conf: [webhook a] needs %1"_s.arg(
                   QString::fromLatin1(needed));
    }
    const QString urlTakes = u"[webhook a] url (/etc/vk37-smsd/vk37-smsd.conf line 3) takes an "
                             "http or https URL, such as https://example.org/sms, not \"%1\""_s;
    for (const char *url : {"ftp://x.example/in", "https://", "x.example/in", "https://x y/",
                            "file:///etc/passwd", "https://x.example/#top"})
        QTest::addRow("webhook: url %s", url)
            << QStringList{u"--config"_s, ConfigPath}
            << webhook("url = " + QByteArray(url) + "\nevents = inbox\nsecret-file = a.s\n")
            << urlTakes.arg(QString::fromLatin1(url));
    row("webhook: plain http elsewhere than loopback", {u"--config"_s, ConfigPath},
        u"[webhook a] url (/etc/vk37-smsd/vk37-smsd.conf line 3) is plain http to an address "
        "other than loopback: use https, or plain-http = yes"_s,
        webhook("url = http://192.0.2.9/in\nevents = inbox\nsecret-file = a.s\n"));
    row("webhook: a password in the url", {u"--config"_s, ConfigPath},
        u"[webhook a] url (/etc/vk37-smsd/vk37-smsd.conf line 3) holds a user or password: the "
        "signature tells the receiver who sent it, keep no secret in the URL"_s,
        webhook("url = https://u:p@x.example/in\nevents = inbox\nsecret-file = a.s\n"));
    row("webhook: an unknown event", {u"--config"_s, ConfigPath},
        u"[webhook a] events (/etc/vk37-smsd/vk37-smsd.conf line 4) names an unknown event "
        "\"delivered\" (inbox, message, or the states queued, sending, sent, failed, uncertain, "
        "cancelled and expired)"_s,
        webhook("url = https://x.example/in\nevents = sent delivered\nsecret-file = a.s\n"));
    row("webhook: no event", {u"--config"_s, ConfigPath},
        u"[webhook a] events (/etc/vk37-smsd/vk37-smsd.conf line 4) names no event"_s,
        webhook("url = https://x.example/in\nevents = ,\nsecret-file = a.s\n"));
    row("webhook: a timeout", {u"--config"_s, ConfigPath},
        u"[webhook a] timeout (/etc/vk37-smsd/vk37-smsd.conf line 6) takes seconds from 0.001 "
        "to 300 (such as 10 or 2.5), not \"forever\""_s,
        webhook(good + "timeout = forever\n"));
    row("webhook: plain-http not a flag", {u"--config"_s, ConfigPath},
        u"[webhook a] plain-http (/etc/vk37-smsd/vk37-smsd.conf line 6) takes true or false, "
        "not \"maybe\""_s,
        webhook(good + "plain-http = maybe\n"));
    row("webhook max age", {u"--webhook-max-age"_s, u"1y"_s, u"--module-host"_s, u"h"_s},
        u"--webhook-max-age takes a whole number and a unit (s, m, h or d), such as 30s or 24h, "
        "not \"1y\""_s);
    row("config with an option's dashes", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 1: --module-host: write the key without "
        "dashes"_s,
        "--module-host = h\n");
    row("config not UTF-8", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf the file is not UTF-8"_s,
        "module-host = caf\xE9\n");
    row("a bad value in the file names its line", {u"--config"_s, ConfigPath},
        u"max-attempts (/etc/vk37-smsd/vk37-smsd.conf line 2) takes a number from 1 to 100, not "
        "\"lots\""_s,
        "module-host = h\nmax-attempts = lots\n");
    row("a flag in the file", {u"--config"_s, ConfigPath},
        u"udp (/etc/vk37-smsd/vk37-smsd.conf line 2) takes true or false, not \"maybe\""_s,
        "module-host = h\nudp = maybe\n");
    // A pool's bad input: one line naming the option and its value.
    const QStringList two = {u"--module"_s, u"cm1=127.0.0.1:4001"_s, u"--module"_s,
                             u"cm2=127.0.0.1:4002"_s};
    const QString moduleForm =
        u"--module takes NAME=HOST[:PORT][,udp][,local-port=L][,limit=N/W]...[,min-interval=MS], "
        "not \"%1\""_s;
    row("module without =", {u"--module"_s, u"cm1"_s}, moduleForm.arg(u"cm1"_s));
    row("module with an unknown item", {u"--module"_s, u"cm1=h,colour=red"_s},
        moduleForm.arg(u"cm1=h,colour=red"_s));
    row("module without a host", {u"--module"_s, u"cm1=:1234"_s},
        u"--module \"cm1=:1234\": the module's HOST is needed (there is no default)"_s);
    row("module name", {u"--module"_s, u"c m=h"_s},
        u"--module \"c m=h\": a NAME is 1 to 64 letters, digits, '-', '_' or '.'"_s);
    row("module port", {u"--module"_s, u"cm1=h:0"_s},
        u"--module cm1 port takes a port from 1 to 65535, not \"0\""_s);
    row("module local port without udp", {u"--module"_s, u"cm1=h,local-port=9"_s},
        u"--module cm1 local-port is the local UDP port: it needs udp"_s);
    row("duplicate module name", two + QStringList{u"--module"_s, u"cm1=127.0.0.1:4003"_s},
        u"--module \"cm1=127.0.0.1:4003\" names the module cm1 again (first --module "
        "\"cm1=127.0.0.1:4001\")"_s);
    row("two modules on one address", two + QStringList{u"--module"_s, u"cm3=127.0.0.1:4001"_s},
        u"--module \"cm3=127.0.0.1:4001\" is on the same address and port as the module cm1 "
        "(127.0.0.1:4001)"_s);
    row("two modules on one local port",
        {u"--module"_s, u"cm1=h1,udp"_s, u"--module"_s, u"cm2=h2,udp"_s},
        u"--module \"cm2=h2,udp\" takes the same local UDP port as the module cm1 (1000)"_s);
    row("a module in the file and on the command line",
        {u"--config"_s, ConfigPath, u"--module"_s, u"cm1=127.0.0.1:4001"_s},
        u"[module cm1] (/etc/vk37-smsd/vk37-smsd.conf) names the module cm1 again (first "
        "--module \"cm1=127.0.0.1:4001\")"_s,
        "[module cm1]\nhost = 127.0.0.2\n");
    row("a module section without a host", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf: [module cm1] needs host"_s,
        "[module cm1]\nport = 4001\n");
    row("a module section's unknown key", {u"--config"_s, ConfigPath},
        u"--config /etc/vk37-smsd/vk37-smsd.conf line 3: unknown key name in [module cm1] (it "
        "takes host, port, udp, local-port, limit and min-interval)"_s,
        "[module cm1]\nhost = h\nname = x\n");
    for (const char *limit : {"100", "100/w", "0/h", "100/h 50/h", "-1/d", "100/ h", ",", "1e3/h",
                              "99999999/min"}) {
        const QString value = QString::fromLatin1(limit);
        QTest::addRow("limit \"%s\"", limit)
            << QStringList{u"--config"_s, ConfigPath}
            << "[module cm1]\nhost = h\nlimit = " + QByteArray(limit) + "\n"
            << u"[module cm1] limit (/etc/vk37-smsd/vk37-smsd.conf line 3) takes %1, not \"%2\""_s
                   .arg(value == u"100/h 50/h"_s ? u"each window (min, h, d) once"_s
                        : value == u","_s
                            ? u"a limit such as 100/min, 100/h or 500/d"_s
                            : u"limits such as 100/min, 100/h or 500/d (from 1 to 10000000 a "
                              "window)"_s,
                        value);
    }
    row("limit on the command line", {u"--module"_s, u"cm1=h,limit=5/y"_s},
        u"--module cm1 limit takes limits such as 100/min, 100/h or 500/d (from 1 to 10000000 a "
        "window), not \"5/y\""_s);
    row("module and module-host", two + QStringList{u"--module-host"_s, u"h"_s},
        u"--module-host is the one module's: with --module or [module NAME] each module has its "
        "own"_s);
    row("a pool on PostgreSQL", two + QStringList{u"--database"_s, u"postgresql://db/sms"_s},
        u"--module is given 2 times: a PostgreSQL store's gateway drives one module (a fleet "
        "runs a gateway per module); a pool needs an SQLite store"_s);
    const QString routeTakes = u"--route takes \"PREFIX... -> MODULE...\" (such as +86134 13 -> "
                               "cm1 cm2), not \"%1\""_s;
    for (const char *route : {"13 cm1", "-> cm1", "13 ->", "13 -> cm1 -> cm2", ""})
        QTest::addRow("route \"%s\"", route)
            << two + QStringList{u"--route"_s, QString::fromLatin1(route)} << QByteArray()
            << routeTakes.arg(QString::fromLatin1(route));
    row("route with a bad prefix", two + QStringList{u"--route"_s, u"13x -> cm1"_s},
        u"--route names \"13x\", not a prefix of a number (1 to 20 digits, an optional leading "
        "+)"_s);
    row("route to an unknown module", two + QStringList{u"--route"_s, u"13 -> cm1 cm9"_s},
        u"--route names an unknown module \"cm9\""_s);
    row("route line to an unknown module", two + QStringList{u"--config"_s, ConfigPath},
        u"route (/etc/vk37-smsd/vk37-smsd.conf line 2) names an unknown module \"cm3\""_s,
        "route = 13 -> cm1\nroute = 15 -> cm3\n");
    row("blocked-after", host + QStringList{u"--blocked-after"_s, u"0"_s},
        u"--blocked-after takes a number from 1 to 1000, not \"0\""_s);
    row("the host empty in the file", {u"--config"_s, ConfigPath},
        u"module-host (/etc/vk37-smsd/vk37-smsd.conf line 1) is needed: the module's address (there is no default)"_s,
        "module-host =\n");
}

void TstGatewayConfiguration::refused()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, file);
    QFETCH(QString, error);

    const ParsedConfiguration parsed =
        parseConfiguration(command(options), environment(file, StateDirectory));
    QVERIFY(std::holds_alternative<UsageError>(parsed));
    QCOMPARE(std::get<UsageError>(parsed).message, error);
    QVERIFY(!error.contains(u'\n'));
}

void TstGatewayConfiguration::helpVersionAndBackup()
{
    const Environment env =
        environment("module-host = h\ndatabase = sqlite:/srv/gw.sqlite\n", StateDirectory);
    QVERIFY(std::holds_alternative<HelpRequested>(parseConfiguration(command({u"-h"_s}), env)));
    QVERIFY(std::holds_alternative<VersionRequested>(
        parseConfiguration(command({u"--version"_s}), env)));

    // The help names every option the file may hold, and the command.
    const QString help = helpText();
    for (const char *option :
         {"--module-host", "--module-port", "--udp",          "--local-port",   "--name",
          "--database",    "--listen",      "--tls-cert",     "--tls-key",      "--plain-http",
          "--token-file",  "--ack-timeout", "--max-attempts", "--min-interval", "--max-queued",
          "--max-age",     "--keep",        "--on-receive",   "--log-numbers",  "--config",
          "backup",        "Exit status:"})
        QVERIFY2(help.contains(QLatin1StringView(option)), option);

    // The backup needs no module; its database from the option, the file or the default.
    auto backup = parseConfiguration(
        command({u"backup"_s, u"--database"_s, u"sqlite:gw.sqlite"_s, u"copy.sqlite"_s}), env);
    QVERIFY(std::holds_alternative<BackupRequest>(backup));
    QCOMPARE(std::get<BackupRequest>(backup).database.sqlitePath, StateDirectory + u"/gw.sqlite"_s);
    QCOMPARE(std::get<BackupRequest>(backup).file, CurrentDirectory + u"/copy.sqlite"_s);

    backup =
        parseConfiguration(command({u"backup"_s, u"--config"_s, ConfigPath, u"/tmp/c"_s}), env);
    QVERIFY(std::holds_alternative<BackupRequest>(backup));
    QCOMPARE(std::get<BackupRequest>(backup).database.sqlitePath, u"/srv/gw.sqlite"_s);
    QCOMPARE(std::get<BackupRequest>(backup).file, u"/tmp/c"_s);

    backup = parseConfiguration(command({u"backup"_s, u"c"_s}), env);
    QVERIFY(std::holds_alternative<BackupRequest>(backup));
    QCOMPARE(std::get<BackupRequest>(backup).database.sqlitePath,
             StateDirectory + u"/vk37-smsd.sqlite"_s);

    const auto refusal = [&env](const QStringList &options) {
        const auto parsed = parseConfiguration(command(options), env);
        return std::holds_alternative<UsageError>(parsed) ? std::get<UsageError>(parsed).message
                                                          : QString();
    };
    QCOMPARE(refusal({u"backup"_s}), u"backup needs the FILE to write the copy to"_s);
    QCOMPARE(refusal({u"backup"_s, u"a"_s, u"b"_s}),
             u"unexpected argument \"b\" after backup's FILE"_s);
    QCOMPARE(refusal({u"backup"_s, u"--module-host"_s, u"h"_s, u"a"_s}),
             u"--module-host is not an option of backup"_s);
}

void TstGatewayConfiguration::commandWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("error");

    auto words = [](const char *name, const QString &text, const QStringList &expected) {
        QTest::newRow(name) << text << expected << QString();
    };
    auto error = [](const char *name, const QString &text, const QString &expected) {
        QTest::newRow(name) << text << QStringList() << expected;
    };
    words("empty", QString(), {});
    words("blanks between words", u" a \t b  "_s, {u"a"_s, u"b"_s});
    words("single quotes keep all", uR"('a "b" \c $d')"_s, {uR"(a "b" \c $d)"_s});
    words("double quotes: \\\" and \\\\ only", uR"("a \"b\" \\ \c $d")"_s, {uR"(a "b" \ \c $d)"_s});
    words("backslash outside quotes", uR"(a\ b \' \" \\)"_s, {u"a b"_s, u"'"_s, u"\""_s, u"\\"_s});
    words("pieces join", uR"(a'b c'"d e"f)"_s, {u"ab cd ef"_s});
    words("empty quotes are a word", uR"(a "" '')"_s, {u"a"_s, QString(), QString()});
    words("shell characters are data", uR"(a;b|c>d<e `f` $(g) * ~ #h)"_s,
          {u"a;b|c>d<e"_s, u"`f`"_s, u"$(g)"_s, u"*"_s, u"~"_s, u"#h"_s});
    words("not ASCII", u"程序 参数"_s, {u"程序"_s, u"参数"_s});
    error("open single quote", u"a 'b"_s, u"a single quote is not closed"_s);
    error("open double quote", u"a \"b\\\""_s, u"a double quote is not closed"_s);
    error("last backslash", u"a \\"_s, u"a backslash ends the command"_s);
    error("line break", u"a\nb"_s, u"a control character (U+000a) is in the command"_s);
    error("delete", u"a\x7f"_s, u"a control character (U+007F) is in the command"_s);
}

void TstGatewayConfiguration::commandWords()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    QFETCH(QString, error);

    const auto split = splitCommandWords(text);
    if (error.isEmpty()) {
        QVERIFY(std::holds_alternative<QStringList>(split));
        QCOMPARE(std::get<QStringList>(split), words);
    } else {
        QVERIFY(std::holds_alternative<CommandWordsError>(split));
        QCOMPARE(std::get<CommandWordsError>(split).message, error);
    }
}

void TstGatewayConfiguration::reload_data()
{
    QTest::addColumn<Configuration>("reread");
    QTest::addColumn<QStringList>("applied");
    QTest::addColumn<QStringList>("needsRestart");

    QTest::newRow("nothing changed") << defaults() << QStringList() << QStringList();
    QTest::newRow("the hook, pacing, limits and logging") << with([](Configuration &c) {
        c.onReceive = {u"/bin/true"_s};
        c.minInterval = 500ms;
        c.ackTimeout = 10s;
        c.maxAttempts = 5;
        c.maxQueued = 7;
        c.maxAge = 1h;
        c.keep = 1h;
        c.logNumbers = true;
    }) << QStringList{u"ack-timeout"_s, u"max-attempts"_s, u"min-interval"_s, u"max-queued"_s,
                      u"max-age"_s,     u"keep"_s,         u"on-receive"_s,   u"log-numbers"_s}
                                                          << QStringList();
    QTest::newRow("the link, the store and HTTP wait for a restart") << with([](Configuration &c) {
        c.moduleHost = u"192.0.2.8"_s;
        c.modulePort = 1;
        c.udp = true;
        c.localPort = 2000;
        c.name = u"other"_s;
        c.database.sqlitePath = u"/x"_s;
        c.listen.port = 1;
        c.tlsCertificate = u"/c"_s;
        c.tlsKey = u"/k"_s;
        c.plainHttp = true;
        c.tokenFile = u"/t"_s;
    }) << QStringList() << QStringList{u"module-host"_s, u"module-port"_s, u"udp"_s,
                                       u"local-port"_s,  u"name"_s,        u"database"_s,
                                       u"listen"_s,      u"tls-cert"_s,    u"tls-key"_s,
                                       u"plain-http"_s,  u"token-file"_s};
    QTest::newRow("both at once") << with([](Configuration &c) {
        c.modulePort = 9;
        c.minInterval = 1ms;
    }) << QStringList{u"min-interval"_s}
                                  << QStringList{u"module-port"_s};
}

void TstGatewayConfiguration::reload()
{
    QFETCH(Configuration, reread);
    QFETCH(QStringList, applied);
    QFETCH(QStringList, needsRestart);

    const Configuration running = defaults();
    const ReloadPlan plan = planReload(running, reread);
    QCOMPARE(plan.applied, applied);
    QCOMPARE(plan.needsRestart, needsRestart);

    // What is applied comes from the new configuration; the rest stays as it runs.
    Configuration expected = running;
    expected.onReceive = reread.onReceive;
    expected.minInterval = reread.minInterval;
    expected.ackTimeout = reread.ackTimeout;
    expected.maxAttempts = reread.maxAttempts;
    expected.maxQueued = reread.maxQueued;
    expected.maxAge = reread.maxAge;
    expected.keep = reread.keep;
    expected.logNumbers = reread.logNumbers;
    QCOMPARE(describe(plan.next), describe(expected));
}

void TstGatewayConfiguration::passwordNotShown()
{
    // A password stands in the URL on the command line or in the configuration: refused,
    // without repeating it. libpq takes it from PGPASSFILE or PGPASSWORD instead.
    for (const QString &url : {u"postgresql://gw:s3cret@db.example:5432/sms"_s,
                               u"postgresql://gw@db.example:5432/sms?password=s3cret"_s}) {
        const auto parsed = parseConfiguration(
            command({u"--module-host"_s, u"h"_s, u"--name"_s, u"a"_s, u"--database"_s, url}),
            environment({}, StateDirectory));
        QVERIFY(std::holds_alternative<UsageError>(parsed));
        QCOMPARE(std::get<UsageError>(parsed).message,
                 u"--database (a PostgreSQL URL) holds a password: give it through PGPASSFILE "
                 "(~/.pgpass) or PGPASSWORD, never in the URL"_s);
    }
    // Any parameter that holds a secret, in any case: refused, naming the parameter only.
    for (const QString &key : {u"PASSWORD"_s, u"Password"_s, u"sslpassword"_s, u"SSLPASSWORD"_s}) {
        const auto secret = parseConfiguration(
            command({u"--module-host"_s, u"h"_s, u"--name"_s, u"a"_s, u"--database"_s,
                     u"postgresql://gw@db.example/sms?%1=s3cret"_s.arg(key)}),
            environment({}, StateDirectory));
        QVERIFY(std::holds_alternative<UsageError>(secret));
        QCOMPARE(std::get<UsageError>(secret).message,
                 u"--database (a PostgreSQL URL) holds a secret (?%1=): it would stand in the "
                 "configuration and the log; give a password through PGPASSFILE (~/.pgpass) or "
                 "PGPASSWORD, a client key through sslkey without a passphrase, never in the "
                 "URL"_s.arg(key));
    }
    // The log and the status show the values of a few parameters only.
    const auto parsed = parseConfiguration(
        command({u"--module-host"_s, u"h"_s, u"--name"_s, u"a"_s, u"--database"_s,
                 u"postgresql://gw@db.example:5432/sms?sslmode=require&sslkey=/k/gw.key"
                 "&options=-c%20search_path%3Dx&application_name=gw1&connect_timeout=3"_s}),
        environment({}, StateDirectory));
    QVERIFY(std::holds_alternative<Configuration>(parsed));
    QCOMPARE(std::get<Configuration>(parsed).database.displayText(),
             u"postgresql (user=gw host=db.example port=5432 dbname=sms sslmode=require "
             "sslkey=… options=… application_name=gw1 connect_timeout=3)"_s);

    // A refused URL is not repeated: it may hold a password.
    const auto refused = parseConfiguration(
        command({u"--module-host"_s, u"h"_s, u"--database"_s, u"mysql://gw:s3cret@db/x"_s}),
        environment({}, StateDirectory));
    QVERIFY(std::holds_alternative<UsageError>(refused));
    QVERIFY(!std::get<UsageError>(refused).message.contains(u"s3cret"_s));
}

QTEST_GUILESS_MAIN(TstGatewayConfiguration)
#include "tst_gateway_configuration.moc"
