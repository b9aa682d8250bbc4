#include "link/tcp_transport.h"

#include <QTcpSocket>

namespace net {

namespace {

// While the gate is full, what the system has beyond this stays in its buffer.
constexpr qint64 PausedReadBuffer = 64 * 1024;

} // namespace

TcpTransport::TcpTransport(EventGate &gate, std::chrono::milliseconds connectTimeout,
                           QObject *parent)
    : QObject(parent), m_gate(gate), m_socket(new QTcpSocket(this))
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(connectTimeout);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        m_socket->abort();
        fail(errors::connectionTimedOut());
    });

    connect(m_socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::ConnectingState && m_state == SocketState::ResolvingHost)
            m_state = SocketState::Connecting;
        if (state == QAbstractSocket::UnconnectedState)
            m_resetProbe.release();
    });
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_connectTimer.stop();
        m_peerAddress = m_socket->peerAddress();
        m_peerPort = m_socket->peerPort();
        m_resetProbe.watch(m_socket->socketDescriptor());
        m_state = SocketState::Connected;
        m_gate.postConnected();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &TcpTransport::readArrival);
    connect(m_socket, &QTcpSocket::disconnected, this, &TcpTransport::peerClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TcpTransport::errorOccurred);
    connect(&m_gate, &EventGate::roomAgain, this, &TcpTransport::resumeReading);
    connect(&m_heldRead, &HeldRead::readReleased, this, [this](const QByteArray &bytes) {
        m_gate.postData({bytes, m_peerAddress, m_peerPort});
    });
}

void TcpTransport::connectToHost(const QString &host, quint16 port)
{
    m_state = SocketState::ResolvingHost;
    m_connectTimer.start();
    m_socket->connectToHost(host, port);
}

Refusal TcpTransport::write(const QByteArray &bytes)
{
    if (m_state != SocketState::Connected)
        return errors::notConnected();
    if (m_socket->write(bytes) != bytes.size())
        return errors::fromQt(m_socket->error(), m_socket->errorString());
    return std::nullopt;
}

void TcpTransport::shutDown()
{
    m_connectTimer.stop();
    m_socket->disconnect(this);
    m_gate.disconnect(this);
    m_heldRead.drop();
    m_socket->abort();
    m_resetProbe.release();
}

// One chunk per arrival: what this notice of the socket brings is one DataArrival.
void TcpTransport::readArrival()
{
    if (!m_gate.hasRoom()) {
        // Leave the rest to the system's buffer until the handlers catch up.
        m_paused = true;
        m_socket->setReadBufferSize(PausedReadBuffer);
        return;
    }
    if (QByteArray bytes = m_socket->readAll(); !bytes.isEmpty())
        m_heldRead.take(std::move(bytes));
}

// The socket does not tell again of bytes it holds already: take them now.
void TcpTransport::resumeReading()
{
    if (!m_paused)
        return;
    m_paused = false;
    m_socket->setReadBufferSize(0);
    if (m_socket->bytesAvailable() > 0)
        readArrival();
}

void TcpTransport::peerClosed()
{
    if (m_state != SocketState::Connected)
        return;
    // What came before the end is the module's last word, whatever room there is; a frame
    // held for its rest gets no more of it.
    m_heldRead.flush(m_socket->readAll());
    m_state = SocketState::PeerClosed;
    m_gate.postConnectionClosed();
}

void TcpTransport::errorOccurred()
{
    const auto error = m_socket->error();
    const bool peerWent = error == QAbstractSocket::RemoteHostClosedError;
    const bool reset = peerWent && m_resetProbe.wasReset();
    m_resetProbe.release();
    // A module that closes its end is not a failure; `disconnected` reports it. A reset is.
    if (peerWent && !reset && m_state == SocketState::Connected)
        return;
    const SocketError told = errors::fromQt(error, m_socket->errorString());
    if (m_state == SocketState::Connected) {
        peerClosed();
        m_gate.postError(told);
        return;
    }
    fail(told);
}

void TcpTransport::fail(const SocketError &error)
{
    m_connectTimer.stop();
    m_state = SocketState::Failed;
    m_gate.postError(error);
}

} // namespace net
