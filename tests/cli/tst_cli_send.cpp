// vk37-sms send as a script runs it, against the real module-emulator program on 127.0.0.1
// over TCP and UDP, and against peers played by the test where the answers must be exact.

#include "cli_process.h"
#include "emulator_process.h"
#include "support/loopback_peers.h"
#include "support/wire_bytes.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Runs the sender as a child process and checks its exit status, its two output streams and what
// arrived at the module's end. The statuses expected are 0 when every part was acknowledged, 1
// when the module reported a failure, 3 when the link could not be opened or was lost, 4 when an
// answer did not come in time, and 5 when the message was acknowledged but standard output could
// not be written. Tests that use the emulator wait until it listens, run the sender, and call
// emulatorCaughtUp() before they count or compare the parts it printed.
const QString Sent = u"短信发送成功！"_s;
const QString Recipient = u"13800138000"_s;

// The link options that aim vk37-sms at the emulator on 127.0.0.1; over UDP, the local port
// is one the system had free.
QStringList aimAt(const EmulatorProcess &emulator, bool udp, quint16 localPort = 0)
{
    // Over TCP localPort is ignored. Over UDP, 0 means that the caller does not need to know the
    // port, and a free one is picked here.
    if (!udp)
        return {"--host", "127.0.0.1", "--port", QString::number(emulator.tcpPort())};
    return {"--host",
            "127.0.0.1",
            "--port",
            QString::number(emulator.udpPort()),
            "--udp",
            "--local-port",
            QString::number(localPort != 0 ? localPort : freeUdpPort())};
}

// What standard output holds when every part is acknowledged: sentLines(2) gives "1/2 短信发送成功！" and
// "2/2 短信发送成功！".
QStringList sentLines(qsizetype parts)
{
    QStringList lines;
    for (qsizetype i = 1; i <= parts; ++i)
        lines << u"%1/%2 "_s.arg(i).arg(parts) + Sent;
    return lines;
}

// The emulator's part and answer lines, in order, as "part 1", "answer 1", ...
QStringList partsAndAnswers(const QStringList &lines)
{
    // The blank or colon after the digits makes the match take the whole number, and static keeps
    // the expression from being compiled again on each call.
    static const QRegularExpression pattern(u" (part|answered) #(\\d+)[ :]"_s);
    QStringList order;
    for (const QString &line : lines) {
        // Lines that match neither form are skipped, so the result keeps just the order in which
        // parts came in and answers went out.
        if (const auto match = pattern.match(line); match.hasMatch())
            order << (match.captured(1) == u"part" ? u"part "_s : u"answer "_s) + match.captured(2);
    }
    return order;
}

const QRegularExpression TcpClientLeft(u"^tcp 127\\.0\\.0\\.1:\\d+ disconnected$"_s);
const QRegularExpression AnyAnswer(u" answered #\\d+: "_s);

// Waits until the emulator has seen all it will see of a run that has ended: the TCP client's
// leaving, or over UDP a datagram of the test's own, which comes in after the run's.
bool emulatorCaughtUp(EmulatorProcess &emulator, bool udp)
{
    // The program's exit does not mean that the emulator's output has been read yet. Without this
    // wait a count could be taken too early, and a part sent in excess could be missed.
    if (!udp)
        return emulator.waitForLines(TcpClientLeft);
    QUdpSocket barrier;
    // Laid out like the send frame 00510086你好, but with 00 where that has 05 as the length of the
    // number. The barrier therefore names no recipient, and partsTo() with a real number leaves it
    // out.
    barrier.writeDatagram(wire(u"000barrier"_s), QHostAddress::LocalHost, emulator.udpPort());
    return emulator.waitForLines(QRegularExpression(u"code units: \"barrier\""_s));
}

// Keeps the order of arrival, which lets callers compare the result with the expected parts index
// by index.
QList<PrintedPart> partsTo(const QString &number, const QList<PrintedPart> &parts)
{
    QList<PrintedPart> result;
    for (const PrintedPart &part : parts) {
        if (part.recipient == number)
            result << part;
    }
    return result;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table of
// rows for the slot it is named after. The types streamed into a row must match the columns in
// order.
class TstCliSend : public QObject
{
    Q_OBJECT

private slots:
    void everyPartOnItsAcknowledgement_data();
    void everyPartOnItsAcknowledgement();
    void failureStopsTheMessage_data();
    void failureStopsTheMessage();
    void noAnswerWithinTheTimeout_data();
    void noAnswerWithinTheTimeout();
    void timeoutCountsFromThePartOnTheWire();
    void linkCannotBeOpened_data();
    void linkCannotBeOpened();
    void moduleGoesWhileAPartIsInFlight_data();
    void moduleGoesWhileAPartIsInFlight();
    void outputThatCannotBeWritten_data();
    void outputThatCannotBeWritten();
    void framesThatAnswerNothing_data();
    void framesThatAnswerNothing();
};

void TstCliSend::everyPartOnItsAcknowledgement_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QStringList>("parts"); // as the emulator receives them

    const QString text150 = sampleText(150);
    // A part holds at most 70 UTF-16 code units, so 150 units make parts of 70, 70 and 10.
    const QStringList parts150{text150.left(70), text150.mid(70, 70), text150.mid(140)};
    const QString text700 = sampleText(700);
    QStringList parts700;
    // 700 is exactly ten times 70: the row also shows that no empty eleventh part follows a text
    // that fills its last part.
    for (int i = 0; i < 10; ++i)
        parts700 << text700.mid(i * 70, 70);
    // The emoji takes two code units, the 70th and 71st here. A cut after 70 would split the pair,
    // so the first part must end at 69 units and the second holds the emoji and "b", 3 units.
    const QString pairAtTheCut = QString(69, u'a') + u"😀b"_s;

    QTest::newRow("tcp, short") << false << Recipient << u"你好"_s << false
                                << QStringList{u"你好"_s};
    QTest::newRow("udp, short") << true << Recipient << u"你好"_s << false
                                << QStringList{u"你好"_s};
    QTest::newRow("tcp, 150") << false << Recipient << text150 << false << parts150;
    QTest::newRow("udp, 150") << true << Recipient << text150 << false << parts150;
    // One unit over the limit, the smallest text that needs a second part: 70 units and then 1.
    QTest::newRow("udp, 71") << true << Recipient << sampleText(71) << false
                             << QStringList{sampleText(70), sampleText(71).mid(70)};
    // 99 is the longest number that the two-digit length in the frame can state.
    QTest::newRow("tcp, 700 to a number of 99")
        << false << QString(99, u'9') << text700 << false << parts700;
    QTest::newRow("tcp, a surrogate pair at the cut")
        << false << Recipient << pairAtTheCut << false << QStringList{QString(69, u'a'), u"😀b"_s};
    // From standard input the line break that ends the text is dropped, while the one inside it
    // goes out as CR LF.
    QTest::newRow("tcp, standard input") << false << Recipient << u"第一行\n第二行\n"_s << true
                                         << QStringList{u"第一行\r\n第二行"_s};
    // A CR LF already there must stay one line break and not turn into CR CR LF, and the last one
    // is dropped here too.
    QTest::newRow("udp, standard input in CR LF")
        << true << Recipient << u"a\r\nb\r\n"_s << true << QStringList{u"a\r\nb"_s};
    // With --text the final line break is kept, unlike with standard input. LF, a lone CR and CR
    // LF each come out as one CR LF.
    QTest::newRow("tcp, --text with line breaks")
        << false << Recipient << u"a\nb\rc\r\n"_s << false << QStringList{u"a\r\nb\r\nc\r\n"_s};
}

void TstCliSend::everyPartOnItsAcknowledgement()
{
    QFETCH(bool, udp);
    QFETCH(QString, number);
    QFETCH(QString, text);
    QFETCH(bool, fromStdin);
    QFETCH(QStringList, parts);

    // A small delay before every answer: a part sent too early would come in before it.
    EmulatorProcess emulator({"--hex", "--delay", "20"});
    QVERIFY(emulator.isListening());

    // Chosen here and not left to aimAt(), because the loop below compares it with the port the
    // datagrams came from.
    const quint16 localPort = udp ? freeUdpPort() : 0;
    QStringList arguments =
        QStringList{"send"} + aimAt(emulator, udp, localPort) + QStringList{"--number", number};
    if (!fromStdin)
        arguments << "--text" << text;
    CliProcess cli;
    // Without --text the program takes the message from standard input, so the text is passed
    // there as UTF-8. In the other rows the input is empty.
    QVERIFY(cli.run(arguments, fromStdin ? text.toUtf8() : QByteArray()));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 0, qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), sentLines(parts.size()));
    QCOMPARE(cli.err(), QStringList());

    QVERIFY(emulatorCaughtUp(emulator, udp));
    const QList<PrintedPart> received = partsTo(number, printedParts(emulator.lines()));
    // Must come before the loop, which indexes received by the positions in parts.
    QCOMPARE(received.size(), parts.size());
    QStringList expectedOrder;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QCOMPARE(received[i].transport, udp ? u"udp"_s : u"tcp"_s);
        if (udp)
            QCOMPARE(received[i].peerPort, localPort); // the port the module answers to
        QCOMPARE(received[i].recipient, number);
        QCOMPARE(received[i].text, parts[i]);
        // Lengths are counted in UTF-16 code units, as QString::size() does: "😀b" is 3, not 2.
        QCOMPARE(received[i].length, parts[i].size());
        QCOMPARE(received[i].bytes, wireSendFrame(number, parts[i]));
        expectedOrder << u"part %1"_s.arg(i + 1) << u"answer %1"_s.arg(i + 1);
    }
    // For two parts the order is part 1, answer 1, part 2, answer 2. Cutting the list to the
    // expected size leaves out what the UDP barrier may add after the run; parts in excess are
    // already ruled out by the size check above.
    QCOMPARE(partsAndAnswers(emulator.lines()).mid(0, expectedOrder.size()), expectedOrder);
}

void TstCliSend::failureStopsTheMessage_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("failEvery");
    QTest::addColumn<QString>("failCode");
    // Qt Test wants the exact type of the column, which is why the rows write qsizetype(150): a
    // plain 150 would be an int and stop the test.
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QString>("summary"); // on standard error

    QTest::newRow("tcp, part 2 of 3, sub-code 1")
        << false << "2"
        << "1" << qsizetype(150) << QStringList{"1/3 " + Sent, u"2/3 模块报告短信发送失败！"_s}
        << "1 of 3 parts acknowledged, 1 failed, 1 not sent";
    QTest::newRow("udp, part 2 of 3, sub-code 1")
        << true << "2"
        << "1" << qsizetype(150) << QStringList{"1/3 " + Sent, u"2/3 模块报告短信发送失败！"_s}
        << "1 of 3 parts acknowledged, 1 failed, 1 not sent";
    // 280 units are four full parts. With part 2 refused, one is acknowledged, one failed and two
    // are left, which add up to 4.
    QTest::newRow("tcp, part 2 of 4, sub-code 0")
        << false << "2"
        << "0" << qsizetype(280) << QStringList{"1/4 " + Sent, u"2/4 短信内容太长！"_s}
        << "1 of 4 parts acknowledged, 1 failed, 2 not sent";
    // The last part fails, so nothing is left over and the summary has no "not sent" clause at
    // all.
    QTest::newRow("tcp, part 3 of 3, no sub-code")
        << false << "3"
        << "none" << qsizetype(150)
        << QStringList{"1/3 " + Sent, "2/3 " + Sent, u"3/3 短信发送失败！"_s}
        << "2 of 3 parts acknowledged, 1 failed";
    // A message of one part has "part" in the singular in its summary, and a first failure still
    // gives the count of 0 acknowledged.
    QTest::newRow("udp, the only part, sub-code 9")
        << true << "1"
        << "9" << qsizetype(2) << QStringList{u"1/1 短信发送失败！"_s} << "0 of 1 part acknowledged, 1 failed";
}

void TstCliSend::failureStopsTheMessage()
{
    QFETCH(bool, udp);
    QFETCH(QString, failEvery);
    QFETCH(QString, failCode);
    QFETCH(qsizetype, length);
    QFETCH(QStringList, out);
    QFETCH(QString, summary);

    EmulatorProcess emulator({"--fail-every", failEvery, "--fail-code", failCode});
    QVERIFY(emulator.isListening());
    CliProcess cli;
    QVERIFY(cli.run(QStringList{"send"} + aimAt(emulator, udp) +
                    QStringList{"--number", Recipient, "--text", sampleText(length)}));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 1, qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), out);
    QCOMPARE(cli.err(), QStringList{"vk37-sms: " + summary});

    // The part that failed was the last one the module saw.
    QVERIFY(emulatorCaughtUp(emulator, udp));
    // failEvery is also the number of the first part to fail, so it equals the count of parts that
    // may arrive: with "2", parts 1 and 2 come in and part 3 must not.
    QCOMPARE(partsTo(Recipient, printedParts(emulator.lines())).size(), failEvery.toInt());
}

// The timeout is text because it goes onto the command line as it stands. The second row covers a
// fraction of a second, and both check how the value is repeated in the error.
void TstCliSend::noAnswerWithinTheTimeout_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<QString>("said");

    QTest::newRow("tcp, 1 s") << false << "1"
                              << "1 s";
    QTest::newRow("udp, 0.5 s") << true << "0.5"
                                << "0.5 s";
}

void TstCliSend::noAnswerWithinTheTimeout()
{
    QFETCH(bool, udp);
    QFETCH(QString, timeout);
    QFETCH(QString, said);

    EmulatorProcess emulator({"--silent"});
    QVERIFY(emulator.isListening());
    CliProcess cli;
    QVERIFY(cli.run(
        QStringList{"send"} + aimAt(emulator, udp) +
        QStringList{"--number", Recipient, "--text", sampleText(150), "--timeout", timeout}));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 4, qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), QStringList());
    // The outer parentheses keep the macro from taking the commas inside the braces as separators
    // of its own arguments. The three counts, 0, 1 and 2, add up to the 3 parts of a 150-unit
    // text.
    QCOMPARE(cli.err(),
             (QStringList{"vk37-sms: no answer to part 1/3 within " + said,
                          "vk37-sms: 0 of 3 parts acknowledged, 1 handed over without an answer, "
                          "2 not sent"}));

    QVERIFY(emulatorCaughtUp(emulator, udp));
    // Part 1 arrived once: the silence led neither to a repeat nor to part 2.
    QCOMPARE(partsTo(Recipient, printedParts(emulator.lines())).size(), 1);
}

// The whole --timeout passes between the part reaching the module and the end, measured from
// the datagram's arrival at a module that never answers to the program's exit.
void TstCliSend::timeoutCountsFromThePartOnTheWire()
{
    QUdpSocket module;
    QVERIFY(module.bind(QHostAddress::LocalHost, 0));
    QElapsedTimer sinceThePart;
    connect(&module, &QUdpSocket::readyRead, this, [&] {
        // The clock is invalid until the first datagram starts it. Later ones must not restart it,
        // or the time measured would be too short.
        if (!sinceThePart.isValid())
            sinceThePart.start();
        // QUdpSocket does not signal readyRead again while a datagram is left unread, so the queue
        // is emptied each time.
        while (module.hasPendingDatagrams())
            module.receiveDatagram();
    });
    // Stays -1 if the program ends before any datagram came in, which tells that case apart from a
    // timeout that was too short.
    qint64 waited = -1;
    CliProcess cli;
    // Read in the signal handler, so that the time runs to the program's end and not to a later
    // check in the test.
    connect(&cli.process, &QProcess::finished, this, [&] {
        if (sinceThePart.isValid())
            waited = sinceThePart.elapsed();
    });
    // In milliseconds, and to be changed together with the "2" seconds given to --timeout below.
    // With the margin of 5 ms, 1995 passes and 1994 does not; there is no upper bound, so a slow
    // machine does not fail the test here.
    constexpr qint64 Timeout = 2000;
    cli.start({"send", "--host", "127.0.0.1", "--port", QString::number(module.localPort()),
               "--udp", "--local-port", QString::number(freeUdpPort()), "--number", Recipient,
               "--text", "hello", "--timeout", "2"});
    QVERIFY(cli.waitForExit());
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 4, qPrintable(cli.transcript()));
    QVERIFY2(waited >= 0, "the part never reached the module");
    // Loopback hands the datagram over within a millisecond of its write; the clock may start
    // that much before the test's, not a share of the timeout.
    QVERIFY2(waited >= Timeout - 5, qPrintable(u"gave up after %1 ms"_s.arg(waited)));
}

// Ports are known only when the test runs, so the rows carry {port} and {local}, which
// linkCannotBeOpened() fills in. The arg() calls here replace %1 alone.
void TstCliSend::linkCannotBeOpened_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error"); // {port}: the module's port, {local}: the local UDP port

    QTest::newRow("tcp, nobody listens")
        << false << "127.0.0.1" << u"127.0.0.1:{port}: 错误10061:Connection refused"_s;
    QTest::newRow("udp, the local port is taken")
        << true << "127.0.0.1" << u"UDP port {local}: 错误10048:Address already in use"_s;
    QTest::newRow("tcp, the name does not resolve")
        << false << UnresolvableName.toString()
        << u"%1:{port}: 错误11001:Host not found"_s.arg(UnresolvableName);
    QTest::newRow("udp, the name does not resolve")
        << true << UnresolvableName.toString()
        << u"%1:{port}: 错误11001:Host not found"_s.arg(UnresolvableName);
}

// Nothing was handed over: the one part is not sent.
void TstCliSend::linkCannotBeOpened()
{
    QFETCH(bool, udp);
    QFETCH(QString, host);
    QFETCH(QString, error);
    // The lookup rows are skipped, with the reason given, when the helper reports a problem with
    // looking names up on this machine.
    if (host == UnresolvableName) {
        if (const QString problem = lookUpLeavesLoopbackProblem(); !problem.isEmpty())
            QSKIP(qPrintable(problem));
    }

    UdpPeer module; // over UDP: a module that would answer, were anything sent
    QUdpSocket taken;
    // Held open for the whole test. DontShareAddress stops the program from binding the same port
    // alongside this socket, which is what makes the "taken" row fail.
    QVERIFY(taken.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
    // The lookup rows get a free local port, so that the name is the one thing that can go wrong.
    // The other rows get the port held above.
    const quint16 localPort = host == UnresolvableName ? freeUdpPort() : taken.localPort();
    // Over TCP the port must have no listener for the connection to be refused; over UDP the peer
    // is live, and it would record anything sent.
    const quint16 port = udp ? module.port() : closedTcpPort();
    const QStringList link = udp ? QStringList{"--port", QString::number(port), "--udp",
                                               "--local-port", QString::number(localPort)}
                                 : QStringList{"--port", QString::number(port)};
    error.replace("{port}", QString::number(port));
    error.replace("{local}", QString::number(localPort));

    CliProcess cli;
    QVERIFY(cli.run(QStringList{"send", "--host", host} + link +
                    QStringList{"--number", Recipient, "--text", u"你好"_s}));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 3, qPrintable(cli.transcript()));
    QCOMPARE(cli.err(), (QStringList{"vk37-sms: " + error, "vk37-sms: 1 of 1 part not sent"}));
    QCOMPARE(cli.out(), QStringList());
    if (udp) {
        module.sendTo(module.port(), "barrier"); // to itself: after anything sent before
        // If the program had sent its part, that datagram would be first in the list or make a
        // second entry.
        QTRY_COMPARE(module.received.size(), 1);
        QCOMPARE(module.received.front().data, QByteArray("barrier"));
    }
}

void TstCliSend::moduleGoesWhileAPartIsInFlight_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("why");
    QTest::newRow("the module closes the connection")
        << false << "the module closed the connection";
    QTest::newRow("the module resets the connection")
        << true << u"错误10054:Connection reset by peer"_s;
}

// Part 1 acknowledged, part 2 handed over, and the module goes: part 2 may or may not have gone
// out, and is told apart from part 3, which was never handed over.
void TstCliSend::moduleGoesWhileAPartIsInFlight()
{
    QFETCH(bool, reset);
    QFETCH(QString, why);
    TcpPeer module;
    CliProcess cli;
    // Started without waiting for its end, because the test has to play the module's side while
    // the program runs.
    cli.start({"send", "--host", "127.0.0.1", "--port", QString::number(module.port()), "--number",
               Recipient, "--text", sampleText(150)});
    QTRY_COMPARE(module.received, wireSendFrame(Recipient, sampleText(70)));
    module.send(wire("1"));
    // The peer gathers all bytes of the connection, so both frames are expected in a row. Waiting
    // for the second one makes sure that part 2 is out before the connection goes; otherwise it
    // could be counted as not sent.
    QTRY_COMPARE(module.received, wireSendFrame(Recipient, sampleText(70)) +
                                      wireSendFrame(Recipient, sampleText(140).mid(70)));
    if (reset)
        module.resetClient();
    else
        module.closeClient();

    QVERIFY(cli.waitForExit());
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 3, qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), QStringList{"1/3 " + Sent});
    // Checked first, since back() and front() below need a list that is not empty.
    QCOMPARE(cli.err().size(), 2);
    QCOMPARE(cli.err().back(),
             "vk37-sms: 1 of 3 parts acknowledged, 1 handed over without an answer, 1 not sent");
    QCOMPARE(cli.err().front(),
             u"vk37-sms: 127.0.0.1:%1: "_s.arg(module.port()) + why);
}

// A module played by the test over UDP, where every datagram is one read: received SMS and
// stray frames are printed as the window logs them, and only an answer moves the message on.
void TstCliSend::framesThatAnswerNothing_data()
{
    QTest::addColumn<QByteArrayList>("datagrams");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("out");

    // Reads as 0, then 05 and the number 10086, then 05 and the time 10:00, then the text. The
    // pieces are joined into one UTF-16 literal by the compiler, with the prefix and suffix
    // applying to the whole.
    const QString sms = u"00510086"
                        "0510:00"
                        "收到"_s;
    const QString smsLine = u"[时间10:00][号码10086]收到"_s;
    QTest::newRow("sms, then the acknowledgement")
        << QByteArrayList{wire(sms), wire("1")} << 0 << QStringList{smsLine, "1/1 " + Sent};
    // The acknowledgement already completes the message, but the SMS behind it in the same
    // datagram must still be printed before the program ends.
    QTest::newRow("the acknowledgement and an sms in one read")
        << QByteArrayList{wire("1" + sms)} << 0 << QStringList{"1/1 " + Sent, smsLine};
    // "21" is a failure with sub-code 1. The SMS starts right after that digit, so the frame must
    // take exactly two characters.
    QTest::newRow("a failure and an sms in one read")
        << QByteArrayList{wire("21" + sms)} << 1
        << QStringList{u"1/1 模块报告短信发送失败！"_s, smsLine};
    // The frame is reported on standard output, yet it counts neither as an answer nor as a
    // failure: the program waits on and ends with 0.
    QTest::newRow("an unrecognised frame, then the acknowledgement")
        << QByteArrayList{wire("3"), wire("1")} << 0 << QStringList{"Unknow Error!", "1/1 " + Sent};
    // AB stands where the two digits of a length belong. Nothing is printed for it, and the
    // acknowledgement that follows is still taken.
    QTest::newRow("an sms whose lengths do not read, then the acknowledgement")
        << QByteArrayList{wire("0AB"), wire("1")} << 0 << QStringList{"1/1 " + Sent};
}

void TstCliSend::framesThatAnswerNothing()
{
    QFETCH(QByteArrayList, datagrams);
    QFETCH(int, status);
    QFETCH(QStringList, out);

    UdpPeer module;
    const quint16 localPort = freeUdpPort();
    CliProcess cli;
    cli.start({"send", "--host", "127.0.0.1", "--port", QString::number(module.port()), "--udp",
               "--local-port", QString::number(localPort), "--number", "10086", "--text",
               u"你好"_s});
    // The answers must wait for the part: once it is here, the program has its local port open and
    // is waiting for an answer.
    QTRY_COMPARE(module.received.size(), 1);
    QCOMPARE(module.received.front().data, wire(u"00510086你好"_s));
    QCOMPARE(module.received.front().senderPort, localPort);
    for (const QByteArray &datagram : datagrams)
        module.sendTo(localPort, datagram);

    QVERIFY(cli.waitForExit());
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == status, qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), out);
    QCOMPARE(cli.err(),
             status == 1 ? QStringList{"vk37-sms: 0 of 1 part acknowledged, 1 failed"} : QStringList());
    // Still the one datagram: none of the stray frames made the program send its part again.
    QCOMPARE(module.received.size(), 1);
}

void TstCliSend::outputThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QStringList>("emulatorOptions");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("parts"); // that reach the module
    QTest::addColumn<QStringList>("err");

    const QString full = "vk37-sms: cannot write to standard output: No space left on device";
    // 5 belongs to the failed write alone. All 3 parts still reach the module, and no summary is
    // printed because nothing was left unacknowledged.
    QTest::newRow("> /dev/full, all acknowledged")
        << false << QStringList() << 5 << 3 << QStringList{full};
    QTest::newRow(">&-, all acknowledged")
        << true << QStringList() << 5 << 3
        << QStringList{"vk37-sms: cannot write to standard output: Bad file descriptor"};
    // The module's failure gives 1, which wins over the 5 for the write error. Both are told on
    // standard error, the write error first.
    QTest::newRow("> /dev/full, part 2 fails")
        << false << QStringList{"--fail-every", "2"} << 1 << 2
        << QStringList{full, "vk37-sms: 1 of 3 parts acknowledged, 1 failed, 1 not sent"};
}

// The message goes on to its end, and its own status comes first: a write error makes one of
// its own only of a message that was acknowledged.
void TstCliSend::outputThatCannotBeWritten()
{
    QFETCH(bool, closed);
    QFETCH(QStringList, emulatorOptions);
    QFETCH(int, status);
    QFETCH(int, parts);
    QFETCH(QStringList, err);

    EmulatorProcess emulator(emulatorOptions);
    QVERIFY(emulator.isListening());
    CliProcess cli;
    // The modifier runs in the child between fork and exec, so the program starts with no
    // descriptor for standard output while the test keeps its own. Only async-signal-safe calls
    // such as close() belong there.
    if (closed)
        cli.process.setChildProcessModifier([] { ::close(STDOUT_FILENO); });
    else
        cli.process.setStandardOutputFile("/dev/full");
    QVERIFY(cli.run(QStringList{"send"} + aimAt(emulator, false) +
                    QStringList{"--number", Recipient, "--text", sampleText(150)}));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == status, qPrintable(cli.transcript()));
    QCOMPARE(cli.err(), err);
    QVERIFY(emulatorCaughtUp(emulator, false));
    QCOMPARE(partsTo(Recipient, printedParts(emulator.lines())).size(), parts);
}

// A QCoreApplication is enough for sockets and processes, so no display is needed. The moc output
// is included below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TstCliSend)
#include "tst_cli_send.moc"
