// Bad input typed into the window, one table per field: port texts, host texts, recipient
// numbers and messages of awkward lengths. Each gives a working link, a clear notice or the
// stated refusal, never a crash, a freeze or a wrong frame: the bytes that reach a peer on
// loopback are checked exactly.

#include "support/loopback_peers.h"
#include "support/window_driver.h"

#include <QTest>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

const QString Number = u"13912345678"_s; // the window's default
const QString Sent = u"短信发送成功！\r\n"_s;
const QString TooLong = u"短信内容超过700字，无法发送！"_s;

// What a row leads to.
enum class Outcome {
    Works,       // the link opens; a message goes out and its answer comes back
    Refused,     // the press is refused with `notice`; nothing is connected or bound
    SendRefused, // UDP: the port opens, but sending is refused with `notice`
};

QString portRefused(const QString &shown, int lowest)
{
    return u"错误10049:Invalid port %1: ports run from %2 to 65535"_s.arg(shown,
                                                                          QString::number(lowest));
}

QString textRefused(const QString &typed, int lowest)
{
    return portRefused(u"\""_s + typed + u"\""_s, lowest);
}

// A host text a test may type: loopback, or one that Qt turns down before any look-up, so that
// no test ever asks a name server or reaches another machine.
bool safeHostText(const QString &host)
{
    const QString name = host.trimmed();
    if (name.isEmpty() || name == u"localhost"_s)
        return true;
    if (const QHostAddress address(name); !address.isNull())
        return address.isLoopback();
    return QUrl::toAce(name).isEmpty();
}

QString digits(qsizetype n)
{
    QString text;
    for (qsizetype i = 0; i < n; ++i)
        text += QChar(u'0' + static_cast<char16_t>((i + 1) % 10));
    return text;
}

// The window and a peer for the mode, TCP or UDP, on loopback.
struct Link {
    explicit Link(bool udp, const QHostAddress &at = QHostAddress::LocalHost, quint16 port = 0)
        : udp(udp), tcpPeer(at, udp ? 0 : port), udpPeer(at, udp ? port : 0)
    {
        if (udp)
            driver.click("OptUDP");
    }

    bool peerReady() const { return udp ? udpPeer.isBound() : tcpPeer.isListening(); }
    quint16 peerPort() const { return udp ? udpPeer.port() : tcpPeer.port(); }

    // Aimed at the peer on 127.0.0.1 with a free local port, the link opens.
    bool openOnLoopback()
    {
        driver.aimAtLoopback(peerPort());
        driver.setField("TxtLocalPort", QString::number(freeUdpPort()));
        return open();
    }

    // Caption, lamp and the options' enabled flags, as a user sees them.
    QString shown() const
    {
        return u"%1, lamp %2, tcp %3, udp %4"_s.arg(
            driver.caption(), driver.lampOn() ? u"on"_s : (driver.lampOff() ? u"off"_s : u"?"_s),
            driver.button("OptTCP")->isEnabled() ? u"enabled"_s : u"disabled"_s,
            driver.button("OptUDP")->isEnabled() ? u"enabled"_s : u"disabled"_s);
    }

    // Presses the connection button with the fields as they are.
    void press() const { driver.click("CmdStart"); }
    bool open()
    {
        press();
        return udp ? driver.lampOn()
                   : driver.waitFor([&] { return tcpPeer.hasClient() && driver.lampOn(); });
    }

    // Everything the peer has received, and how many datagrams (UDP) or connections (TCP).
    QByteArray received() const
    {
        if (!udp)
            return tcpPeer.received;
        QByteArray all;
        for (const auto &datagram : udpPeer.received)
            all += datagram.data;
        return all;
    }
    void answer(const QByteArray &bytes)
    {
        if (udp)
            udpPeer.sendTo(quint16(driver.window.winsock().LocalPort()), bytes);
        else
            tcpPeer.send(bytes);
    }
    bool receives(const QByteArray &expected)
    {
        return QTest::qWaitFor([&] { return received().size() >= expected.size(); }) &&
               received() == expected;
    }

    // The link opens, but the send action is refused with `notice` and nothing goes out.
    bool refusesToSend(const QString &notice)
    {
        if (!open())
            return false;
        driver.notices.expect(notice);
        driver.click("CmdSend");
        return driver.waitFor([&] { return driver.notices.texts() == QStringList{notice}; }) &&
               loopbackBarrier() && received().isEmpty();
    }

    // A message goes out, exactly as framed, and its acknowledgement is logged.
    bool carries(const QString &text, const QByteArray &before = {})
    {
        driver.send(text);
        if (!receives(before + wireSendFrame(driver.field("TxtSendNum")->text(), text)))
            return false;
        const QString log = driver.log();
        answer(wire(u"1"_s));
        return driver.waitFor([&] { return driver.log() == log + Sent; });
    }

    bool udp;
    WindowDriver driver;
    TcpPeer tcpPeer;
    UdpPeer udpPeer;
};

// One row a length, over TCP and over UDP.
void addLengthRows(std::initializer_list<int> lengths)
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<int>("length");
    for (const int length : lengths) {
        QTest::addRow("tcp, %d code units", length) << false << length;
        QTest::addRow("udp, %d code units", length) << true << length;
    }
}

} // namespace

Q_DECLARE_METATYPE(Outcome)

class TstBadInput : public QObject
{
    Q_OBJECT

private slots:
    void portTexts_data();
    void portTexts();
    void hostTexts_data();
    void hostTexts();
    void recipientNumbers_data();
    void recipientNumbers();
    void messages_data();
    void messages();
};

void TstBadInput::portTexts_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text"); // %1: the port where a working link is found
    QTest::addColumn<quint16>("port"); // that port; 0: a free one
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("notice");

    struct Row {
        const char *name;
        QString text;
        quint16 port;
        // What each of the three boxes makes of it; an empty notice where it works.
        Outcome tcpRemote, udpRemote, udpLocal;
        QString tcpRemoteNotice, udpRemoteNotice, udpLocalNotice;
    };
    using enum Outcome;
    // A text that is no number is refused alike in the three boxes, named as typed.
    const auto notANumber = [](const char *name, const QString &text) {
        return Row{name,
                   text,
                   0,
                   Refused,
                   Refused,
                   Refused,
                   textRefused(text, 1),
                   textRefused(text, 1),
                   textRefused(text, 0)};
    };
    // A number outside the ports is refused at the press over TCP and for the local port; over
    // UDP the remote port is only needed by a datagram, so the port opens and the send is
    // refused. The notice names the number, without the blanks around it.
    const auto outOfRange = [](const char *name, const QString &text, const QString &number) {
        return Row{name,
                   text,
                   0,
                   Refused,
                   SendRefused,
                   Refused,
                   portRefused(number, 1),
                   portRefused(number, 1),
                   portRefused(number, 0)};
    };
    const QList<Row> rows{
        notANumber("empty", u""_s),
        notANumber("blanks", u"   "_s),
        notANumber("letters", u"abc"_s),
        notANumber("a letter O for a zero", u"10O0"_s),
        notANumber("fraction", u"12.5"_s),
        notANumber("grouped", u"1,234"_s),
        notANumber("a sign alone", u"-"_s),
        notANumber("full-width digits", u"１２３４"_s),
        notANumber("a %2 in it", u"%2"_s),
        // 2^32: a reading that wraps at 32 bits would take it for port 0.
        notANumber("past 32 bits", u"4294967296"_s),
        {"blanks around", u" %1 "_s, 0, Works, Works, Works, {}, {}, {}},
        {"plus sign", u"+%1"_s, 0, Works, Works, Works, {}, {}, {}},
        outOfRange("negative, blanks around", u" -5 "_s, u"-5"_s),
        // Local port 0: the system picks a free port.
        {"0",
         u"0"_s,
         0,
         Refused,
         SendRefused,
         Works,
         portRefused(u"0"_s, 1),
         portRefused(u"0"_s, 1),
         {}},
        {"65535", u"65535"_s, 65535, Works, Works, Works, {}, {}, {}},
        outOfRange("65536", u"65536"_s, u"65536"_s),
    };
    for (const Row &row : rows) {
        QTest::addRow("tcp, remote port: %s", row.name)
            << false << u"TxtRemotePort"_s << row.text << row.port << row.tcpRemote
            << row.tcpRemoteNotice;
        QTest::addRow("udp, remote port: %s", row.name)
            << true << u"TxtRemotePort"_s << row.text << row.port << row.udpRemote
            << row.udpRemoteNotice;
        QTest::addRow("udp, local port: %s", row.name)
            << true << u"TxtLocalPort"_s << row.text << row.port << row.udpLocal
            << row.udpLocalNotice;
    }
}

// A port text gives a working link, or a refusal that names it: nothing is connected or bound,
// the window stands as after any refusal, a press again is refused again, and the text put
// right opens the link. A refusal comes after a link on the right ports, opened and closed, so
// that a port kept from it would be noticed.
void TstBadInput::portTexts()
{
    QFETCH(bool, udp);
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(quint16, port);
    QFETCH(Outcome, outcome);
    QFETCH(QString, notice);

    const bool local = box == u"TxtLocalPort"_s;
    // The peer listens where a remote port text points; the local port is one nobody holds.
    Link link(udp, QHostAddress::LocalHost, local ? 0 : port);
    if (!link.peerReady())
        QSKIP(qPrintable(u"port %1 on 127.0.0.1 is taken on this machine"_s.arg(port)));
    quint16 localPort = local && port != 0 ? port : freeUdpPort();
    if (local && port != 0) {
        QUdpSocket probe;
        if (!probe.bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress))
            QSKIP(qPrintable(u"UDP port %1 is taken on this machine"_s.arg(port)));
    }
    link.driver.aimAtLoopback(link.peerPort());
    link.driver.setField("TxtLocalPort", QString::number(localPort));
    if (outcome != Outcome::Works) {
        QVERIFY(link.open());
        link.press();
        QCOMPARE(link.driver.window.winsock().State(), vk37::link::SocketState::Closed);
    }
    const QString good = link.driver.field(qPrintable(box))->text();
    link.driver.setField(qPrintable(box), text.contains(u"%1"_s)
                                              ? text.arg(local ? localPort : link.peerPort())
                                              : text);

    switch (outcome) {
    case Outcome::Works:
        QVERIFY(link.open());
        QVERIFY(link.carries(u"hi"_s));
        if (udp) {
            const quint16 bound = quint16(link.driver.window.winsock().LocalPort());
            QCOMPARE(link.udpPeer.received.first().senderPort, bound);
            if (text == u"0"_s)
                QVERIFY(bound != 0);
            else
                QCOMPARE(bound, localPort);
        }
        QCOMPARE(link.driver.notices.texts(), QStringList());
        break;
    case Outcome::Refused: {
        const QString refused = udp ? u"关闭UDP, lamp off, tcp disabled, udp enabled"_s
                                    : u"断开网络, lamp off, tcp enabled, udp disabled"_s;
        link.driver.notices.expect(notice, 2);
        link.press();
        QCOMPARE(link.shown(), refused);
        QTRY_COMPARE(link.driver.notices.texts(), QStringList{notice});
        QCOMPARE(link.driver.window.winsock().State(), vk37::link::SocketState::Closed);
        if (udp) {
            QUdpSocket probe; // nothing was bound
            QVERIFY(probe.bind(QHostAddress::Any, localPort, QAbstractSocket::DontShareAddress));
        }
        // Closed, the next press takes the open branch again, and is refused again.
        link.press();
        QTRY_COMPARE(link.driver.notices.texts(), QStringList(2, notice));
        QCOMPARE(link.shown(), refused);

        // Put right, the next press opens the link where the fields say.
        link.driver.setField(qPrintable(box), good);
        QVERIFY(link.open());
        if (udp)
            QCOMPARE(link.driver.window.winsock().LocalPort(), localPort);
        else
            QTRY_COMPARE(link.tcpPeer.connections, 2); // the first link's, then this one
        QVERIFY(link.carries(u"hi"_s));
        break;
    }
    case Outcome::SendRefused:
        QVERIFY2(link.refusesToSend(notice), qPrintable(link.driver.notices.texts().join(u'|')));
        break;
    }
}

void TstBadInput::hostTexts_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("host");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("notice");

    using enum Outcome;
    const QString noHost = u"错误11001:No remote host given"_s;
    const QString notFound = u"错误11001:Host not found"_s;
    struct Row {
        const char *name;
        QString host;
        Outcome tcp, udp;
        QString tcpNotice, udpNotice;
    };
    const QList<Row> rows{
        // Over UDP the port opens with any address; a datagram needs one.
        {"empty", u""_s, Refused, SendRefused, noHost, noHost},
        {"blanks", u"  \t "_s, Refused, SendRefused, noHost, noHost},
        {"garbage", u"no such module!"_s, Refused, SendRefused, notFound, notFound},
        {"300 characters", QString(300, u'x'), Refused, SendRefused, notFound, notFound},
        {"localhost", u"localhost"_s, Works, Works, {}, {}},
        {"::1", u"::1"_s, Works, Works, {}, {}},
        {"127.0.0.1 and a blank", u"127.0.0.1 "_s, Works, Works, {}, {}},
    };
    for (const Row &row : rows) {
        QTest::addRow("tcp: %s", row.name) << false << row.host << row.tcp << row.tcpNotice;
        QTest::addRow("udp: %s", row.name) << true << row.host << row.udp << row.udpNotice;
    }
}

void TstBadInput::hostTexts()
{
    QFETCH(bool, udp);
    QFETCH(QString, host);
    QFETCH(Outcome, outcome);
    QFETCH(QString, notice);
    QVERIFY2(safeHostText(host), "a host text that might reach another machine");

    if (host == u"localhost"_s) {
        if (const QString problem = loopbackNameProblem(host); !problem.isEmpty())
            QSKIP(qPrintable(problem));
    }
    const bool ipv6 = host == u"::1"_s;
    Link link(udp, ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
    if (!link.peerReady())
        QSKIP("IPv6 loopback (::1) is not available on this machine");
    link.driver.aimAtLoopback(link.peerPort());
    link.driver.setField("TxtLocalPort", QString::number(freeUdpPort()));
    link.driver.setField("TxtIP", host);

    switch (outcome) {
    case Outcome::Works:
        QVERIFY(link.open());
        QVERIFY(link.carries(u"hi"_s));
        QCOMPARE(link.driver.field("TxtIP")->text(), ipv6 ? u"::1"_s : u"127.0.0.1"_s);
        break;
    case Outcome::Refused:
        link.driver.notices.expect(notice);
        link.press();
        QCOMPARE(link.driver.caption(), u"断开网络"_s);
        QTRY_COMPARE(link.driver.notices.texts(), QStringList{notice});
        QVERIFY(link.driver.lampOff());
        // Put right, a new attempt is the first connection the peer sees. A host refused at
        // once leaves the socket closed, so the next press opens; a failed look-up leaves it
        // failed, so the next press closes first.
        link.driver.setField("TxtIP", u"127.0.0.1"_s);
        if (link.driver.window.winsock().State() != vk37::link::SocketState::Closed) {
            link.press();
            QCOMPARE(link.driver.caption(), u"连接网络"_s);
        }
        QVERIFY(link.open());
        QCOMPARE(link.tcpPeer.connections, 1);
        break;
    case Outcome::SendRefused:
        QVERIFY2(link.refusesToSend(notice), qPrintable(link.driver.notices.texts().join(u'|')));
        break;
    }
}

void TstBadInput::recipientNumbers_data()
{
    addLengthRows({0, 99, 100, 1000});
}

// The number goes out as typed, its length field as long as it needs: "00", "99", "100", "1000".
void TstBadInput::recipientNumbers()
{
    QFETCH(bool, udp);
    QFETCH(int, length);
    Link link(udp);
    QVERIFY(link.openOnLoopback());

    const QString number = digits(length);
    link.driver.setField("TxtSendNum", number);
    QVERIFY(link.carries(u"你好"_s));
    const QByteArray expected =
        wire(u"0"_s + (length < 10 ? u"0"_s : QString()) + QString::number(length) + number) +
        wire(u"你好"_s);
    QCOMPARE(link.received(), expected);
    QCOMPARE(link.driver.window.partIndex(), 0);
}

void TstBadInput::messages_data()
{
    addLengthRows({0, 700, 10000});
}

// 0: one frame with the number alone. 700: ten parts of 70, each after the answer to the one
// before. 10,000: refused with a notice, nothing sent, the link still working.
void TstBadInput::messages()
{
    QFETCH(bool, udp);
    QFETCH(int, length);
    Link link(udp);
    QVERIFY(link.openOnLoopback());

    const QString text = digits(length);
    if (length > 700) {
        link.driver.notices.expect(TooLong);
        link.driver.send(text);
        QCOMPARE(link.driver.notices.texts(), QStringList{TooLong});
        // The first frame the peer sees is the next message's.
        QVERIFY(link.carries(u"after"_s));
        return;
    }
    if (length > 70)
        link.driver.notices.expect(u"短信内容超长，将分10条发送！"_s);
    link.driver.send(text);
    QByteArray expected;
    for (int at = 0; at == 0 || at < length; at += 70) {
        expected += wireSendFrame(Number, text.mid(at, 70));
        QVERIFY2(link.receives(expected), qPrintable(u"part at %1"_s.arg(at)));
        link.answer(wire(u"1"_s));
        const int parts = at / 70 + 1;
        QTRY_COMPARE(link.driver.log(), Sent.repeated(parts));
    }
    QCOMPARE(link.driver.window.partIndex(), 0);
    QCOMPARE(link.driver.entries(), QStringList(10));
    // Nothing more went out: the next message's frame follows at once.
    QVERIFY(link.carries(u"after"_s, expected));
}

QTEST_MAIN(TstBadInput)
#include "tst_bad_input.moc"
