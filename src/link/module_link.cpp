#include "link/module_link.h"

namespace vk37::link {

ModuleLink::ModuleLink(QObject *parent) : QObject(parent), m_core(this)
{
    EventQueue &events = m_core.events();
    connect(&events, &EventQueue::connected, this, &ModuleLink::opened);
    connect(&events, &EventQueue::dataArrival, this, &ModuleLink::takeArrival);
    connect(&events, &EventQueue::error, this, &ModuleLink::lost);
    connect(&events, &EventQueue::connectionClosed, this, &ModuleLink::closedByPeer);
}

void ModuleLink::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_core.setConnectTimeout(timeout);
}

void ModuleLink::setReceiveLimit(qint64 bytes)
{
    m_core.events().setByteLimit(bytes);
}

void ModuleLink::open(SocketProtocol protocol, const QString &host, quint16 port, quint16 localPort)
{
    close();
    m_protocol = protocol;
    m_host = host.trimmed();
    m_port = port;
    m_core.setProtocol(protocol);
    EventQueue &events = m_core.events();
    if (m_host.isEmpty()) {
        events.postError(errors::noRemoteHost());
        return;
    }
    if (port == 0) {
        events.postError(errors::invalidPort(port, 1));
        return;
    }
    if (protocol == SocketProtocol::Tcp) {
        m_core.connectToHost(m_host, port);
        return;
    }
    // Bound at once; told from the event loop as a connection is.
    if (const Refusal refused = m_core.bind(localPort, m_host))
        events.postError(*refused);
    else
        events.postConnected();
}

void ModuleLink::close()
{
    m_core.dropTransport();
    m_core.events().clear();
}

Refusal ModuleLink::send(const QByteArray &bytes)
{
    if (m_protocol == SocketProtocol::Tcp)
        return m_core.write(bytes);
    return m_core.sendDatagram(bytes, m_host, m_port);
}

void ModuleLink::takeArrival()
{
    if (std::optional<Arrival> taken = m_core.events().takeData())
        emit arrived(taken->bytes, taken->sender, taken->senderPort);
}

} // namespace vk37::link
