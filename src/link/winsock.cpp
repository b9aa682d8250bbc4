/*
 * Runs one socket, TCP or UDP, behind properties and methods, keeping at most one live transport
 * of the chosen protocol. Connect, Bind and a UDP SendData check the request first, then build the
 * transport on demand and give it the gate, m_gate. Data and events come back through that gate:
 * its signals are forwarded as this class's own, and GetData takes the arrivals from it. Refusals
 * of setProtocol, Connect and Bind pass through the gate as errors as well as being returned,
 * those of SendData are only returned.
 */
#include "link/winsock.h"

#include "link/held_read.h"
#include "link/numeric_address.h"
#include "link/tcp_transport.h"
#include "link/udp_transport.h"

using namespace Qt::StringLiterals;

namespace net {

namespace {

using namespace std::chrono_literals;

constexpr auto DefaultConnectTimeout = 20s;

// Zero is no valid destination, whereas Bind accepts a local port of 0, for which the system picks
// one.
bool isValidRemotePort(qint32 port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

Winsock::Winsock(QObject *parent)
    : QObject(parent), m_connectTimeout(DefaultConnectTimeout),
      m_heldReadWait(HeldRead::DefaultWait)
{
    connect(&m_gate, &EventGate::connected, this, &Winsock::Connected);
    connect(&m_gate, &EventGate::dataArrival, this, &Winsock::DataArrival);
    connect(&m_gate, &EventGate::error, this, &Winsock::Error);
    connect(&m_gate, &EventGate::connectionClosed, this, &Winsock::ConnectionClosed);
}

// QObject's own destructor deletes children only after the members are destroyed, too late for
// transports that were given m_gate.
Winsock::~Winsock()
{
    // Every transport goes now, while the gate is still there: also one dropped before and
    // waiting to be deleted.
    qDeleteAll(findChildren<TcpTransport *>(Qt::FindDirectChildrenOnly));
    qDeleteAll(findChildren<UdpTransport *>(Qt::FindDirectChildrenOnly));
}

void Winsock::setConnectTimeout(std::chrono::milliseconds timeout)
{
    // Read only when Connect builds a transport, so an attempt under way keeps its old timeout.
    m_connectTimeout = timeout;
}

void Winsock::setHeldReadWait(std::chrono::milliseconds wait)
{
    m_heldReadWait = wait;
    if (m_tcp)
        m_tcp->setHeldReadWait(wait);
}

void Winsock::setReceiveLimit(qint64 bytes)
{
    m_gate.setByteLimit(bytes);
}

// ---- Properties ---------------------------------------------------------------------------

ReportedRefusal Winsock::setProtocol(SocketProtocol protocol)
{
    // An enum can hold a value that is none of its enumerators, for instance after a cast from an
    // integer.
    if (protocol != SocketProtocol::Tcp && protocol != SocketProtocol::Udp)
        return refuse(errors::invalidProtocol(static_cast<int>(protocol)));
    if (State() != SocketState::Closed)
        return refuse(errors::protocolWhileOpen());
    // Closed does not mean that no transport exists: SendData may have left an unbound UDP
    // endpoint, which must not outlive the change.
    if (protocol != m_protocol) {
        dropTransports();
        m_protocol = protocol;
        m_gate.setFraming(protocol == SocketProtocol::Tcp ? EventGate::Framing::Stream
                                                          : EventGate::Framing::Datagrams);
    }
    return std::nullopt;
}

SocketState Winsock::State() const
{
    if (m_tcp)
        return m_tcp->state();
    // An endpoint that only sends is not bound and so counts as closed, which leaves Bind and
    // setProtocol open to the caller.
    if (m_udp && m_udp->isBound())
        return SocketState::Bound;
    return SocketState::Closed;
}

void Winsock::setRemoteHost(const QString &host)
{
    m_remoteHost = host;
}

qint32 Winsock::RemotePort() const
{
    // Only the reading changes after GetData: with 5000 set and a datagram taken from port 6000
    // this gives 6000, while SendData still sends to 5000.
    return m_peerPort.value_or(m_remotePort);
}

void Winsock::setRemotePort(qint32 port)
{
    m_remotePort = port;
    m_peerPort.reset();
}

qint32 Winsock::LocalPort() const
{
    if (m_udp && m_udp->isBound())
        return m_udp->localPort();
    return m_localPort;
}

void Winsock::setLocalPort(qint32 port)
{
    m_localPort = port;
}

qint64 Winsock::BytesReceived() const
{
    // A TCP read held for the rest of its frame has been received too.
    return m_gate.bytesReceived() + (m_tcp ? m_tcp->bytesHeld() : 0);
}

// ---- Methods ------------------------------------------------------------------------------

void Winsock::Close()
{
    dropTransports();
    // Connect and Bind drop the transports too, but leave the gate uncleared.
    m_gate.clear();
}

ReportedRefusal Winsock::Connect()
{
    if (m_protocol != SocketProtocol::Tcp)
        return refuse(errors::notAvailableInThisProtocol(u"Connect"_s));
    if (State() != SocketState::Closed)
        return refuse(errors::alreadyOpen());
    if (m_remoteHost.trimmed().isEmpty())
        return refuse(errors::noRemoteHost());
    // Checked before the cast to quint16 below, which would turn 65536 into 0 and 65537 into 1.
    if (!isValidRemotePort(m_remotePort))
        return refuse(errors::invalidPort(m_remotePort, 1));

    // A connection that has ended may still be held in m_tcp with the state Closed.
    dropTransports();
    m_tcp = new TcpTransport(m_gate, m_connectTimeout, this);
    m_tcp->setHeldReadWait(m_heldReadWait);
    m_tcp->connectToHost(m_remoteHost.trimmed(), static_cast<quint16>(m_remotePort));
    return std::nullopt;
}

ReportedRefusal Winsock::Bind()
{
    if (m_protocol != SocketProtocol::Udp)
        return refuse(errors::notAvailableInThisProtocol(u"Bind"_s));
    if (State() != SocketState::Closed)
        return refuse(errors::alreadyOpen());
    if (m_localPort < 0 || m_localPort > 65535)
        return refuse(errors::invalidPort(m_localPort, 0));

    // Replaces an endpoint that SendData made earlier, along with the port the system picked for
    // it.
    dropTransports();
    if (const Refusal refused = udp().bind(static_cast<quint16>(m_localPort), m_remoteHost)) {
        // The endpoint made for this attempt goes too, so a refused Bind leaves nothing behind.
        dropTransports();
        return refuse(*refused);
    }
    return std::nullopt;
}

Refusal Winsock::SendData(const QByteArray &bytes)
{
    if (m_protocol == SocketProtocol::Tcp) {
        // Only a missing transport is refused here; one still connecting gets the bytes and
        // answers for itself.
        if (!m_tcp)
            return errors::notConnected();
        return m_tcp->write(bytes);
    }

    if (m_remoteHost.trimmed().isEmpty())
        return errors::noRemoteHost();
    if (!isValidRemotePort(m_remotePort))
        return errors::invalidPort(m_remotePort, 1);
    return udp().send(bytes, m_remoteHost, static_cast<quint16>(m_remotePort));
}

QByteArray Winsock::GetData()
{
    std::optional<Arrival> taken = m_gate.takeData();
    // With nothing to take, the peer's address and port stay those of the previous arrival.
    if (!taken)
        return {};
    m_peerAddress = numericAddress(taken->sender);
    m_peerPort = taken->senderPort;
    return std::move(taken->bytes);
}

// ---- Helpers ------------------------------------------------------------------------------

ReportedRefusal Winsock::refuse(const SocketError &error)
{
    m_gate.postError(error);
    return error;
}

// The UDP endpoint; one not bound yet sends from a port the system picks.
UdpTransport &Winsock::udp()
{
    if (!m_udp)
        m_udp = new UdpTransport(m_gate, this);
    return *m_udp;
}

void Winsock::dropTransports()
{
    // A transport may be in the middle of one of its own signals: it goes once that is over.
    if (m_tcp) {
        // The object lives on until the event loop deletes it, so it is shut down first; clearing
        // the pointer makes State report Closed at once.
        m_tcp->shutDown();
        m_tcp->deleteLater();
        m_tcp = nullptr;
    }
    if (m_udp) {
        m_udp->shutDown();
        m_udp->deleteLater();
        m_udp = nullptr;
    }
}

} // namespace net
