/*
 * Makes transports on demand and ties them to the event queue. Arrivals enter through postData(),
 * whose false answer pauses the transport they came from, until roomAgain() resumes it.
 * connectToHost() and bind() first drop whatever transport exists, while sendDatagram() reuses the
 * UDP endpoint or makes one. Dropping a transport leaves the events already queued in place.
 */
#include "link/link_core.h"

#include "link/tcp_transport.h"
#include "link/udp_transport.h"

namespace vk37::link {

namespace {

using namespace std::chrono_literals;

constexpr auto DefaultConnectTimeout = 20s;

} // namespace

LinkCore::LinkCore(QObject *parent) : QObject(parent), m_connectTimeout(DefaultConnectTimeout) {}

// Defined here because the unique_ptr members need the complete transport types to delete them;
// the header only declares those types.
LinkCore::~LinkCore() = default;

template <typename Transport> void LinkCore::wire(Transport &transport)
{
    connect(&transport, &Transport::arrived, this, [this, &transport](const Arrival &arrival) {
        if (!m_events.postData(arrival))
            transport.pause();
    });
    connect(&transport, &Transport::failed, &m_events, &EventQueue::postError);
    connect(&m_events, &EventQueue::roomAgain, &transport, &Transport::resume);
}

SocketState LinkCore::state() const
{
    // TCP is asked first. A UDP endpoint that sendDatagram() made without bind() does not count as
    // Bound, so the state stays Closed.
    if (m_tcp)
        return m_tcp->state();
    if (m_udp && m_udp->isBound())
        return SocketState::Bound;
    return SocketState::Closed;
}

quint16 LinkCore::localPort() const
{
    return m_udp && m_udp->isBound() ? m_udp->localPort() : 0;
}

void LinkCore::setProtocol(SocketProtocol protocol)
{
    dropTransport();
    m_events.setFraming(protocol == SocketProtocol::Tcp ? EventQueue::Framing::Stream
                                                        : EventQueue::Framing::Datagrams);
}

void LinkCore::setHeldReadWait(std::chrono::milliseconds wait)
{
    m_heldReadWait = wait;
    if (m_tcp)
        m_tcp->setHeldReadWait(wait);
}

qint64 LinkCore::bytesHeld() const
{
    return m_tcp ? m_tcp->bytesHeld() : 0;
}

void LinkCore::connectToHost(const QString &host, quint16 port)
{
    dropTransport();
    m_tcp = std::make_unique<TcpTransport>(m_connectTimeout, this);
    // The wait is kept in the core as well, so one set before connecting reaches every new
    // transport.
    m_tcp->setHeldReadWait(m_heldReadWait);
    wire(*m_tcp);
    connect(m_tcp.get(), &TcpTransport::connected, &m_events, &EventQueue::postConnected);
    connect(m_tcp.get(), &TcpTransport::peerClosed, &m_events, &EventQueue::postConnectionClosed);
    m_tcp->connectToHost(host, port);
}

Refusal LinkCore::write(const QByteArray &bytes)
{
    if (!m_tcp)
        return errors::notConnected();
    return m_tcp->write(bytes);
}

Refusal LinkCore::bind(quint16 port, const QString &moduleHost)
{
    dropTransport();
    const Refusal refused = udp().bind(port, moduleHost);
    // A refused endpoint is not kept, so the next bind or send starts with a new one.
    if (refused)
        dropTransport();
    return refused;
}

Refusal LinkCore::sendDatagram(const QByteArray &bytes, const QString &moduleHost, quint16 port)
{
    return udp().send(bytes, moduleHost, port);
}

void LinkCore::dropTransport()
{
    m_tcp.reset();
    m_udp.reset();
}

// The UDP endpoint, made when first needed.
UdpTransport &LinkCore::udp()
{
    if (!m_udp) {
        m_udp = std::make_unique<UdpTransport>(this);
        wire(*m_udp);
        connect(m_udp.get(), &UdpTransport::uncheckedHeld, this, [this](qint64 cost) {
            if (!m_events.setHeldApart(cost))
                m_udp->pause();
        });
    }
    return *m_udp;
}

} // namespace vk37::link
