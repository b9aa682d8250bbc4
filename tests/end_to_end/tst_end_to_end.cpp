// The whole road of a message: the real window, offscreen, against the real module-emulator
// program on 127.0.0.1, over TCP and over UDP.

#include "emulator_process.h"
#include "support/loopback_peers.h"
#include "support/window_driver.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString Sent = u"短信发送成功！\r\n"_s;
const QString SplitInThree = u"短信内容超长，将分3条发送！"_s;
const QString Recipient = u"13800138000"_s;

// 150 code units of Chinese, full-width punctuation and ASCII.
QString longText()
{
    QString text;
    while (text.size() < 150)
        text += u"短信测试ABC，123。"_s;
    return text.left(150);
}

// Opens the link to the emulator as a user would, pointed at 127.0.0.1.
bool openLink(WindowDriver &driver, EmulatorProcess &emulator, bool udp)
{
    if (udp)
        return driver.openUdp(0, emulator.udpPort()); // the system picks the local port
    driver.aimAtLoopback(emulator.tcpPort());
    driver.click("CmdStart");
    return driver.waitFor([&] { return driver.lampOn(); }) &&
           emulator.waitForLines(QRegularExpression("^tcp 127\\.0\\.0\\.1:\\d+ connected$"));
}

void typeMessage(WindowDriver &driver, const QString &text)
{
    driver.setField("TxtSendNum", Recipient);
    driver.box("TxtSendInfo")->setText(text);
}

bool queueIdle(const FrmMain &window)
{
    const auto &parts = window.msgParts();
    return window.partIndex() == 0 &&
           std::all_of(parts.begin(), parts.end(), [](const auto &part) { return part.empty(); });
}

QString entry(const FrmMain &window, int index)
{
    return QString::fromStdU16String(window.msgParts()[static_cast<std::size_t>(index)]);
}

const QRegularExpression AnyPart(u" part #\\d+ "_s);
const QRegularExpression AnyAnswer(u" answered #\\d+: "_s);

} // namespace

class TstEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void longMessage_data();
    void longMessage();
    void incomingSms_data();
    void incomingSms();
    void failureSubCodes_data();
    void failureSubCodes();
    void failureStopsTheChainUntilAnAcknowledgement();
    void stalledChainThenANewMessage_data();
    void stalledChainThenANewMessage();
    void socketEventsWaitForTheNotice_data();
    void socketEventsWaitForTheNotice();
};

void TstEndToEnd::longMessage_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("tcp") << false << QStringList{};
    QTest::newRow("udp") << true << QStringList{};
    QTest::newRow("tcp, answers 20 ms late") << false << QStringList{"--delay", "20"};
    QTest::newRow("udp, answers 20 ms late") << true << QStringList{"--delay", "20"};
}

// 150 code units: the split notice, three frames each after the acknowledgement of the one
// before, three success lines, and the queue idle after.
void TstEndToEnd::longMessage()
{
    QFETCH(bool, udp);
    QFETCH(QStringList, arguments);

    WindowDriver driver;
    NoticeWatcher &watcher = driver.notices;
    EmulatorProcess emulator(arguments + QStringList{"--hex"});
    QVERIFY(emulator.isListening());
    QVERIFY(openLink(driver, emulator, udp));

    const QString text = longText();
    const QStringList parts{text.mid(0, 70), text.mid(70, 70), text.mid(140)};
    typeMessage(driver, text);
    watcher.expect(SplitInThree);
    driver.click("CmdSend");
    QCOMPARE(watcher.texts(), QStringList{SplitInThree});

    QVERIFY2(emulator.waitForLines(AnyAnswer, 3), qPrintable(emulator.lines().join('\n')));
    QTRY_COMPARE(driver.log(), Sent + Sent + Sent);
    QVERIFY(queueIdle(driver.window));

    // Exactly three frames, each one out only after the answer to the one before.
    const QList<PrintedPart> printed = printedParts(emulator.lines());
    QCOMPARE(printed.size(), 3);
    const QString peer =
        u"%1 127.0.0.1:%2"_s.arg(udp ? "udp" : "tcp").arg(printed.front().peerPort);
    QStringList expected;
    for (int i = 0; i < 3; ++i) {
        const QByteArray bytes = wireSendFrame(Recipient, parts[i]);
        QCOMPARE(printed[i].recipient, Recipient);
        QCOMPARE(printed[i].length, parts[i].size());
        QCOMPARE(printed[i].text, parts[i]);
        QCOMPARE(printed[i].bytes, bytes);
        expected << u"%1 part #%2 to \"%3\", %4 code units: \"%5\" bytes: %6"_s.arg(
                        peer, QString::number(i + 1), Recipient, QString::number(parts[i].size()),
                        parts[i], hex(bytes))
                 << u"%1 answered #%2: acknowledgement bytes: 31 00"_s.arg(peer,
                                                                           QString::number(i + 1));
    }
    const QRegularExpression partOrAnswer(u" (part|answered) #"_s);
    QCOMPARE(emulator.linesMatching(partOrAnswer), expected);
    QCOMPARE(watcher.seen.size(), 1);

    // The answers came from the emulator, and over UDP went back to the port the window bound.
    QCOMPARE(driver.field("TxtIP")->text(), "127.0.0.1");
    QCOMPARE(driver.field("TxtRemotePort")->text(),
             QString::number(udp ? emulator.udpPort() : emulator.tcpPort()));
    if (udp)
        QCOMPARE(printed.front().peerPort, driver.window.winsock().LocalPort());
    QVERIFY(emulator.quit());
}

void TstEndToEnd::incomingSms_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

void TstEndToEnd::incomingSms()
{
    QFETCH(bool, udp);
    WindowDriver driver;
    NoticeWatcher &watcher = driver.notices;
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    QVERIFY(openLink(driver, emulator, udp));

    QString log;
    if (udp) {
        // Over UDP the emulator knows where the client is once a datagram has come from it.
        typeMessage(driver, u"你好"_s);
        driver.click("CmdSend");
        log += Sent;
        QTRY_COMPARE(driver.log(), log);
    }
    // The network fields show whoever sent the last frame, whatever they held before.
    driver.setField("TxtIP", u"localhost"_s);
    driver.setField("TxtRemotePort", u"1"_s);

    emulator.command(u"sms-at \"2026-12-22 10:00:00\" 10086 你好，[世界]！ See you"_s);
    log += u"[时间2026-12-22 10:00:00][号码10086]你好，[世界]！ See you\r\n"_s;
    QTRY_COMPARE(driver.log(), log);
    QCOMPARE(driver.field("TxtIP")->text(), "127.0.0.1");
    QCOMPARE(driver.field("TxtRemotePort")->text(),
             QString::number(udp ? emulator.udpPort() : emulator.tcpPort()));

    // Without a time given, the frame carries the local time as the module's users read it.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    emulator.command(u"sms 95588 现在几点"_s);
    QTRY_VERIFY(driver.log().size() > log.size());
    const QString line = driver.log().mid(log.size());
    const QRegularExpression stamped(
        u"^\\[时间(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\]\\[号码95588\\]现在几点\r\n$"_s);
    const auto match = stamped.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    const QDateTime time = QDateTime::fromString(match.captured(1), "yyyy-MM-dd HH:mm:ss");
    QVERIFY(time >= before && time <= QDateTime::currentDateTime().addSecs(2));

    QVERIFY(watcher.seen.isEmpty());
    QVERIFY(queueIdle(driver.window));
    QVERIFY(emulator.quit());
}

void TstEndToEnd::failureSubCodes_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("line");

    QTest::newRow("tcp, 0") << false << "0" << u"短信内容太长！"_s;
    QTest::newRow("tcp, 1") << false << "1" << u"模块报告短信发送失败！"_s;
    QTest::newRow("tcp, 9") << false << "9" << u"短信发送失败！"_s;
    QTest::newRow("tcp, none") << false << "none" << u"短信发送失败！"_s;
    QTest::newRow("udp, 0") << true << "0" << u"短信内容太长！"_s;
    QTest::newRow("udp, 1") << true << "1" << u"模块报告短信发送失败！"_s;
    QTest::newRow("udp, A") << true << "A" << u"短信发送失败！"_s;
    QTest::newRow("udp, none") << true << "none" << u"短信发送失败！"_s;
}

void TstEndToEnd::failureSubCodes()
{
    QFETCH(bool, udp);
    QFETCH(QString, code);
    QFETCH(QString, line);

    WindowDriver driver;
    NoticeWatcher &watcher = driver.notices;
    EmulatorProcess emulator({"--fail-code", code});
    QVERIFY(emulator.isListening());
    QVERIFY(openLink(driver, emulator, udp));

    typeMessage(driver, u"你好"_s);
    driver.click("CmdSend");
    QTRY_COMPARE(driver.log(), line + "\r\n");
    // The emulator says what it answered on its output, which may reach us after the answer.
    QTRY_COMPARE(emulator.linesMatching(AnyAnswer).size(), 1);
    QVERIFY(emulator.linesMatching(AnyAnswer).front().endsWith(
        code == "none" ? u"failure without sub-code"_s : u"failure, sub-code \"%1\""_s.arg(code)));
    // A failure moves nothing: the part stays stored and in flight.
    QCOMPARE(driver.window.partIndex(), 0);
    QCOMPARE(entry(driver.window, 0), u"你好"_s);
    QVERIFY(watcher.seen.isEmpty());
    QVERIFY(emulator.quit());
}

// Every second part fails: the chain stops at part 1 until an acknowledgement comes by hand.
void TstEndToEnd::failureStopsTheChainUntilAnAcknowledgement()
{
    WindowDriver driver;
    NoticeWatcher &watcher = driver.notices;
    EmulatorProcess emulator({"--fail-every", "2"});
    QVERIFY(emulator.isListening());
    QVERIFY(openLink(driver, emulator, false));

    const QString text = longText();
    typeMessage(driver, text);
    watcher.expect(SplitInThree);
    driver.click("CmdSend");
    const QString failed = u"模块报告短信发送失败！\r\n"_s;
    QTRY_COMPARE(driver.log(), Sent + failed);
    QCOMPARE(driver.window.partIndex(), 1);
    QCOMPARE(entry(driver.window, 1), text.mid(70, 70));
    QCOMPARE(entry(driver.window, 2), text.mid(140));
    QCOMPARE(printedParts(emulator.lines()).size(), 2);

    emulator.command("ack");
    QTRY_COMPARE(driver.log(), Sent + failed + Sent + Sent); // by hand, then the answer to #3
    QVERIFY(queueIdle(driver.window));
    const QList<PrintedPart> printed = printedParts(emulator.lines());
    QCOMPARE(printed.size(), 3);
    QCOMPARE(printed[2].text, text.mid(140));
    QCOMPARE(printed[2].length, 10);
    QVERIFY(emulator.quit());
}

void TstEndToEnd::stalledChainThenANewMessage_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

// A module that never answers stalls the chain at part 0; a new message starts afresh, and the
// acknowledgement that finally comes counts for the new message's part 0.
void TstEndToEnd::stalledChainThenANewMessage()
{
    QFETCH(bool, udp);
    WindowDriver driver;
    NoticeWatcher &watcher = driver.notices;
    EmulatorProcess emulator({"--silent"});
    QVERIFY(emulator.isListening());
    QVERIFY(openLink(driver, emulator, udp));

    const QString text = longText();
    typeMessage(driver, text);
    watcher.expect(SplitInThree);
    driver.click("CmdSend");
    QVERIFY(emulator.waitForLines(QRegularExpression(" no answer to #1 \\(silent\\)$")));
    QCOMPARE(driver.window.partIndex(), 0);
    QCOMPARE(entry(driver.window, 1), text.mid(70, 70)); // waiting, never sent

    typeMessage(driver, u"新消息"_s);
    driver.click("CmdSend");
    QVERIFY(emulator.waitForLines(QRegularExpression(" no answer to #2 \\(silent\\)$")));
    QList<PrintedPart> printed = printedParts(emulator.lines());
    QCOMPARE(printed.size(), 2);
    QCOMPARE(printed[0].text, text.left(70));
    QCOMPARE(printed[1].text, u"新消息"_s);
    QCOMPARE(printed[1].length, 3);
    QCOMPARE(entry(driver.window, 0), u"新消息"_s);
    QCOMPARE(entry(driver.window, 1), QString()); // nothing of the first message is left to send

    emulator.command("ack");
    QTRY_COMPARE(driver.log(), Sent);
    QVERIFY(queueIdle(driver.window)); // the new message is done; nothing more went out
    QCOMPARE(watcher.texts(), QStringList{SplitInThree});
    QVERIFY(emulator.quit());
    QCOMPARE(printedParts(emulator.lines()).size(), 2);
}

void TstEndToEnd::socketEventsWaitForTheNotice_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<int>("messages");
    QTest::addColumn<QStringList>("arguments");

    // Over TCP frames that arrive together are read as one: one message shows the wait, and the
    // answers come late enough not to join it.
    QTest::newRow("tcp, one message") << false << 1 << QStringList{"--delay", "50"};
    QTest::newRow("udp, three messages") << true << 3 << QStringList{};
}

// Frames that arrive while the split notice is open are handled after it is dismissed, in
// their order, none lost; then the message goes out as usual.
void TstEndToEnd::socketEventsWaitForTheNotice()
{
    QFETCH(bool, udp);
    QFETCH(int, messages);
    QFETCH(QStringList, arguments);

    WindowDriver driver;
    NoticeWatcher &watcher = driver.notices;
    EmulatorProcess emulator(arguments);
    QVERIFY(emulator.isListening());
    QVERIFY(openLink(driver, emulator, udp));
    if (udp) {
        typeMessage(driver, u"你好"_s);
        driver.click("CmdSend");
        QTRY_COMPARE(driver.log(), Sent);
    }
    const QString before = driver.log();

    QStringList smsLines;
    for (int i = 1; i <= messages; ++i)
        smsLines << u"[时间10:0%1][号码1000%1]第%1条\r\n"_s.arg(i);

    // While the notice is open the test goes on from inside its event loop.
    bool arrivedWhileOpen = false;
    bool logUnchangedWhileOpen = false;
    watcher.whileOpen = [&] {
        for (int i = 1; i <= messages; ++i)
            emulator.command(u"sms-at 10:0%1 1000%1 第%1条"_s.arg(i));
        // The emulator says so once it has sent them; then they reach the window's socket.
        arrivedWhileOpen =
            emulator.waitForLines(QRegularExpression(" sent received SMS "), messages) &&
            loopbackBarrier();
        logUnchangedWhileOpen = driver.log() == before;
    };
    typeMessage(driver, longText());
    watcher.expect(SplitInThree);
    driver.click("CmdSend"); // returns once the notice has been dismissed

    QCOMPARE(watcher.texts(), QStringList{SplitInThree});
    QVERIFY(arrivedWhileOpen);
    QVERIFY(logUnchangedWhileOpen);
    QTRY_COMPARE(driver.log(), before + smsLines.join(QString()) + Sent + Sent + Sent);
    QVERIFY(queueIdle(driver.window));
    QVERIFY(emulator.quit());
}

QTEST_MAIN(TstEndToEnd)
#include "tst_end_to_end.moc"
