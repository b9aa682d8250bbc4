// The socket control against real peers on 127.0.0.1: states, exact bytes, events, refusals.

#include "link/winsock.h"
#include "support/loopback_peers.h"

#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>

#include <sys/socket.h>

using namespace Qt::StringLiterals;

using vk37::link::Winsock;
using State = vk37::link::SocketState;
using vk37::link::SocketProtocol;

class TstWinsock : public QObject
{
    Q_OBJECT

private slots:
    void tcpConnectsSendsReceivesAndSeesThePeerClose();
    void tcpDataBeforeThePeerClosesIsStillRead_data();
    void tcpDataBeforeThePeerClosesIsStillRead();
    void tcpCloseReachesThePeer_data();
    void tcpCloseReachesThePeer();
    void tcpConnectionRefused();
    void tcpCloseWhileConnectingAbandonsTheAttempt();
    void tcpAttemptThatGetsNoAnswerTimesOut();
    void refusedAtOnce_data();
    void refusedAtOnce();
    void sendWhileNotConnectedIsRefusedWithoutAnEvent();
    void protocolChangesOnlyWhileClosed();
    void udpOneEventPerDatagram();
    void udpSendsOneDatagramToTheModule();
    void udpSendsBeforeBindFromAnAutomaticPort();
    void udpDropsDatagramsFromOtherSenders();
    void udpHostNameIsLookedUpAndQueuedDatagramsKeepTheirOrder();
    void udpBindRefusedWhenThePortIsTaken();
    void eventsWaitWhileHeldAndKeepTheirOrder();
    void dataArrivingDuringAHandlerGetsItsOwnEvent();
    void handlerThatLeavesDataUnreadIsNotCalledInALoop();
    void tcpEveryArrivalIsAnEventWithItsSenderAfterTheClose();
    void udpEveryDatagramWhileHeldKeepsItsSender();
    void fullQueueStopsReadingAndLosesNothing_data();
    void fullQueueStopsReadingAndLosesNothing();
};

namespace {

// A Winsock connected to `peer`.
bool connectTo(Winsock &socket, TcpPeer &peer)
{
    // Host and port must be set before Connect, which checks them at once and returns a refusal
    // that tests true.
    socket.setRemoteHost(u"127.0.0.1"_s);
    socket.setRemotePort(peer.port());
    if (socket.Connect())
        return false;
    // Both ends are waited for: the socket may be connected before the peer has accepted, and a
    // test that sends from the peer needs its client.
    return QTest::qWaitFor([&] { return socket.State() == State::Connected && peer.hasClient(); },
                           5000);
}

// What a DataArrival handler saw: the event's byte count, GetData, then the sender's fields.
struct Taken {
    qint32 bytesTotal;
    QByteArray bytes;
    QString address;
    qint32 port;
    bool operator==(const Taken &) const = default;
};

// Records each event as a handler would see it. The list is captured by reference, so it must stay
// alive while events are delivered.
QList<Taken> *takeEveryArrival(Winsock &socket, QObject *context, QList<Taken> &taken)
{
    QObject::connect(&socket, &Winsock::DataArrival, context, [&socket, &taken](qint32 total) {
        // GetData has to come first, because it is what sets RemoteHostIP and RemotePort to the
        // sender of the bytes it returns.
        const QByteArray bytes = socket.GetData();
        taken.append({total, bytes, socket.RemoteHostIP(), socket.RemotePort()});
    });
    return &taken;
}

// The protocol is set first, which works only while the socket is closed. Local port 0 lets the
// system choose, so callers read the real one from LocalPort(). Bind takes effect at once: the
// state is checked without running the event loop.
bool bindUdp(Winsock &socket, quint16 remotePort, const QString &host = u"127.0.0.1"_s)
{
    if (socket.setProtocol(SocketProtocol::Udp))
        return false;
    socket.setRemoteHost(host);
    socket.setRemotePort(remotePort);
    socket.setLocalPort(0);
    return !socket.Bind() && socket.State() == State::Bound;
}

} // namespace

void TstWinsock::tcpConnectsSendsReceivesAndSeesThePeerClose()
{
    TcpPeer peer;
    Winsock socket;
    QSignalSpy connected(&socket, &Winsock::Connected);
    QSignalSpy arrived(&socket, &Winsock::DataArrival);
    QSignalSpy closed(&socket, &Winsock::connectionClosed);
    QSignalSpy errors(&socket, &Winsock::Error);
    QCOMPARE(socket.State(), State::Closed);

    socket.setRemoteHost(u"127.0.0.1"_s);
    socket.setRemotePort(peer.port());
    QVERIFY(!socket.Connect());
    // The attempt is under way, and which intermediate state it has reached is left open.
    QVERIFY(socket.State() != State::Closed && socket.State() != State::Connected);
    QCOMPARE(connected.size(), 0); // never from inside the method
    QTRY_COMPARE(connected.size(), 1);
    QCOMPARE(socket.State(), State::Connected);
    QTRY_VERIFY(peer.hasClient());

    // The Chinese characters make sure that text outside ASCII arrives byte for byte too.
    const QByteArray frame = wire(u"00512345你好"_s);
    QVERIFY(!socket.SendData(frame));
    QTRY_COMPARE(peer.received, frame);

    peer.send(wire("1"));
    QTRY_COMPARE(arrived.size(), 1);
    // The event carries a byte count, not a character count: wire("1") is one character in two
    // bytes.
    QCOMPARE(arrived.at(0).at(0).toInt(), 2);
    QCOMPARE(socket.GetData(), wire("1"));
    QCOMPARE(socket.RemoteHostIP(), u"127.0.0.1"_s);
    QCOMPARE(socket.RemotePort(), peer.port());
    QCOMPARE(socket.GetData(), QByteArray()); // nothing left

    peer.closeClient();
    QTRY_COMPARE(closed.size(), 1);
    QCOMPARE(socket.State(), State::PeerClosed);
    // After the peer's close the refusal goes to the caller alone. The checks below make sure that
    // it raised no Error event.
    QVERIFY(socket.SendData(wire("x"))); // refused: not connected any more
    QCOMPARE(errors.size(), 0);
    QCOMPARE(arrived.size(), 1); // no event without bytes

    // PeerClosed lasts until the owner calls Close; the socket does not return to Closed by
    // itself.
    socket.Close();
    QCOMPARE(socket.State(), State::Closed);
}

void TstWinsock::tcpDataBeforeThePeerClosesIsStillRead_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("the peer closes") << false;
    QTest::newRow("the peer resets") << true;
}

// What came before the end is read; a reset is an error (10054), a close is not.
void TstWinsock::tcpDataBeforeThePeerClosesIsStillRead()
{
    QFETCH(bool, reset);
    TcpPeer peer;
    Winsock socket;
    QVERIFY(connectTo(socket, peer));
    // The handlers append to one shared list, so the order across different signals can be
    // compared, which separate spies could not show.
    QByteArray got;
    QList<int> order; // 1 data, 2 closed, 3 error
    QSignalSpy errors(&socket, &Winsock::Error);
    connect(&socket, &Winsock::DataArrival, this, [&] {
        got += socket.GetData();
        order << 1;
    });
    connect(&socket, &Winsock::connectionClosed, this, [&] { order << 2; });
    connect(&socket, &Winsock::Error, this, [&] { order << 3; });

    peer.send(wire("21"));
    // The peer ends the connection right after sending, without waiting, so the data and the end
    // may reach the socket together.
    reset ? peer.resetClient() : peer.closeClient();
    // A reset adds the error between the data and the close. Both cases finish with
    // connectionClosed and the state PeerClosed.
    const QList<int> expected = reset ? QList<int>{1, 3, 2} : QList<int>{1, 2};
    QTRY_COMPARE(order.size(), expected.size());
    QCOMPARE(order, expected);
    QCOMPARE(got, wire("21"));
    QCOMPARE(socket.State(), State::PeerClosed);
    if (reset) {
        // 10054 is the Winsock number for a connection reset by the peer.
        QCOMPARE(errors.at(0).at(0).value<qint16>(), qint16(10054));
        QCOMPARE(errors.at(0).at(1).toString(), u"Connection reset by peer"_s);
    }
    QVERIFY(loopbackBarrier()); // nothing more is told
    // The wait above ends as soon as the count is right. Comparing again after the barrier catches
    // an event that is told twice or late.
    QCOMPARE(order, expected);
}

void TstWinsock::tcpCloseReachesThePeer_data()
{
    QTest::addColumn<bool>("byUs");
    QTest::newRow("Close") << true;
    QTest::newRow("the peer's close, answered") << false;
}

// However the socket keeps an eye on its connection, the connection ends when the socket lets
// it go: the peer sees our end close.
void TstWinsock::tcpCloseReachesThePeer()
{
    QFETCH(bool, byUs);
    TcpPeer peer;
    Winsock socket;
    QVERIFY(connectTo(socket, peer));
    QTcpSocket *client = peer.client();
    // The spy sits on the peer's own socket, so the test sees the end as it arrives there and not
    // what our side believes.
    QSignalSpy peerSawTheEnd(client, &QTcpSocket::disconnected);
    QSignalSpy closed(&socket, &Winsock::connectionClosed);
    if (byUs) {
        socket.Close();
    } else {
        // The peer closes its sending half only: it sees the end once ours closes too.
        ::shutdown(static_cast<int>(client->socketDescriptor()), SHUT_WR);
        // Close is not called in this branch. The socket must answer the peer's half close by
        // itself, or the peer would never see the end.
        QTRY_COMPARE(closed.size(), 1);
    }
    QTRY_COMPARE(peerSawTheEnd.size(), 1);
}

void TstWinsock::tcpConnectionRefused()
{
    Winsock socket;
    QSignalSpy errors(&socket, &Winsock::Error);
    QSignalSpy connected(&socket, &Winsock::Connected);
    socket.setRemoteHost(u"127.0.0.1"_s);
    // The port has no listener, so the system refuses the attempt quickly and no timeout is
    // involved.
    socket.setRemotePort(closedTcpPort());
    // Connect accepts the attempt, since nothing is wrong with its arguments. The refusal comes
    // later as an event.
    QVERIFY(!socket.Connect());
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).value<qint16>(), qint16(10061));
    QCOMPARE(errors.at(0).at(1).toString(), u"Connection refused"_s);
    QCOMPARE(connected.size(), 0);
    // A failed attempt leaves the socket in a state of its own until Close is called, and it must
    // not look like a connection that the peer ended.
    QVERIFY(socket.State() != State::Closed && socket.State() != State::Connected &&
            socket.State() != State::PeerClosed);
    socket.Close();
    QCOMPARE(socket.State(), State::Closed);
}

void TstWinsock::tcpCloseWhileConnectingAbandonsTheAttempt()
{
    TcpPeer peer;
    Winsock socket;
    QSignalSpy connected(&socket, &Winsock::Connected);
    socket.setRemoteHost(u"127.0.0.1"_s);
    socket.setRemotePort(peer.port());
    QVERIFY(!socket.Connect());
    // Close comes before the event loop has run, so the attempt is still unfinished and its
    // outcome has not been told.
    socket.Close();
    QCOMPARE(socket.State(), State::Closed);

    // A second attempt is told; the events of the abandoned one would have come first.
    TcpPeer second;
    socket.setRemotePort(second.port());
    QVERIFY(!socket.Connect());
    QTRY_VERIFY(socket.State() == State::Connected && second.hasClient());
    // The second peer has sent nothing yet, so creating this spy only after the connection stands
    // misses no event.
    QSignalSpy arrived(&socket, &Winsock::DataArrival);
    second.send(wire("1"));
    QTRY_COMPARE(arrived.size(), 1);
    // The spy has been watching since before the first attempt, so a count of 1 means that only
    // the second one was told.
    QCOMPARE(connected.size(), 1);
}

// A listener that accepts nothing and whose queue is full lets new connection attempts hang.
void TstWinsock::tcpAttemptThatGetsNoAnswerTimesOut()
{
    QTcpServer full;
    // The smallest backlog is asked for. How many connections still fit is up to the system, so
    // several fillers are used.
    full.setListenBacklogSize(0);
    QVERIFY(full.listen(QHostAddress::LocalHost, 0));
    // Without this the server would accept each connection and empty the queue again, and no
    // attempt would be left without an answer.
    full.pauseAccepting();
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, full.serverPort());
    }
    // Every filler's attempt has gone out, and what the listener answered has been served.
    QTRY_VERIFY(std::all_of(fillers.begin(), fillers.end(), [](const auto &filler) {
        // Either state means that the filler is past its first steps. Some connect and take up the
        // queue, while others may stay connecting for as long as the test runs.
        return filler->state() == QAbstractSocket::ConnectingState ||
               filler->state() == QAbstractSocket::ConnectedState;
    }));
    QVERIFY(loopbackBarrier());

    Winsock socket;
    // Set before Connect and well below the 5000 ms waited for further down, so a missing timeout
    // shows up as a failure of the test.
    socket.setConnectTimeout(std::chrono::milliseconds(500));
    QSignalSpy errors(&socket, &Winsock::Error);
    QSignalSpy connected(&socket, &Winsock::Connected);
    socket.setRemoteHost(u"127.0.0.1"_s);
    socket.setRemotePort(full.serverPort());
    QVERIFY(!socket.Connect());
    // Waiting for the sum ends the wait on either outcome. A system that lets the attempt through
    // cannot show a timeout, so the test is then skipped.
    QTRY_COMPARE_WITH_TIMEOUT(errors.size() + connected.size(), 1, 5000);
    if (connected.size() == 1)
        QSKIP("this system's listen queue accepted the attempt anyway");
    // 10060 is the Winsock number for a connection attempt that timed out.
    QCOMPARE(errors.at(0).at(0).value<qint16>(), qint16(10060));
    QCOMPARE(socket.State(), State::Failed);
}

void TstWinsock::refusedAtOnce_data()
{
    QTest::addColumn<SocketProtocol>("protocol");
    QTest::addColumn<QString>("host");
    // The ports are int and not quint16, so that -1 and 70000 reach the socket as they are.
    // Narrowed to 16 bits, 70000 would turn into 4464, a valid port.
    QTest::addColumn<int>("remotePort");
    QTest::addColumn<int>("localPort");
    QTest::addColumn<int>("number");

    // 10049 is the Winsock number for an address that is not available. Port 0 is refused here as
    // a remote port, while as a local port it means that the system chooses.
    QTest::newRow("connect: port 0") << SocketProtocol::Tcp << "127.0.0.1" << 0 << 0 << 10049;
    QTest::newRow("connect: negative port")
        << SocketProtocol::Tcp << "127.0.0.1" << -1 << 0 << 10049;
    QTest::newRow("connect: port 70000")
        << SocketProtocol::Tcp << "127.0.0.1" << 70000 << 0 << 10049;
    // 11001 is the Winsock number for a host that was not found. Blanks alone count as no host, as
    // the next row shows.
    QTest::newRow("connect: no host") << SocketProtocol::Tcp << "" << 1234 << 0 << 11001;
    QTest::newRow("connect: blank host") << SocketProtocol::Tcp << "  " << 1234 << 0 << 11001;
    // The remote side is valid in the bind rows, so the refusal can only be about the local port.
    QTest::newRow("bind: negative port")
        << SocketProtocol::Udp << "127.0.0.1" << 1234 << -1 << 10049;
    QTest::newRow("bind: port 70000")
        << SocketProtocol::Udp << "127.0.0.1" << 1234 << 70000 << 10049;
}

// A method refused at once says so to its caller, and the user hears of it as an Error event
// once the caller is done.
void TstWinsock::refusedAtOnce()
{
    QFETCH(SocketProtocol, protocol);
    QFETCH(QString, host);
    QFETCH(int, remotePort);
    QFETCH(int, localPort);
    QFETCH(int, number);

    Winsock socket;
    QSignalSpy errors(&socket, &Winsock::Error);
    QVERIFY(!socket.setProtocol(protocol));
    socket.setRemoteHost(host);
    socket.setRemotePort(remotePort);
    socket.setLocalPort(localPort);
    const auto refused = protocol == SocketProtocol::Tcp ? socket.Connect() : socket.Bind();
    QVERIFY(refused);
    QCOMPARE(refused->number, qint16(number));
    QCOMPARE(socket.State(), State::Closed);
    // Nothing has been emitted yet although the method has already returned its refusal. The event
    // needs the event loop, which the next line runs.
    QCOMPARE(errors.size(), 0);
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).value<qint16>(), qint16(number));
    // The caller and the event get the same number and the same text.
    QCOMPARE(errors.at(0).at(1).toString(), refused->description);
}

void TstWinsock::sendWhileNotConnectedIsRefusedWithoutAnEvent()
{
    Winsock socket;
    QSignalSpy errors(&socket, &Winsock::Error);
    const vk37::link::Refusal refused = socket.SendData(wire("1"));
    QVERIFY(refused);
    // 10057 is the Winsock number for a socket that is not connected.
    QCOMPARE(refused->number, qint16(10057));

    // A refused Connect is reported; an event of the send would have come before it.
    QVERIFY(socket.Connect());
    QTRY_COMPARE(errors.size(), 1);
    // No host was ever set, so Connect fails with 11001. Finding that number in first place shows
    // that the send's 10057 was not queued.
    QCOMPARE(errors.at(0).at(0).value<qint16>(), qint16(11001));
}

void TstWinsock::protocolChangesOnlyWhileClosed()
{
    TcpPeer peer;
    Winsock socket;
    QVERIFY(connectTo(socket, peer));
    // A refused change must leave everything alone: the protocol is still Tcp and the connection
    // still stands.
    QVERIFY(socket.setProtocol(SocketProtocol::Udp));
    QCOMPARE(socket.Protocol(), SocketProtocol::Tcp);
    QCOMPARE(socket.State(), State::Connected);
    socket.Close();
    QVERIFY(!socket.setProtocol(SocketProtocol::Udp));
    QCOMPARE(socket.Protocol(), SocketProtocol::Udp);
    // The socket is closed here, so this refusal is about the value and not about the state.
    QVERIFY(socket.setProtocol(static_cast<SocketProtocol>(2)));
}

void TstWinsock::udpOneEventPerDatagram()
{
    UdpPeer module;
    Winsock socket;
    QVERIFY(bindUdp(socket, module.port()));
    QList<QByteArray> got;
    QList<quint16> ports;
    // GetData comes first in the handler because the sender's port and address belong to the
    // datagram it has just taken.
    connect(&socket, &Winsock::DataArrival, this, [&] {
        got << socket.GetData();
        ports << quint16(socket.RemotePort());
        QCOMPARE(socket.RemoteHostIP(), u"127.0.0.1"_s);
    });

    const quint16 bound = quint16(socket.LocalPort());
    QVERIFY(bound != 0);
    module.sendTo(bound, wire("1"));
    module.sendTo(bound, wire("21"));
    // An empty datagram is a message too and must raise its own event. This is unlike TCP, where
    // no bytes means no event.
    module.sendTo(bound, QByteArray());
    module.sendTo(bound, wire("0021201xyhi"));
    QTRY_COMPARE(got.size(), 4);
    QCOMPARE(got, (QList<QByteArray>{wire("1"), wire("21"), QByteArray(), wire("0021201xyhi")}));
    QCOMPARE(ports, QList<quint16>(4, module.port()));
    // After the last event RemotePort still names the sender of the datagram taken last.
    QCOMPARE(socket.RemotePort(), module.port());
}

void TstWinsock::udpSendsOneDatagramToTheModule()
{
    UdpPeer module;
    Winsock socket;
    QVERIFY(bindUdp(socket, module.port()));
    const QByteArray first = wire(u"00512345你好"_s);
    const QByteArray second = wire("000");
    QVERIFY(!socket.SendData(first));
    QVERIFY(!socket.SendData(second));
    // Two sends in a row must stay two datagrams, since the module reads each as one message.
    QTRY_COMPARE(module.received.size(), 2);
    QCOMPARE(module.received.at(0).data, first);
    QCOMPARE(module.received.at(1).data, second);
    // Datagrams leave from the bound port, which is where the module's answers have to go.
    QCOMPARE(module.received.at(0).senderPort, quint16(socket.LocalPort()));
}

void TstWinsock::udpSendsBeforeBindFromAnAutomaticPort()
{
    UdpPeer module;
    Winsock socket;
    QVERIFY(!socket.setProtocol(SocketProtocol::Udp));
    socket.setRemoteHost(u"127.0.0.1"_s);
    socket.setRemotePort(module.port());
    // Sending needs no Bind before it: the system gives the socket a port on its own.
    QVERIFY(!socket.SendData(wire("001x")));
    QTRY_COMPARE(module.received.size(), 1);
    QCOMPARE(module.received.at(0).data, wire("001x"));
    // The state does not follow this automatic port. It stays Closed, and yet datagrams are
    // received, as the rest of the test shows.
    QCOMPARE(socket.State(), State::Closed);

    // The module's answer reaches the port the system picked.
    QSignalSpy arrived(&socket, &Winsock::DataArrival);
    // The test learns the port from the datagram the module received, as a real module would.
    module.sendTo(module.received.at(0).senderPort, wire("1"));
    QTRY_COMPARE(arrived.size(), 1);
    QCOMPARE(socket.GetData(), wire("1"));
}

// Only the module may speak: a datagram from another address is dropped without an event.
void TstWinsock::udpDropsDatagramsFromOtherSenders()
{
    // The stranger sends from ::1, so it differs from the module by address while still being on
    // this machine.
    QUdpSocket stranger;
    if (!stranger.bind(QHostAddress::LocalHostIPv6, 0))
        QSKIP("no IPv6 loopback here to play a stranger");
    UdpPeer module;
    Winsock socket;
    QVERIFY(bindUdp(socket, module.port()));
    QSignalSpy arrived(&socket, &Winsock::DataArrival);
    const quint16 bound = quint16(socket.LocalPort());

    // The stranger's datagram arrives first; the first event is the module's.
    stranger.writeDatagram(wire("1"), QHostAddress::LocalHostIPv6, bound);
    module.sendTo(bound, wire("21"));
    // If the stranger's datagram were let through, its event would be the first one and GetData
    // would return wire("1").
    QTRY_COMPARE(arrived.size(), 1);
    QCOMPARE(socket.GetData(), wire("21"));

    // Another port of the module's own address is the module.
    UdpPeer sameHost;
    // The stranger speaks once more before the module's second port does, so the filter is also
    // tested after a valid datagram has been taken.
    stranger.writeDatagram(wire("1"), QHostAddress::LocalHostIPv6, bound);
    sameHost.sendTo(bound, wire("20"));
    QTRY_COMPARE(arrived.size(), 2);
    QCOMPARE(socket.GetData(), wire("20"));
    QCOMPARE(socket.RemotePort(), sameHost.port());
}

void TstWinsock::udpHostNameIsLookedUpAndQueuedDatagramsKeepTheirOrder()
{
    UdpPeer module;
    Winsock socket;
    // The name has to be turned into an address before anything can be sent, yet bindUdp expects
    // the socket to be bound right away.
    QVERIFY(bindUdp(socket, module.port(), u"localhost"_s));
    // The five sends follow each other without a return to the event loop. Each must be accepted,
    // and none may overtake another while the name is looked up.
    for (int i = 0; i < 5; ++i)
        QVERIFY(!socket.SendData(wire(QString::number(i))));
    QTRY_COMPARE(module.received.size(), 5);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(module.received.at(i).data, wire(QString::number(i)));

    QSignalSpy arrived(&socket, &Winsock::DataArrival);
    module.sendTo(quint16(socket.LocalPort()), wire("1"));
    QTRY_COMPARE(arrived.size(), 1);
    QCOMPARE(socket.RemoteHostIP(), QString()); // set only by GetData
    QCOMPARE(socket.GetData(), wire("1"));
    QCOMPARE(socket.RemoteHostIP(), u"127.0.0.1"_s);
}

void TstWinsock::udpBindRefusedWhenThePortIsTaken()
{
    // The holder keeps its port for the whole test, so the system has to refuse the same port to
    // the socket.
    UdpPeer holder;
    Winsock socket;
    QSignalSpy errors(&socket, &Winsock::Error);
    QVERIFY(!socket.setProtocol(SocketProtocol::Udp));
    socket.setRemoteHost(u"127.0.0.1"_s);
    socket.setRemotePort(1234);
    socket.setLocalPort(holder.port());
    const auto refused = socket.Bind();
    QVERIFY(refused);
    // 10048 is the Winsock number for an address already in use.
    QCOMPARE(refused->number, qint16(10048));
    QCOMPARE(refused->description, u"Address already in use"_s);
    QCOMPARE(socket.State(), State::Closed);
    // As with the other methods refused at once, the user hears of it as an event as well.
    QTRY_COMPARE(errors.size(), 1);
}

void TstWinsock::eventsWaitWhileHeldAndKeepTheirOrder()
{
    TcpPeer peer;
    Winsock socket;
    QStringList seen;
    connect(&socket, &Winsock::Connected, this, [&] { seen << "connected"; });
    connect(&socket, &Winsock::DataArrival, this,
            [&] { seen << "data " + QString::number(socket.GetData().size()); });
    connect(&socket, &Winsock::connectionClosed, this, [&] { seen << "closed"; });

    // The optional makes it possible to end the hold in the middle of the function with reset().
    std::optional<Winsock::EventHold> hold;
    hold.emplace(socket);
    socket.setRemoteHost(u"127.0.0.1"_s);
    socket.setRemotePort(peer.port());
    QVERIFY(!socket.Connect());
    QTRY_VERIFY(peer.hasClient());
    peer.send(wire("1"));
    // State() and bytesReceived() keep up with the connection during a hold, which is how the test
    // knows that something happened. Only the signals wait.
    QTRY_COMPARE(socket.State(), State::Connected);
    QTRY_COMPARE(socket.bytesReceived(), 2);
    // The peer closes only after its two bytes are in, so the order expected at the end is fixed.
    peer.closeClient();
    QTRY_COMPARE(socket.State(), State::PeerClosed);
    QCOMPARE(seen, QStringList());

    hold.reset();
    // The held events come out one by one in the order they happened. The handler still gets its
    // two bytes although the state is already PeerClosed.
    QTRY_COMPARE(seen, (QStringList{"connected", "data 2", "closed"}));
}

// A handler that waits (as one showing a notice does) sees the next data only after it returns.
void TstWinsock::dataArrivingDuringAHandlerGetsItsOwnEvent()
{
    TcpPeer peer;
    Winsock socket;
    QVERIFY(connectTo(socket, peer));
    QList<QByteArray> got;
    int depth = 0;
    int deepest = 0;
    connect(&socket, &Winsock::DataArrival, this, [&] {
        // The depth goes up on entry and down on return. A DataArrival raised inside the running
        // handler would make it 2, and deepest would keep that.
        deepest = std::max(deepest, ++depth);
        got << socket.GetData();
        if (got.size() == 1) {
            // The second frame is sent only from within the first handler, so it surely arrives
            // while that handler is still running.
            peer.send(wire("21"));
            // Runs the event loop, as a modal box does, until the frame has come in.
            QVERIFY(QTest::qWaitFor([&] { return socket.bytesReceived() == 4; }));
        }
        --depth;
    });
    peer.send(wire("1"));
    QTRY_COMPARE(got.size(), 2);
    QCOMPARE(got, (QList<QByteArray>{wire("1"), wire("21")}));
    // Both events were delivered one after the other and never nested, although the event loop ran
    // inside the first.
    QCOMPARE(deepest, 1);
}

// Bytes a handler leaves wait for the next GetData, in front of what comes next; their event
// is not raised again.
void TstWinsock::handlerThatLeavesDataUnreadIsNotCalledInALoop()
{
    TcpPeer peer;
    Winsock socket;
    QVERIFY(connectTo(socket, peer));
    QList<qint32> totals;
    // This handler never calls GetData, so its bytes stay in the socket.
    connect(&socket, &Winsock::DataArrival, this, [&](qint32 bytesTotal) { totals << bytesTotal; });
    peer.send(wire("1"));
    QTRY_COMPARE(totals.size(), 1);
    peer.send(wire("2"));
    // The second event counts all that is waiting: 2 bytes left from the first frame and 2 new
    // ones make 4.
    QTRY_VERIFY(totals.last() == 4);
    // Exactly two events for two arrivals. An event raised again for unread bytes would show up
    // here as an extra entry.
    QCOMPARE(totals, (QList<qint32>{2, 4}));
    // One GetData takes the unread bytes and the new ones together, the older first, and leaves
    // nothing behind.
    QCOMPARE(socket.GetData(), wire("12"));
    QCOMPARE(socket.bytesReceived(), 0);
}

// Chunks that come while the events wait are not merged: each keeps its bytes and the module's
// address and port, also when its event is handled after the module has closed the connection.
void TstWinsock::tcpEveryArrivalIsAnEventWithItsSenderAfterTheClose()
{
    TcpPeer peer;
    Winsock socket;
    QVERIFY(connectTo(socket, peer));
    QList<Taken> taken;
    takeEveryArrival(socket, this, taken);
    QStringList order;
    connect(&socket, &Winsock::DataArrival, this, [&] { order << "data"; });
    connect(&socket, &Winsock::connectionClosed, this, [&] { order << "closed"; });

    const QByteArray ack = wire("1");
    const QByteArray sms = wire("0021201xyhi");
    {
        const Winsock::EventHold hold(socket);
        peer.send(ack);
        // The second chunk is sent only after the first is in. Sent together, TCP could deliver
        // both as a single chunk and the test would see one event.
        QTRY_COMPARE(socket.bytesReceived(), ack.size());
        peer.send(sms);
        QTRY_COMPARE(socket.bytesReceived(), ack.size() + sms.size());
        peer.closeClient();
        // The connection is over before any handler has run, so the sender's address and port must
        // have been kept with each chunk.
        QTRY_COMPARE(socket.State(), State::PeerClosed);
        QCOMPARE(order, QStringList());
    }
    QTRY_COMPARE(order, (QStringList{"data", "data", "closed"}));
    const QString loopback = u"127.0.0.1"_s;
    // Each entry has its own byte count, bytes and sender. Merged chunks would give one entry with
    // the sum of both sizes.
    QCOMPARE(taken, (QList<Taken>{{2, ack, loopback, peer.port()},
                                  {qint32(sms.size()), sms, loopback, peer.port()}}));
    QCOMPARE(socket.bytesReceived(), 0);
}

void TstWinsock::udpEveryDatagramWhileHeldKeepsItsSender()
{
    UdpPeer module;
    UdpPeer otherPort;
    Winsock socket;
    QVERIFY(bindUdp(socket, module.port()));
    QList<Taken> taken;
    takeEveryArrival(socket, this, taken);
    const quint16 bound = quint16(socket.LocalPort());
    {
        const Winsock::EventHold hold(socket);
        module.sendTo(bound, wire("1"));
        // The second sender differs from the first only by its port, so a sender kept once for the
        // whole socket would give wrong ports below.
        otherPort.sendTo(bound, wire("21"));
        module.sendTo(bound, QByteArray());
        // The sum is 2 + 4 + 0 bytes. The empty datagram adds nothing, so only the three events
        // after the hold prove that it came.
        QTRY_COMPARE(socket.bytesReceived(), 6);
        QCOMPARE(taken.size(), 0);
    }
    QTRY_COMPARE(taken.size(), 3);
    const QString loopback = u"127.0.0.1"_s;
    // The second entry has the other port and the third goes back to the module's, so the sender
    // is kept for each datagram.
    QCOMPARE(taken, (QList<Taken>{{2, wire("1"), loopback, module.port()},
                                  {4, wire("21"), loopback, otherPort.port()},
                                  {0, QByteArray(), loopback, module.port()}}));
}

void TstWinsock::fullQueueStopsReadingAndLosesNothing_data()
{
    QTest::addColumn<SocketProtocol>("protocol");
    QTest::newRow("tcp") << SocketProtocol::Tcp;
    QTest::newRow("udp") << SocketProtocol::Udp;
}

// While the socket holds more than its limit it reads nothing more: the rest waits in the
// system's buffers and comes in once the handlers have taken their share, in order.
void TstWinsock::fullQueueStopsReadingAndLosesNothing()
{
    QFETCH(SocketProtocol, protocol);
    constexpr qint64 Limit = 4096;
    TcpPeer tcpModule;
    UdpPeer udpModule;
    Winsock socket;
    // The limit is set before the connection stands, so it covers the very first bytes.
    socket.setReceiveLimit(Limit);
    if (protocol == SocketProtocol::Tcp)
        QVERIFY(connectTo(socket, tcpModule));
    else
        QVERIFY(bindUdp(socket, udpModule.port()));
    QByteArray got;
    // The handler takes everything it is offered. Once the hold ends, this is what makes room for
    // the data still waiting.
    connect(&socket, &Winsock::DataArrival, this, [&] { got += socket.GetData(); });

    QByteArray sent;
    std::optional<Winsock::EventHold> hold;
    hold.emplace(socket);
    if (protocol == SocketProtocol::Tcp) {
        // Two chunks fit; the third finds the socket full and stays where it came in.
        const auto chunk = [](int i) { return wire(QString(1500, QChar(u'a' + i))); };
        // A chunk is 1500 characters or 3000 bytes. After the first the socket is still below 4096
        // and reads on; after the second it holds 6000 and stops. Each chunk has its own letter,
        // so a wrong order would show in the final comparison.
        for (int i = 0; i < 3; ++i) {
            sent += chunk(i);
            tcpModule.send(chunk(i));
            // Only the first two chunks are waited for. The third is never counted during the
            // hold, so waiting for it here would time out.
            if (i < 2)
                QTRY_COMPARE(socket.bytesReceived(), sent.size());
        }
        // The system socket is a child of the Winsock object. The third chunk must be found there
        // in full, while the Winsock's own count stays at two chunks.
        const auto *system = socket.findChild<QTcpSocket *>();
        QTRY_COMPARE(system->bytesAvailable(), chunk(2).size());
        QCOMPARE(socket.bytesReceived(), 2 * chunk(0).size());
    } else {
        // Each datagram has 48 characters or 96 bytes, so all 40 come to 3840 bytes, less than the
        // limit. They overfill the socket only because costOf charges more than the bytes alone.
        constexpr int Datagrams = 40;
        // The number is padded to 40 digits, which gives each datagram the same length and so the
        // same cost, and makes its place in the order visible.
        const auto datagram = [](int i) {
            return wire(u"0021201x%1"_s.arg(i, 40, 10, QChar(u'0')));
        };
        for (int i = 0; i < Datagrams; ++i) {
            sent += datagram(i);
            udpModule.sendTo(quint16(socket.LocalPort()), datagram(i));
        }
        // Read while they cost less than the limit.
        const qint64 cost = vk37::link::Arrival::costOf(datagram(0));
        // The division rounds up, because a datagram is still read when the cost so far is just
        // below the limit. If one cost 200, twenty would make 4000, the next would still be read,
        // and the result would be 21.
        const qint64 taken = (Limit + cost - 1) / cost;
        QTRY_COMPARE(socket.bytesReceived(), taken * datagram(0).size());
        // Some datagrams must still be with the system, or the limit was never reached and the
        // test would prove nothing.
        QVERIFY(socket.findChild<QUdpSocket *>()->hasPendingDatagrams());
    }

    // With the hold gone the handlers empty the socket, and it has to start reading again by
    // itself. If it did not, the wait below would time out.
    hold.reset();
    QTRY_COMPARE(got.size(), sent.size());
    // Equal sizes show that nothing was lost or doubled, and equal bytes show that the order was
    // kept across the pause.
    QCOMPARE(got, sent);
}

QTEST_MAIN(TstWinsock)
#include "tst_winsock.moc"
