// vk37-sms refusing what it cannot do: one line naming the option, status 2, and nothing sent
// to the peers its options point at. And its help.

#include "cli_process.h"
#include "support/loopback_peers.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Placeholders in the table's arguments.
const QString TcpPort = u"{tcp}"_s;
const QString UdpPort = u"{udp}"_s;
// Also stands in the expected error of the --log row, so badInput() substitutes it there as well
// as in the arguments.
const QString Directory = u"{dir}"_s;

// A complete send command with the extra arguments put last. Rows that repeat an option, such as
// --port 0 after the peer's port, expect the error for the appended value, so they rely on the
// later one counting.
QStringList sendHi(const QStringList &more = {})
{
    return QStringList{"send",     "--host", "127.0.0.1", "--port", TcpPort,
                       "--number", "10086",  "--text",    "hi"} +
           more;
}

// Like sendHi() but without --text, which makes the program take the text from standard input.
QStringList sendFromStdin(const QStringList &more = {})
{
    return QStringList{"send", "--host", "127.0.0.1", "--port", TcpPort, "--number", "10086"} +
           more;
}

QString portError(const QString &option, const QString &value)
{
    return u"%1 takes a port from 1 to 65535, not \"%2\""_s.arg(option, value);
}

// The two adjacent literals join into one before _s applies, so %1 in the second half is still
// filled in by arg().
QString timeoutError(const QString &value)
{
    return u"--timeout takes seconds from 0.001 to 86400 (such as 30 or 0.5), not "
           "\"%1\""_s.arg(value);
}

} // namespace

// Runs the program as a child process and checks its exit status, standard output and standard
// error. The _data slots build argument lists from sendHi() and sendFromStdin(), with placeholders
// for ports and folders that exist only once a test runs; the test slot replaces them before it
// starts the program. Where peers are listening, the test ends by contacting them itself, to show
// that its own contact is the first they get. The last pair of slots checks that a refusal is
// written to the log file as well.
class TstCliUsage : public QObject
{
    Q_OBJECT

private slots:
    void help_data();
    void help();
    void version();
    void badInput_data();
    void badInput();
    void argumentsNotUtf8_data();
    void argumentsNotUtf8();
    void endlessInputRefusedAtOnce();
    void refusalsAreLogged_data();
    void refusalsAreLogged();
};

void TstCliUsage::help_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--help") << QStringList{"--help"};
    QTest::newRow("-h") << QStringList{"-h"};
    QTest::newRow("send --help") << QStringList{"send", "--help"};
    // Port 0 and the absent --host would each be refused alone; --help has to win over both and
    // end with status 0.
    QTest::newRow("with bad options") << QStringList{"listen", "--port", "0", "--help"};
}

void TstCliUsage::help()
{
    QFETCH(QStringList, arguments);
    CliProcess cli;
    QVERIFY(cli.run(arguments));
    QCOMPARE(cli.exitCode(), 0);
    QCOMPARE(cli.err(), QStringList());
    const QString help = cli.out().join(u'\n');
    // Looks for fragments, not the whole text, so the wording between them can change freely. The
    // lines were joined with line breaks, so a fragment has to lie within one line of the output.
    for (const char *expected :
         {"Usage: vk37-sms send --host H [--port P] [--udp [--local-port L]] --number N [--text T]",
          "vk37-sms listen --host H [--port P] [--udp [--local-port L]] [--json] [--reconnect]",
          "--timeout S", "--log FILE", "default 1234", "default 1000", "no default",
          "Exit status:", "  0  send: every part acknowledged", "  1  the module answered",
          "  2  bad usage or bad input", "  3  the link could not be opened, or broke",
          "  4  a part got no answer within --timeout seconds",
          "  5  standard output or the --log file could not be written", "128+N"})
        QVERIFY2(help.contains(QString::fromUtf8(expected)), expected);
}

void TstCliUsage::version()
{
    CliProcess cli;
    QVERIFY(cli.run({"--version"}));
    QCOMPARE(cli.exitCode(), 0);
    // Comparing the whole list also fails on extra lines. The version number here has to change
    // together with the program's.
    QCOMPARE(cli.out(), QStringList{"vk37-sms 1.2"});
}

void TstCliUsage::badInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("error"); // a final * matches any rest

    // Ten parts of 70 code units hold 700. The first arg() call fills %1 with the source of the
    // text, the second fills %2 with the number of parts.
    const QString tooLong = u"%1 needs %2 parts of at most 70 code units; at most 10 are sent"_s;
    // 69 + 2 + 629 is exactly 700 code units, yet the emoji's surrogate pair would straddle the
    // first cut. Kept whole, it moves to the second part: the first holds 69, and the remaining
    // 631 need ten more, which makes 11.
    const QString pairAtACut = sampleText(69) + u"😀"_s + sampleText(629);

    QTest::newRow("unknown option")
        << sendHi({"--bogus"}) << QByteArray() << "unknown option --bogus";
    QTest::newRow("unknown short option") << sendHi({"-x"}) << QByteArray() << "unknown option -x";
    QTest::newRow("no command") << QStringList{"--host", "127.0.0.1"} << QByteArray()
                                << "give a command: send or listen";
    QTest::newRow("nothing at all")
        << QStringList{} << QByteArray() << "give a command: send or listen";
    QTest::newRow("unknown command")
        << QStringList{"post", "--host", "127.0.0.1", "--port", TcpPort} << QByteArray()
        << "unknown command \"post\": the commands are send and listen";
    QTest::newRow("a second argument")
        << sendHi({"again"}) << QByteArray() << "unexpected argument \"again\" after the command";

    const QString noHost = u"--host is needed: the module's address (there is no default)"_s;
    QTest::newRow("send without --host")
        << QStringList{"send", "--port", TcpPort, "--number", "10086", "--text", "hi"}
        << QByteArray() << noHost;
    QTest::newRow("listen without --host")
        << QStringList{"listen", "--port", TcpPort} << QByteArray() << noHost;
    // A host of spaces alone counts as not given.
    QTest::newRow("blank --host") << QStringList{"send",     "--host", " ",      "--port", TcpPort,
                                                 "--number", "1",      "--text", "hi"}
                                  << QByteArray() << noHost;
    QTest::newRow("--host without its value")
        << sendHi({"--host"}) << QByteArray() << "missing value after '--host'";

    QTest::newRow("no --number") << QStringList{"send",  "--host", "127.0.0.1", "--port",
                                                TcpPort, "--text", "hi"}
                                 << QByteArray() << "--number is needed: the recipient's number";
    QTest::newRow("empty --number")
        << sendHi({"--number", ""}) << QByteArray() << "--number is needed: the recipient's number";
    // One code unit over the limit of 99.
    QTest::newRow("--number of 100") << sendHi({"--number", QString(100, u'1')}) << QByteArray()
                                     << "--number has 100 code units; the frame's number length "
                                        "field takes at most 99";

    // Covers both ends of the range, a number too large for 32 bits, and spellings such as "+80"
    // and " 80" that a lenient number conversion could let through.
    for (const char *port : {"0", "65536", "99999999999", "abc", "-1", "+80", " 80", "80.0", ""})
        QTest::addRow("--port \"%s\"", port)
            << sendHi({"--port", port}) << QByteArray() << portError("--port", port);
    for (const char *port : {"0", "70000", "x"})
        QTest::addRow("--local-port \"%s\"", port)
            << QStringList{"listen", "--host", "127.0.0.1",    "--port",
                           UdpPort,  "--udp",  "--local-port", port}
            << QByteArray() << portError("--local-port", port);
    QTest::newRow("--local-port without --udp")
        << sendHi({"--local-port", "40000"}) << QByteArray()
        << "--local-port is the local UDP port: it needs --udp";

    QTest::newRow("empty --text") << sendHi({"--text", ""}) << QByteArray()
                                  << "--text is empty: there is nothing to send";
    QTest::newRow("empty standard input")
        << sendFromStdin() << QByteArray()
        << "the text from standard input is empty: there is nothing to send";
    // The one final line break is dropped from standard input, which leaves nothing.
    QTest::newRow("a line break alone on standard input")
        << sendFromStdin() << QByteArray("\n")
        << "the text from standard input is empty: there is nothing to send";
    QTest::newRow("--text of 701")
        << sendHi({"--text", sampleText(701)}) << QByteArray() << tooLong.arg("--text").arg(11);
    // The final line break is dropped, so 701 code units remain, one too many. The appended --port
    // and --udp point this row at the UDP peer, which gives the datagram check in badInput()
    // something to catch.
    QTest::newRow("701 on standard input")
        << sendFromStdin({"--udp", "--port", UdpPort, "--local-port", "40000"})
        << (sampleText(701) + u'\n').toUtf8()
        << tooLong.arg("the text from standard input", "more than 10"); // reading stops there
    QTest::newRow("700 with a pair at a cut: 11 parts")
        << sendHi({"--text", pairAtACut}) << QByteArray() << tooLong.arg("--text").arg(11);
    // 1401 is 20 times 70 plus 1. Unlike standard input, the whole text is at hand here, so the
    // error gives the exact number of parts.
    QTest::newRow("--text of 1401: 21 parts")
        << sendHi({"--text", sampleText(1401)}) << QByteArray() << tooLong.arg("--text").arg(21);
    // As typed this is 468 code units, which would fit. Each LF is sent as CR LF, so 234 times 3
    // gives 702, just over the 700 that ten parts hold.
    QTest::newRow("line breaks count two") << sendHi({"--text", u"a\n"_s.repeated(234)})
                                           << QByteArray() << tooLong.arg("--text").arg(11);
    QTest::newRow("standard input not UTF-8")
        << sendFromStdin() << QByteArray("caf\xe9\n")
        << "the text from standard input is not UTF-8 (no --text given)";
    QTest::newRow("a megabyte on standard input")
        << sendFromStdin() << QByteArray(1 << 20, 'y')
        << "the text from standard input needs more than 10 parts of at most 70 code units; at "
           "most 10 are sent";

    // 0.0004 lies below the smallest value and 86401 just above the largest. "1e3" would be 1000
    // seconds, within the range, but exponents are not taken.
    for (const char *timeout : {"0", "0.0004", "-1", "abc", "1e3", "86401", ""})
        QTest::addRow("--timeout \"%s\"", timeout)
            << sendHi({"--timeout", timeout}) << QByteArray() << timeoutError(timeout);

    // Acceptable as it stands, so the option each row adds is the sole cause of its error.
    const QStringList listen{"listen", "--host", "127.0.0.1", "--port", TcpPort};
    QTest::newRow("listen --number") << listen + QStringList{"--number", "1"} << QByteArray()
                                     << "--number is an option of send, not of listen";
    QTest::newRow("listen --text") << listen + QStringList{"--text", "hi"} << QByteArray()
                                   << "--text is an option of send, not of listen";
    // Shows that listen takes --timeout too: the error is about the value, not about an option
    // that belongs to send.
    QTest::newRow("listen --timeout \"0\"")
        << listen + QStringList{"--timeout", "0"} << QByteArray() << timeoutError("0");
    QTest::newRow("send --json") << sendHi({"--json"}) << QByteArray()
                                 << "--json is an option of listen, not of send";
    QTest::newRow("send --reconnect") << sendHi({"--reconnect"}) << QByteArray()
                                      << "--reconnect is an option of listen, not of send";

    QTest::newRow("empty --log") << sendHi({"--log", ""}) << QByteArray()
                                 << "--log needs a file name";
    // The reason after the colon comes from the system and can vary, hence the final *.
    QTest::newRow("--log a folder") << listen + QStringList{"--log", Directory} << QByteArray()
                                    << "--log: cannot open \"" + Directory + "\" for appending: *";
}

// Runs one refused command against two live peers. It first checks the status and the single error
// line, then that neither peer heard from the program.
void TstCliUsage::badInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, error);

    TcpPeer tcpModule;
    UdpPeer udpModule;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // QFETCH made local copies, so changing them here leaves the table's rows as they are.
    for (QString &argument : arguments) {
        argument.replace(TcpPort, QString::number(tcpModule.port()));
        argument.replace(UdpPort, QString::number(udpModule.port()));
        argument.replace(Directory, dir.path());
    }
    error.replace(Directory, dir.path());

    CliProcess cli;
    QVERIFY(cli.run(arguments, input));
    // The exit code means something only after a normal exit, so a crash is ruled out first; the
    // transcript is shown if either check fails.
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 2, qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), QStringList());
    // Has to come before the calls to front() below, which need a line to be there.
    QCOMPARE(cli.err().size(), 1);
    const QString expected = "vk37-sms: " + error;
    if (expected.endsWith(u'*')) {
        // chopped(1) takes off the * itself. The start and the end of the line are checked, and
        // the system's reason in between is left open.
        QVERIFY2(cli.err().front().startsWith(expected.chopped(1)), qPrintable(cli.err().front()));
        QVERIFY(cli.err().front().endsWith(" (see --help)"));
    } else {
        QCOMPARE(cli.err().front(), expected + " (see --help)");
    }

    // Nothing reached either peer: a connection and a datagram of the test's own come in after
    // anything the program might have sent.
    QTcpSocket barrier;
    barrier.connectToHost(QHostAddress::LocalHost, tcpModule.port());
    QTRY_VERIFY(tcpModule.connections > 0);
    // The wait above ends at the first connection, whoever made it. A connection from the program
    // as well would make this 2.
    QCOMPARE(tcpModule.connections, 1);
    // The peer sends to its own port, so the datagram joins the same queue as any from the
    // program.
    udpModule.sendTo(udpModule.port(), "barrier");
    QTRY_VERIFY(!udpModule.received.isEmpty());
    QCOMPARE(udpModule.received.size(), 1);
    // Together with the size of 1, this shows that the one datagram is the test's own.
    QCOMPARE(udpModule.received.front().data, QByteArray("barrier"));
}

// Nothing that got through the decoding as U+FFFD: the bytes of the option as the process got
// them are refused, as the same bytes on standard input are.
void TstCliUsage::argumentsNotUtf8_data()
{
    QTest::addColumn<QString>("script"); // $1: the module's port, $2: bytes for printf
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<QString>("error");

    // The raw bytes are made inside the shell, because a QString cannot carry invalid UTF-8
    // through to the process. exec puts the program in the shell's place, so the exit status
    // checked is the program's own.
    const QString send = u"exec \"$0\" send --host 127.0.0.1 --port \"$1\" "_s;
    // The doubled backslash leaves \351 for printf, which turns the octal escape into the byte E9.
    QTest::newRow("--text in Latin-1") << send + "--number 10086 --text \"$(printf \"$2\")\""
                                       << "caf\\351"
                                       << "--text is not UTF-8";
    // The same check for the form with an equals sign, where option and value share one argument.
    // The bytes are E4 BD, a three-byte character without its last byte.
    QTest::newRow("--text=, a cut sequence") << send + "--number 10086 \"--text=$(printf \"$2\")\""
                                             << "\\344\\275"
                                             << "--text is not UTF-8";
    // A valid digit comes first, then ED A0 80, the encoding of the surrogate U+D800. One bad
    // sequence is enough to refuse the whole value.
    QTest::newRow("--number, an encoded surrogate")
        << send + "--text hi --number \"$(printf \"$2\")\""
        << "1\\355\\240\\200"
        << "--number is not UTF-8";
}

void TstCliUsage::argumentsNotUtf8()
{
    QFETCH(QString, script);
    QFETCH(QString, bytes);
    QFETCH(QString, error);
    TcpPeer module;
    CliProcess cli;
    // The list supplies $1 and $2 of the script, so the port and the escapes need no quoting of
    // their own.
    QVERIFY(cli.runInShell(script, {QString::number(module.port()), bytes}));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 2, qPrintable(cli.transcript()));
    QCOMPARE(cli.err(), QStringList{"vk37-sms: " + error + " (see --help)"});
    QCOMPARE(cli.out(), QStringList());
    QTcpSocket barrier;
    barrier.connectToHost(QHostAddress::LocalHost, module.port());
    QTRY_VERIFY(module.connections > 0);
    QCOMPARE(module.connections, 1);
}

// Standard input that never ends, as from yes: refused once it cannot fit, without waiting for
// its end (standard input stays open here until the program has ended).
void TstCliUsage::endlessInputRefusedAtOnce()
{
    TcpPeer module;
    CliProcess cli;
    // 64 KiB of short lines is far more than needed: each "y" and its line break count as three
    // code units once sent, so 234 lines already make 702, over the limit of 700.
    cli.start(QStringList{"send", "--host", "127.0.0.1", "--port", QString::number(module.port()),
                          "--number", "10086"},
              QByteArray("y\n").repeated(32 * 1024), true);
    // A program that read on to the end of its input would never get there, and would fail here.
    QVERIFY2(cli.waitForExit(), qPrintable(cli.transcript()));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 2, qPrintable(cli.transcript()));
    QCOMPARE(cli.err(),
             QStringList{"vk37-sms: the text from standard input needs more than 10 parts of at "
                         "most 70 code units; at most 10 are sent (see --help)"});
    QTcpSocket barrier;
    barrier.connectToHost(QHostAddress::LocalHost, module.port());
    QTRY_VERIFY(module.connections > 0);
    QCOMPARE(module.connections, 1);
}

// Two rows fail on the options and two on the text. In each the faulty argument stands before
// --log, so the log has to be opened even though an earlier argument is bad.
void TstCliUsage::refusalsAreLogged_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("error");

    QTest::newRow("a bad option") << sendHi({"--port", "0"}) << QByteArray()
                                  << portError("--port", "0");
    QTest::newRow("an unknown option")
        << sendHi({"--bogus"}) << QByteArray() << "unknown option --bogus";
    QTest::newRow("an empty --text")
        << sendHi({"--text", ""}) << QByteArray() << "--text is empty: there is nothing to send";
    QTest::newRow("standard input not UTF-8")
        << sendFromStdin() << QByteArray("caf\xe9\n")
        << "the text from standard input is not UTF-8 (no --text given)";
}

// Once the --log file is open, a refusal goes there too, after its time.
void TstCliUsage::refusalsAreLogged()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("sms.log");
    // No peer runs in this test, but the placeholder still has to become a real port number, or
    // the port error would hide the one expected.
    arguments.replaceInStrings(TcpPort, QString::number(closedTcpPort()));

    CliProcess cli;
    QVERIFY(cli.run(arguments + QStringList{"--log", path}, input));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 2, qPrintable(cli.transcript()));
    const QString line = "vk37-sms: " + error + " (see --help)";
    QCOMPARE(cli.err(), QStringList{line});
    QFile log(path);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(log.readAll());
    // The time has the form that isoTime() is tested for in tst_cli_text.cpp. The dot does not
    // match a line break, so a second entry in the file would make the match fail.
    static const QRegularExpression entry(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d (.*)\n$"_s);
    const auto match = entry.match(logged);
    QVERIFY2(match.hasMatch(), qPrintable(logged));
    // The log holds the same line as standard error, program name and help hint included, with
    // just the time put before it.
    QCOMPARE(match.captured(1), line);
}

QTEST_GUILESS_MAIN(TstCliUsage)
#include "tst_cli_usage.moc"
