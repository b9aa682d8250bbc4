// The link's Qt-style face against real peers on 127.0.0.1: what it tells, with which bytes and
// sender, and that a closed link tells nothing more.

#include "link/module_link.h"
#include "support/loopback_peers.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

using vk37::link::ModuleLink;
using vk37::link::SocketError;
using vk37::link::SocketProtocol;

class TstModuleLink : public QObject
{
    Q_OBJECT

private slots:
    void tcpOpensTellsArrivalsWithTheirSenderAndThePeersClose();
    void tcpRefusedIsLost();
    void udpOpensSendsAndTellsDatagrams();
    void closedTellsNothingMore();
};

void TstModuleLink::tcpOpensTellsArrivalsWithTheirSenderAndThePeersClose()
{
    TcpPeer peer;
    ModuleLink link;
    QSignalSpy opened(&link, &ModuleLink::opened);
    QSignalSpy arrived(&link, &ModuleLink::arrived);
    QSignalSpy closed(&link, &ModuleLink::closedByPeer);
    link.open(SocketProtocol::Tcp, u"127.0.0.1"_s, peer.port());
    QCOMPARE(opened.size(), 0); // never from inside the method
    QTRY_COMPARE(opened.size(), 1);
    // The link can be open on this side before the peer has taken the connection from its
    // listener, so the peer's side is waited for separately.
    QTRY_VERIFY(peer.hasClient());
    // send returns something that tests true when refused, so the negation means the bytes were
    // accepted.
    QVERIFY(!link.send(wire("001x")));
    QTRY_COMPARE(peer.received, wire("001x"));

    peer.send(wire("1"));
    QTRY_COMPARE(arrived.size(), 1);
    QCOMPARE(arrived.at(0).at(0).toByteArray(), wire("1"));
    QCOMPARE(arrived.at(0).at(1).value<QHostAddress>().toIPv4Address(), 0x7f000001u);
    QCOMPARE(arrived.at(0).at(2).value<quint16>(), peer.port());
    // The peer closes only after its bytes have been told, so this test does not depend on how a
    // close and unread data are ordered.
    peer.closeClient();
    QTRY_COMPARE(closed.size(), 1);
    QVERIFY(link.send(wire("1"))); // refused: the connection is gone
}

void TstModuleLink::tcpRefusedIsLost()
{
    ModuleLink link;
    QList<SocketError> lost;
    connect(&link, &ModuleLink::lost, this, [&](const SocketError &error) { lost << error; });
    link.open(SocketProtocol::Tcp, u"127.0.0.1"_s, closedTcpPort());
    QTRY_COMPARE(lost.size(), 1);
    // 10061 is the Winsock number for a refused connection. The link reports it on every platform,
    // and userText puts the number before the description.
    QCOMPARE(lost.front().number, qint16(10061));
    QCOMPARE(vk37::link::errors::userText(lost.front()), u"错误10061:Connection refused"_s);
}

void TstModuleLink::udpOpensSendsAndTellsDatagrams()
{
    UdpPeer module;
    ModuleLink link;
    QSignalSpy opened(&link, &ModuleLink::opened);
    QSignalSpy arrived(&link, &ModuleLink::arrived);
    // The last argument is the local port. With 0 the system picks one, and localPort() tells
    // which.
    link.open(SocketProtocol::Udp, u"127.0.0.1"_s, module.port(), 0);
    QTRY_COMPARE(opened.size(), 1);
    QVERIFY(link.localPort() != 0);
    QVERIFY(!link.send(wire("001x")));
    QTRY_COMPARE(module.received.size(), 1);
    // The module sees the datagram come from the bound port, so an answer to its sender reaches
    // this same link.
    QCOMPARE(module.received.at(0).senderPort, link.localPort());

    // Two datagrams sent back to back must give two arrivals of their own, not one with the bytes
    // joined.
    module.sendTo(link.localPort(), wire("1"));
    module.sendTo(link.localPort(), wire("21"));
    QTRY_COMPARE(arrived.size(), 2);
    QCOMPARE(arrived.at(0).at(0).toByteArray(), wire("1"));
    QCOMPARE(arrived.at(1).at(0).toByteArray(), wire("21"));
    QCOMPARE(arrived.at(1).at(2).value<quint16>(), module.port());
}

// What came before the close is dropped with it; the barrier is the reopened link's own word.
void TstModuleLink::closedTellsNothingMore()
{
    TcpPeer peer;
    ModuleLink link;
    QSignalSpy opened(&link, &ModuleLink::opened);
    QSignalSpy arrived(&link, &ModuleLink::arrived);
    QSignalSpy lost(&link, &ModuleLink::lost);
    // This attempt would end in lost, as in tcpRefusedIsLost. Closing before the event loop runs
    // again must discard that outcome, although the same object is opened anew at once.
    link.open(SocketProtocol::Tcp, u"127.0.0.1"_s, closedTcpPort());
    link.close();
    link.open(SocketProtocol::Tcp, u"127.0.0.1"_s, peer.port());
    QTRY_COMPARE(opened.size(), 1);
    QTRY_VERIFY(peer.hasClient());
    // Bytes from the peer need several turns of the event loop to get here. A leftover lost from
    // the first attempt would have been told by then, so the zero below means something.
    peer.send(wire("1"));
    QTRY_COMPARE(arrived.size(), 1);
    QCOMPARE(lost.size(), 0);
}

QTEST_MAIN(TstModuleLink)
#include "tst_module_link.moc"
