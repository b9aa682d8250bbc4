// Opening and closing the link from the real window, over real sockets on 127.0.0.1: the
// connection button's caption, the lamp and the mode options in every situation.

#include "support/loopback_peers.h"
#include "support/notice_watcher.h"
#include "support/window_driver.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using State = net::SocketState;

namespace {

const QString Connect = u"连接网络"_s;
const QString Disconnect = u"断开网络"_s;
const QString OpenUdp = u"开启UDP"_s;
const QString CloseUdp = u"关闭UDP"_s;

struct Fixture {
    WindowDriver driver;
    NoticeWatcher &notices = driver.notices;

    net::SocketState state() const { return driver.window.winsock().State(); }
    bool tcpEnabled() const { return driver.button("OptTCP")->isEnabled(); }
    bool udpEnabled() const { return driver.button("OptUDP")->isEnabled(); }
    // Caption, lamp ("on"/"off") and the options' enabled flags, as a user sees them.
    QString shown() const
    {
        return QStringLiteral("%1 lamp %2 tcp %3 udp %4")
            .arg(driver.caption(), driver.lampOn() ? "on" : (driver.lampOff() ? "off" : "?"),
                 tcpEnabled() ? "enabled" : "disabled", udpEnabled() ? "enabled" : "disabled");
    }
    static QString shows(const QString &caption, const char *lamp, const char *tcp, const char *udp)
    {
        return QStringLiteral("%1 lamp %2 tcp %3 udp %4").arg(caption, lamp, tcp, udp);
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
    void moduleClosingTheConnectionTurnsTheLampOff_data();
    void moduleClosingTheConnectionTurnsTheLampOff();
    void portTextThatDoesNotConvertIsRefused_data();
    void portTextThatDoesNotConvertIsRefused();
    void portsTheSocketRefusesAreReported_data();
    void portsTheSocketRefusesAreReported();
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
    QCOMPARE(f.driver.window.winsock().Protocol(), net::SocketProtocol::Tcp);
}

void TstConnection::tcpConnectAndDisconnect()
{
    Fixture f;
    TcpPeer module;
    f.driver.aimAtLoopback(module.port());
    f.driver.click("CmdStart");
    // Connecting: the lamp waits for the connection.
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "off", "enabled", "disabled"));
    QTRY_VERIFY(f.driver.lampOn());
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "on", "enabled", "disabled"));
    QCOMPARE(f.state(), State::Connected);
    QTRY_VERIFY(module.hasClient());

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
    QVERIFY(f.state() != State::Connected);
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    // The attempt reached the module and ended there; nothing of it came back to the window.
    QTRY_COMPARE(module.connections, 1);
    QTRY_VERIFY(!module.hasClient() ||
                module.client()->state() == QAbstractSocket::UnconnectedState);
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
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "off", "enabled", "disabled"));

    f.driver.click("CmdStart"); // the close branch: back to idle
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    QCOMPARE(f.state(), State::Closed);

    // One notice for the one attempt: a later attempt's notice is the next one seen.
    f.notices.expect(u"错误10061:Connection refused"_s);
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
    f.notices.expect(notices);
    reset ? module.resetClient() : module.closeClient();
    QTRY_VERIFY(f.driver.lampOff());
    QTRY_COMPARE(f.notices.texts(), notices);
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "off", "enabled", "disabled"));
    QCOMPARE(f.state(), State::PeerClosed);

    // The next press connects again.
    f.driver.click("CmdStart");
    QCOMPARE(f.driver.caption(), Disconnect);
    QTRY_VERIFY(f.driver.lampOn());
    QTRY_COMPARE(module.connections, 2);
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "on", "enabled", "disabled"));
    QCOMPARE(f.notices.texts(), notices);
}

void TstConnection::portTextThatDoesNotConvertIsRefused_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("notice");

    const auto refused = [](const QString &text, int lowest) {
        return u"错误10049:Invalid port \"%1\": ports run from %2 to 65535"_s.arg(
            text, QString::number(lowest));
    };
    struct Text {
        const char *name;
        QString text;
    };
    const QList<Text> texts{{"empty", u""_s},
                            {"blanks", u"   "_s},
                            {"a letter O for a zero", u"10O0"_s},
                            {"fraction", u"12.5"_s},
                            {"grouped", u"1,234"_s},
                            {"outside 32 bits", u"4294967296"_s},
                            {"a sign alone", u"-"_s},
                            {"full-width digits", u"１２３４"_s},
                            {"a %2 in it", u"%2"_s}};
    for (const Text &t : texts) {
        QTest::addRow("tcp, remote port, %s", t.name)
            << false << u"TxtRemotePort"_s << t.text << refused(t.text, 1);
        QTest::addRow("udp, remote port, %s", t.name)
            << true << u"TxtRemotePort"_s << t.text << refused(t.text, 1);
        QTest::addRow("udp, local port, %s", t.name)
            << true << u"TxtLocalPort"_s << t.text << refused(t.text, 0);
    }
}

// A port typed wrongly is refused as a port out of range is: the notice names the text as typed,
// nothing is connected or bound, and the window stands as after any refusal. The same press with
// the text put right then opens the link, and it is the first connection the module sees.
void TstConnection::portTextThatDoesNotConvertIsRefused()
{
    QFETCH(bool, udp);
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, notice);

    Fixture f;
    TcpPeer tcpModule;
    UdpPeer udpModule;
    const quint16 local = freeUdpPort();
    if (udp) {
        f.driver.click("OptUDP");
        f.driver.setField("TxtLocalPort", QString::number(local));
    }
    f.driver.aimAtLoopback(udp ? udpModule.port() : tcpModule.port());
    // A first link on the right ports, so that a port kept from it would be noticed.
    if (udp) {
        QVERIFY(f.driver.openUdp(local, udpModule.port()));
    } else {
        QVERIFY(f.driver.connectTo(tcpModule));
    }
    f.driver.click("CmdStart");
    QCOMPARE(f.state(), State::Closed);

    const QString good = f.driver.field(qPrintable(box))->text();
    f.driver.setField(qPrintable(box), text);
    f.notices.expect(notice);
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), udp ? Fixture::shows(CloseUdp, "off", "disabled", "enabled")
                            : Fixture::shows(Disconnect, "off", "enabled", "disabled"));
    QCOMPARE(f.state(), State::Closed);
    QTRY_COMPARE(f.notices.texts(), QStringList{notice});
    QCOMPARE(f.state(), State::Closed);
    if (udp) {
        QUdpSocket probe; // the local port is still free: nothing was bound
        QVERIFY(probe.bind(QHostAddress::Any, local, QAbstractSocket::DontShareAddress));
    }

    // Put right, the next press opens the link where the fields say.
    f.driver.setField(qPrintable(box), good);
    f.driver.click("CmdStart");
    if (udp) {
        QCOMPARE(f.shown(), Fixture::shows(CloseUdp, "on", "disabled", "enabled"));
        QCOMPARE(f.driver.window.winsock().LocalPort(), local);
        f.driver.send(u"ok"_s);
        QTRY_COMPARE(udpModule.received.size(), 1);
        QCOMPARE(udpModule.received.first().data, wireSendFrame(u"13912345678"_s, u"ok"_s));
    } else {
        QTRY_VERIFY(f.driver.lampOn());
        QTRY_COMPARE(tcpModule.connections, 2);
    }
}

void TstConnection::portsTheSocketRefusesAreReported_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("notice");
    QTest::newRow("zero") << "0"
                          << "错误10049:Invalid port 0: ports run from 1 to 65535";
    QTest::newRow("negative") << " -5 "
                              << "错误10049:Invalid port -5: ports run from 1 to 65535";
    QTest::newRow("above 65535") << "70000"
                                 << "错误10049:Invalid port 70000: ports run from 1 to 65535";
}

// A connection the socket refuses at once: the press ends as usual, then the notice says why.
void TstConnection::portsTheSocketRefusesAreReported()
{
    QFETCH(QString, text);
    QFETCH(QString, notice);
    Fixture f;
    f.notices.expect(notice, 2);
    f.driver.aimAtLoopback(0);
    f.driver.setField("TxtRemotePort", text);
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(Disconnect, "off", "enabled", "disabled"));
    QTRY_COMPARE(f.notices.texts(), QStringList{notice});
    QCOMPARE(f.state(), State::Closed);

    f.driver.click("CmdStart"); // closed: the open branch again
    QTRY_COMPARE(f.notices.texts(), QStringList(2, notice));
    QCOMPARE(f.driver.caption(), Disconnect);
}

void TstConnection::udpOpenAndClose()
{
    Fixture f;
    UdpPeer module;
    f.driver.click("OptUDP");
    QCOMPARE(f.shown(), Fixture::shows(OpenUdp, "off", "enabled", "enabled"));
    QCOMPARE(f.driver.window.winsock().Protocol(), net::SocketProtocol::Udp);

    const quint16 local = freeUdpPort();
    f.driver.aimAtLoopback(module.port());
    f.driver.setField("TxtLocalPort", QString::number(local));
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(CloseUdp, "on", "disabled", "enabled"));
    QCOMPARE(f.state(), State::Bound);
    QCOMPARE(f.driver.window.winsock().LocalPort(), local);

    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(OpenUdp, "off", "enabled", "enabled"));
    QCOMPARE(f.state(), State::Closed);
    QUdpSocket again; // the port is free again
    QVERIFY(again.bind(QHostAddress::Any, local, QAbstractSocket::DontShareAddress));
}

void TstConnection::udpBindRefusedLeavesTheLampOff()
{
    Fixture f;
    auto holder = std::make_unique<UdpPeer>();
    f.driver.click("OptUDP");
    f.driver.aimAtLoopback(1234);
    f.driver.setField("TxtLocalPort", QString::number(holder->port()));
    f.notices.expect(u"错误10048:Address already in use"_s, 2);
    f.driver.click("CmdStart");
    QCOMPARE(f.shown(), Fixture::shows(CloseUdp, "off", "disabled", "enabled"));
    QTRY_COMPARE(f.notices.texts(), QStringList{u"错误10048:Address already in use"_s});
    QCOMPARE(f.state(), State::Closed);

    f.driver.click("CmdStart"); // still refused: the open branch again
    QTRY_COMPARE(f.notices.seen.size(), 2);
    QCOMPARE(f.shown(), Fixture::shows(CloseUdp, "off", "disabled", "enabled"));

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
    QCOMPARE(f.shown(), Fixture::shows(Connect, "on", "enabled", "disabled"));
    QCOMPARE(f.state(), State::Connected);
    QCOMPARE(f.driver.window.winsock().Protocol(), net::SocketProtocol::Tcp);

    f.driver.click("CmdStart"); // still connected: this press disconnects
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
    QCOMPARE(f.state(), State::Closed);
}

void TstConnection::switchingModesBackAndForth()
{
    Fixture f;
    f.driver.click("OptUDP");
    QCOMPARE(f.driver.caption(), OpenUdp);
    f.driver.click("OptUDP");
    QCOMPARE(f.driver.caption(), OpenUdp);
    QCOMPARE(f.driver.window.winsock().Protocol(), net::SocketProtocol::Udp);
    f.driver.click("OptTCP");
    QCOMPARE(f.driver.caption(), Connect);
    QCOMPARE(f.driver.window.winsock().Protocol(), net::SocketProtocol::Tcp);
    QVERIFY(f.driver.button("OptTCP")->isChecked());
    QVERIFY(!f.driver.button("OptUDP")->isChecked());
}

void TstConnection::errorNoticeShowsTheNumberWithItsSign()
{
    Fixture f;
    f.notices.expect(u"错误-32768:Something failed"_s);
    emit f.driver.window.winsock().Error(-32768, QStringLiteral("Something failed"));
    QCOMPARE(f.notices.texts(), QStringList{u"错误-32768:Something failed"_s});
    QCOMPARE(f.shown(), Fixture::shows(Connect, "off", "enabled", "enabled"));
}

void TstConnection::nextOpeningUsesTheFieldsTheModuleWrote()
{
    Fixture f;
    UdpPeer module;
    UdpPeer moduleElsewhere;
    QVERIFY(f.driver.openUdp(freeUdpPort(), module.port()));
    moduleElsewhere.sendTo(quint16(f.driver.window.winsock().LocalPort()),
                           QByteArray("\x31\x00", 2));
    QTRY_COMPARE(f.driver.field("TxtRemotePort")->text(), QString::number(moduleElsewhere.port()));

    f.driver.click("CmdStart");
    f.driver.click("CmdStart");
    QCOMPARE(f.state(), State::Bound);
    f.driver.click("CmdSend");
    QTRY_COMPARE(moduleElsewhere.received.size(), 1);
    QCOMPARE(module.received.size(), 0);
}

QTEST_MAIN(TstConnection)
#include "tst_connection.moc"
