#pragma once

// Winsock: one socket of the window, a TCP client or a UDP endpoint, set up by properties,
// driven by methods and reporting by events, all on the window's thread.
//
// A method that cannot do what is asked says so to its caller (a Refusal); a failure that
// arises after a method returned comes only as the Error event. Every arrival is read from the
// system when it comes and becomes its own DataArrival event, with its own bytes and its own
// sender. Events are delivered from the event loop, never from inside a method and never while
// another event's handler runs; while an EventHold exists they wait, none lost, and are
// delivered in their order afterwards (event_gate.h tells how, and what bounds them).

#include "link/event_gate.h"
#include "link/socket_errors.h"
#include "link/socket_types.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace net {

class TcpTransport;
class UdpTransport;

class Winsock : public QObject
{
    Q_OBJECT

public:
    explicit Winsock(QObject *parent = nullptr);
    ~Winsock() override;

    // Properties.
    SocketProtocol Protocol() const { return m_protocol; }
    ReportedRefusal setProtocol(SocketProtocol protocol); // only while closed
    SocketState State() const;
    QString RemoteHost() const { return m_remoteHost; }
    void setRemoteHost(const QString &host);
    qint32 RemotePort() const; // after GetData: the sender's port
    void setRemotePort(qint32 port);
    qint32 LocalPort() const; // once bound: the port really bound
    void setLocalPort(qint32 port);
    QString RemoteHostIP() const { return m_peerAddress; } // after GetData: the sender's address
    // Bytes received and not yet taken by GetData, whether or not their events were delivered.
    qint64 BytesReceived() const;

    // Methods. A refused Connect or Bind is also reported as the Error event.
    void Close();
    ReportedRefusal Connect();
    ReportedRefusal Bind();
    Refusal SendData(const QByteArray &bytes);
    // The bytes announced by the DataArrival events so far and not yet taken: those of the
    // event being handled; over TCP with any its handler left, over UDP one datagram.
    QByteArray GetData();
    // Refuses what the caller found cannot be asked for, as the methods refuse: the refusal is
    // returned and told as the Error event too.
    ReportedRefusal refuse(const SocketError &error);

    // Holds every event while it exists.
    class EventHold
    {
    public:
        explicit EventHold(Winsock &socket) : m_hold(socket.m_gate) {}

    private:
        EventGate::Hold m_hold;
    };
    [[nodiscard]] EventHold holdEvents() { return EventHold(*this); }

    // How long a TCP connection attempt may take before it fails with 10060.
    void setConnectTimeout(std::chrono::milliseconds timeout);
    // How long a TCP read that ends inside a received SMS's header waits for the rest of it
    // (200 ms unless told; held_read.h).
    void setHeldReadWait(std::chrono::milliseconds wait);
    // How much received data the socket holds for its handlers (32 MiB unless told): past it,
    // it reads nothing more from the system until they have taken half of it.
    void setReceiveLimit(qint64 bytes);

signals:
    void Connected();
    void DataArrival(qint32 bytesTotal);
    void Error(qint16 number, const QString &description);
    // Not an event the module's protocol needs; lets the window show that the module left.
    void ConnectionClosed();

private:
    UdpTransport &udp();
    void dropTransports();

    SocketProtocol m_protocol = SocketProtocol::Tcp;
    QString m_remoteHost;
    qint32 m_remotePort = 0;
    qint32 m_localPort = 0;
    std::chrono::milliseconds m_connectTimeout;
    std::chrono::milliseconds m_heldReadWait;

    QString m_peerAddress;
    std::optional<qint32> m_peerPort; // set by GetData, forgotten when RemotePort is written

    EventGate m_gate;
    TcpTransport *m_tcp = nullptr;
    UdpTransport *m_udp = nullptr;
};

} // namespace net
