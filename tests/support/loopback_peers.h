#pragma once

// Peers on 127.0.0.1 that play the module's end of the link in tests.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

// UTF-16LE bytes of a text, as the link carries it.
QByteArray wire(const QString &text);

class TcpPeer : public QObject
{
    Q_OBJECT

public:
    TcpPeer(); // listens on 127.0.0.1, a free port
    quint16 port() const { return m_server.serverPort(); }

    bool hasClient() const { return !m_client.isNull(); }
    QTcpSocket *client() const { return m_client; }
    QByteArray received; // everything the client sent on its current connection
    int connections = 0;

    void send(const QByteArray &bytes); // to the client, flushed at once
    void closeClient();                 // the module closes its end

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
};

class UdpPeer : public QObject
{
    Q_OBJECT

public:
    UdpPeer(); // bound on 127.0.0.1, a free port
    quint16 port() const { return m_socket.localPort(); }

    struct Datagram {
        QByteArray data;
        quint16 senderPort;
    };
    QList<Datagram> received;

    void sendTo(quint16 port, const QByteArray &bytes);

private:
    QUdpSocket m_socket;
};

// A free UDP port on 127.0.0.1, found by binding one and letting it go.
quint16 freeUdpPort();
// A TCP port on 127.0.0.1 where nobody listens.
quint16 closedTcpPort();
