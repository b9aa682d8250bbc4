// Sending a message from the real window over a real loopback link: the parts, the notices,
// the exact frames on the wire, one part per acknowledgement.

#include "support/loopback_peers.h"
#include "support/notice_watcher.h"
#include "support/window_driver.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString Number = u"13912345678"_s; // the window's default
const QString SplitNotice = u"短信内容超长，将分%1条发送！"_s;
const QString LinkDown = u"网络连接已经断开，请重新连接！"_s;
const QString TooLong = u"短信内容超过700字，无法发送！"_s;
const QString Ack = u"1"_s;
const QString Marker = u"marker"_s; // a message sent last, as a barrier

// n code units "0123456789012..." so every part shows where it was cut.
QString digits(int n, int offset = 0)
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += QChar(u'0' + (i + offset) % 10);
    return text;
}

QByteArray frameTo(const QString &part, const QString &number = Number)
{
    return wireSendFrame(number, part);
}

struct Fixture {
    WindowDriver driver;
    TcpPeer peer;
    NoticeWatcher &notices = driver.notices;

    bool connect() { return driver.connectTo(peer); }
    void send(const QString &text) { driver.send(text); }
    QStringList entries() const { return driver.entries(); }
    // A one-part message sent after everything else: the peer has exactly `before` and then its
    // frame once that frame is in, so nothing else went out in between.
    bool markerFollows(const QByteArray &before)
    {
        send(Marker);
        return QTest::qWaitFor([&] {
                   return peer.received.size() >= before.size() + frameTo(Marker).size();
               }) &&
               peer.received == before + frameTo(Marker);
    }
};

} // namespace

class TstSendPath : public QObject
{
    Q_OBJECT

private slots:
    void splitsAndSendsTheFirstPart_data();
    void splitsAndSendsTheFirstPart();
    void eachAcknowledgementSendsTheNextPart();
    void laterPartsCarryTheNumberTypedSince();
    void refusesToSendOverALinkThatIsDown_data();
    void refusesToSendOverALinkThatIsDown();
    void udpModeSendsEvenBeforeThePortIsOpened();
    void newMessageWhileOneIsInFlight();
    void failureFrameStopsTheChainUntilTheNextAcknowledgement();
    void refusedSendIsReported();
    void refusedSendDuringTheAdvanceIsReported_data();
    void refusedSendDuringTheAdvanceIsReported();
    void textTooLongForTenPartsIsNotSent_data();
    void textTooLongForTenPartsIsNotSent();
    void acknowledgementDuringTheSplitNoticeWaitsForIt();
};

void TstSendPath::splitsAndSendsTheFirstPart_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<QStringList>("parts"); // what MsgParts holds, trailing empties left out

    const auto parts = [](const QString &text, QList<int> lengths) {
        QStringList result;
        int at = 0;
        for (const int length : lengths) {
            result << text.mid(at, length);
            at += length;
        }
        return result;
    };
    const QString pair = QString::fromUtf16(u"\U0001F600", 2);

    QTest::newRow("default text") << u"你好"_s << QStringList() << QStringList{u"你好"_s};
    QTest::newRow("empty") << "" << QStringList() << QStringList{""};
    QTest::newRow("69") << digits(69) << QStringList() << QStringList{digits(69)};
    QTest::newRow("70") << digits(70) << QStringList() << QStringList{digits(70)};
    QTest::newRow("71") << digits(71) << QStringList{SplitNotice.arg(2)}
                        << parts(digits(71), {70, 1});
    QTest::newRow("140") << digits(140) << QStringList{SplitNotice.arg(2)}
                         << parts(digits(140), {70, 70});
    QTest::newRow("150") << digits(150) << QStringList{SplitNotice.arg(3)}
                         << parts(digits(150), {70, 70, 10});
    QTest::newRow("630") << digits(630) << QStringList{SplitNotice.arg(9)}
                         << parts(digits(630), QList<int>(9, 70));
    QTest::newRow("699") << digits(699) << QStringList{SplitNotice.arg(10)}
                         << parts(digits(699), QList<int>(9, 70) << 69);
    QTest::newRow("700") << digits(700) << QStringList{SplitNotice.arg(10)}
                         << parts(digits(700), QList<int>(10, 70));
    const QString across = digits(69) + pair + digits(9);
    QTest::newRow("pair across the cut")
        << across << QStringList{SplitNotice.arg(2)} << parts(across, {69, 11});
    QTest::newRow("line breaks travel as CR LF")
        << "a\r\nb" << QStringList() << QStringList{"a\r\nb"};
}

void TstSendPath::splitsAndSendsTheFirstPart()
{
    QFETCH(QString, text);
    QFETCH(QStringList, notices);
    QFETCH(QStringList, parts);

    Fixture f;
    QVERIFY(f.connect());
    f.notices.expect(notices);
    f.send(text);
    QCOMPARE(f.notices.texts(), notices);
    QTRY_COMPARE(f.peer.received, frameTo(parts.first()));
    QStringList expected = parts;
    while (expected.size() < 10)
        expected << QString();
    QCOMPARE(f.entries(), expected);
    QCOMPARE(f.driver.window.partIndex(), 0);
    QVERIFY(f.markerFollows(frameTo(parts.first()))); // one part only, until acknowledged
}

void TstSendPath::eachAcknowledgementSendsTheNextPart()
{
    Fixture f;
    QVERIFY(f.connect());
    const QString text = digits(150);
    f.notices.expect(SplitNotice.arg(3));
    f.send(text);
    QByteArray expected = frameTo(text.mid(0, 70));
    QTRY_COMPARE(f.peer.received, expected);

    for (const QString &next : {text.mid(70, 70), text.mid(140)}) {
        f.peer.send(wire(Ack));
        expected += frameTo(next);
        QTRY_COMPARE(f.peer.received, expected);
    }
    QCOMPARE(f.driver.window.partIndex(), 2);
    f.peer.send(wire(Ack));
    QTRY_COMPARE(f.driver.log(), QString(u"短信发送成功！\r\n"_s).repeated(3));
    QCOMPARE(f.driver.window.partIndex(), 0);
    QCOMPARE(f.entries(), QStringList(10, QString()));
    QVERIFY(f.markerFollows(expected));
    QCOMPARE(f.notices.texts(), QStringList{SplitNotice.arg(3)});
}

void TstSendPath::laterPartsCarryTheNumberTypedSince()
{
    Fixture f;
    QVERIFY(f.connect());
    const QString text = digits(71);
    f.notices.expect(SplitNotice.arg(2));
    f.send(text);
    QTRY_COMPARE(f.peer.received, frameTo(text.left(70)));
    f.driver.setField("TxtSendNum", "10086");
    f.peer.send(wire(Ack));
    QTRY_COMPARE(f.peer.received, frameTo(text.left(70)) + frameTo("0", "10086"));
}

void TstSendPath::refusesToSendOverALinkThatIsDown_data()
{
    QTest::addColumn<bool>("connectFirst");
    QTest::newRow("never connected") << false;
    QTest::newRow("the module closed the connection") << true;
}

void TstSendPath::refusesToSendOverALinkThatIsDown()
{
    QFETCH(bool, connectFirst);
    Fixture f;
    f.driver.aimAtLoopback(f.peer.port());
    if (connectFirst) {
        QVERIFY(f.connect());
        f.peer.closeClient();
        QTRY_COMPARE(f.driver.window.winsock().State(), vk37::link::SocketState::PeerClosed);
    }
    f.notices.expect({SplitNotice.arg(3), LinkDown});
    f.send(digits(150));
    QCOMPARE(f.notices.texts(), (QStringList{SplitNotice.arg(3), LinkDown}));
    QCOMPARE(f.driver.window.partIndex(), 0);
    QCOMPARE(f.entries().first(), digits(70)); // stored, ready for a new press once the link is up

    // Nothing waited to go out: on the next connection the first frame is the next message's.
    QVERIFY(f.connect());
    QCOMPARE(f.peer.connections, connectFirst ? 2 : 1);
    QVERIFY(f.markerFollows(QByteArray()));
}

void TstSendPath::udpModeSendsEvenBeforeThePortIsOpened()
{
    WindowDriver driver;
    UdpPeer module;
    driver.click("OptUDP");
    driver.aimAtLoopback(module.port());
    // The address reaches the socket with a press; open and close the port once so that the
    // socket knows the module, then send with the port closed.
    driver.setField("TxtLocalPort", QString::number(freeUdpPort()));
    driver.click("CmdStart");
    QVERIFY(driver.lampOn());
    driver.click("CmdStart");
    QCOMPARE(driver.window.winsock().State(), vk37::link::SocketState::Closed);

    driver.box("TxtSendInfo")->setText("hi");
    driver.click("CmdSend");
    QTRY_COMPARE(module.received.size(), 1);
    QCOMPARE(module.received.first().data, frameTo("hi"));
    QCOMPARE(driver.notices.texts(), QStringList());
}

void TstSendPath::newMessageWhileOneIsInFlight()
{
    Fixture f;
    QVERIFY(f.connect());
    const QString first = digits(150);
    const QString second = digits(71, 5);
    f.notices.expect({SplitNotice.arg(3), SplitNotice.arg(2)});
    f.send(first);
    QTRY_COMPARE(f.peer.received, frameTo(first.left(70)));

    f.send(second);
    QByteArray expected = frameTo(first.left(70)) + frameTo(second.left(70));
    QTRY_COMPARE(f.peer.received, expected);

    // Whichever part it answers, the acknowledgement moves the new message on.
    f.peer.send(wire(Ack));
    expected += frameTo(second.mid(70));
    QTRY_COMPARE(f.peer.received, expected);
    f.peer.send(wire(Ack));
    QTRY_COMPARE(f.driver.log().count(u"短信发送成功！"_s), 2);
    QCOMPARE(f.driver.window.partIndex(), 0);
    QVERIFY(f.markerFollows(expected)); // the first message's third part is never sent
}

void TstSendPath::failureFrameStopsTheChainUntilTheNextAcknowledgement()
{
    Fixture f;
    QVERIFY(f.connect());
    const QString text = digits(150);
    f.notices.expect(SplitNotice.arg(3));
    f.send(text);
    QTRY_COMPARE(f.peer.received, frameTo(text.left(70)));
    f.peer.send(wire(Ack));
    QByteArray expected = frameTo(text.left(70)) + frameTo(text.mid(70, 70));
    QTRY_COMPARE(f.peer.received, expected);

    f.peer.send(wire("21"));
    QTRY_VERIFY(f.driver.log().endsWith(u"模块报告短信发送失败！\r\n"_s));
    QCOMPARE(f.driver.window.partIndex(), 1);

    // Had the failure sent part 2, it would come twice: once now and once after this answer.
    f.peer.send(wire(Ack));
    expected += frameTo(text.mid(140));
    QTRY_COMPARE(f.peer.received, expected);
    QVERIFY(f.markerFollows(expected));
}

void TstSendPath::refusedSendIsReported()
{
    WindowDriver driver;
    driver.click("OptUDP");
    driver.aimAtLoopback(0);
    driver.setField("TxtLocalPort", QString::number(freeUdpPort()));
    driver.click("CmdStart");
    QVERIFY(driver.lampOn());

    const QString refused = u"错误10049:Invalid port 0: ports run from 1 to 65535"_s;
    driver.notices.expect(refused);
    driver.click("CmdSend");
    QCOMPARE(driver.notices.texts(), QStringList{refused});
    QCOMPARE(driver.window.partIndex(), 0);
    QCOMPARE(driver.entries().first(), u"你好"_s);
}

void TstSendPath::refusedSendDuringTheAdvanceIsReported_data()
{
    QTest::addColumn<QString>("remotePort"); // typed before the port is opened again
    QTest::addColumn<QString>("notice");
    QTest::newRow("port 0") << u"0"_s << u"错误10049:Invalid port 0: ports run from 1 to 65535"_s;
    QTest::newRow("port -1") << u"-1"_s
                             << u"错误10049:Invalid port -1: ports run from 1 to 65535"_s;
    QTest::newRow("port 65536") << u"65536"_s
                                << u"错误10049:Invalid port 65536: ports run from 1 to 65535"_s;
}

// UDP: part 0 goes out, then the port is opened again aimed at a remote port that the socket
// refuses to send to. The acknowledgement of part 0 is logged, the refusal of part 1 is told as
// the send action tells it, part 1 stays stored with PartIndex at it, and the handler ends as
// usual with the caret at the end of the log.
void TstSendPath::refusedSendDuringTheAdvanceIsReported()
{
    QFETCH(QString, remotePort);
    QFETCH(QString, notice);

    WindowDriver driver;
    UdpPeer module;
    const quint16 local = freeUdpPort();
    QVERIFY(driver.openUdp(local, module.port()));
    const QString text = digits(150);
    driver.notices.expect(SplitNotice.arg(3));
    driver.send(text);
    QTRY_COMPARE(module.received.size(), 1);
    QCOMPARE(module.received.first().data, frameTo(text.left(70)));

    driver.click("CmdStart"); // the port released
    driver.setField("TxtRemotePort", remotePort);
    driver.click("CmdStart"); // and bound again, aimed at a port the socket will not send to
    QVERIFY(driver.lampOn());
    QCOMPARE(driver.window.winsock().LocalPort(), local);

    QString logAtNotice;
    driver.notices.whileOpen = [&] { logAtNotice = driver.log(); };
    driver.notices.expect(notice);
    module.sendTo(local, wire(Ack));
    QTRY_COMPARE(driver.notices.texts(), (QStringList{SplitNotice.arg(3), notice}));
    QCOMPARE(logAtNotice, u"短信发送成功！\r\n"_s);
    QCOMPARE(driver.window.partIndex(), 1);
    QCOMPARE(driver.entries(),
             (QStringList{QString(), text.mid(70, 70), text.mid(140)} + QStringList(7)));
    QTRY_VERIFY(driver.box("TxtRecvInfo")->textCursor().atEnd());
    QVERIFY(loopbackBarrier());
    QCOMPARE(module.received.size(), 1);

    // With the port right again, the next acknowledgement counts for part 1, as after any stop
    // of the chain, and part 2 goes out.
    driver.click("CmdStart");
    driver.setField("TxtRemotePort", QString::number(module.port()));
    driver.click("CmdStart");
    module.sendTo(local, wire(Ack));
    QTRY_COMPARE(module.received.size(), 2);
    QCOMPARE(module.received.last().data, frameTo(text.mid(140)));
}

void TstSendPath::textTooLongForTenPartsIsNotSent_data()
{
    QTest::addColumn<QString>("text");
    const QString pair = QString::fromUtf16(u"\U0001F600", 2);
    QTest::newRow("701") << digits(701);
    QTest::newRow("700 with a pair across a cut") << digits(69) + pair + digits(629);
}

void TstSendPath::textTooLongForTenPartsIsNotSent()
{
    QFETCH(QString, text);
    Fixture f;
    QVERIFY(f.connect());
    f.send(u"你好"_s);
    QTRY_COMPARE(f.peer.received, frameTo(u"你好"_s));

    f.notices.expect(TooLong);
    f.send(text);
    QCOMPARE(f.notices.texts(), QStringList{TooLong});
    QCOMPARE(f.entries().first(), u"你好"_s); // the message before is left as it was
    QVERIFY(f.markerFollows(frameTo(u"你好"_s)));
}

// Socket events wait while a notice is open, and are handled in order once it is dismissed.
void TstSendPath::acknowledgementDuringTheSplitNoticeWaitsForIt()
{
    Fixture f;
    QVERIFY(f.connect());
    QString logWhileOpen = u"not seen"_s;
    QByteArray sentWhileOpen;
    bool arrived = false;
    f.notices.whileOpen = [&] {
        f.peer.send(wire(Ack));
        arrived = loopbackBarrier(); // the answer has reached the window's socket
        logWhileOpen = f.driver.log();
        sentWhileOpen = f.peer.received;
    };
    const QString text = digits(150);
    f.notices.expect(SplitNotice.arg(3));
    f.send(text);
    QVERIFY(arrived);
    QCOMPARE(logWhileOpen, QString());
    QCOMPARE(sentWhileOpen, QByteArray());
    // The first part goes out first; the acknowledgement that waited then counts for it.
    QTRY_COMPARE(f.peer.received, frameTo(text.left(70)) + frameTo(text.mid(70, 70)));
    QTRY_COMPARE(f.driver.log(), u"短信发送成功！\r\n"_s);
}

QTEST_MAIN(TstSendPath)
#include "tst_send_path.moc"
