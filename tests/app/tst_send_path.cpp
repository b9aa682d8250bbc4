// Sending a message from the real window over a real loopback link: the parts, the notices,
// the exact frames on the wire, one part per acknowledgement.

#include "support/loopback_peers.h"
#include "support/notice_watcher.h"
#include "support/window_driver.h"

#include <QTest>

namespace {

const QString Number = QStringLiteral("13912345678");
const QString SplitNotice = u"短信内容超长，将分%1条发送！"_qs;
const QString LinkDown = u"网络连接已经断开，请重新连接！"_qs;
const QString TooLong = u"短信内容超过700字，无法发送！"_qs;
const QString Ack = QStringLiteral("1");

// n code units "0123456789012..." so every part shows where it was cut.
QString digits(int n, int offset = 0)
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += QChar(u'0' + (i + offset) % 10);
    return text;
}

// The frame that carries `part` to the default number (11 digits: length field "11").
QByteArray frameTo(const QString &part, const QString &number = Number)
{
    const QString length =
        number.size() < 10 ? "0" + QString::number(number.size()) : QString::number(number.size());
    return wire("0" + length + number + part);
}

struct Fixture {
    WindowDriver driver;
    TcpPeer peer;
    NoticeWatcher notices;

    bool connect() { return driver.connectTo(peer); }
    void send(const QString &text)
    {
        driver.box("TxtSendInfo")->setText(text);
        driver.click("CmdSend");
    }
    QStringList entries() const
    {
        QStringList result;
        for (const auto &entry : driver.window.msgParts())
            result << QString::fromStdU16String(entry);
        return result;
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

    QTest::newRow("default text") << u"你好"_qs << QStringList() << QStringList{u"你好"_qs};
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
    f.send(text);
    QCOMPARE(f.notices.texts(), notices);
    QTRY_COMPARE(f.peer.received, frameTo(parts.first()));
    QStringList expected = parts;
    while (expected.size() < 10)
        expected << QString();
    QCOMPARE(f.entries(), expected);
    QCOMPARE(f.driver.window.partIndex(), 0);
    QTest::qWait(20);
    QCOMPARE(f.peer.received, frameTo(parts.first())); // one part only, until acknowledged
}

void TstSendPath::eachAcknowledgementSendsTheNextPart()
{
    Fixture f;
    QVERIFY(f.connect());
    const QString text = digits(150);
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
    QTRY_COMPARE(f.driver.log(), QString(u"短信发送成功！\r\n"_qs).repeated(3));
    QCOMPARE(f.driver.window.partIndex(), 0);
    QCOMPARE(f.entries(), QStringList(10, QString()));
    QTest::qWait(20);
    QCOMPARE(f.peer.received, expected);
    QCOMPARE(f.notices.texts(), QStringList{SplitNotice.arg(3)});
}

void TstSendPath::laterPartsCarryTheNumberTypedSince()
{
    Fixture f;
    QVERIFY(f.connect());
    const QString text = digits(71);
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
        QTRY_COMPARE(f.driver.window.winsock().State(), net::SocketState::PeerClosed);
    }
    f.send(digits(150));
    QCOMPARE(f.notices.texts(), (QStringList{SplitNotice.arg(3), LinkDown}));
    QCOMPARE(f.driver.window.partIndex(), 0);
    QCOMPARE(f.entries().first(), digits(70)); // stored, ready for a new press once the link is up
    QTest::qWait(20);
    QCOMPARE(f.peer.received, QByteArray());
}

void TstSendPath::udpModeSendsEvenBeforeThePortIsOpened()
{
    WindowDriver driver;
    NoticeWatcher notices;
    UdpPeer module;
    driver.click("OptUDP");
    driver.aimAtLoopback(module.port());
    // The address reaches the socket with a press; open and close the port once so that the
    // socket knows the module, then send with the port closed.
    driver.setField("TxtLocalPort", QString::number(freeUdpPort()));
    driver.click("CmdStart");
    QVERIFY(driver.lampOn());
    driver.click("CmdStart");
    QCOMPARE(driver.window.winsock().State(), net::SocketState::Closed);

    driver.box("TxtSendInfo")->setText("hi");
    driver.click("CmdSend");
    QTRY_COMPARE(module.received.size(), 1);
    QCOMPARE(module.received.first().data, frameTo("hi"));
    QCOMPARE(notices.texts(), QStringList());
}

void TstSendPath::newMessageWhileOneIsInFlight()
{
    Fixture f;
    QVERIFY(f.connect());
    const QString first = digits(150);
    f.send(first);
    QTRY_COMPARE(f.peer.received, frameTo(first.left(70)));

    const QString second = digits(71, 5);
    f.send(second);
    QByteArray expected = frameTo(first.left(70)) + frameTo(second.left(70));
    QTRY_COMPARE(f.peer.received, expected);

    // Whichever part it answers, the acknowledgement moves the new message on.
    f.peer.send(wire(Ack));
    expected += frameTo(second.mid(70));
    QTRY_COMPARE(f.peer.received, expected);
    f.peer.send(wire(Ack));
    QTRY_COMPARE(f.driver.log().count(u"短信发送成功！"_qs), 2);
    QCOMPARE(f.driver.window.partIndex(), 0);
    QTest::qWait(20);
    QCOMPARE(f.peer.received, expected); // the first message's third part is never sent
}

void TstSendPath::failureFrameStopsTheChainUntilTheNextAcknowledgement()
{
    Fixture f;
    QVERIFY(f.connect());
    const QString text = digits(150);
    f.send(text);
    f.peer.send(wire(Ack));
    QByteArray expected = frameTo(text.left(70)) + frameTo(text.mid(70, 70));
    QTRY_COMPARE(f.peer.received, expected);

    f.peer.send(wire("21"));
    QTRY_VERIFY(f.driver.log().endsWith(u"模块报告短信发送失败！\r\n"_qs));
    QTest::qWait(20);
    QCOMPARE(f.peer.received, expected);
    QCOMPARE(f.driver.window.partIndex(), 1);

    f.peer.send(wire(Ack));
    expected += frameTo(text.mid(140));
    QTRY_COMPARE(f.peer.received, expected);
}

void TstSendPath::refusedSendIsReported()
{
    WindowDriver driver;
    NoticeWatcher notices;
    driver.click("OptUDP");
    driver.aimAtLoopback(0);
    driver.setField("TxtLocalPort", QString::number(freeUdpPort()));
    driver.click("CmdStart");
    QVERIFY(driver.lampOn());

    driver.click("CmdSend");
    QCOMPARE(notices.texts(),
             QStringList{u"错误10049:Invalid port 0: ports run from 1 to 65535"_qs});
    QCOMPARE(driver.window.partIndex(), 0);
    QCOMPARE(QString::fromStdU16String(driver.window.msgParts()[0]), u"你好"_qs);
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
    f.send(u"你好"_qs);
    QTRY_COMPARE(f.peer.received, frameTo(u"你好"_qs));

    f.send(text);
    QCOMPARE(f.notices.texts(), QStringList{TooLong});
    QCOMPARE(f.entries().first(), u"你好"_qs); // the message before is left as it was
    QTest::qWait(20);
    QCOMPARE(f.peer.received, frameTo(u"你好"_qs));
}

// Socket events wait while a notice is open, and are handled in order once it is dismissed.
void TstSendPath::acknowledgementDuringTheSplitNoticeWaitsForIt()
{
    Fixture f;
    QVERIFY(f.connect());
    f.notices.setMode(NoticeWatcher::HoldOpen);
    QString logWhileOpen = QStringLiteral("not seen");
    QByteArray sentWhileOpen;
    f.notices.whileOpen = [&] {
        f.peer.send(wire(Ack));
        QTest::qWait(50);
        logWhileOpen = f.driver.log();
        sentWhileOpen = f.peer.received;
        f.notices.dismiss();
    };
    const QString text = digits(150);
    f.send(text);
    QCOMPARE(logWhileOpen, QString());
    QCOMPARE(sentWhileOpen, QByteArray());
    // Part 0 goes out first; the acknowledgement that waited then counts for it.
    QTRY_COMPARE(f.peer.received, frameTo(text.left(70)) + frameTo(text.mid(70, 70)));
    QTRY_COMPARE(f.driver.log(), u"短信发送成功！\r\n"_qs);
}

QTEST_MAIN(TstSendPath)
#include "tst_send_path.moc"
