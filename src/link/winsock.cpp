#include "link/winsock.h"

#include "link/address_text.h"

using namespace Qt::StringLiterals;

namespace vk37::link {

namespace {

bool isValidRemotePort(qint32 port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

Winsock::Winsock(QObject *parent) : QObject(parent), m_core(this)
{
    EventQueue &events = m_core.events();
    connect(&events, &EventQueue::connected, this, &Winsock::Connected);
    connect(&events, &EventQueue::dataArrival, this, &Winsock::DataArrival);
    connect(&events, &EventQueue::error, this,
            [this](const SocketError &error) { emit Error(error.number, error.description); });
    connect(&events, &EventQueue::connectionClosed, this, &Winsock::connectionClosed);
}

void Winsock::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_core.setConnectTimeout(timeout);
}

void Winsock::setReceiveLimit(qint64 bytes)
{
    m_core.events().setByteLimit(bytes);
}

// ---- Properties ---------------------------------------------------------------------------

Refusal Winsock::setProtocol(SocketProtocol protocol)
{
    if (protocol != SocketProtocol::Tcp && protocol != SocketProtocol::Udp)
        return refuse(errors::invalidProtocol(static_cast<int>(protocol)));
    if (State() != SocketState::Closed)
        return refuse(errors::protocolWhileOpen());
    if (protocol != m_protocol) {
        m_protocol = protocol;
        m_core.setProtocol(protocol);
    }
    return std::nullopt;
}

qint32 Winsock::RemotePort() const
{
    return m_peerPort.value_or(m_remotePort);
}

void Winsock::setRemotePort(qint32 port)
{
    m_remotePort = port;
    m_peerPort.reset();
}

qint32 Winsock::LocalPort() const
{
    return State() == SocketState::Bound ? m_core.localPort() : m_localPort;
}

// ---- Methods ------------------------------------------------------------------------------

void Winsock::Close()
{
    m_core.dropTransport();
    m_core.events().clear();
}

Refusal Winsock::Connect()
{
    if (m_protocol != SocketProtocol::Tcp)
        return refuse(errors::notAvailableInThisProtocol(u"Connect"_s));
    if (State() != SocketState::Closed)
        return refuse(errors::alreadyOpen());
    if (m_remoteHost.trimmed().isEmpty())
        return refuse(errors::noRemoteHost());
    if (!isValidRemotePort(m_remotePort))
        return refuse(errors::invalidPort(m_remotePort, 1));

    m_core.connectToHost(m_remoteHost.trimmed(), static_cast<quint16>(m_remotePort));
    return std::nullopt;
}

Refusal Winsock::Bind()
{
    if (m_protocol != SocketProtocol::Udp)
        return refuse(errors::notAvailableInThisProtocol(u"Bind"_s));
    if (State() != SocketState::Closed)
        return refuse(errors::alreadyOpen());
    if (m_localPort < 0 || m_localPort > 65535)
        return refuse(errors::invalidPort(m_localPort, 0));

    if (const Refusal refused = m_core.bind(static_cast<quint16>(m_localPort), m_remoteHost))
        return refuse(*refused);
    return std::nullopt;
}

Refusal Winsock::SendData(const QByteArray &bytes)
{
    if (m_protocol == SocketProtocol::Tcp)
        return m_core.write(bytes);

    if (m_remoteHost.trimmed().isEmpty())
        return errors::noRemoteHost();
    if (!isValidRemotePort(m_remotePort))
        return errors::invalidPort(m_remotePort, 1);
    return m_core.sendDatagram(bytes, m_remoteHost, static_cast<quint16>(m_remotePort));
}

QByteArray Winsock::GetData()
{
    std::optional<Arrival> taken = m_core.events().takeData();
    if (!taken)
        return {};
    m_peerAddress = numericAddress(taken->sender);
    m_peerPort = taken->senderPort;
    return std::move(taken->bytes);
}

Refusal Winsock::refuse(const SocketError &error)
{
    m_core.events().postError(error);
    return error;
}

} // namespace vk37::link
