// The program's shell: what ends it before it runs, and the signals while it runs: a SIGHUP
// reading the configuration file again, a stop asked for once and then again.

#include "program/shell.h"

#include <QBuffer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace gateway::program;
using gateway::base::Log;

// Runs the program's shell inside the test process and compares its output byte for byte. The
// first test parses a command line and passes the result to the function that may end the program,
// with buffers in place of the output and error streams. The other two build a shell with a log on
// a buffer, raise real signals at the process and watch the shell's Qt signals with spies. A
// raised signal takes effect only once the event loop turns, so the checks after it wait with the
// QTRY macros before they read the log.
class TstGatewayShell : public QObject
{
    Q_OBJECT

private slots:
    // systemd passes the address for a service's notifications in this variable. It is removed
    // before each test, so a run started under a service manager cannot have the tests' notifiers
    // report to it.
    void init() { qunsetenv("NOTIFY_SOCKET"); }
    void finishWithoutRunning_data();
    void finishWithoutRunning();
    void hangupReadsTheFileAgain();
    void stopOnceThenAtOnce();

private:
    // Replaces the whole file and answers false on a short write. The file closes as the function
    // returns, so the text is out before the caller raises SIGHUP.
    static bool write(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(text) == text.size();
    }
};

void TstGatewayShell::finishWithoutRunning_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("journal");
    // The exit status, or -1 when the call returns no status and the program would go on to run.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");

    QTest::newRow("version") << QStringList{u"--version"_s} << false << 0
                             << QByteArray("vk37-smsd " VK37_VERSION "\n") << QByteArray();
    QTest::newRow("a bad option on a terminal")
        << QStringList{u"--module-host"_s, u"h"_s, u"--module-port"_s, u"0"_s} << false << 2
        << QByteArray()
        << QByteArray("vk37-smsd: --module-port takes a port from 1 to 65535, not \"0\" (see "
                      "--help)\n");
    QTest::newRow("a bad option to the journal")
        << QStringList{u"--colour"_s} << true << 2 << QByteArray()
        << QByteArray("<3>unknown option --colour (see --help)\n");
    QTest::newRow("a configuration runs")
        << QStringList{u"--module-host"_s, u"h"_s} << false << -1 << QByteArray() << QByteArray();
    QTest::newRow("a backup runs")
        << QStringList{u"backup"_s, u"f"_s} << false << -1 << QByteArray() << QByteArray();
}

void TstGatewayShell::finishWithoutRunning()
{
    QFETCH(QStringList, options);
    QFETCH(bool, journal);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    QBuffer outBuffer;
    QBuffer errBuffer;
    outBuffer.open(QIODevice::WriteOnly);
    errBuffer.open(QIODevice::WriteOnly);
    const auto parsed =
        parseConfiguration(QStringList{u"vk37-smsd"_s} + options, Environment::ofProcess());
    // The qualified name is needed: inside the class, the test slot of the same name hides the
    // free function.
    const auto finished = gateway::program::finishWithoutRunning(
        parsed, outBuffer, errBuffer, journal ? Log::Form::Journal : Log::Form::Plain);
    QCOMPARE(finished.value_or(-1), status);
    QCOMPARE(outBuffer.data(), out);
    QCOMPARE(errBuffer.data(), err);
}

void TstGatewayShell::hangupReadsTheFileAgain()
{
    QTemporaryDir directory;
    const QString config = directory.filePath(u"vk37-smsd.conf"_s);
    QVERIFY(write(config, "module-host = 127.0.0.1\n"));
    const QStringList arguments = {u"vk37-smsd"_s, u"--config"_s, config, u"--max-attempts"_s,
                                   u"5"_s};
    const auto parsed = parseConfiguration(arguments, Environment::ofProcess());
    QVERIFY(std::holds_alternative<Configuration>(parsed));

    QBuffer logged;
    logged.open(QIODevice::WriteOnly);
    Log log(logged, Log::Form::Journal);
    SystemdNotifier systemd;
    ProgramShell shell(arguments, Environment::ofProcess(), std::get<Configuration>(parsed), log,
                       systemd);
    QSignalSpy reconfigured(&shell, &ProgramShell::reconfigured);

    // A file that does not read: the running configuration stays, and says why.
    QVERIFY(write(config, "module-host = 127.0.0.1\nmin-interval = soon\n"));
    ::raise(SIGHUP);
    QTRY_VERIFY(logged.data().contains('\n'));
    QCOMPARE(logged.data(),
             "<3>configuration not read again, the running one kept: min-interval (" +
                 config.toUtf8() + " line 2) takes milliseconds from 0 to 3600000, not \"soon\"\n");
    // Clearing the bytes leaves the buffer's write position where it was. Without the seek the
    // next line would land behind a gap and the exact comparison below would fail.
    logged.buffer().clear();
    logged.seek(0);

    // What may change is applied; the rest waits (the name follows the port by default); an
    // option still wins over the file.
    QVERIFY(write(config, "module-host = 127.0.0.1\nmodule-port = 4001\nmin-interval = 250\n"
                          "max-attempts = 1\nlog-numbers = true\n"));
    ::raise(SIGHUP);
    // One signal after two SIGHUPs: the file that did not read announced nothing.
    QTRY_COMPARE(reconfigured.size(), 1);
    QCOMPARE(reconfigured.at(0).at(1).toStringList(),
             (QStringList{u"min-interval"_s, u"log-numbers"_s}));
    QCOMPARE(logged.data(), QByteArray("<4>configuration read again: applied min-interval, "
                                       "log-numbers; needs a restart: module-port, name\n"));
    QCOMPARE(shell.configuration().minInterval, std::chrono::milliseconds(250));
    QCOMPARE(shell.configuration().maxAttempts, 5);
    // The file now says 4001, but a port waits for a restart, so the running configuration keeps
    // 1234.
    QCOMPARE(shell.configuration().modulePort, quint16(1234));
    QVERIFY(log.showsNumbers());
}

void TstGatewayShell::stopOnceThenAtOnce()
{
    QBuffer logged;
    logged.open(QIODevice::WriteOnly);
    Log log(logged, Log::Form::Journal);
    SystemdNotifier systemd;
    Configuration running;
    running.moduleHost = u"127.0.0.1"_s;
    ProgramShell shell({u"vk37-smsd"_s}, Environment::ofProcess(), running, log, systemd);
    QSignalSpy stop(&shell, &ProgramShell::stopRequested);

    ::raise(SIGTERM);
    ::raise(SIGINT);
    // Both signals are pending before the loop runs. The second asks for a stop at once although
    // it is a different signal from the first.
    QTRY_COMPARE(stop.size(), 2);
    QCOMPARE(stop.at(0), (QVariantList{SIGTERM, false}));
    QCOMPARE(stop.at(1), (QVariantList{SIGINT, true}));
    QCOMPARE(logged.data(), QByteArray("<5>SIGTERM: stopping\n<5>SIGINT: stopping at once\n"));
}

QTEST_GUILESS_MAIN(TstGatewayShell)
#include "tst_gateway_shell.moc"
