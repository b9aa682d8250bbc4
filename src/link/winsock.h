#pragma once

// Winsock: the window's face of the link, one socket, a TCP client or a UDP endpoint, set up by
// properties, driven by methods and reporting by events, all on the window's thread.
//
// The window's names, which its handlers read, and only those:
//   properties  Protocol, State, RemoteHost, RemotePort, LocalPort, RemoteHostIP
//   methods     Close, Connect, Bind, SendData, GetData
//   events      Connected, DataArrival, Error
// Everything else is named in Qt's style: bytesReceived, connectionClosed, holdEvents, refuse,
// setConnectTimeout, setHeldReadWait, setReceiveLimit, and the setters of the properties.
//
// A method that cannot do what is asked says so to its caller (a Refusal); Connect, Bind and
// setProtocol tell it as the Error event too, SendData only to its caller. A failure that arises
// after a method returned comes only as the Error event. Every arrival becomes its own
// DataArrival event, with its own bytes and its own sender, taken by GetData. Events come from
// the event loop, one at a time; while an EventHold exists they wait, none lost, and come in
// their order afterwards (event_queue.h tells how, and what bounds them).

#include "link/link_core.h"
#include "link/socket_errors.h"
#include "link/socket_types.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace vk37::link {

class Winsock : public QObject
{
    Q_OBJECT

public:
    explicit Winsock(QObject *parent = nullptr);

    // Properties.
    SocketProtocol Protocol() const { return m_protocol; }
    Refusal setProtocol(SocketProtocol protocol); // only while closed
    SocketState State() const { return m_core.state(); }
    QString RemoteHost() const { return m_remoteHost; }
    void setRemoteHost(const QString &host) { m_remoteHost = host; }
    qint32 RemotePort() const; // after GetData: the sender's port
    void setRemotePort(qint32 port);
    qint32 LocalPort() const; // once bound: the port really bound
    void setLocalPort(qint32 port) { m_localPort = port; }
    QString RemoteHostIP() const { return m_peerAddress; } // after GetData: the sender's address

    // Methods.
    void Close();
    Refusal Connect();
    Refusal Bind();
    [[nodiscard]] Refusal SendData(const QByteArray &bytes);
    // The bytes announced by the DataArrival events so far and not yet taken: those of the
    // event being handled; over TCP with any its handler left, over UDP one datagram.
    QByteArray GetData();

    // Bytes received and not yet taken by GetData, whether or not their events were delivered.
    // A TCP read held for the rest of its frame has been received too.
    qint64 bytesReceived() const { return m_core.events().bytesReceived() + m_core.bytesHeld(); }
    // Refuses what the caller found cannot be asked for, as the methods refuse: the refusal is
    // returned and told as the Error event too.
    Refusal refuse(const SocketError &error);

    // Holds every event while it exists.
    class EventHold
    {
    public:
        explicit EventHold(Winsock &socket) : m_hold(socket.m_core.events()) {}

    private:
        EventQueue::Hold m_hold;
    };
    [[nodiscard]] EventHold holdEvents() { return EventHold(*this); }

    // How long a TCP connection attempt may take before it fails with 10060.
    void setConnectTimeout(std::chrono::milliseconds timeout);
    // How long a TCP read that ends inside a received SMS's header waits for the rest of it
    // (200 ms unless told; held_read.h).
    void setHeldReadWait(std::chrono::milliseconds wait) { m_core.setHeldReadWait(wait); }
    // How much received data the socket holds for its handlers (32 MiB unless told): past it,
    // it reads nothing more from the system until they have taken half of it.
    void setReceiveLimit(qint64 bytes);

signals:
    void Connected();
    void DataArrival(qint32 bytesTotal);
    void Error(qint16 number, const QString &description);
    // Not an event the module's protocol needs; lets the window show that the module left.
    void connectionClosed();

private:
    SocketProtocol m_protocol = SocketProtocol::Tcp;
    QString m_remoteHost;
    qint32 m_remotePort = 0;
    qint32 m_localPort = 0;

    QString m_peerAddress;
    std::optional<qint32> m_peerPort; // set by GetData, forgotten when RemotePort is written

    LinkCore m_core;
};

} // namespace vk37::link
