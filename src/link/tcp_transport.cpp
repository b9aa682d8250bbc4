#include "link/tcp_transport.h"

#include <QTcpSocket>

namespace vk37::link {

namespace {

// While paused, what the system has beyond this stays in its buffer.
constexpr qint64 PausedReadBuffer = 64 * 1024;

} // namespace

TcpTransport::TcpTransport(std::chrono::milliseconds connectTimeout, QObject *parent)
    : QObject(parent), m_socket(new QTcpSocket(this))
{
    m_connectTimer.setSingleShot(true);
    // The whole time asked for: a coarse timer may end up to 5 % early.
    m_connectTimer.setTimerType(Qt::PreciseTimer);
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
        emit connected();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &TcpTransport::readArrival);
    connect(m_socket, &QTcpSocket::disconnected, this, &TcpTransport::endOfStream);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TcpTransport::errorOccurred);
    connect(&m_heldRead, &HeldRead::released, this, &TcpTransport::arrived);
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
    // Out now, not at the event loop's next turn: a frame waits for no other. What the system
    // does not take at once goes when the socket can write again; a failure is told as any.
    m_socket->flush();
    return std::nullopt;
}

void TcpTransport::pause()
{
    m_paused = true;
    m_socket->setReadBufferSize(PausedReadBuffer);
}

// The socket does not tell again of bytes it holds already: take them now.
void TcpTransport::resume()
{
    if (!m_paused)
        return;
    m_paused = false;
    m_socket->setReadBufferSize(0);
    if (m_socket->bytesAvailable() > 0)
        readArrival();
}

// One chunk per arrival: what this notice of the socket brings is one DataArrival.
void TcpTransport::readArrival()
{
    if (m_paused)
        return; // the rest waits in the system's buffer until the owner resumes
    if (QByteArray bytes = m_socket->readAll(); !bytes.isEmpty())
        m_heldRead.take({std::move(bytes), m_peerAddress, m_peerPort});
}

void TcpTransport::endOfStream()
{
    if (m_state != SocketState::Connected)
        return;
    // What came before the end is the module's last word, whatever room there is; a frame
    // held for its rest gets no more of it.
    m_heldRead.flush({m_socket->readAll(), m_peerAddress, m_peerPort});
    m_state = SocketState::PeerClosed;
    emit peerClosed();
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
        // The module's last word first, then why the link broke, then that it is closed.
        m_heldRead.flush({m_socket->readAll(), m_peerAddress, m_peerPort});
        m_state = SocketState::PeerClosed;
        emit failed(told);
        emit peerClosed();
        return;
    }
    fail(told);
}

void TcpTransport::fail(const SocketError &error)
{
    m_connectTimer.stop();
    m_state = SocketState::Failed;
    emit failed(error);
}

} // namespace vk37::link
