#pragma once

// A TCP client of the module: connects, reads every chunk as it arrives and tells it with the
// module's address and port (a chunk that ends inside a received SMS's header joined with the
// next, held_read.h), and tells the connection's changes, a reset by the module as a failure.
// Whoever owns it wires its signals, and tells it to pause while no more can be taken.

#include "link/arrival.h"
#include "link/held_read.h"
#include "link/reset_probe.h"
#include "link/socket_errors.h"
#include "link/socket_types.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <chrono>

class QTcpSocket;

namespace vk37::link {

class TcpTransport : public QObject
{
    Q_OBJECT

public:
    explicit TcpTransport(std::chrono::milliseconds connectTimeout, QObject *parent = nullptr);

    SocketState state() const { return m_state; }
    void connectToHost(const QString &host, quint16 port);
    [[nodiscard]] Refusal write(const QByteArray &bytes);
    // While paused, what comes stays in the system's buffer, and TCP slows the module down.
    void pause();
    void resume();
    void setHeldReadWait(std::chrono::milliseconds wait) { m_heldRead.setWait(wait); }
    // Received, and held for the rest of its frame.
    qint64 bytesHeld() const { return m_heldRead.bytesHeld(); }

signals:
    void connected();
    void arrived(const vk37::link::Arrival &arrival);
    void failed(const vk37::link::SocketError &error);
    void peerClosed();

private:
    void readArrival();
    void endOfStream();
    void errorOccurred();
    void fail(const SocketError &error);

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

} // namespace vk37::link
