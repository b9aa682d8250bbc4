// The receive handler in the real window, fed by real peers on 127.0.0.1 over TCP and UDP.

#include "support/loopback_peers.h"
#include "support/notice_watcher.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QTest>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

enum class Transport { Tcp, Udp };

// The window linked to a module stand-in over one transport.
struct Fixture {
    explicit Fixture(Transport transport) : transport(transport)
    {
        if (transport == Transport::Tcp)
            linked = driver.connectTo(tcp);
        else
            linked = driver.openUdp(freeUdpPort(), udp.port());
    }

    quint16 modulePort() const { return transport == Transport::Tcp ? tcp.port() : udp.port(); }

    // One write of the module: a TCP write, or a datagram.
    void send(const QByteArray &bytes)
    {
        if (transport == Transport::Tcp)
            tcp.send(bytes);
        else
            udp.sendTo(quint16(driver.window.winsock().LocalPort()), bytes);
    }

    // One frame from the module; returns once the window has handled it.
    bool deliver(const QByteArray &bytes)
    {
        driver.setField("TxtIP", QString());
        driver.setField("TxtRemotePort", QString());
        send(bytes);
        return QTest::qWaitFor([&] { return !driver.field("TxtRemotePort")->text().isEmpty(); },
                               5000);
    }

    // What the module received, every frame in its order.
    QByteArray received() const
    {
        if (transport == Transport::Tcp)
            return tcp.received;
        QByteArray all;
        for (const UdpPeer::Datagram &datagram : udp.received)
            all += datagram.data;
        return all;
    }

    Transport transport;
    WindowDriver driver;
    NoticeWatcher &notices = driver.notices;
    TcpPeer tcp;
    UdpPeer udp;
    bool linked = false;
};

void addTransportRows(const char *name, auto &&...columns)
{
    for (const Transport transport : {Transport::Tcp, Transport::Udp}) {
        const char *prefix = transport == Transport::Tcp ? "tcp" : "udp";
        QTestData &row = QTest::newRow(qPrintable(u"%1: %2"_s.arg(prefix, name)));
        row << transport;
        ((row << columns), ...);
    }
}

} // namespace

Q_DECLARE_METATYPE(Transport)

class TstReceive : public QObject
{
    Q_OBJECT

private slots:
    void logsEveryFrameKind_data();
    void logsEveryFrameKind();
    void udpShowsTheDatagramsSender();
    void tcpShowsTheModulesNumericAddress();
    void failingFrameLeavesTheCaretWhereItWas();
    void userTextStaysAndTheCaretEndsAtTheEnd();
    void twoFramesInOneArrivalAreOneFrame();
    void acknowledgementIsLoggedBeforeTheNextPartsNotice();
    void whatArrivesWhileANoticeIsOpen_data();
    void whatArrivesWhileANoticeIsOpen();
    void cutFrame_data();
    void cutFrame();
    void heldReadGetsNothingMore();
    void heldReadJoinsAFrameOfAnotherKind_data();
    void heldReadJoinsAFrameOfAnotherKind();
    void heldReadComesBeforeTheEnd_data();
    void heldReadComesBeforeTheEnd();
    void heldReadGoesWithTheUsersClose();
    void manyDatagramsGiveOneLineEach();
    void oneLargeDatagramIsOneLine_data();
    void oneLargeDatagramIsOneLine();
};

void TstReceive::logsEveryFrameKind_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("log"); // null: nothing appended

    addTransportRows("received SMS",
                     wire("0051234505"
                          "10:00Hi"),
                     u"[时间10:00][号码12345]Hi\r\n"_s);
    addTransportRows("received SMS in Chinese",
                     wire(u"01113912345678192026-12-22 10:00:00你好！"_s),
                     u"[时间2026-12-22 10:00:00][号码13912345678]你好！\r\n"_s);
    addTransportRows("both lengths 00", wire("00000text"), u"[时间][号码]text\r\n"_s);
    addTransportRows("ends inside the time", wire("005123450510"), u"[时间10][号码12345]\r\n"_s);
    addTransportRows("ends after one time-length digit", wire("005123450"),
                     u"[时间][号码12345]\r\n"_s);
    addTransportRows("line breaks in the text", wire("00000a\nb\rc\r\nd"),
                     u"[时间][号码]a\r\nb\r\nc\r\nd\r\n"_s);
    addTransportRows("markup is shown as it is", wire("00000<b>bold</b>"),
                     u"[时间][号码]<b>bold</b>\r\n"_s);
    addTransportRows("acknowledgement while idle", wire("1"), u"短信发送成功！\r\n"_s);
    addTransportRows("failure 0", wire("20"), u"短信内容太长！\r\n"_s);
    addTransportRows("failure 1", wire("21"), u"模块报告短信发送失败！\r\n"_s);
    addTransportRows("failure without sub-code", wire("2"), u"短信发送失败！\r\n"_s);
    addTransportRows("failure 9", wire("29"), u"短信发送失败！\r\n"_s);
    addTransportRows("unknown kind", wire("3"), "Unknow Error!\r\n");
    addTransportRows("one byte", QByteArray("1"), "Unknow Error!\r\n");
    addTransportRows("seven bytes: the last is dropped", wire("2") + wire("0") + wire("x") + "y",
                     u"短信内容太长！\r\n"_s);
    addTransportRows("ends inside the number", wire("005123"), QString());
    addTransportRows("number length 0A", wire("00A12345"), QString());
    addTransportRows("number length -1", wire("0-112345"), QString());
    QTest::newRow("udp: empty datagram") << Transport::Udp << QByteArray() << "Unknow Error!\r\n";
}

void TstReceive::logsEveryFrameKind()
{
    QFETCH(Transport, transport);
    QFETCH(QByteArray, frame);
    QFETCH(QString, log);

    Fixture f(transport);
    QVERIFY(f.linked);
    QVERIFY(f.deliver(frame));
    QCOMPARE(f.driver.field("TxtIP")->text(), u"127.0.0.1"_s);
    QCOMPARE(f.driver.field("TxtRemotePort")->text(), QString::number(f.modulePort()));
    QCOMPARE(f.driver.log(), log.isNull() ? QString() : log);

    const QTextCursor caret = f.driver.box("TxtRecvInfo")->textCursor();
    QVERIFY(!caret.hasSelection());
    QVERIFY(caret.atEnd());
    QCOMPARE(f.notices.texts(), QStringList());
}

void TstReceive::udpShowsTheDatagramsSender()
{
    Fixture f(Transport::Udp);
    QVERIFY(f.linked);
    UdpPeer otherPort; // the module may answer from another port of its address
    f.driver.setField("TxtRemotePort", QString());
    otherPort.sendTo(quint16(f.driver.window.winsock().LocalPort()), wire("1"));
    QTRY_COMPARE(f.driver.field("TxtRemotePort")->text(), QString::number(otherPort.port()));
    QCOMPARE(f.driver.field("TxtIP")->text(), u"127.0.0.1"_s);
}

void TstReceive::tcpShowsTheModulesNumericAddress()
{
    if (const QString problem = loopbackNameProblem(u"localhost"_s); !problem.isEmpty())
        QSKIP(qPrintable(problem));
    WindowDriver driver;
    TcpPeer module;
    driver.aimAtLoopback(module.port());
    driver.setField("TxtIP", u"localhost"_s);
    driver.click("CmdStart");
    QTRY_VERIFY(module.hasClient());
    module.send(wire("1"));
    QTRY_COMPARE(driver.field("TxtIP")->text(), u"127.0.0.1"_s);
    QCOMPARE(driver.field("TxtRemotePort")->text(), QString::number(module.port()));
}

void TstReceive::failingFrameLeavesTheCaretWhereItWas()
{
    Fixture f(Transport::Tcp);
    QVERIFY(f.linked);
    QVERIFY(f.deliver(wire("1")));
    ReceiveLog *log = f.driver.receiveLog();
    QTextCursor selection = log->textCursor();
    selection.setPosition(1);
    selection.setPosition(3, QTextCursor::KeepAnchor);
    log->setTextCursor(selection);

    QVERIFY(f.deliver(wire("005123")));
    QCOMPARE(f.driver.field("TxtRemotePort")->text(), QString::number(f.modulePort()));
    QCOMPARE(f.driver.log(), u"短信发送成功！\r\n"_s);
    QCOMPARE(log->textCursor().anchor(), 1);
    QCOMPARE(log->textCursor().position(), 3);

    // The next frame is handled as usual.
    QVERIFY(f.deliver(wire("20")));
    QCOMPARE(f.driver.log(), u"短信发送成功！\r\n短信内容太长！\r\n"_s);
    QVERIFY(log->textCursor().atEnd());
    QVERIFY(!log->textCursor().hasSelection());
}

void TstReceive::userTextStaysAndTheCaretEndsAtTheEnd()
{
    Fixture f(Transport::Udp);
    QVERIFY(f.linked);
    ReceiveLog *log = f.driver.receiveLog();
    log->setFocus();
    QTest::keyClicks(log, "note");
    QTest::keyClick(log, Qt::Key_Return);
    QInputMethodEvent typed; // Chinese comes through the input method
    typed.setCommitString(u"备注"_s);
    QApplication::sendEvent(log, &typed);
    QTest::keyClick(log, Qt::Key_Home);
    QTest::keyClick(log, Qt::Key_Right, Qt::ShiftModifier);

    QVERIFY(f.deliver(wire("1")));
    QCOMPARE(f.driver.log(), u"note\r\n备注短信发送成功！\r\n"_s);
    QVERIFY(log->textCursor().atEnd());
    QVERIFY(!log->textCursor().hasSelection());
}

void TstReceive::twoFramesInOneArrivalAreOneFrame()
{
    Fixture f(Transport::Tcp);
    QVERIFY(f.linked);
    {
        const auto hold = f.driver.window.winsock().holdEvents();
        f.tcp.send(wire("0021201xy") + wire("1"));
        QVERIFY(loopbackBarrier());
    }
    QTRY_COMPARE(f.driver.log(), u"[时间x][号码12]y1\r\n"_s);
    // A frame sent after them comes after them, alone: nothing more came of the first.
    QVERIFY(f.deliver(wire("20")));
    QCOMPARE(f.driver.log(), u"[时间x][号码12]y1\r\n短信内容太长！\r\n"_s);
}

// The link is down when the acknowledgement of part 0 comes: its line is in the log before
// the notice that the next part cannot go out, and the caret moves once it is dismissed.
void TstReceive::acknowledgementIsLoggedBeforeTheNextPartsNotice()
{
    Fixture f(Transport::Tcp);
    QVERIFY(f.linked);
    f.driver.box("TxtSendInfo")->setText(QString(71, u'x'));
    f.notices.expect({u"短信内容超长，将分2条发送！"_s, u"网络连接已经断开，请重新连接！"_s});
    f.driver.click("CmdSend");
    QTRY_VERIFY(!f.tcp.received.isEmpty());

    QString logAtNotice;
    f.notices.whileOpen = [&] { logAtNotice = f.driver.log(); };
    {
        const auto hold = f.driver.window.winsock().holdEvents();
        f.tcp.send(wire("1"));
        QVERIFY(loopbackBarrier());
        f.tcp.closeClient();
        QTRY_COMPARE(f.driver.window.winsock().State(), vk37::link::SocketState::PeerClosed);
    }
    QTRY_COMPARE(f.notices.seen.size(), 2);
    QCOMPARE(f.notices.texts().last(), u"网络连接已经断开，请重新连接！"_s);
    QCOMPARE(logAtNotice, u"短信发送成功！\r\n"_s);
    QCOMPARE(f.driver.window.partIndex(), 1);
    QCOMPARE(QString::fromStdU16String(f.driver.window.msgParts()[1]), u"x"_s);
    QTRY_VERIFY(f.driver.box("TxtRecvInfo")->textCursor().atEnd());
}

void TstReceive::whatArrivesWhileANoticeIsOpen_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<QByteArrayList>("writes");
    QTest::addColumn<bool>("moduleCloses");
    QTest::addColumn<QString>("log");
    QTest::addColumn<int>("partsSent");
    QTest::addColumn<QStringList>("laterNotices"); // after the one about the two parts

    const QByteArray sms = wire("00512345"
                                "0510:00hi");
    const QString smsLine = u"[时间10:00][号码12345]hi\r\n"_s;
    addTransportRows("one frame", QByteArrayList{sms}, false, smsLine, 1, QStringList());
    addTransportRows("three frames, three writes", QByteArrayList{wire("20"), sms, wire("21")},
                     false, u"短信内容太长！\r\n"_s + smsLine + u"模块报告短信发送失败！\r\n"_s, 1,
                     QStringList());
    // The acknowledgement of the first part sends the second.
    addTransportRows("an SMS after an acknowledgement in one write",
                     QByteArrayList{wire("1") + sms}, false, u"短信发送成功！\r\n"_s + smsLine, 2,
                     QStringList());
    // Once the first notice is dismissed, the first part finds the link down.
    QTest::newRow("tcp: a frame, then the module closes")
        << Transport::Tcp << QByteArrayList{sms} << true << smsLine << 0
        << QStringList{u"网络连接已经断开，请重新连接！"_s};
}

// A message of two parts opens a notice before its first part goes out; what the module sends
// meanwhile, write by write, waits and is then handled arrival by arrival, each with its own
// bytes and its own sender, also after the module has closed the connection.
void TstReceive::whatArrivesWhileANoticeIsOpen()
{
    QFETCH(Transport, transport);
    QFETCH(QByteArrayList, writes);
    QFETCH(bool, moduleCloses);
    QFETCH(QString, log);
    QFETCH(int, partsSent);
    QFETCH(QStringList, laterNotices);

    Fixture f(transport);
    QVERIFY(f.linked);
    const QString number = u"13912345678"_s;
    f.driver.setField("TxtSendNum", number);
    f.driver.box("TxtSendInfo")->setText(QString(71, u'x'));
    const QStringList notices = QStringList{u"短信内容超长，将分2条发送！"_s} + laterNotices;
    f.notices.expect(notices);

    bool firstNotice = true;
    QString logWhileOpen = u"not seen"_s;
    f.notices.whileOpen = [&] {
        if (!std::exchange(firstNotice, false))
            return;
        f.driver.setField("TxtRemotePort", QString());
        const vk37::link::Winsock &socket = f.driver.window.winsock();
        qint64 sent = 0;
        for (const QByteArray &bytes : writes) {
            f.send(bytes);
            sent += bytes.size();
            // In the socket before the next write goes out: one arrival each.
            QVERIFY(QTest::qWaitFor([&] { return socket.bytesReceived() == sent; }, 5000));
        }
        if (moduleCloses) {
            f.tcp.closeClient();
            QVERIFY(QTest::qWaitFor(
                [&] { return socket.State() == vk37::link::SocketState::PeerClosed; }, 5000));
        }
        logWhileOpen = f.driver.log();
    };
    f.driver.click("CmdSend");
    QCOMPARE(f.notices.texts(), notices);
    QCOMPARE(logWhileOpen, QString());

    const QString parts[] = {QString(70, u'x'), u"x"_s};
    QByteArray frames;
    for (int i = 0; i < partsSent; ++i)
        frames += wireSendFrame(number, parts[i]);
    QTRY_COMPARE(f.driver.log(), log);
    QTRY_COMPARE(f.received(), frames);
    QVERIFY(loopbackBarrier()); // nothing more comes of it
    QCOMPARE(f.driver.log(), log);
    QCOMPARE(f.received(), frames);
    QCOMPARE(f.notices.texts(), notices);
    QCOMPARE(f.driver.field("TxtIP")->text(), u"127.0.0.1"_s);
    QCOMPARE(f.driver.field("TxtRemotePort")->text(), QString::number(f.modulePort()));
}

namespace {

const QString Number = u"13912345678"_s;
const QString ThreeParts = QString(70, u'a') + QString(70, u'b') + u"c"_s;
const QString Sent = u"短信发送成功！\r\n"_s;

// The window with the first of three parts sent to the module over TCP, so that an
// acknowledgement the window made up from a cut frame would send the second.
struct InFlight : Fixture {
    InFlight() : Fixture(Transport::Tcp)
    {
        if (!linked)
            return;
        driver.setField("TxtSendNum", Number);
        driver.box("TxtSendInfo")->setText(ThreeParts);
        notices.expect(u"短信内容超长，将分3条发送！"_s);
        driver.click("CmdSend");
        linked = QTest::qWaitFor([&] { return tcp.received == part(0); }, 5000);
    }

    static QByteArray part(int index)
    {
        return wireSendFrame(Number, ThreeParts.mid(70 * index, 70));
    }

    // One write of the module, then a barrier: the window's socket has read it, and holds it or
    // has passed it on to the window.
    bool write(const QByteArray &bytes)
    {
        vk37::link::Winsock &socket = driver.window.winsock();
        const qint64 before = socket.bytesReceived();
        driver.setField("TxtRemotePort", QString());
        tcp.send(bytes);
        return QTest::qWaitFor(
            [&] {
                return socket.bytesReceived() == before + bytes.size() ||
                       !driver.field("TxtRemotePort")->text().isEmpty();
            },
            5000);
    }

    // The module acknowledges the first part: the window sends the second and nothing else,
    // so no acknowledgement came before.
    bool onlyTheFirstPartWasSent()
    {
        const QString log = driver.log();
        tcp.send(wire("1"));
        return QTest::qWaitFor([&] { return tcp.received == part(0) + part(1); }, 5000) &&
               driver.log() == log + Sent;
    }
};

} // namespace

// One received SMS written by the module in two pieces, cut at each byte. Cut inside its header
// the frame is held for its rest: one line, and the piece after the cut is never taken for an
// acknowledgement or a failure. Cut inside its text, the two pieces are two frames, as TCP
// leaves no boundary to find there.
void TstReceive::cutFrame_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<QString>("log");

    const QByteArray frame = wire(u"0051234505"_s + u"10:00你好"_s); // header 30 bytes, text 4
    const QString whole = u"[时间10:00][号码12345]你好\r\n"_s;
    for (int cut = 1; cut < 30; ++cut)
        QTest::addRow("%d: header", cut) << cut << whole;
    const QString unrecognised = u"Unknow Error!\r\n"_s;
    QTest::newRow("30: where the text begins")
        << 30 << u"[时间10:00][号码12345]\r\n"_s + unrecognised;
    QTest::newRow("31: inside the text's first unit")
        << 31 << u"[时间10:00][号码12345]\r\n"_s + unrecognised;
    QTest::newRow("32: between the text's units")
        << 32 << u"[时间10:00][号码12345]你\r\n"_s + unrecognised;
    QTest::newRow("33: inside the text's last unit")
        << 33 << u"[时间10:00][号码12345]你\r\n"_s + unrecognised;
}

void TstReceive::cutFrame()
{
    QFETCH(int, cut);
    QFETCH(QString, log);
    const QByteArray frame = wire(u"0051234505"_s + u"10:00你好"_s);

    InFlight f;
    QVERIFY(f.linked);
    // However slow the machine, the rest comes within the wait.
    f.driver.window.winsock().setHeldReadWait(std::chrono::minutes(1));
    QVERIFY(f.write(frame.left(cut)));
    QVERIFY(f.write(frame.mid(cut)));
    QTRY_COMPARE(f.driver.log(), log);
    QVERIFY(f.onlyTheFirstPartWasSent());
    QCOMPARE(f.notices.unexpected(), QStringList());
}

// A frame cut inside its time whose rest never comes is decoded alone once the wait is over, as
// it was read; the next frame is a frame of its own.
void TstReceive::heldReadGetsNothingMore()
{
    InFlight f;
    QVERIFY(f.linked);
    QVERIFY(f.write(wire("005123450510")));
    QTRY_COMPARE(f.driver.log(), u"[时间10][号码12345]\r\n"_s);
    QVERIFY(f.onlyTheFirstPartWasSent());
}

void TstReceive::heldReadJoinsAFrameOfAnotherKind_data()
{
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<QString>("log");
    QTest::newRow("an acknowledgement") << wire("1") << u"[时间10:01][号码12345]\r\n"_s;
    QTest::newRow("a failure") << wire("21") << u"[时间10:02][号码12345]1\r\n"_s;
}

// The held frame takes the next read whatever it holds: an acknowledgement or a failure that
// comes within the wait is the rest of the frame, its time's last unit and its text.
void TstReceive::heldReadJoinsAFrameOfAnotherKind()
{
    QFETCH(QByteArray, next);
    QFETCH(QString, log);
    InFlight f;
    QVERIFY(f.linked);
    f.driver.window.winsock().setHeldReadWait(std::chrono::minutes(1));
    QVERIFY(f.write(wire("005123450510:0")));
    QVERIFY(f.write(next));
    QTRY_COMPARE(f.driver.log(), log);
    QVERIFY(f.onlyTheFirstPartWasSent());
}

void TstReceive::heldReadComesBeforeTheEnd_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("the module closes") << false << QStringList();
    QTest::newRow("the module resets")
        << true << QStringList{u"错误10054:Connection reset by peer"_s};
}

// The link ends while a frame is held for its rest: the frame is handled before the end is told.
void TstReceive::heldReadComesBeforeTheEnd()
{
    QFETCH(bool, reset);
    QFETCH(QStringList, notices);

    Fixture f(Transport::Tcp);
    QVERIFY(f.linked);
    vk37::link::Winsock &socket = f.driver.window.winsock();
    socket.setHeldReadWait(std::chrono::minutes(1));
    QStringList events;
    connect(&socket, &vk37::link::Winsock::DataArrival, this, [&] { events << u"data"_s; });
    connect(&socket, &vk37::link::Winsock::connectionClosed, this, [&] { events << u"closed"_s; });
    connect(&socket, &vk37::link::Winsock::Error, this, [&] { events << u"error"_s; });
    f.notices.expect(notices);

    f.tcp.send(wire("005123450510"));
    QTRY_COMPARE(socket.bytesReceived(), qint64(24));
    reset ? f.tcp.resetClient() : f.tcp.closeClient();
    QTRY_VERIFY(f.driver.lampOff());
    QTRY_COMPARE(f.notices.texts(), notices);
    const QStringList expected = reset ? QStringList{u"data"_s, u"error"_s, u"closed"_s}
                                       : QStringList{u"data"_s, u"closed"_s};
    QCOMPARE(events, expected);
    QCOMPARE(f.driver.log(), u"[时间10][号码12345]\r\n"_s);
    QCOMPARE(socket.State(), vk37::link::SocketState::PeerClosed);
}

// The user closes the link while a frame is held: it goes with everything else not yet handled.
void TstReceive::heldReadGoesWithTheUsersClose()
{
    Fixture f(Transport::Tcp);
    QVERIFY(f.linked);
    vk37::link::Winsock &socket = f.driver.window.winsock();
    socket.setHeldReadWait(std::chrono::minutes(1));
    f.tcp.send(wire("005123450510"));
    QTRY_COMPARE(socket.bytesReceived(), qint64(24));
    f.driver.click("CmdStart");
    QCOMPARE(socket.State(), vk37::link::SocketState::Closed);
    QCOMPARE(socket.bytesReceived(), qint64(0));

    QVERIFY(f.driver.connectTo(f.tcp));
    QVERIFY(f.deliver(wire("20")));
    QCOMPARE(f.driver.log(), u"短信内容太长！\r\n"_s);
}

// A burst of frames, in batches small enough for the system's receive buffer: none is lost.
void TstReceive::manyDatagramsGiveOneLineEach()
{
    Fixture f(Transport::Udp);
    QVERIFY(f.linked);
    const quint16 port = quint16(f.driver.window.winsock().LocalPort());
    constexpr int Batches = 10;
    constexpr int PerBatch = 50;
    for (int batch = 0; batch < Batches; ++batch) {
        for (int i = 0; i < PerBatch; ++i)
            f.udp.sendTo(port, wire(i % 2 ? "1" : "20"));
        QTRY_COMPARE(f.driver.log().count(u"\r\n"_s), (batch + 1) * PerBatch);
    }
    QCOMPARE(f.driver.log().count(u"短信发送成功！"_s), Batches * PerBatch / 2);
    QCOMPARE(f.driver.log().count(u"短信内容太长！"_s), Batches * PerBatch / 2);
}

void TstReceive::oneLargeDatagramIsOneLine_data()
{
    QTest::addColumn<QChar>("unit");
    QTest::newRow("a break opportunity after every character") << QChar(u'字');
    QTest::newRow("no break opportunity") << QChar(u'S');
}

// The largest datagram there is: one frame, one line.
void TstReceive::oneLargeDatagramIsOneLine()
{
    QFETCH(QChar, unit);
    Fixture f(Transport::Udp);
    QVERIFY(f.linked);
    const QString text(65507 / 2 - 5, unit);
    QVERIFY(f.deliver(wire("00000") + wire(text)));
    QCOMPARE(f.driver.log(), u"[时间][号码]"_s + text + "\r\n");
}

QTEST_MAIN(TstReceive)
#include "tst_receive.moc"
