// The vk37-module-emulator program as a user or a script runs it: its help, its refusals at start,
// and commands piped into its standard input.

#include "emulator_process.h"
#include "support/loopback_peers.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

using namespace Qt::StringLiterals;

// Each test starts the built program as a separate process, so exit codes, the two output streams
// and the handling of standard input are the real ones. Ports and lines can be learned only from
// what the program prints.
class TstEmulatorProgram : public QObject
{
    Q_OBJECT

private slots:
    void helpTellsOptionsAndCommands();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void refusesAPortInUse();
    void namesItselfAsCalled();
    void commandsThroughAPipe();
    void inputShownEscaped_data();
    void inputShownEscaped();
    void goesOnAnsweringAfterItsInputEnds();
};

void TstEmulatorProgram::helpTellsOptionsAndCommands()
{
    // With --help the program prints and ends by itself, so a plain QProcess will do and no ports
    // are involved.
    QProcess process;
    process.start(EmulatorProcess::program(), {"--help"});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    // Only fragments are looked for, so the wording around them may change freely. A missing one
    // is named in the failure message.
    for (const char *expected : {"Usage: ",
                                 "vk37-module-emulator [options]",
                                 "--listen <ADDR>",
                                 "--port <N>",
                                 "--tcp-port <N>",
                                 "--udp-port <N>",
                                 "--hex",
                                 "--delay <MS>",
                                 "--fail-every <N>",
                                 "--fail-code <C>",
                                 "--silent",
                                 "-h, --help",
                                 "sms NUMBER TEXT",
                                 "sms-at TIME NUMBER TEXT",
                                 "2026-12-22 10:00:00",
                                 "ack",
                                 "fail [C]",
                                 "raw HEX",
                                 "quit",
                                 "sender of the last datagram"})
        QVERIFY2(help.contains(QString::fromUtf8(expected)), expected);
}

void TstEmulatorProgram::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << "vk37-module-emulator: Unknown option 'bogus' (see --help)";
    // 70000 is above 65535, the largest port number. The message quotes the argument as it was
    // typed.
    QTest::newRow("bad port") << QStringList{"--port", "70000"}
                              << "vk37-module-emulator: --port takes a port from 0 to 65535, not "
                                 "\"70000\" (see --help)";
    // A name is refused as it stands, with exit code 2 like any bad argument, so the outcome does
    // not depend on a name lookup.
    QTest::newRow("host name") << QStringList{"--listen", "localhost.example"}
                               << "vk37-module-emulator: --listen takes a numeric address such as "
                                  "127.0.0.1, not \"localhost.example\" (see --help)";
}

// Bad arguments end the program with exit code 2 and exactly one line on standard error. Standard
// output stays empty, so a script that reads it gets nothing by mistake.
void TstEmulatorProgram::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QProcess process;
    process.start(EmulatorProcess::program(), arguments);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), error + '\n');
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void TstEmulatorProgram::refusesAPortInUse()
{
    // The test itself holds the port for as long as the program runs, so the clash is certain. UDP
    // gets port 0, which leaves TCP as the one that fails.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    QProcess process;
    process.start(EmulatorProcess::program(),
                  {"--listen", "127.0.0.1", "--tcp-port", QString::number(taken.serverPort()),
                   "--udp-port", "0"});
    QVERIFY(process.waitForFinished(5000));
    // 1 means that the arguments were good but the start failed; bad arguments give 2.
    QCOMPARE(process.exitCode(), 1);
    const QString error = QString::fromUtf8(process.readAllStandardError());
    // Only the beginning is compared, because the reason after the colon differs between systems.
    QVERIFY2(error.startsWith(
                 u"vk37-module-emulator: cannot listen on TCP 127.0.0.1:%1: "_s.arg(taken.serverPort())),
             qPrintable(error));
    QCOMPARE(error.count('\n'), 1);
}

// Its help and its messages name the program as it was called, here a copy under another name.
void TstEmulatorProgram::namesItselfAsCalled()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(u"renamed-emulator"_s);
    // QFile::copy carries the permissions over, so the copy can be run. The temporary directory
    // takes it away again at the end.
    QVERIFY(QFile::copy(EmulatorProcess::program(), copy));

    QProcess help;
    help.start(copy, {"--help"});
    QVERIFY(help.waitForFinished(5000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(QString::fromUtf8(help.readAllStandardOutput())
                .startsWith(u"Usage: renamed-emulator [options]\n"));

    QProcess refusal;
    refusal.start(copy, {"--bogus"});
    QVERIFY(refusal.waitForFinished(5000));
    QCOMPARE(refusal.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(refusal.readAllStandardError()),
             u"renamed-emulator: Unknown option 'bogus' (see --help)\n");
}

void TstEmulatorProgram::commandsThroughAPipe()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());

    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));
    QByteArrayList received;
    connect(&client, &QUdpSocket::readyRead, this, [&] {
        while (client.hasPendingDatagrams())
            received << client.receiveDatagram().data();
    });
    const QString name = u"udp 127.0.0.1:%1"_s.arg(client.localPort());

    // The frame is spelled out by hand: type 0, length 05, number 10086, then the text. It also
    // makes this client the one that later commands send to.
    client.writeDatagram(wire(u"00510086你好"_s), QHostAddress::LocalHost, emulator.udpPort());
    QTRY_COMPARE(received, QByteArrayList{wire("1")});
    // The first line, printed at start, is skipped. The Chinese text has to come through the
    // program's output as UTF-8.
    QCOMPARE(emulator.lines().mid(1, 2),
             QStringList({name + u" part #1 to \"10086\", 2 code units: \"你好\""_s,
                          name + " answered #1: acknowledgement"}));

    // The bad command goes first. Commands are handled in order, so when the SMS arrives, the
    // error has been printed and is known not to have stopped the reading.
    emulator.command(u"not a command"_s);
    emulator.command(u"sms-at \"2026-12-22 10:00:00\" 10086 收到"_s);
    QTRY_COMPARE(received.size(), 2);
    QCOMPARE(received[1], wire(u"00510086"
                               "19"
                               "2026-12-22 10:00:00"
                               "收到"_s));
    // From the fourth line on there are just these two: the bad command was answered with one line
    // and sent nothing.
    QCOMPARE(emulator.lines().mid(3),
             QStringList({"error: unknown command \"not\"; type help for the list",
                          name + u" sent received SMS from \"10086\" at \"2026-12-22 10:00:00\": "
                                 "\"收到\""_s}));

    QVERIFY(emulator.quit());
    QCOMPARE(emulator.lines().last(), "quitting");
}

// What comes in on standard input never reaches the output raw, and a line too long for the
// buffer is refused once: every line printed is whole, and the next command is read as usual.
void TstEmulatorProgram::inputShownEscaped_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("lines");

    const QString unknown = u"error: unknown command %1; type help for the list"_s;
    // The length is given because a C string would end at the NUL. The 11 bytes are "bo", NUL,
    // "gus", a line break, "ack" and a line break, which makes two commands and two errors.
    QTest::newRow("NUL") << QByteArray("bo\0gus\nack\n", 11)
                         << QStringList{unknown.arg(u"\"bo\\u0000gus\""_s),
                                        u"error: nobody to send to yet: no TCP client is "
                                        "connected and no datagram has come in over UDP"_s};
    QTest::newRow("escape sequence and bell")
        << QByteArray("\x1B[2J\x07\n") << QStringList{unknown.arg(u"\"\\u001B[2J\\u0007\""_s)};
    // FF and FE cannot occur in UTF-8, so each is shown as one replacement character, and the x
    // after them is kept.
    QTest::newRow("invalid UTF-8")
        << QByteArray("\xFF\xFEx\n") << QStringList{unknown.arg(u"\"\uFFFD\uFFFDx\""_s)};
    // One byte over the limit of 1048576. The long line gives a single error, its remainder is not
    // taken for a command, and "bogus" is read on its own.
    QTest::newRow("a line over 1 MiB, then a command")
        << QByteArray(1024 * 1024 + 1, 'x') + "\nbogus\n"
        << QStringList{u"error: a command line longer than 1048576 bytes; it is skipped up to "
                       "its line break"_s,
                       unknown.arg(u"\"bogus\""_s)};
}

void TstEmulatorProgram::inputShownEscaped()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, lines);

    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    emulator.process.write(input);
    QVERIFY(emulator.quit()); // after everything written before it
    // The whole output after the start line is compared, so a surplus, split or doubled line fails
    // the test as surely as a missing one.
    QCOMPARE(emulator.lines().mid(1), lines + QStringList{u"quitting"_s});
}

void TstEmulatorProgram::goesOnAnsweringAfterItsInputEnds()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    // Closing the write end gives the program an end of input without a quit command, as when a
    // script's pipe runs out.
    emulator.process.closeWriteChannel();
    QVERIFY(emulator.waitForLines(QRegularExpression("^standard input closed")));

    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));
    // Type 0, length 01, number "1" and text "x". Its answer shows that the sockets are still
    // served after the input has ended.
    client.writeDatagram(wire("0011x"), QHostAddress::LocalHost, emulator.udpPort());
    QTRY_VERIFY(client.hasPendingDatagrams());
    QCOMPARE(client.receiveDatagram().data(), wire("1"));
    QCOMPARE(emulator.process.state(), QProcess::Running);
    // The test ends it by its own process handle.
}

QTEST_GUILESS_MAIN(TstEmulatorProgram)
#include "tst_emulator_program.moc"
