// The emulator in-process on 127.0.0.1, against plain sockets that play the client: the answers it
// gives over TCP and UDP, the frames it sends by hand, and how it copes with what goes wrong.

#include "module-emulator/emulator.h"
#include "protocol/frames.h"
#include "support/loopback_peers.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <memory>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

using namespace Qt::StringLiterals;

namespace {

// The fields are joined as UTF-16 text and then turned into bytes, two per code unit with the low
// byte first. For "12345" and "你好" that is type 0, length 05, five digits and two characters: 10
// code units, so 20 bytes.
QByteArray sendFrameBytes(const QString &number, const QString &text)
{
    return wire(QString::fromStdU16String(
        protocol::sendFrame(number.toStdU16String(), text.toStdU16String())));
}

// The emulator, started on loopback with free ports, and every line it printed.
struct Emulator {
    // Port 0 lets the system pick free ports, so tests do not collide with each other or with a
    // running emulator. Arguments must be valid: if parsing gives anything other than Options,
    // std::get throws.
    explicit Emulator(const QStringList &arguments = {})
        : module(std::get<emulator::Options>(
              emulator::parseOptions(QStringList{"--port", "0"} + arguments)))
    {
        // Connected before start(), so the line printed at start is kept too. It is lines[0],
        // which is why tests that compare whole lines begin at mid(1).
        QObject::connect(&module, &emulator::ModuleEmulator::printed,
                         [this](const QString &line) { lines << line; });
        QString error;
        // A failed start is only warned about and remembered here, since a constructor cannot end
        // the test. A test can check it with QVERIFY(emulator.started).
        started = module.start(&error);
        if (!started)
            qWarning() << error;
    }
    // True if the start matches any line so far, old ones included. Waiting for something that
    // happens twice therefore needs a start that differs, such as the part number.
    bool printedLine(const QString &start) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString &line) { return line.startsWith(start); });
    }

    emulator::ModuleEmulator module;
    QStringList lines;
    bool started = false;
};

// A plain TCP client on loopback that collects what the emulator sends it.
struct TcpClient {
    // The constructor blocks until the system has completed the handshake, which can happen before
    // the emulator, in this same thread, has accepted the client. Tests therefore wait for its
    // "connected" line before they rely on the connection.
    explicit TcpClient(quint16 port)
    {
        // TCP keeps no frame boundaries, so everything is appended to one array. Two answers of
        // "1" read as 31 00 31 00, and a test that wants them apart must empty the array in
        // between.
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(5000);
        // Taken while connected, because the socket forgets its local port when it disconnects,
        // and tests look for the "disconnected" line by this name.
        m_name = u"tcp 127.0.0.1:%1"_s.arg(socket.localPort());
    }
    QString name() const { return m_name; } // also once disconnected
    QTcpSocket socket;
    QByteArray received;

private:
    QString m_name;
};

// The UDP counterpart keeps each datagram as an entry of its own, so a test can count answers as
// well as compare their bytes, and an empty datagram would show too.
struct UdpClient {
    UdpClient()
    {
        // Bound at once rather than by the first write, so name() has the real port before
        // anything is sent.
        socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            // Reads until nothing is pending: one readyRead can stand for several datagrams, and
            // the signal does not come again while one is left unread.
            while (socket.hasPendingDatagrams())
                received << socket.receiveDatagram().data();
        });
    }
    QString name() const { return u"udp 127.0.0.1:%1"_s.arg(socket.localPort()); }
    QUdpSocket socket;
    QByteArrayList received;
};

// Closes the socket with a reset (RST) instead of the orderly close, as a client that crashes or
// pulls its cable does.
void resetConnection(QTcpSocket &socket)
{
    // Lingering switched on with a time of 0 seconds makes the close drop unsent data and send
    // RST. It has to be set before the socket is closed.
    const linger hard{1, 0};
    // QVERIFY returns from this helper only. If the option cannot be set, the test is marked as
    // failed but its caller goes on with the socket still open.
    QVERIFY(::setsockopt(
                static_cast<decltype(socket.socketDescriptor())>(socket.socketDescriptor()),
                SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard) == 0);
    // abort() closes the descriptor immediately, whereas disconnectFromHost() would first wait for
    // pending data to be written.
    socket.abort();
}

} // namespace

class TstEmulatorLink : public QObject
{
    Q_OBJECT

private slots:
    void answersEachPart_data();
    void answersEachPart();
    void printsOneLinePerFrame();
    void udpAnswersGoToTheSender();
    void oneTcpClientAtATime();
    void framesThatAreNotSendFrames_data();
    void framesThatAreNotSendFrames();
    void framesByHand_data();
    void framesByHand();
    void smsByHandCarriesTheLocalTime();
    void byHandGoesToWhoeverSpokeLast();
    void nobodyToSendToYet();
    void answerForAClientThatLeft();
    void clientResetsBeforeTheAnswer();
    void badCommandsKeepItRunning();
};

// Parts sent one at a time, as the client does, each after the answer to the one before.
void TstEmulatorLink::answersEachPart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QByteArrayList>("answers"); // hex; empty: no answer

    // 31 00 is the character "1", the acknowledgement. The number of entries in a row also sets
    // how many parts are sent, here three.
    const QByteArrayList acks{"3100", "3100", "3100"};
    QTest::newRow("tcp, acknowledgements") << QStringList{} << false << acks;
    QTest::newRow("udp, acknowledgements") << QStringList{} << true << acks;
    QTest::newRow("tcp, after a delay") << QStringList{"--delay", "20"} << false << acks;
    QTest::newRow("udp, after a delay") << QStringList{"--delay", "20"} << true << acks;
    // Failures fall on parts 2 and 4. 32 00 31 00 reads "21": type 2, failure, followed by
    // sub-code 1, which is what comes when --fail-code is not given.
    QTest::newRow("tcp, every second part fails")
        << QStringList{"--fail-every", "2"} << false
        << QByteArrayList{"3100", "32003100", "3100", "32003100"};
    // A fail code without --fail-every makes every part fail, so both answers read "20".
    QTest::newRow("udp, every part too long")
        << QStringList{"--fail-code", "0"} << true << QByteArrayList{"32003000", "32003000"};
    // With "none" the answer is the type alone, "2", and is 2 bytes long instead of 4.
    QTest::newRow("tcp, failure without sub-code")
        << QStringList{"--fail-code", "none"} << false << QByteArrayList{"3200"};
    QTest::newRow("tcp, silent") << QStringList{"--silent"} << false << QByteArrayList{"", ""};
    QTest::newRow("udp, silent") << QStringList{"--silent"} << true << QByteArrayList{"", ""};
}

// Each part is sent, its outcome line awaited and its answer taken out of the client before the
// next goes. At the end a frame sent by hand shows that no surplus answer was on its way.
void TstEmulatorLink::answersEachPart()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, udp);
    QFETCH(QByteArrayList, answers);

    Emulator emulator(arguments);
    QVERIFY(emulator.started);
    std::unique_ptr<TcpClient> tcp;
    UdpClient udpClient;
    if (!udp) {
        tcp = std::make_unique<TcpClient>(emulator.module.tcpPort());
        QTRY_VERIFY(emulator.printedLine(tcp->name() + " connected"));
    }

    QByteArrayList received;
    for (int part = 1; part <= answers.size(); ++part) {
        const QByteArray frame = sendFrameBytes("13800138000", u"part %1"_s.arg(part));
        if (udp)
            udpClient.socket.writeDatagram(frame, QHostAddress::LocalHost,
                                           emulator.module.udpPort());
        else
            tcp->socket.write(frame);
        const QString name = udp ? udpClient.name() : tcp->name();
        // The printed line is the only sign of a part that gets no answer, so both cases wait for
        // it. The colon after the number keeps #1 from matching #10.
        const QString outcome = answers[part - 1].isEmpty()
                                    ? u"%1 no answer to #%2 (silent)"_s.arg(name).arg(part)
                                    : u"%1 answered #%2: "_s.arg(name).arg(part);
        QTRY_VERIFY2(emulator.printedLine(outcome), qPrintable(emulator.lines.join('\n')));
        if (answers[part - 1].isEmpty())
            continue;
        if (udp) {
            // The answer is taken out of the list, so the count is 1 again for the next part, and
            // a second answer to the same part would show up there.
            QTRY_COMPARE(udpClient.received.size(), 1);
            received << udpClient.received.takeFirst().toHex();
        } else {
            // The expected answer is in hex, two digits per byte: "32003100" has 8 digits and
            // stands for 4 bytes.
            QTRY_COMPARE(tcp->received.size(), answers[part - 1].size() / 2);
            received << std::exchange(tcp->received, {}).toHex();
        }
    }
    QByteArrayList expected = answers;
    // Silent parts added nothing to received, so their empty entries go before the comparison. A
    // null QByteArray compares equal to an empty one.
    expected.removeAll(QByteArray());
    QCOMPARE(received, expected);
    QCOMPARE(emulator.module.partsReceived(), answers.size());

    // Nothing further came: a frame sent by hand now is the next thing the client receives, and
    // every part had one outcome.
    const QByteArray barrier = QByteArray::fromHex("4200");
    // 42 00 cannot be mistaken for an answer, as those begin with 31 or 32. A late or doubled
    // answer would have been sent earlier and so would stand before it.
    emulator.module.runCommand(u"raw 42 00");
    if (udp) {
        QTRY_VERIFY(!udpClient.received.isEmpty());
        QCOMPARE(udpClient.received, QByteArrayList{barrier});
    } else {
        // Waits for at least the barrier's size, so that surplus bytes fail in the comparison
        // below, which shows them, and not as a bare timeout.
        QTRY_VERIFY(tcp->received.size() >= barrier.size());
        QCOMPARE(tcp->received, barrier);
    }
    const QRegularExpression outcome(u" (answered|no answer to) #"_s);
    QCOMPARE(std::count_if(emulator.lines.begin(), emulator.lines.end(),
                           [&](const QString &line) { return outcome.match(line).hasMatch(); }),
             answers.size());
}

void TstEmulatorLink::printsOneLinePerFrame()
{
    Emulator emulator({"--hex"});
    TcpClient client(emulator.module.tcpPort());
    QTRY_VERIFY(emulator.printedLine(client.name() + " connected"));
    client.socket.write(sendFrameBytes("12345", u"你好"_s));
    // The answer is the last thing to happen for a frame, so once it has arrived the lines for the
    // part and for its answer are both there to compare.
    QTRY_COMPARE(client.received, QByteArray::fromHex("3100"));
    QCOMPARE(emulator.lines.mid(1),
             QStringList({client.name() + " connected",
                          client.name() + u" part #1 to \"12345\", 2 code units: \"你好\" bytes: "
                                          "30 00 30 00 35 00 31 00 32 00 33 00 34 00 35 00 60 4F "
                                          "7D 59"_s,
                          client.name() + " answered #1: acknowledgement bytes: 31 00"}));

    // A text with a line break and a % stays one line and reads as it was sent.
    client.socket.write(sendFrameBytes("1", "100%1\r\nok"));
    // Six lines by now: the start line, "connected", and a part line and an answer line for each
    // of the two frames. lines[4] is thus the second part.
    QTRY_COMPARE(emulator.lines.size(), 6);
    // The line break counts as two code units, so "100%1", CR, LF and "ok" make 5 + 2 + 2 = 9. The
    // %1 has to survive as text and not be filled in as a placeholder when the line is put
    // together.
    QCOMPARE(emulator.lines[4].section(" bytes:", 0, 0),
             client.name() + " part #2 to \"1\", 9 code units: \"100%1\\r\\nok\"");

    client.socket.disconnectFromHost();
    QTRY_COMPARE(emulator.lines.last(), client.name() + " disconnected");
}

void TstEmulatorLink::udpAnswersGoToTheSender()
{
    // Parts are counted across all senders: the first client sends #1 and #3, the second #2. Only
    // #3 fails, so its answer "21" cannot be confused with a stray acknowledgement.
    Emulator emulator({"--fail-every", "3"}); // the third answer differs from the others
    UdpClient first;
    UdpClient second;
    first.socket.writeDatagram(sendFrameBytes("1", "a"), QHostAddress::LocalHost,
                               emulator.module.udpPort());
    QTRY_COMPARE(first.received, QByteArrayList{"1" + QByteArray(1, '\0')});
    second.socket.writeDatagram(sendFrameBytes("2", "b"), QHostAddress::LocalHost,
                                emulator.module.udpPort());
    QTRY_COMPARE(second.received.size(), 1);
    QVERIFY(emulator.printedLine(second.name() + " answered #2: acknowledgement"));

    // The first gets the answer to its next part, and nothing before it.
    first.socket.writeDatagram(sendFrameBytes("1", "c"), QHostAddress::LocalHost,
                               emulator.module.udpPort());
    QTRY_COMPARE(first.received.size(), 2);
    QCOMPARE(first.received, QByteArrayList({wire("1"), wire("21")}));
    // The failure for part #3 went to the first client alone, although the second had also been
    // heard from.
    QCOMPARE(second.received.size(), 1);
}

void TstEmulatorLink::oneTcpClientAtATime()
{
    Emulator emulator;
    TcpClient first(emulator.module.tcpPort());
    QTRY_VERIFY(emulator.printedLine(first.name() + " connected"));

    // The second client does get connected at the level of the system and is then closed by the
    // emulator, so what it sees is a disconnect and not a refused connection.
    TcpClient second(emulator.module.tcpPort());
    QSignalSpy closed(&second.socket, &QTcpSocket::disconnected);
    QTRY_COMPARE(closed.size(), 1);
    QVERIFY(emulator.printedLine(second.name() + " turned away: one TCP client at a time, and " +
                                 first.name() + " is connected"));

    first.socket.write(sendFrameBytes("1", "still served"));
    QTRY_COMPARE(first.received, QByteArray::fromHex("3100"));

    // Once the first has gone, the next client is taken.
    first.socket.disconnectFromHost();
    // The third client may connect only after this line. Until the emulator has noticed that the
    // first is gone, it would turn the newcomer away.
    QTRY_VERIFY(emulator.printedLine(first.name() + " disconnected"));
    TcpClient third(emulator.module.tcpPort());
    QTRY_VERIFY(emulator.printedLine(third.name() + " connected"));
    third.socket.write(sendFrameBytes("1", "x"));
    QTRY_COMPARE(third.received, QByteArray::fromHex("3100"));
}

void TstEmulatorLink::framesThatAreNotSendFrames_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error"); // after the peer's name

    // An acknowledgement is a valid frame, but one that the emulator sends and does not expect to
    // receive.
    QTest::newRow("tcp, an acknowledgement")
        << false << wire("1") << " sent 2 bytes that are not a send frame: 31 00";
    // One byte is half a code unit, so there is no whole character to read. The message also
    // switches to the singular.
    QTest::newRow("tcp, one byte")
        << false << QByteArray("0") << " sent 1 byte that is not a send frame: 30";
    // The length field says 05 but only the digits "12" follow. The five code units make the 10
    // bytes in the message.
    QTest::newRow("udp, number cut short") << true << wire("00512")
                                           << " sent 10 bytes that are not a send frame: "
                                              "30 00 30 00 35 00 31 00 32 00";
    QTest::newRow("udp, letters for the length") << true << wire("0ab")
                                                 << " sent 6 bytes that are not a send frame: "
                                                    "30 00 61 00 62 00";
    // UDP can deliver a datagram with no bytes at all, and it has to be reported like any other
    // bad one. A TCP stream has no such thing, so there is no TCP row for it.
    QTest::newRow("udp, an empty datagram")
        << true << QByteArray() << " sent 0 bytes that are not a send frame: (none)";
}

void TstEmulatorLink::framesThatAreNotSendFrames()
{
    QFETCH(bool, udp);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);

    Emulator emulator;
    std::unique_ptr<TcpClient> tcp;
    UdpClient udpClient;
    // Holds tcp by reference, so it may be defined before the client exists, but must not be
    // called for TCP until the pointer is set below.
    auto send = [&](const QByteArray &data) {
        if (udp)
            udpClient.socket.writeDatagram(data, QHostAddress::LocalHost,
                                           emulator.module.udpPort());
        else
            tcp->socket.write(data);
    };
    if (!udp) {
        tcp = std::make_unique<TcpClient>(emulator.module.tcpPort());
        QTRY_VERIFY(emulator.printedLine(tcp->name() + " connected"));
    }
    const QString name = udp ? udpClient.name() : tcp->name();

    send(bytes);
    QTRY_VERIFY2(emulator.printedLine("error: " + name + error),
                 qPrintable(emulator.lines.join('\n')));
    // Bad input does not use up a part number, which is why the good frame that follows is #1.
    QCOMPARE(emulator.module.partsReceived(), 0);

    // It goes on: the next good frame is part #1 and is answered.
    send(sendFrameBytes("1", "x"));
    QTRY_VERIFY(emulator.printedLine(name + " answered #1: acknowledgement"));
    if (udp)
        QCOMPARE(udpClient.received, QByteArrayList{QByteArray::fromHex("3100")});
    else
        QCOMPARE(tcp->received, QByteArray::fromHex("3100"));
}

void TstEmulatorLink::framesByHand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("printed"); // after the peer's name

    // The pieces are type 0, number length 05, the number, time length 19, the time and the text.
    // The text has no length and runs to the end of the frame.
    QTest::newRow("sms-at")
        << "sms-at \"2026-12-22 10:00:00\" 10086 Hi"
        << wire("0"
                "05"
                "10086"
                "19"
                "2026-12-22 10:00:00"
                "Hi")
        << " sent received SMS from \"10086\" at \"2026-12-22 10:00:00\": \"Hi\"";
    // The command holds a backslash and a letter, not a real line break. The emulator turns them
    // into CR and LF for the frame and prints them escaped again.
    QTest::newRow("sms-at, Chinese and a line break")
        << u"sms-at 10:00 12345 你好\\r\\n再见"_s
        << wire(u"0"
                "05"
                "12345"
                "05"
                "10:00"
                "你好\r\n再见"_s)
        << u" sent received SMS from \"12345\" at \"10:00\": \"你好\\r\\n再见\""_s;
    // Quotes are what make an empty argument possible. Each empty field still has its length, 00,
    // so the text begins after five characters.
    QTest::newRow("sms-at, empty number and time")
        << "sms-at \"\" \"\" text"
        << wire("0"
                "00"
                "00"
                "text")
        << " sent received SMS from \"\" at \"\": \"text\"";
    QTest::newRow("ack") << "ack" << wire("1") << " sent acknowledgement";
    QTest::newRow("fail 0") << "fail 0" << wire("20") << " sent failure, sub-code \"0\"";
    QTest::newRow("fail 1") << "fail 1" << wire("21") << " sent failure, sub-code \"1\"";
    QTest::newRow("fail") << "fail" << wire("2") << " sent failure without sub-code";
    // Three bytes are not a whole number of code units, which shows that raw bytes go out as
    // given, without being checked as a frame.
    QTest::newRow("raw") << "raw 33 00 41" << QByteArray::fromHex("330041")
                         << " sent raw bytes: 33 00 41";
}

void TstEmulatorLink::framesByHand()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, printed);

    // Every command runs over both transports, each with a fresh emulator, and has to give the
    // same bytes and the same line apart from the client's name.
    for (const bool udp : {false, true}) {
        Emulator emulator;
        std::unique_ptr<TcpClient> tcp;
        UdpClient udpClient;
        if (udp) {
            // Over UDP the emulator knows its client once a datagram came in.
            udpClient.socket.writeDatagram(sendFrameBytes("1", "x"), QHostAddress::LocalHost,
                                           emulator.module.udpPort());
            QTRY_COMPARE(udpClient.received.size(), 1);
            // The acknowledgement of the introductory part is dropped, so the one datagram counted
            // below is the frame sent by hand.
            udpClient.received.clear();
        } else {
            tcp = std::make_unique<TcpClient>(emulator.module.tcpPort());
            QTRY_VERIFY(emulator.printedLine(tcp->name() + " connected"));
        }
        emulator.module.runCommand(command);
        const QString name = udp ? udpClient.name() : tcp->name();
        // Compared without waiting: the line is printed before runCommand() returns, while the
        // bytes still need the event loop to reach the client.
        QCOMPARE(emulator.lines.last(), name + printed);
        if (udp) {
            QTRY_COMPARE(udpClient.received.size(), 1);
            QCOMPARE(udpClient.received.front(), bytes);
        } else {
            QTRY_COMPARE(tcp->received, bytes);
        }
    }
}

void TstEmulatorLink::smsByHandCarriesTheLocalTime()
{
    Emulator emulator;
    TcpClient client(emulator.module.tcpPort());
    QTRY_VERIFY(emulator.printedLine(client.name() + " connected"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    emulator.module.runCommand(u"sms 10086 现在"_s);
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    // Type 1, number length 2, number 5, time length 2, time 19 and text 2 make 31 code units, or
    // 62 bytes.
    QTRY_COMPARE(client.received.size(), (1 + 2 + 5 + 2 + 19 + 2) * 2);

    const QString frame = QString::fromStdU16String(
        protocol::decodeWire({reinterpret_cast<const std::uint8_t *>(client.received.constData()),
                              static_cast<std::size_t>(client.received.size())}));
    QCOMPARE(frame.left(10), "00510086"
                             "19");
    QCOMPARE(frame.right(2), u"现在"_s);
    // The first 10 characters are type, number length, number and time length, so the time takes
    // positions 10 to 28.
    const QDateTime stamped = QDateTime::fromString(frame.mid(10, 19), u"yyyy-MM-dd HH:mm:ss"_s);
    QVERIFY2(stamped.isValid(), qPrintable(frame));
    // The stamp has whole seconds only, so the lower bound is cut to its second too: 10:00:04.700
    // becomes 10:00:04.000. The extra second on either side leaves room for the clock ticking
    // over.
    QVERIFY(stamped >= before.addMSecs(-before.time().msec()) && stamped <= after);
}

void TstEmulatorLink::byHandGoesToWhoeverSpokeLast()
{
    Emulator emulator;
    TcpClient tcp(emulator.module.tcpPort());
    QTRY_VERIFY(emulator.printedLine(tcp.name() + " connected"));
    UdpClient udp;

    // A TCP client counts as soon as it is connected. It has not sent anything yet.
    emulator.module.runCommand(u"ack");
    QTRY_COMPARE(tcp.received, wire("1"));

    udp.socket.writeDatagram(sendFrameBytes("1", "x"), QHostAddress::LocalHost,
                             emulator.module.udpPort());
    QTRY_COMPARE(udp.received.size(), 1);
    emulator.module.runCommand(u"fail 1");
    QTRY_COMPARE(udp.received.size(), 2);
    QCOMPARE(udp.received[1], wire("21"));

    tcp.socket.write(sendFrameBytes("1", "y"));
    // Received bytes are not cleared in this test: the first "1" is the command from before, the
    // second the answer to this part.
    QTRY_COMPARE(tcp.received, wire("1") + wire("1"));
    emulator.module.runCommand(u"fail 0");
    QTRY_COMPARE(tcp.received, wire("1") + wire("1") + wire("20"));

    // The TCP client gone, the UDP client is the one left.
    tcp.socket.disconnectFromHost();
    QTRY_VERIFY(emulator.printedLine(tcp.name() + " disconnected"));
    // The UDP client's address was remembered while TCP had its turn, so the command reaches it
    // without a new datagram from it.
    emulator.module.runCommand(u"ack");
    QTRY_COMPARE(udp.received.size(), 3);
    QCOMPARE(udp.received[2], wire("1"));
}

void TstEmulatorLink::nobodyToSendToYet()
{
    Emulator emulator;
    // One command of each kind, all meeting the same refusal. The module goes on after each, or
    // the next could not be tried.
    for (const char *command : {"sms 10086 hi", "ack", "fail", "raw 31 00"}) {
        emulator.module.runCommand(QString::fromLatin1(command));
        QCOMPARE(emulator.lines.last(), "error: nobody to send to yet: no TCP client is connected "
                                        "and no datagram has come in over UDP");
    }
}

void TstEmulatorLink::answerForAClientThatLeft()
{
    // The delay leaves time for the client to go between the part being read and its answer
    // falling due.
    Emulator emulator({"--delay", "100"});
    auto client = std::make_unique<TcpClient>(emulator.module.tcpPort());
    QTRY_VERIFY(emulator.printedLine(client->name() + " connected"));
    // A copy of the name, because the client is destroyed before the last two lines are awaited.
    const QString name = client->name();
    client->socket.write(sendFrameBytes("1", "x"));
    QTRY_VERIFY(emulator.printedLine(name + " part #1"));
    client.reset();
    QTRY_VERIFY(emulator.printedLine(name + " disconnected"));
    // The pending answer is not dropped silently: when its time comes, the emulator reports that
    // it had nobody to go to.
    QTRY_VERIFY(emulator.printedLine("error: " + name + " has left; nothing sent"));
}

// The client sends a part and resets the connection before the emulator has read it: the
// answer meets the reset while it goes out, and the emulator says so.
void TstEmulatorLink::clientResetsBeforeTheAnswer()
{
    Emulator emulator;
    TcpClient client(emulator.module.tcpPort());
    const QString name = client.name();
    QTRY_VERIFY(emulator.printedLine(name + " connected"));
    const qsizetype before = emulator.lines.size();

    client.socket.write(sendFrameBytes("1", "x"));
    // Hands the bytes to the system without running the event loop, so the emulator, which lives
    // in this thread, cannot read them before the reset follows.
    QVERIFY(client.socket.waitForBytesWritten(5000));
    resetConnection(client.socket);

    QTRY_VERIFY(emulator.lines.size() >= before + 2);
    // Exactly these two lines: the part was still read and counted, and neither an "answered" nor
    // a "disconnected" line comes with the error.
    QCOMPARE(emulator.lines.mid(before),
             QStringList({name + " part #1 to \"1\", 1 code units: \"x\"",
                          "error: " + name + " reset the connection; the bytes did not go out"}));

    // It has let the client go: the next one is taken and answered.
    TcpClient next(emulator.module.tcpPort());
    QTRY_VERIFY(emulator.printedLine(next.name() + " connected"));
    next.socket.write(sendFrameBytes("1", "y"));
    QTRY_COMPARE(next.received, QByteArray::fromHex("3100"));
    // The number is 2 because the part whose answer was lost kept its number.
    QVERIFY(emulator.printedLine(next.name() + " answered #2: acknowledgement"));
}

void TstEmulatorLink::badCommandsKeepItRunning()
{
    Emulator emulator;
    // The module only asks to quit through this signal and does not end anything itself, so the
    // test can count the requests.
    QSignalSpy quit(&emulator.module, &emulator::ModuleEmulator::quitRequested);
    const qsizetype before = emulator.lines.size();
    emulator.module.runCommand(u"bogus");
    emulator.module.runCommand(u"raw zz");
    emulator.module.runCommand(u"");
    // Three commands but two lines: an empty command is passed over without a message.
    QCOMPARE(emulator.lines.mid(before),
             QStringList({"error: unknown command \"bogus\"; type help for the list",
                          "error: \"zz\" is not hex"}));
    emulator.module.runCommand(u"help");
    QVERIFY(emulator.lines.size() > before + 5);
    QVERIFY(emulator.printedLine("  sms NUMBER TEXT"));
    // Neither the errors nor help may ask to quit. Only the command below does, and once.
    QCOMPARE(quit.size(), 0);
    emulator.module.runCommand(u"quit");
    QCOMPARE(quit.size(), 1);
}

QTEST_GUILESS_MAIN(TstEmulatorLink)
#include "tst_emulator_link.moc"
