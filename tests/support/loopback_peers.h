#pragma once

// Peers on loopback that play the module's end of the link in tests, and what tests need to know
// about loopback on this machine. Network only: no widgets.

#include "support/wire_bytes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

class TcpPeer : public QObject
{
    Q_OBJECT

public:
    // Listens on `address` (a loopback address), at `port` or a free one.
    explicit TcpPeer(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }

    bool hasClient() const { return !m_client.isNull(); }
    QTcpSocket *client() const { return m_client; }
    QByteArray received; // everything the client sent on its current connection
    int connections = 0;

    void send(const QByteArray &bytes); // to the client, flushed at once
    // Waits until the program at the client's end has read everything sent to it: the receive
    // queue of its socket is empty. Reads the system's table of TCP sockets, which only Linux
    // has (/proc/net/tcp); false elsewhere, after `timeoutMs`, or without a client.
    bool waitUntilClientHasRead(int timeoutMs = 5000) const;
    void closeClient(); // the module closes its end
    void resetClient(); // the module's end goes away at once: a reset, no close

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
};

class UdpPeer : public QObject
{
    Q_OBJECT

public:
    // Bound on `address` (a loopback address), at `port` or a free one.
    explicit UdpPeer(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    bool isBound() const { return m_socket.state() == QAbstractSocket::BoundState; }
    quint16 port() const { return m_socket.localPort(); }

    struct Datagram {
        QByteArray data;
        quint16 senderPort;
    };
    QList<Datagram> received;

    void sendTo(quint16 port, const QByteArray &bytes);

private:
    QHostAddress m_address;
    QUdpSocket m_socket;
};

// A free UDP port on 127.0.0.1, found by binding one and letting it go.
quint16 freeUdpPort();
// A TCP port on 127.0.0.1 where nobody listens.
quint16 closedTcpPort();

// Returns once everything written to a loopback socket before the call has reached its receiver
// and the receiver's socket has had its turn in the event loop: a datagram sent now, after those
// bytes, is waited for. Loopback hands data over in the order it was written, so this is the
// barrier that shows "nothing more came" without a fixed wait.
bool loopbackBarrier();

// Why `name` does not resolve to loopback addresses alone on this machine; empty when it does.
// Tests that need a name such as localhost check it first and say why they cannot go on.
QString loopbackNameProblem(const QString &name);
