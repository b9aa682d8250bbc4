// The vk37-smsd program as an operator runs it: its exit statuses, SIGTERM and SIGHUP, backup
// while it runs, and the receive hook, with the real module emulator on 127.0.0.1.

#include "emulator_process.h"
#include "gateway_process.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <QFileInfo>
#include <QTcpServer>

#include <csignal>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// The umask of a shell run by hand, for the test's life; the gateway inherits it.
class HandUmask
{
public:
    HandUmask() : m_old(::umask(022)) {}
    ~HandUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

QFileDevice::Permissions ownerOnly()
{
    return QFileDevice::ReadOwner | QFileDevice::WriteOwner;
}

// Its permissions as the file system holds them (the owner's, group's and others').
QFileDevice::Permissions modeOf(const QString &path)
{
    return QFileInfo(path).permissions() &
           ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

} // namespace

class TstGatewayDaemon : public QObject
{
    Q_OBJECT

private slots:
    void refusesToStart_data();
    void refusesToStart();
    void stopsOnTerm_data();
    void stopsOnTerm();
    void hangupAppliesTheFile();
    void backupWhileRunning();
    void storeIsOneGatewaysAndPrivate();
    void inFlightUnderAnotherNameIsRecovered();
    void hookGetsTheTextAsData();
};

void TstGatewayDaemon::refusesToStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line");

    QTest::newRow("a bad option") << QStringList{u"--module-host"_s, u"127.0.0.1"_s,
                                                 u"--max-attempts"_s, u"zero"_s}
                                  << 2 << u"--max-attempts"_s;
    QTest::newRow("no module address")
        << QStringList{u"--listen"_s, u"127.0.0.1:8037"_s} << 2 << u"--module-host"_s;
    QTest::newRow("plain HTTP off loopback")
        << QStringList{u"--module-host"_s, u"127.0.0.1"_s, u"--listen"_s, u"0.0.0.0:8037"_s} << 2
        << u"--plain-http"_s;
    QTest::newRow("a store that cannot be opened")
        << QStringList{u"--module-host"_s, u"127.0.0.1"_s, u"--database"_s,
                       u"sqlite:/nonexistent/folder/s.sqlite"_s}
        << 1 << u"the store /nonexistent/folder/s.sqlite cannot be opened: "_s;
    // It would fail for every SMS.
    QTest::newRow("a hook that does not exist")
        << QStringList{u"--module-host"_s, u"127.0.0.1"_s, u"--on-receive"_s,
                       u"/nonexistent/hook --flag"_s}
        << 2 << u"vk37-smsd: --on-receive: /nonexistent/hook does not exist (see --help)"_s;
    QTest::newRow("a hook that is not executable")
        << QStringList{u"--module-host"_s, u"127.0.0.1"_s, u"--on-receive"_s, u"/etc/passwd"_s}
        << 2 << u"vk37-smsd: --on-receive: /etc/passwd is not an executable file"_s;
    QTest::newRow("a hook not in PATH")
        << QStringList{u"--module-host"_s, u"127.0.0.1"_s, u"--on-receive"_s,
                       u"no-such-vk37-hook"_s}
        << 2 << u"--on-receive: no-such-vk37-hook does not exist"_s;
}

// A configuration that cannot run ends the program before it serves, with one line saying why.
void TstGatewayDaemon::refusesToStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, line);

    GatewayProcess gateway;
    gateway.launch(arguments);
    QVERIFY(gateway.waitForExit());
    QCOMPARE(gateway.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process.exitCode(), status);
    const QStringList lines = gateway.logLines();
    const QStringList errors = lines.filter(QRegularExpression(u"error|vk37-smsd: "_s));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.front().contains(line), qPrintable(errors.front()));
}

void TstGatewayDaemon::stopsOnTerm_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

// Nothing in flight: the signal ends it at once, with status 0, the token never in the log.
void TstGatewayDaemon::stopsOnTerm()
{
    QFETCH(int, signalNumber);
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    QVERIFY(gateway.start(emulator.tcpPort()));
    QVERIFY(gateway.waitForLog(QRegularExpression(u"link up to 127\\.0\\.0\\.1:\\d+/tcp$"_s)));

    gateway.signal(signalNumber);
    QVERIFY(gateway.waitForExit());
    QCOMPARE(gateway.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.process.exitCode(), 0);
    const QString log = gateway.logLines().join(u'\n');
    QVERIFY(log.contains(u"token file %1 created: 1 token(s)"_s.arg(gateway.tokenFilePath())));
    QVERIFY(!log.contains(QString::fromLatin1(gateway.token())));
    QVERIFY(log.endsWith(u"every part stopped: exiting"_s));
}

// SIGHUP reads the --config file again: pacing and the hook change at once and the log says
// so; the module's address waits for a restart, and says that too.
void TstGatewayDaemon::hangupAppliesTheFile()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    const QString config = gateway.writeConfig("min-interval = 0\n");
    QVERIFY(gateway.start(emulator.tcpPort(), {u"--config"_s, config}));

    const QString hookInput = gateway.statePath(u"hook-input"_s);
    const QByteArray changed =
        "min-interval = 250\non-receive = /usr/bin/tee -a " + hookInput.toUtf8() + "\n";
    gateway.writeConfig(changed);
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForLog(QRegularExpression(
        u"notice: configuration read again: applied min-interval, on-receive$"_s)));
    // The new hook runs for the next SMS.
    emulator.command(u"sms 10086 after the reload"_s);
    QTRY_VERIFY_WITH_TIMEOUT(QFile(hookInput).size() > 0, 10000);

    gateway.writeConfig(changed + "name = another\n");
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForLog(QRegularExpression(
        u"warning: configuration read again: applied nothing; needs a restart: name$"_s)));

    gateway.writeConfig("min-interval = soon\n");
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForLog(QRegularExpression(
        u"error: configuration not read again, the running one kept: .*min-interval"_s)));
    gateway.writeConfig("on-receive = /nonexistent/hook\n");
    gateway.signal(SIGHUP);
    QVERIFY(gateway.waitForLog(QRegularExpression(
        u"error: configuration not read again, the running one kept: --on-receive: "
        "/nonexistent/hook does not exist$"_s)));

    // Still serving.
    const auto health = gateway.request("GET", "/healthz");
    QVERIFY(health);
    QCOMPARE(health->status, 200);
    gateway.signal(SIGTERM);
    QVERIFY(gateway.waitForExit());
    QCOMPARE(gateway.process.exitCode(), 0);
}

// `vk37-smsd backup` beside a running gateway: a copy that is a whole store, with every message
// answered 201 before it.
void TstGatewayDaemon::backupWhileRunning()
{
    const HandUmask umask;
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    QVERIFY(gateway.start(emulator.tcpPort()));
    for (int i = 0; i < 20; ++i) {
        const auto created = gateway.submit(u"10086"_s, u"before the backup %1"_s.arg(i));
        QVERIFY(created);
        QCOMPARE(created->status, 201);
    }

    const QString copy = gateway.statePath(u"copy.sqlite"_s);
    QProcess backup;
    backup.start(GatewayProcess::program(),
                 {u"backup"_s, u"--database"_s, u"sqlite:"_s + gateway.databasePath(), copy});
    QVERIFY(backup.waitForFinished(10000));
    QCOMPARE(backup.exitCode(), 0);
    QVERIFY2(backup.readAllStandardError().contains("written to " + copy.toUtf8()),
             "the backup's line");
    QCOMPARE(modeOf(copy), ownerOnly());

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"copy"_s);
        db.setDatabaseName(copy);
        QVERIFY(db.open());
        QSqlQuery check(u"PRAGMA integrity_check"_s, db);
        QVERIFY(check.next());
        QCOMPARE(check.value(0).toString(), u"ok"_s);
        QSqlQuery count(u"SELECT COUNT(*) FROM messages"_s, db);
        QVERIFY(count.next());
        QCOMPARE(count.value(0).toInt(), 20);
    }
    QSqlDatabase::removeDatabase(u"copy"_s);

    // A second backup to the same file is refused: nothing is overwritten.
    backup.start(GatewayProcess::program(),
                 {u"backup"_s, u"--database"_s, u"sqlite:"_s + gateway.databasePath(), copy});
    QVERIFY(backup.waitForFinished(10000));
    QCOMPARE(backup.exitCode(), 1);
}

// Started by hand (umask 022), the store and the files beside it are its owner's alone; a second
// gateway on the same file (another --listen) is refused, naming the first one's PID.
void TstGatewayDaemon::storeIsOneGatewaysAndPrivate()
{
    const HandUmask umask;
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess first;
    QVERIFY(first.start(emulator.tcpPort()));
    const QString store = first.databasePath();
    for (const QString &path : {store, store + u"-wal"_s, store + u"-shm"_s, store + u".lock"_s}) {
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        QCOMPARE(modeOf(path), ownerOnly());
    }

    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    GatewayProcess second;
    second.launch({u"--module-host"_s, u"127.0.0.1"_s, u"--module-port"_s,
                   QString::number(emulator.tcpPort()), u"--listen"_s,
                   u"127.0.0.1:%1"_s.arg(port), u"--database"_s, u"sqlite:"_s + store});
    QVERIFY(second.waitForExit());
    QCOMPARE(second.process.exitCode(), 1);
    const QStringList errors = second.logLines().filter(u"error"_s);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.front().endsWith(
                 u"the store %1 is in use by another vk37-smsd (PID %2): an SQLite store is one "
                 "gateway's"_s.arg(store)
                     .arg(first.process.processId())),
             qPrintable(errors.front()));

    // The first serves on, and takes the store again after a restart.
    QCOMPARE(first.request("GET", "/healthz")->status, 200);
    first.kill();
    QVERIFY(first.start(emulator.tcpPort()));
}

// A part in flight under the name the gateway had before its module moved (the default name
// follows --module-host and --module-port): at the next start it is uncertain, with a warning
// that names the old name, and the recipient's next message goes out instead of waiting behind it.
void TstGatewayDaemon::inFlightUnderAnotherNameIsRecovered()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    // No module there: the message stays queued.
    QVERIFY(gateway.start(1, {u"--name"_s, u"old-module"_s}));
    const auto created = gateway.submit(u"10086"_s, u"in flight when it was killed"_s);
    QVERIFY(created);
    QCOMPARE(created->status, 201);
    const qint64 orphan = jsonObject(*created).value(u"id"_s).toInteger();
    gateway.kill();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"orphan"_s);
        db.setDatabaseName(gateway.databasePath());
        QVERIFY(db.open());
        QSqlQuery mark(db);
        QVERIFY(mark.prepare(u"UPDATE messages SET state = 'sending', part_in_flight = 0,"
                             " module = 'old-module' WHERE id = ?"_s));
        mark.addBindValue(orphan);
        QVERIFY(mark.exec());
        QCOMPARE(mark.numRowsAffected(), 1);
    }
    QSqlDatabase::removeDatabase(u"orphan"_s);

    QVERIFY(gateway.start(emulator.tcpPort()));
    QVERIFY(gateway.waitForLog(QRegularExpression(
        u"warning: 1 part\\(s\\) were in flight under another name \\(old-module\\), not this "
        "gateway's \\(127\\.0\\.0\\.1:\\d+\\), and are uncertain now: "_s)));
    const auto recovered = gateway.waitFinal(orphan, 1);
    QVERIFY(recovered);
    QCOMPARE(recovered->value(u"state"_s).toString(), u"uncertain"_s);
    const auto next = gateway.submit(u"10086"_s, u"the next one"_s);
    QVERIFY(next);
    QCOMPARE(next->status, 201);
    const auto sent = gateway.waitFinal(jsonObject(*next).value(u"id"_s).toInteger());
    QVERIFY(sent);
    QCOMPARE(sent->value(u"state"_s).toString(), u"sent"_s);
}

// An SMS whose text would run commands in a shell reaches the hook as data on its standard
// input; nothing runs it.
void TstGatewayDaemon::hookGetsTheTextAsData()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    GatewayProcess gateway;
    const QString out = gateway.statePath(u"hook-input"_s);
    const QString trap = gateway.statePath(u"created-by-a-shell"_s);
    QVERIFY(gateway.start(emulator.tcpPort(), {u"--on-receive"_s, u"/usr/bin/tee -a "_s + out}));
    QVERIFY(gateway.waitForLog(QRegularExpression(u"link up to "_s)));

    const QString text = u"$(touch %1) `touch %1` \\\"quoted\\\" 'single'\\nline two"_s.arg(trap);
    emulator.command(u"sms 10086 \"%1\""_s.arg(text));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out) && QFile(out).size() > 0, 10000);
    QVERIFY(gateway.waitForLog(QRegularExpression(u"hook .*exit"_s)));

    QFile input(out);
    QVERIFY(input.open(QIODevice::ReadOnly));
    const QJsonObject entry = QJsonDocument::fromJson(input.readAll()).object();
    QCOMPARE(entry.value(u"from"_s).toString(), u"10086"_s);
    QCOMPARE(entry.value(u"text"_s).toString(),
             u"$(touch %1) `touch %1` \"quoted\" 'single'\nline two"_s.arg(trap));
    QVERIFY(!QFile::exists(trap));
}

QTEST_GUILESS_MAIN(TstGatewayDaemon)
#include "tst_gateway_daemon.moc"
