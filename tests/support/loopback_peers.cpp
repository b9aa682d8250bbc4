/*
 * Plays the far end of TCP and UDP links for tests and answers questions about loopback on this
 * machine. The peers work through Qt signals: bytes and connections are recorded only while the
 * event loop runs, so a test has to let it run between causing traffic and looking at the result.
 * The TCP peer serves one client at a time, and a newer connection takes the place of the older
 * one. The free functions use short-lived sockets or a name lookup of their own and leave nothing
 * open.
 */
#include "support/loopback_peers.h"

#include <QFile>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;

#if defined(Q_OS_WIN)
#include <winsock2.h>
using NativeSocket = SOCKET;
#else
#include <sys/socket.h>
using NativeSocket = int;
#endif

using namespace Qt::StringLiterals;

TcpPeer::TcpPeer(const QHostAddress &address, quint16 port)
{
    if (!address.isLoopback())
        qFatal("A test peer listens on loopback only, not on %s", qPrintable(address.toString()));
    m_server.listen(address, port);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so all are taken. The last one
        // becomes the client; `received` starts afresh with each, while `connections` keeps
        // counting.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            if (m_client)
                m_client->deleteLater();
            m_client = socket;
            received.clear();
            ++connections;
            connect(socket, &QTcpSocket::readyRead, this,
                    [this, socket] { received += socket->readAll(); });
        }
    });
}

void TcpPeer::send(const QByteArray &bytes)
{
    // Without a client the bytes are dropped silently, so a test should wait for hasClient()
    // first.
    if (m_client) {
        m_client->write(bytes);
        m_client->flush();
    }
}

bool TcpPeer::waitUntilClientHasRead(int timeoutMs) const
{
    if (!m_client)
        return false;
    // The client's socket: its local end is the client's, its remote end ours, both on 127.0.0.1
    // (0100007F in the table's byte order). The fifth column is tx_queue:rx_queue in hex.
    const auto end = [](quint16 port) {
        // Ports appear in the table as four hex digits: port 80 becomes 0050 and port 5000 becomes
        // 1388.
        return u"0100007F:"_s + QString::number(port, 16).rightJustified(4, u'0').toUpper();
    };
    // Both ends are worked out before the wait, because events run during it and the client may go
    // away meanwhile.
    const QString local = end(m_client->peerPort());
    const QString remote = end(m_server.serverPort());
    return QTest::qWaitFor(
        [&] {
            QFile table(u"/proc/net/tcp"_s);
            if (!table.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray &row : table.readAll().split('\n')) {
                const QStringList columns = QString::fromLatin1(row).simplified().split(u' ');
                // The size check skips the blank row after the last newline, and the header fails
                // the comparison of addresses. A queue column ending in :00000005 means five bytes
                // are still unread, so the wait goes on.
                if (columns.size() > 4 && columns[1].toUpper() == local &&
                    columns[2].toUpper() == remote)
                    return columns[4].endsWith(u":00000000"_s);
            }
            return false;
        },
        timeoutMs);
}

void TcpPeer::closeClient()
{
    if (m_client) {
        m_client->disconnectFromHost();
        m_client->deleteLater();
        // Deletion comes later, from the event loop, and the QPointer would stay set until then.
        // Clearing it makes hasClient() false at once.
        m_client = nullptr;
    }
}

void TcpPeer::resetClient()
{
    if (!m_client)
        return;
    // Lingering for no time makes closing the socket send a reset instead of a close.
    const linger now{1, 0};
    ::setsockopt(static_cast<NativeSocket>(m_client->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&now), sizeof now);
    m_client->abort();
    m_client->deleteLater();
    m_client = nullptr;
}

UdpPeer::UdpPeer(const QHostAddress &address, quint16 port) : m_address(address)
{
    if (!address.isLoopback())
        qFatal("A test peer binds loopback only, not %s", qPrintable(address.toString()));
    m_socket.bind(address, port);
    connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
        // All waiting datagrams are read in one go, since readyRead may not be signalled again
        // while some are left unread.
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket.receiveDatagram();
            if (!datagram.isValid())
                break;
            received.append({datagram.data(), static_cast<quint16>(datagram.senderPort())});
        }
    });
}

void UdpPeer::sendTo(quint16 port, const QByteArray &bytes)
{
    // The receiver is looked for at the peer's own address; only the port can be chosen.
    m_socket.writeDatagram(bytes, m_address, port);
}

quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    // The probe is closed on return, so nothing reserves the port afterwards.
    return probe.localPort();
}

quint16 closedTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The port has to be read before close(), after which the server reports 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool loopbackBarrier()
{
    // Both sockets are new, so the barrier datagram cannot mix with the data of the peers under
    // test.
    UdpPeer from;
    UdpPeer to;
    from.sendTo(to.port(), QByteArrayLiteral("barrier"));
    if (!QTest::qWaitFor([&] { return !to.received.isEmpty(); }, 5000))
        return false;
    // Sockets that became readable in the same pass have been served; what they posted runs now.
    QCoreApplication::processEvents();
    return true;
}

QString loopbackNameProblem(const QString &name)
{
    std::optional<QHostInfo> result;
    // The answer is delivered only while this object lives. If the wait times out, a late answer
    // is dropped instead of being written to a `result` that no longer exists.
    QObject context;
    QHostInfo::lookupHost(name, &context, [&](const QHostInfo &info) { result = info; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
        return u"looking up \"%1\" took more than 10 s"_s.arg(name);
    if (result->error() != QHostInfo::NoError || result->addresses().isEmpty())
        return u"\"%1\" does not resolve on this machine (%2); the test needs it to "
               "resolve to loopback, as /etc/hosts normally makes it"_s.arg(name,
                                                                            result->errorString());
    // One address outside loopback is enough to fail the name, even if others are loopback.
    for (const QHostAddress &address : result->addresses()) {
        if (!address.isLoopback())
            return u"\"%1\" resolves to %2, which is not loopback"_s.arg(name, address.toString());
    }
    return {};
}
