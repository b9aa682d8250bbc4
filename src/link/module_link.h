#pragma once

// ModuleLink: the link to the module in Qt's style, for programs without a window (vk37-sms,
// the gateway). Open it, send frames, and hear what happens from its signals, each arrival
// with its own bytes and sender. Over the same transports and the same bounded queue as the
// window's Winsock; its signals come from the event loop, in the order things happened.

#include "link/link_core.h"
#include "link/socket_errors.h"
#include "link/socket_types.h"

#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace vk37::link {

class ModuleLink : public QObject
{
    Q_OBJECT

public:
    explicit ModuleLink(QObject *parent = nullptr);

    // How long a TCP connection attempt may take before it fails with 10060.
    void setConnectTimeout(std::chrono::milliseconds timeout);
    // How much received data waits for the event loop (32 MiB unless told).
    void setReceiveLimit(qint64 bytes);

    // TCP connects to host:port; UDP looks a module given by name up first, then binds localPort
    // and sends to host:port. Then opened(), or lost() with the reason, whatever was open before
    // closed first.
    void open(SocketProtocol protocol, const QString &host, quint16 port, quint16 localPort = 0);
    // At once: nothing more is told of what was under way.
    void close();
    // One frame handed to the socket; the refusal when the socket says no at once.
    [[nodiscard]] Refusal send(const QByteArray &bytes);

    SocketState state() const { return m_core.state(); }
    // Once open over UDP: the local port really bound.
    quint16 localPort() const { return m_core.localPort(); }
    // The last opening failed at binding the local UDP port (not at reaching the module).
    bool bindRefused() const { return m_bindRefused; }

signals:
    void opened();
    void arrived(const QByteArray &bytes, const QHostAddress &sender, quint16 senderPort);
    // The link could not be opened, or broke (a reset by the module among them): nothing more
    // comes of this opening.
    void lost(const vk37::link::SocketError &error);
    // The module closed the connection (TCP).
    void closedByPeer();

private slots:
    void moduleLookedUp(const QHostInfo &info);

private:
    void bindAndSend(quint16 localPort);

    LinkCore m_core;
    SocketProtocol m_protocol = SocketProtocol::Tcp;
    QString m_host;
    quint16 m_port = 0;
    quint16 m_localPort = 0;
    bool m_bindRefused = false;
    bool m_lost = false; // told lost since the last opening
    int m_lookupId = -1;
};

// What a user of a link binds to it, in one call: `opened` once it is up, `arrived` with each
// read (bytes, sender, sender's port), and `ended` once an opening is over: with the failure when
// it could not be opened or broke, with none when the module closed it. Each runs in
// `receiver`'s thread, while the receiver lives.
template <typename Receiver, typename Opened, typename Arrived, typename Ended>
void connectLink(ModuleLink &link, Receiver *receiver, Opened opened, Arrived arrived, Ended ended)
{
    QObject::connect(&link, &ModuleLink::opened, receiver, opened);
    QObject::connect(&link, &ModuleLink::arrived, receiver, arrived);
    QObject::connect(&link, &ModuleLink::lost, receiver,
                     [ended](const SocketError &error) { ended(std::optional(error)); });
    QObject::connect(&link, &ModuleLink::closedByPeer, receiver,
                     [ended] { ended(std::optional<SocketError>()); });
}

} // namespace vk37::link
