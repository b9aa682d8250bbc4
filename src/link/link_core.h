#pragma once

// What both faces of the link share, the window's Winsock and ModuleLink: the transport of the
// moment, TCP or UDP, and the queue its events wait in. The core wires them, one way: what a
// transport tells goes into the queue, and the queue's bound pauses and resumes the transport.

#include "link/event_queue.h"
#include "link/held_read.h"
#include "link/socket_errors.h"
#include "link/socket_types.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace vk37::link {

class TcpTransport;
class UdpTransport;

class LinkCore : public QObject
{
    Q_OBJECT

public:
    explicit LinkCore(QObject *parent = nullptr);
    ~LinkCore() override;

    // The faces hear the link's events from the queue, and take its data there.
    EventQueue &events() { return m_events; }
    const EventQueue &events() const { return m_events; }

    // Closed, a TCP connection's state, or Bound once the UDP port is.
    SocketState state() const;
    // Once bound: the UDP port really bound; 0 before.
    quint16 localPort() const;

    void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }
    // How long a TCP read that ends inside a received SMS's header waits for the rest of it.
    void setHeldReadWait(std::chrono::milliseconds wait);
    // Received over TCP and held for the rest of its frame (held_read.h).
    qint64 bytesHeld() const;
    // Ends any transport; the queue frames what arrives as the protocol carries it.
    void setProtocol(SocketProtocol protocol);

    // TCP. What becomes of the attempt comes as events.
    void connectToHost(const QString &host, quint16 port);
    [[nodiscard]] Refusal write(const QByteArray &bytes);
    // UDP; a datagram sent before the port is bound goes from a port the system picks.
    [[nodiscard]] Refusal bind(quint16 port, const QString &moduleHost);
    [[nodiscard]] Refusal sendDatagram(const QByteArray &bytes, const QString &moduleHost,
                                       quint16 port);

    // Ends the transport at once: nothing more comes of it.
    void dropTransport();

private:
    UdpTransport &udp();
    template <typename Transport> void wire(Transport &transport);

    EventQueue m_events;
    std::chrono::milliseconds m_connectTimeout;
    std::chrono::milliseconds m_heldReadWait = HeldRead::DefaultWait;
    std::unique_ptr<TcpTransport> m_tcp;
    std::unique_ptr<UdpTransport> m_udp;
};

} // namespace vk37::link
