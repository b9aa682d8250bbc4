// Opening and closing the link from the real window, over real sockets on 127.0.0.1: the
// connection button's caption, the lamp and the mode options in every situation. Port texts,
// refused or taken, are tst_bad_input's.

#include "support/loopback_peers.h"
#include "support/notice_watcher.h"
#include "support/window_driver.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using State = vk37::link::SocketState;

namespace {

// Drives the window as a user would and compares one line of text summarising caption, lamp and
// mode options after each step. Each test builds its own Fixture, so no link state carries over
// between them. Peers stand in for the module, and the order is fixed: aim the fields at a peer,
// announce expected notices, then press. Results that a press settles at once are compared
// directly; those that need the other side are waited for while the event loop runs.
const QString Connect = u"连接网络"_s;
const QString Disconnect = u"断开网络"_s;
const QString OpenUdp = u"开启UDP"_s;
const QString CloseUdp = u"关闭UDP"_s;

struct Fixture {
    WindowDriver driver;
    NoticeWatcher &notices = driver.notices;

    // Read from the window's own socket, so a test can tell apart situations that look alike on
    // screen, such as a refused UDP bind and a failed lamp.
    vk37::link::SocketState state() const { return driver.window.winsock().State(); }
    bool tcpEnabled() const { return driver.button("OptTCP")->isEnabled(); }
    bool udpEnabled() const { return driver.button("OptUDP")->isEnabled(); }
    // Caption, lamp ("on"/"off") and the options' enabled flags, as a user sees them.
    QString shown() const
    {
        // A lamp that is neither on nor off becomes "?", which no expectation contains, so such a
        // state fails the comparison instead of passing for "off".
        return u"%1 lamp %2 tcp %3 udp %4"_s.arg(
            driver.caption(), driver.lampOn() ? "on" : (driver.lampOff() ? "off" : "?"),
            tcpEnabled() ? "enabled" : "disabled", udpEnabled() ? "enabled" : "disabled");
    }
    // Must keep the same pattern as shown(): the two strings are compared whole, so a change to
    // one alone breaks every check built on them.
    static QString shows(const QString &caption, const char *lamp, const char *tcp, const char *udp)
    {
        return u"%1 lamp %2 tcp %3 udp %4"_s.arg(caption, lamp, tcp, udp);
    }
};

} // namespace

class TstConnection : public QObject
{
    Q_OBJECT

private slots:
    void startsIdleInTcpMode();
    void tcpConnectAndDisconnect();
    void pressWhileConnectingAbandonsTheAttempt();
    void failedConnectionShowsOneNotice();
    // Qt Test finds the rows by the _data suffix, so the two names must change together.
    void moduleClosingTheConnectionTurnsTheLampOff_data();
    void moduleClosingTheConnectionTurnsTheLampOff();
    void udpOpenAndClose();
    void udpBindRefusedLeavesTheLampOff();
    void clickOnTheSelectedOptionOnlyResetsTheCaption();
    void switchingModesBackAndForth();
    void errorNoticeShowsTheNumberWithItsSign();
    void nextOpeningUsesTheFieldsTheModuleWrote();
};

void TstConnection::startsIdleInTcpMode()
{
    Fixture f;
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    QVERIFY(f.driver.button("OptTCP")->isChecked());
    QCOMPARE(f.state(), State::Closed);
    QCOMPARE(f.driver.window.winsock().Protocol(), vk37::link::SocketProtocol::Tcp);
}

void TstConnection::tcpConnectAndDisconnect()
{
    Fixture f;
    TcpPeer module;
    f.driver.aimAtLoopback(module.port());
    f.driver.click("CmdStart");
    // Connecting: the lamp waits for the connection.
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "off", "enabled", "disabled"));
    // The attempt can only complete once events are processed, which this wait does; the
    // comparison above it therefore still saw the lamp off.
    QTRY_VERIFY(f.driver.lampOn());
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "on", "enabled", "disabled"));
    QCOMPARE(f.state(), State::Connected);
    // The window may report the connection before the module has accepted it, and the spy below
    // needs an existing client.
    QTRY_VERIFY(module.hasClient());

    // Set up before the press, since a spy records only what is emitted after its creation.
    QSignalSpy gone(module.client(), &QTcpSocket::disconnected);
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    QCOMPARE(f.state(), State::Closed);
    QTRY_COMPARE(gone.size(), 1);
    QCOMPARE(f.notices.texts(), QStringList());
}

void TstConnection::pressWhileConnectingAbandonsTheAttempt()
{
    Fixture f;
    TcpPeer module;
    f.driver.aimAtLoopback(module.port());
    f.driver.click("CmdStart");
    // No events are processed between the two presses, so the second one falls while the attempt
    // is still pending.
    QVERIFY(f.state() != State::Connected);
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    // The attempt reached the module and ended there; nothing of it came back to the window.
    QTRY_COMPARE(module.connections, 1);
    // The client is looked at only if there is one; either no client or an unconnected one counts
    // as ended.
    QTRY_VERIFY(!module.hasClient() ||
                module.client()->state() == QAbstractSocket::UnconnectedState);
    // Lets late results of the abandoned attempt arrive, so that the repeated checks below would
    // catch a lamp or caption changed by them.
    QVERIFY(loopbackBarrier());
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    QCOMPARE(f.state(), State::Closed);
}

void TstConnection::failedConnectionShowsOneNotice()
{
    Fixture f;
    f.notices.expect(u"错误10061:Connection refused"_s);
    f.driver.aimAtLoopback(closedTcpPort());
    f.driver.click("CmdStart");
    QTRY_COMPARE(f.notices.texts(), QStringList{u"错误10061:Connection refused"_s});
    // The failure leaves the caption at "断开网络" and UDP disabled: the window does not return to
    // idle by itself, and it takes a press to get there.
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "off", "enabled", "disabled"));

    f.driver.click("CmdStart"); // the close branch: back to idle
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    QCOMPARE(f.state(), State::Closed);

    // One notice for the one attempt: a later attempt's notice is the next one seen.
    f.notices.expect(u"错误10061:Connection refused"_s);
    // Third press: the first tried, the second closed, this one tries again and brings the total
    // of notices seen to two.
    f.driver.click("CmdStart");
    QTRY_COMPARE(f.notices.seen.size(), 2);
}

void TstConnection::moduleClosingTheConnectionTurnsTheLampOff_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("a close") << false << QStringList();
    // A reset is a socket error, told as every socket error is.
    QTest::newRow("a reset") << true << QStringList{u"错误10054:Connection reset by peer"_s};
}

void TstConnection::moduleClosingTheConnectionTurnsTheLampOff()
{
    QFETCH(bool, reset);
    QFETCH(QStringList, notices);
    Fixture f;
    TcpPeer module;
    QVERIFY(f.driver.connectTo(module));
    // An empty list for the plain close, so that row also checks that no notice appears.
    f.notices.expect(notices);
    reset ? module.resetClient() : module.closeClient();
    QTRY_VERIFY(f.driver.lampOff());
    QTRY_COMPARE(f.notices.texts(), notices);
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "off", "enabled", "disabled"));
    // The caption is the same as after a failed connection, yet the next press acts differently:
    // from PeerClosed it connects at once, with no press needed to close first.
    QCOMPARE(f.state(), State::PeerClosed);

    // The next press connects again.
    f.driver.click("CmdStart");
    QCOMPARE(f.driver.caption(), Disconnect);
    QTRY_VERIFY(f.driver.lampOn());
    // The count covers the peer's whole life: one connection from connectTo, one from this press.
    QTRY_COMPARE(module.connections, 2);
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "on", "enabled", "disabled"));
    QCOMPARE(f.notices.texts(), notices);
}

void TstConnection::udpOpenAndClose()
{
    Fixture f;
    UdpPeer module;
    f.driver.click("OptUDP");
    QCOMPARE(f.shown(), Fixture::shows(OpenUdp, "off", "enabled", "enabled"));
    QCOMPARE(f.driver.window.winsock().Protocol(), vk37::link::SocketProtocol::Udp);

    const quint16 local = freeUdpPort();
    f.driver.aimAtLoopback(module.port());
    f.driver.setField("TxtLocalPort", QString::number(local));
    f.driver.click("CmdStart");
    // Compared without waiting, because binding finishes within the press. The options are the
    // mirror image of TCP: here the TCP option is the one disabled.
    QCOMPARE(f.shown(), Fixture::shows(CloseUdp, "on", "disabled", "enabled"));
    QCOMPARE(f.state(), State::Bound);
    QCOMPARE(f.driver.window.winsock().LocalPort(), local);

    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(OpenUdp, "off", "enabled", "enabled"));
    QCOMPARE(f.state(), State::Closed);
    QUdpSocket again; // the port is free again
    // An exclusive bind is refused while another socket holds the port, so success shows that the
    // window's close released it.
    QVERIFY(again.bind(QHostAddress::Any, local, QAbstractSocket::DontShareAddress));
}

void TstConnection::udpBindRefusedLeavesTheLampOff()
{
    Fixture f;
    // Held by pointer so that the port can be given up in the middle of the test.
    auto holder = std::make_unique<UdpPeer>();
    f.driver.click("OptUDP");
    f.driver.aimAtLoopback(1234);
    f.driver.setField("TxtLocalPort", QString::number(holder->port()));
    // Two are announced, one for each of the two presses made while the port is taken.
    f.notices.expect(u"错误10048:Address already in use"_s, 2);
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(CloseUdp, "off", "disabled", "enabled"));
    QTRY_COMPARE(f.notices.texts(), QStringList{u"错误10048:Address already in use"_s});
    // The caption already offers to close, but the socket is Closed. The next press goes by the
    // socket and tries to open again.
    QCOMPARE(f.state(), State::Closed);

    f.driver.click("CmdStart"); // still refused: the open branch again
    QTRY_COMPARE(f.notices.seen.size(), 2);
    QCOMPARE(f.shown(), Fixture::shows(CloseUdp, "off", "disabled", "enabled"));

    // Destroying the peer frees the port, so the third press binds and the fourth closes.
    holder.reset();
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(CloseUdp, "on", "disabled", "enabled"));
    QCOMPARE(f.state(), State::Bound);
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(OpenUdp, "off", "enabled", "enabled"));
}

void TstConnection::clickOnTheSelectedOptionOnlyResetsTheCaption()
{
    Fixture f;
    TcpPeer module;
    QVERIFY(f.driver.connectTo(module));
    f.driver.click("OptTCP");
    // Caption and link disagree here: the text offers to connect while the lamp is on and the
    // socket stays Connected.
    QCOMPARE(f.shown(), Fixture::shows(Connect, "on", "enabled", "disabled"));
    QCOMPARE(f.state(), State::Connected);
    QCOMPARE(f.driver.window.winsock().Protocol(), vk37::link::SocketProtocol::Tcp);

    f.driver.click("CmdStart"); // still connected: this press disconnects
    // The caption was already "连接网络" before this press; the lamp and the UDP option are what show
    // that the link was closed.
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    QCOMPARE(f.state(), State::Closed);
}

void TstConnection::switchingModesBackAndForth()
{
    Fixture f;
    f.driver.click("OptUDP");
    QCOMPARE(f.driver.caption(), OpenUdp);
    // A repeated click on the selected option must leave both caption and protocol as they are.
    f.driver.click("OptUDP");
    QCOMPARE(f.driver.caption(), OpenUdp);
    QCOMPARE(f.driver.window.winsock().Protocol(), vk37::link::SocketProtocol::Udp);
    f.driver.click("OptTCP");
    QCOMPARE(f.driver.caption(), Connect);
    QCOMPARE(f.driver.window.winsock().Protocol(), vk37::link::SocketProtocol::Tcp);
    QVERIFY(f.driver.button("OptTCP")->isChecked());
    QVERIFY(!f.driver.button("OptUDP")->isChecked());
}

void TstConnection::errorNoticeShowsTheNumberWithItsSign()
{
    Fixture f;
    f.notices.expect(u"错误-32768:Something failed"_s);
    // Emitted by hand, so no real socket failure is involved. The notice is recorded by the time
    // the emit returns, hence no wait below.
    emit f.driver.window.winsock().Error(-32768, u"Something failed"_s);
    QCOMPARE(f.notices.texts(), QStringList{u"错误-32768:Something failed"_s});
    // The error signal alone changes neither caption, lamp nor options.
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
}

void TstConnection::nextOpeningUsesTheFieldsTheModuleWrote()
{
    Fixture f;
    UdpPeer module;
    UdpPeer moduleElsewhere;
    QVERIFY(f.driver.openUdp(freeUdpPort(), module.port()));
    // The explicit length keeps the zero byte: built from the literal alone, the array would stop
    // before it and hold one byte instead of two.
    moduleElsewhere.sendTo(quint16(f.driver.window.winsock().LocalPort()),
                           QByteArray("\x31\x00", 2));
    // The sender's port must have replaced the first module's in the field before the link is
    // reopened, as the reopening reads it from there.
    QTRY_COMPARE(f.driver.field("TxtRemotePort")->text(), QString::number(moduleElsewhere.port()));

    // The first press closes, the second opens with the fields as they now stand.
    f.driver.click("CmdStart");
    f.driver.click("CmdStart");
    QCOMPARE(f.state(), State::Bound);
    f.driver.click("CmdSend");
    QTRY_COMPARE(moduleElsewhere.received.size(), 1);
    // The first module was the target of the original opening; its empty list shows that the old
    // port was not kept.
    QCOMPARE(module.received.size(), 0);
}

// Supplies main() and the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstConnection)
#include "tst_connection.moc"
