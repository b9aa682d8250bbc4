#include "link/winsock.h"

#include "link/numeric_address.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>

namespace net {

namespace {

using namespace std::chrono_literals;

constexpr auto DefaultConnectTimeout = 20s;

SocketError errorFor(QAbstractSocket::SocketError error, const QString &qtText)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return {10061, QStringLiteral("Connection refused")};
    case QAbstractSocket::RemoteHostClosedError:
        return {10054, QStringLiteral("Connection reset by peer")};
    case QAbstractSocket::HostNotFoundError:
        return {11001, QStringLiteral("Host not found")};
    case QAbstractSocket::SocketAccessError:
        return {10013, QStringLiteral("Permission denied")};
    case QAbstractSocket::SocketResourceError:
        return {10055, QStringLiteral("No buffer space available")};
    case QAbstractSocket::SocketTimeoutError:
        return {10060, QStringLiteral("Connection timed out")};
    case QAbstractSocket::DatagramTooLargeError:
        return {10040, QStringLiteral("Message too long")};
    case QAbstractSocket::NetworkError:
        return {10065, QStringLiteral("No route to host")};
    case QAbstractSocket::AddressInUseError:
        return {10048, QStringLiteral("Address already in use")};
    case QAbstractSocket::SocketAddressNotAvailableError:
        return {10049, QStringLiteral("Address not available")};
    case QAbstractSocket::UnsupportedSocketOperationError:
        return {10045, QStringLiteral("Operation not supported")};
    default:
        return {-1, qtText.isEmpty() ? QStringLiteral("Unknown socket error") : qtText};
    }
}

SocketError invalidPort(qint32 port, qint32 lowest)
{
    return {10049,
            QStringLiteral("Invalid port %1: ports run from %2 to 65535").arg(port).arg(lowest)};
}

SocketError alreadyOpen()
{
    return {10056, QStringLiteral("The socket is already open; close it first")};
}

SocketError wrongProtocol(const char *operation)
{
    return {10045,
            QStringLiteral("%1 is not available in this protocol").arg(QLatin1String(operation))};
}

bool isValidRemotePort(qint32 port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

SocketError invalidPortText(const QString &text, qint32 lowest)
{
    // One pass of arg(), so that a "%2" typed into the box stays as typed.
    return {10049, QStringLiteral("Invalid port \"%1\": ports run from %2 to 65535")
                       .arg(text, QString::number(lowest))};
}

Winsock::EventHold::EventHold(Winsock &socket) : m_socket(socket)
{
    ++m_socket.m_holds;
}

Winsock::EventHold::~EventHold()
{
    if (--m_socket.m_holds == 0)
        m_socket.scheduleDelivery();
}

Winsock::Winsock(QObject *parent) : QObject(parent)
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(DefaultConnectTimeout);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        dropSockets();
        m_state = SocketState::Failed;
        post({EventKind::Error, {10060, QStringLiteral("Connection timed out")}});
    });
}

Winsock::~Winsock()
{
    dropSockets();
}

void Winsock::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_connectTimer.setInterval(timeout);
}

// ---- Properties ---------------------------------------------------------------------------

Refusal Winsock::setProtocol(int protocol)
{
    if (protocol != SocketProtocol::Tcp && protocol != SocketProtocol::Udp)
        return SocketError{10022, QStringLiteral("Invalid protocol %1").arg(protocol)};
    if (m_state != SocketState::Closed)
        return SocketError{10056,
                           QStringLiteral("The protocol cannot change while the socket is open")};
    if (protocol != m_protocol) {
        dropSockets();
        m_protocol = protocol;
    }
    return std::nullopt;
}

void Winsock::setRemoteHost(const QString &host)
{
    m_remoteHost = host;
}

qint32 Winsock::RemotePort() const
{
    return m_peerPort.value_or(m_remotePort);
}

void Winsock::setRemotePort(qint32 port)
{
    m_remotePort = port;
    m_peerPort.reset();
}

qint32 Winsock::LocalPort() const
{
    if (m_udp && m_state == SocketState::Bound)
        return m_udp->localPort();
    return m_localPort;
}

void Winsock::setLocalPort(qint32 port)
{
    m_localPort = port;
}

// ---- Methods ------------------------------------------------------------------------------

void Winsock::Close()
{
    dropSockets();
    m_events.clear();
    m_dataEventsQueued = 0;
    m_state = SocketState::Closed;
}

Refusal Winsock::Connect()
{
    if (m_protocol != SocketProtocol::Tcp)
        return refuseLater(wrongProtocol("Connect"));
    if (m_state != SocketState::Closed)
        return refuseLater(alreadyOpen());
    if (m_remoteHost.trimmed().isEmpty())
        return refuseLater({11001, QStringLiteral("No remote host given")});
    if (!isValidRemotePort(m_remotePort))
        return refuseLater(invalidPort(m_remotePort, 1));

    createTcpSocket();
    m_state = SocketState::ResolvingHost;
    m_connectTimer.start();
    m_tcp->connectToHost(m_remoteHost.trimmed(), static_cast<quint16>(m_remotePort));
    return std::nullopt;
}

Refusal Winsock::Bind()
{
    if (m_protocol != SocketProtocol::Udp)
        return refuseLater(wrongProtocol("Bind"));
    if (m_state != SocketState::Closed)
        return refuseLater(alreadyOpen());
    if (m_localPort < 0 || m_localPort > 65535)
        return refuseLater(invalidPort(m_localPort, 0));

    createUdpSocket();
    const QSignalBlocker quiet(m_udp); // a refused bind is told once, as the refusal
    if (!m_udp->bind(QHostAddress::Any, static_cast<quint16>(m_localPort),
                     QAbstractSocket::DontShareAddress)) {
        const SocketError error = errorFor(m_udp->error(), m_udp->errorString());
        dropSockets();
        return refuseLater(error);
    }
    m_state = SocketState::Bound;
    resolveModuleAddress();
    return std::nullopt;
}

Refusal Winsock::SendData(const QByteArray &bytes)
{
    if (m_protocol == SocketProtocol::Tcp) {
        if (!m_tcp || m_state != SocketState::Connected)
            return SocketError{10057, QStringLiteral("Socket is not connected")};
        if (m_tcp->write(bytes) != bytes.size())
            return errorFor(m_tcp->error(), m_tcp->errorString());
        return std::nullopt;
    }

    if (m_remoteHost.trimmed().isEmpty())
        return SocketError{11001, QStringLiteral("No remote host given")};
    if (!isValidRemotePort(m_remotePort))
        return invalidPort(m_remotePort, 1);
    if (!m_udp)
        createUdpSocket(); // not bound: the system picks a local port on the first datagram
    const auto port = static_cast<quint16>(m_remotePort);

    resolveModuleAddress();
    if (m_lookupId != -1) {
        m_unsent.emplace_back(bytes, port);
        return std::nullopt;
    }
    if (m_moduleAddresses.isEmpty())
        return SocketError{11001, QStringLiteral("Host not found")};
    return writeDatagram(bytes, port);
}

QByteArray Winsock::GetData()
{
    m_readDuringEvent = true;
    if (m_protocol == SocketProtocol::Tcp) {
        if (!m_tcp)
            return {};
        m_peerAddress = numericAddress(m_tcp->peerAddress());
        m_peerPort = m_tcp->peerPort();
        return m_tcp->readAll();
    }
    if (m_datagrams.empty())
        return {};
    Datagram datagram = std::move(m_datagrams.front());
    m_datagrams.pop_front();
    m_peerAddress = numericAddress(datagram.sender);
    m_peerPort = datagram.senderPort;
    return datagram.data;
}

// ---- Event delivery -----------------------------------------------------------------------

void Winsock::post(Event event)
{
    m_events.push_back(std::move(event));
    scheduleDelivery();
}

void Winsock::scheduleDelivery()
{
    if (m_deliveryScheduled)
        return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(this, &Winsock::deliverNext, Qt::QueuedConnection);
}

// One event per turn of the event loop, so that a flood of datagrams never starves the window.
void Winsock::deliverNext()
{
    m_deliveryScheduled = false;
    if (m_holds > 0 || m_delivering || m_events.empty())
        return;

    const Event event = std::move(m_events.front());
    m_events.pop_front();
    if (event.kind == EventKind::DataArrival)
        --m_dataEventsQueued;

    m_delivering = true;
    m_readDuringEvent = false;
    switch (event.kind) {
    case EventKind::Connected:
        emit Connected();
        break;
    case EventKind::ConnectionClosed:
        emit ConnectionClosed();
        break;
    case EventKind::Error:
        emit Error(event.error.number, event.error.description);
        break;
    case EventKind::DataArrival:
        if (m_protocol == SocketProtocol::Tcp) {
            const qint64 waiting = m_tcp ? m_tcp->bytesAvailable() : 0;
            if (waiting > 0)
                emit DataArrival(static_cast<qint32>(std::min<qint64>(waiting, INT32_MAX)));
        } else if (!m_datagrams.empty()) {
            emit DataArrival(static_cast<qint32>(m_datagrams.front().data.size()));
        }
        break;
    }
    m_delivering = false;

    // Data that arrived while the handler ran, for which the socket may not say so again, gets
    // its own event; data a handler chose not to read waits for the next arrival instead.
    if (m_readDuringEvent)
        topUpDataEvents();
    if (!m_events.empty())
        scheduleDelivery();
}

qsizetype Winsock::dataUnitsWaiting() const
{
    if (m_protocol == SocketProtocol::Tcp)
        return m_tcp && m_tcp->bytesAvailable() > 0 ? 1 : 0;
    return static_cast<qsizetype>(m_datagrams.size());
}

void Winsock::topUpDataEvents()
{
    for (const qsizetype waiting = dataUnitsWaiting(); m_dataEventsQueued < waiting;
         ++m_dataEventsQueued)
        m_events.push_back({EventKind::DataArrival});
    if (!m_events.empty())
        scheduleDelivery();
}

Refusal Winsock::refuseLater(SocketError error)
{
    post({EventKind::Error, error});
    return error;
}

// ---- TCP ----------------------------------------------------------------------------------

void Winsock::createTcpSocket()
{
    dropSockets();
    m_tcp = new QTcpSocket(this);
    connect(m_tcp, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::ConnectingState)
            m_state = SocketState::Connecting;
    });
    connect(m_tcp, &QTcpSocket::connected, this, [this] {
        m_connectTimer.stop();
        m_state = SocketState::Connected;
        post({EventKind::Connected});
    });
    connect(m_tcp, &QTcpSocket::readyRead, this, &Winsock::topUpDataEvents);
    connect(m_tcp, &QTcpSocket::disconnected, this, [this] {
        if (m_state == SocketState::Connected) {
            m_state = SocketState::PeerClosed;
            post({EventKind::ConnectionClosed});
        }
    });
    connect(m_tcp, &QTcpSocket::errorOccurred, this, &Winsock::tcpErrorOccurred);
}

void Winsock::tcpErrorOccurred()
{
    const auto error = m_tcp->error();
    // A module that closes its end is not a failure; `disconnected` reports it.
    if (error == QAbstractSocket::RemoteHostClosedError && m_state == SocketState::Connected)
        return;
    m_connectTimer.stop();
    if (m_state == SocketState::Connected) {
        m_state = SocketState::PeerClosed;
        post({EventKind::ConnectionClosed});
    } else {
        m_state = SocketState::Failed;
    }
    post({EventKind::Error, errorFor(error, m_tcp->errorString())});
}

// ---- UDP ----------------------------------------------------------------------------------

void Winsock::createUdpSocket()
{
    dropSockets();
    m_udp = new QUdpSocket(this);
    connect(m_udp, &QUdpSocket::readyRead, this, &Winsock::readDatagrams);
    connect(m_udp, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        post({EventKind::Error, errorFor(error, m_udp->errorString())});
    });
}

void Winsock::readDatagrams()
{
    while (m_udp && m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (!datagram.isValid())
            break; // an error report rather than a datagram; errorOccurred tells it
        acceptDatagram({datagram.data(), datagram.senderAddress(),
                        static_cast<quint16>(datagram.senderPort())});
    }
}

void Winsock::acceptDatagram(Datagram datagram)
{
    if (m_lookupId != -1) {
        m_unchecked.push_back(std::move(datagram));
        return;
    }
    if (!isFromModule(datagram.sender))
        return; // only the module may speak to us
    m_datagrams.push_back(std::move(datagram));
    topUpDataEvents();
}

bool Winsock::isFromModule(const QHostAddress &sender) const
{
    return std::any_of(m_moduleAddresses.begin(), m_moduleAddresses.end(),
                       [&](const QHostAddress &module) {
                           return module.isEqual(sender, QHostAddress::ConvertV4MappedToIPv4);
                       });
}

// Looks up RemoteHost unless it is already known; a numeric address needs no look-up.
void Winsock::resolveModuleAddress()
{
    const QString host = m_remoteHost.trimmed();
    if (m_lookupId != -1 || host == m_resolvedHost)
        return;
    m_resolvedHost = host;
    m_moduleAddresses.clear();
    if (host.isEmpty())
        return;
    if (const QHostAddress address(host); !address.isNull()) {
        m_moduleAddresses = {address};
        return;
    }
    m_lookupId = QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
        m_lookupId = -1;
        moduleAddressResolved(info.error() == QHostInfo::NoError ? info.addresses()
                                                                 : QList<QHostAddress>{},
                              info.errorString());
    });
}

void Winsock::moduleAddressResolved(const QList<QHostAddress> &addresses, const QString &errorText)
{
    Q_UNUSED(errorText);
    m_moduleAddresses = addresses;
    for (auto &datagram : std::exchange(m_unchecked, {}))
        acceptDatagram(std::move(datagram));

    auto unsent = std::exchange(m_unsent, {});
    if (addresses.isEmpty()) {
        m_resolvedHost.clear(); // try again on the next send
        if (!unsent.empty())
            post({EventKind::Error, {11001, QStringLiteral("Host not found")}});
        return;
    }
    for (const auto &[bytes, port] : unsent) {
        if (const Refusal refusal = writeDatagram(bytes, port))
            post({EventKind::Error, *refusal});
    }
}

Refusal Winsock::writeDatagram(const QByteArray &bytes, quint16 port)
{
    // Prefer an IPv4 address: the module speaks IPv4 on its local network.
    const auto ipv4 =
        std::find_if(m_moduleAddresses.begin(), m_moduleAddresses.end(), [](const QHostAddress &a) {
            return a.protocol() == QAbstractSocket::IPv4Protocol;
        });
    const QHostAddress &target =
        ipv4 != m_moduleAddresses.end() ? *ipv4 : m_moduleAddresses.front();
    if (m_udp->writeDatagram(bytes, target, port) != bytes.size())
        return errorFor(m_udp->error(), m_udp->errorString());
    return std::nullopt;
}

void Winsock::dropSockets()
{
    m_connectTimer.stop();
    if (m_lookupId != -1) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    m_resolvedHost.clear();
    m_moduleAddresses.clear();
    m_unsent.clear();
    m_unchecked.clear();
    m_datagrams.clear();
    for (QAbstractSocket *socket :
         {static_cast<QAbstractSocket *>(m_tcp), static_cast<QAbstractSocket *>(m_udp)}) {
        if (!socket)
            continue;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_tcp = nullptr;
    m_udp = nullptr;
}

} // namespace net
