// Faults the client survives, on loopback against the real window and, where the module's side
// matters, the real module-emulator program: many presses, a module that resets or goes away
// mid-message, an emulator killed and started again, and the window closed at awkward moments.
// Each ends in the stated state, and nothing stale is sent afterwards: a later message, whose
// frame must be the next one the module sees, is the barrier that shows it.

#include "emulator_process.h"
#include "support/loopback_peers.h"
#include "support/window_driver.h"

#include <QHostInfo>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

const QString Number = u"13912345678"_s; // the window's default
const QString Sent = u"短信发送成功！\r\n"_s;
const QString SplitInThree = u"短信内容超长，将分3条发送！"_s;
const QString Connect = u"连接网络"_s;
const QString Disconnect = u"断开网络"_s;
const QString Reset = u"错误10054:Connection reset by peer"_s;

const QRegularExpression TcpConnected(u"^tcp 127\\.0\\.0\\.1:\\d+ connected$"_s);
const QRegularExpression TcpDisconnected(u"^tcp 127\\.0\\.0\\.1:\\d+ disconnected$"_s);

QString longText()
{
    QString text;
    for (int i = 0; i < 150; ++i)
        text += QChar(u'a' + static_cast<char16_t>(i % 26));
    return text;
}

bool openLink(WindowDriver &driver, const EmulatorProcess &emulator, bool udp)
{
    if (udp)
        return driver.openUdp(0, emulator.udpPort());
    driver.aimAtLoopback(emulator.tcpPort());
    driver.click("CmdStart");
    return driver.waitFor([&] { return driver.lampOn(); });
}

// A message the emulator answers: its one part printed, its acknowledgement logged.
bool roundTrip(WindowDriver &driver, EmulatorProcess &emulator, const QString &text)
{
    const qsizetype parts = printedParts(emulator.lines()).size();
    const QString log = driver.log();
    driver.send(text);
    return driver.waitFor([&] { return driver.log() == log + Sent; }) &&
           printedParts(emulator.lines()).size() == parts + 1 &&
           printedParts(emulator.lines()).last().text == text;
}

// Counts the emulator's lines that match, reading each line once.
class LineCount
{
public:
    LineCount(const EmulatorProcess &emulator, QRegularExpression pattern)
        : m_emulator(emulator), m_pattern(std::move(pattern))
    {}
    qsizetype operator()()
    {
        const QStringList lines = m_emulator.lines();
        for (; m_read < lines.size(); ++m_read)
            m_count += m_pattern.match(lines.at(m_read)).hasMatch() ? 1 : 0;
        return m_count;
    }

private:
    const EmulatorProcess &m_emulator;
    QRegularExpression m_pattern;
    qsizetype m_read = 0;
    qsizetype m_count = 0;
};

bool idle(const WindowDriver &driver)
{
    return driver.window.partIndex() == 0 && driver.entries() == QStringList(10);
}

} // namespace

class TstFaults : public QObject
{
    Q_OBJECT

public:
    enum Presses { TcpEachConnectionMade, TcpEachAttemptAbandoned, UdpEachPortOpened };
    Q_ENUM(Presses)

private slots:
    void thousandPresses_data();
    void thousandPresses();
    void moduleResetsMidFrame();
    void moduleGoesWhileAMessageIsInFlight_data();
    void moduleGoesWhileAMessageIsInFlight();
    void emulatorKilledAndStartedAgainBetweenParts_data();
    void emulatorKilledAndStartedAgainBetweenParts();
    void windowClosedWhileTheLinkIsUp_data();
    void windowClosedWhileTheLinkIsUp();
    void windowClosedWhileANameIsLookedUp_data();
    void windowClosedWhileANameIsLookedUp();
};

void TstFaults::thousandPresses_data()
{
    QTest::addColumn<Presses>("presses");
    QTest::newRow("tcp, each connection made and ended") << TcpEachConnectionMade;
    QTest::newRow("tcp, each attempt abandoned at once") << TcpEachAttemptAbandoned;
    QTest::newRow("udp, the port opened and released") << UdpEachPortOpened;
}

// A thousand presses, half of them opening and half closing: the window ends idle, and the link
// then works as on the first press.
void TstFaults::thousandPresses()
{
    QFETCH(Presses, presses);
    constexpr int Times = 500;
    WindowDriver driver;
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    const bool udp = presses == UdpEachPortOpened;
    if (udp)
        driver.click("OptUDP");
    driver.aimAtLoopback(udp ? emulator.udpPort() : emulator.tcpPort());
    driver.setField("TxtLocalPort", u"0"_s);

    for (int i = 1; i <= Times; ++i) {
        switch (presses) {
        case TcpEachConnectionMade:
            driver.click("CmdStart");
            QVERIFY2(driver.waitFor([&] { return driver.lampOn(); }),
                     qPrintable(QString::number(i)));
            // The emulator takes one client at a time: both ends agree before the next.
            QVERIFY(emulator.waitForLines(TcpConnected, i));
            driver.click("CmdStart");
            QVERIFY(emulator.waitForLines(TcpDisconnected, i));
            break;
        case TcpEachAttemptAbandoned:
            driver.click("CmdStart");
            driver.click("CmdStart");
            break;
        case UdpEachPortOpened:
            driver.click("CmdStart");
            QVERIFY2(driver.lampOn(), qPrintable(QString::number(i)));
            driver.click("CmdStart");
            break;
        }
        QVERIFY2(driver.lampOff(), qPrintable(QString::number(i)));
    }
    QCOMPARE(driver.caption(), udp ? u"开启UDP"_s : Connect);
    QCOMPARE(driver.window.winsock().State(), vk37::link::SocketState::Closed);

    if (presses == TcpEachAttemptAbandoned) {
        // The emulator may still be seeing the abandoned attempts come and go, and turns away a
        // client while it has one; a peer that takes every connection stands in for the last.
        TcpPeer module;
        QVERIFY(driver.connectTo(module));
        driver.send(u"after %1 presses"_s.arg(Times * 2));
        QTRY_COMPARE(module.received, wireSendFrame(Number, u"after %1 presses"_s.arg(Times * 2)));
        QCOMPARE(module.connections, 1);
        QCOMPARE(driver.notices.texts(), QStringList());
        return;
    }
    QVERIFY(openLink(driver, emulator, udp));
    QVERIFY(roundTrip(driver, emulator, u"after %1 presses"_s.arg(Times * 2)));
    QVERIFY(emulator.quit());
    QCOMPARE(printedParts(emulator.lines()).size(), 1);
    QCOMPARE(driver.notices.texts(), QStringList());
}

// The module sends the start of a frame and resets the connection: what arrived is read as one
// frame (too short to log), the window tells the reset and shows the link down, and the next
// press connects afresh; nothing of the cut frame shows up later.
void TstFaults::moduleResetsMidFrame()
{
    WindowDriver driver;
    TcpPeer module;
    QVERIFY(driver.connectTo(module));
    driver.setField("TxtRemotePort", QString());
    module.send(wire(u"0051234505"_s).left(7));
    QVERIFY(driver.waitFor([&] { return !driver.field("TxtRemotePort")->text().isEmpty(); }));
    QCOMPARE(driver.log(), QString());

    driver.notices.expect(Reset);
    module.resetClient();
    QVERIFY(driver.waitFor([&] { return driver.lampOff() && driver.notices.seen.size() == 1; }));
    QCOMPARE(driver.window.winsock().State(), vk37::link::SocketState::PeerClosed);
    QCOMPARE(driver.caption(), Disconnect);
    QVERIFY(!driver.button("OptUDP")->isEnabled());

    driver.click("CmdStart"); // connects again
    QVERIFY(driver.waitFor([&] { return module.hasClient() && driver.lampOn(); }));
    QCOMPARE(module.connections, 2);
    driver.send(u"again"_s);
    QTRY_COMPARE(module.received, wireSendFrame(Number, u"again"_s));
    module.send(wire(u"1"_s));
    QTRY_COMPARE(driver.log(), Sent);
    QCOMPARE(driver.notices.texts(), QStringList{Reset});
}

void TstFaults::moduleGoesWhileAMessageIsInFlight_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("the module closes the connection") << false;
    QTest::newRow("the module resets the connection") << true;
}

// The first of three parts is out when the module goes. The next press reconnects; the rest of the
// message is not sent, neither then nor after the next message.
void TstFaults::moduleGoesWhileAMessageIsInFlight()
{
    QFETCH(bool, reset);
    WindowDriver driver;
    TcpPeer module;
    QVERIFY(driver.connectTo(module));
    const QString text = longText();
    driver.notices.expect(SplitInThree);
    driver.send(text);
    QTRY_COMPARE(module.received, wireSendFrame(Number, text.left(70)));

    if (reset) {
        driver.notices.expect(Reset);
        module.resetClient();
    } else {
        module.closeClient();
    }
    QVERIFY(driver.waitFor(
        [&] { return driver.lampOff() && driver.notices.stillExpected().isEmpty(); }));
    QCOMPARE(driver.window.winsock().State(), vk37::link::SocketState::PeerClosed);
    QCOMPARE(driver.entries().mid(0, 3),
             (QStringList{text.left(70), text.mid(70, 70), text.mid(140)}));

    driver.click("CmdStart");
    QCOMPARE(driver.caption(), Disconnect);
    QVERIFY(driver.waitFor([&] { return module.hasClient() && driver.lampOn(); }));
    QCOMPARE(module.connections, 2);

    // The first frame on the new connection is the next message's, and its answer ends it.
    driver.send(u"新消息"_s);
    QTRY_COMPARE(module.received, wireSendFrame(Number, u"新消息"_s));
    module.send(wire(u"1"_s));
    QTRY_COMPARE(driver.log(), Sent);
    QVERIFY(idle(driver));
    driver.send(u"last"_s);
    QTRY_COMPARE(module.received,
                 wireSendFrame(Number, u"新消息"_s) + wireSendFrame(Number, u"last"_s));
    QCOMPARE(driver.notices.texts(),
             (reset ? QStringList{SplitInThree, Reset} : QStringList{SplitInThree}));
}

void TstFaults::emulatorKilledAndStartedAgainBetweenParts_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

// The emulator never answers part 0 of three and is killed; a new one starts on the same ports.
// Over TCP the next press connects to it; over UDP the port stays open. The next message goes
// out as the only part the new emulator ever sees.
void TstFaults::emulatorKilledAndStartedAgainBetweenParts()
{
    QFETCH(bool, udp);
    WindowDriver driver;
    auto first = std::make_unique<EmulatorProcess>(QStringList{u"--silent"_s});
    QVERIFY(first->isListening());
    const quint16 tcpPort = first->tcpPort();
    const quint16 udpPort = first->udpPort();
    QVERIFY(openLink(driver, *first, udp));

    const QString text = longText();
    driver.notices.expect(SplitInThree);
    driver.send(text);
    QVERIFY(first->waitForLines(QRegularExpression(u" no answer to #1 \\(silent\\)$"_s)));
    QCOMPARE(printedParts(first->lines()).size(), 1);

    first->process.kill(); // by its process id, through the QProcess that started it
    QVERIFY(first->process.waitForFinished(5000));
    first.reset();
    if (!udp) {
        QVERIFY(driver.waitFor([&] { return driver.lampOff(); }));
        QCOMPARE(driver.window.winsock().State(), vk37::link::SocketState::PeerClosed);
    }

    EmulatorProcess second(
        {u"--tcp-port"_s, QString::number(tcpPort), u"--udp-port"_s, QString::number(udpPort)});
    QVERIFY2(second.isListening(), qPrintable(second.errorOutput()));
    QCOMPARE(second.tcpPort(), tcpPort);
    QCOMPARE(second.udpPort(), udpPort);
    if (!udp) {
        driver.click("CmdStart");
        QVERIFY(driver.waitFor([&] { return driver.lampOn(); }));
        QVERIFY(second.waitForLines(TcpConnected));
    }
    QVERIFY(driver.lampOn());

    QVERIFY(roundTrip(driver, second, u"新消息"_s));
    QVERIFY(idle(driver));
    QVERIFY(second.quit());
    const QList<PrintedPart> printed = printedParts(second.lines());
    QCOMPARE(printed.size(), 1);
    QCOMPARE(printed.first().text, u"新消息"_s);
    QCOMPARE(printed.first().recipient, Number);
    QCOMPARE(driver.notices.texts(), QStringList{SplitInThree});
}

void TstFaults::windowClosedWhileTheLinkIsUp_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("noticeOpen");
    QTest::newRow("tcp, connected") << false << false;
    QTest::newRow("udp, port open") << true << false;
    QTest::newRow("tcp, connected, the split notice open") << false << true;
    QTest::newRow("udp, port open, the split notice open") << true << true;
}

// Closing the window ends it with its socket; the emulator sees the TCP client leave and never
// a part, even when the window was closed while the split notice of a message was open.
void TstFaults::windowClosedWhileTheLinkIsUp()
{
    QFETCH(bool, udp);
    QFETCH(bool, noticeOpen);
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    auto driver = std::make_unique<WindowDriver>();
    QVERIFY(openLink(*driver, emulator, udp));
    if (!udp)
        QVERIFY(emulator.waitForLines(TcpConnected));

    if (noticeOpen) {
        bool closed = false;
        driver->notices.whileOpen = [&] { closed = driver->window.close(); };
        driver->notices.expect(SplitInThree);
        driver->send(longText());
        QVERIFY(closed);
    } else {
        QVERIFY(driver->window.close());
    }
    QVERIFY(!driver->window.isVisible());
    driver.reset();
    if (!udp)
        QVERIFY(emulator.waitForLines(TcpDisconnected));
    QVERIFY(loopbackBarrier());
    QVERIFY(emulator.quit());
    QCOMPARE(printedParts(emulator.lines()).size(), 0);
}

void TstFaults::windowClosedWhileANameIsLookedUp_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("host");
    QTest::newRow("tcp, localhost") << false << u"localhost"_s;
    QTest::newRow("udp, localhost, a message waiting for it") << true << u"localhost"_s;
    QTest::newRow("tcp, a name that is no name") << false << u"no such module!"_s;
    QTest::newRow("udp, a name that is no name") << true << u"no such module!"_s;
}

// The look-up that the press started is still running when the window goes: nothing connects
// or arrives afterwards, and nothing crashes when the look-up ends.
void TstFaults::windowClosedWhileANameIsLookedUp()
{
    QFETCH(bool, udp);
    QFETCH(QString, host);
    TcpPeer tcpModule;
    UdpPeer udpModule;
    {
        WindowDriver driver;
        if (udp)
            driver.click("OptUDP");
        driver.aimAtLoopback(udp ? udpModule.port() : tcpModule.port());
        driver.setField("TxtLocalPort", u"0"_s);
        driver.setField("TxtIP", host);
        driver.click("CmdStart");
        if (udp)
            driver.send(u"hi"_s); // waits for the module's address
        QVERIFY(driver.window.close());
        // The window goes here, before the event loop has run: its look-up is still under way.
    }
    // Our own look-up of the same name, started after the window's, ends after it.
    std::optional<QHostInfo> ours;
    QObject context;
    QHostInfo::lookupHost(host, &context, [&](const QHostInfo &info) { ours = info; });
    QTRY_VERIFY(ours.has_value());
    QVERIFY(loopbackBarrier());

    QCOMPARE(tcpModule.connections, 0);
    QVERIFY(udpModule.received.isEmpty());
    // The peers still work: the window's look-up left nothing behind that answers for them.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, tcpModule.port());
    QTRY_COMPARE(tcpModule.connections, 1);
}

QTEST_MAIN(TstFaults)
#include "tst_faults.moc"
