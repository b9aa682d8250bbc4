#pragma once

// The socket control's TCP client: connects to the module, reads every chunk as it arrives
// and posts it with the module's address and port (a chunk that ends inside a received SMS's
// header joined with the next, held_read.h), and tells the connection's changes.

#include "link/event_gate.h"
#include "link/held_read.h"
#include "link/reset_probe.h"
#include "link/socket_errors.h"
#include "link/socket_types.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <chrono>

class QTcpSocket;

namespace net {

class TcpTransport : public QObject
{
    Q_OBJECT

public:
    TcpTransport(EventGate &gate, std::chrono::milliseconds connectTimeout,
                 QObject *parent = nullptr);

    SocketState state() const { return m_state; }
    void connectToHost(const QString &host, quint16 port);
    Refusal write(const QByteArray &bytes);
    void setHeldReadWait(std::chrono::milliseconds wait) { m_heldRead.setWait(wait); }
    qint64 bytesHeld() const { return m_heldRead.bytesHeld(); }
    // Stops every activity at once; nothing is posted afterwards. The socket control calls it
    // before it lets the transport go: the transport may outlive the gate (it is deleted later,
    // or with its parent after the gate), so its destruction touches the gate no more.
    void shutDown();

private:
    void readArrival();
    void resumeReading();
    void peerClosed();
    void errorOccurred();
    void fail(const SocketError &error);

    EventGate &m_gate;
    QTcpSocket *m_socket;
    QTimer m_connectTimer;
    HeldRead m_heldRead;
    ResetProbe m_resetProbe;
    SocketState m_state = SocketState::ResolvingHost;
    // Captured once connected: Qt forgets them when the connection ends, and a chunk read
    // before the end is still the module's.
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    bool m_paused = false;
};

} // namespace net
