#include "link/module_link.h"

namespace vk37::link {

ModuleLink::ModuleLink(QObject *parent) : QObject(parent), m_core(this)
{
    EventQueue &events = m_core.events();
    events.setDelivery(EventQueue::Delivery::Hand);
    connect(&events, &EventQueue::connected, this, &ModuleLink::opened);
    connect(&events, &EventQueue::arrived, this, [this](const Arrival &arrival) {
        emit arrived(arrival.bytes, arrival.sender, arrival.senderPort);
    });
    connect(&events, &EventQueue::error, this, [this](const SocketError &error) {
        m_lost = true;
        emit lost(error);
    });
    // A connection that broke (a reset) is lost, not closed by the module as well.
    connect(&events, &EventQueue::connectionClosed, this, [this] {
        if (!m_lost)
            emit closedByPeer();
    });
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
    // The socket would look the name up only when the first datagram goes, and one that does
    // not resolve would leave it bound and deaf, every datagram dropped and nothing told. So a
    // name is looked up first, and one that does not resolve fails the opening with the words a
    // TCP connection fails with.
    if (QHostAddress(m_host).isNull()) {
        m_localPort = localPort;
        // The slot by name: Qt 6.4 never frees the functor of a look-up that is aborted.
        m_lookupId = QHostInfo::lookupHost(m_host, this, SLOT(moduleLookedUp(QHostInfo)));
        return;
    }
    bindAndSend(localPort);
}

void ModuleLink::moduleLookedUp(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId)
        return; // one aborted before: its answer no longer counts
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        m_core.events().postError(errors::hostNotFound());
        return;
    }
    bindAndSend(m_localPort);
}

// Bound at once; told from the event loop as a connection is.
void ModuleLink::bindAndSend(quint16 localPort)
{
    EventQueue &events = m_core.events();
    if (const Refusal refused = m_core.bind(localPort, m_host)) {
        m_bindRefused = true;
        events.postError(*refused);
    } else {
        events.postConnected();
    }
}

void ModuleLink::close()
{
    if (m_lookupId != -1) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    m_bindRefused = false;
    m_lost = false;
    m_core.dropTransport();
    m_core.events().clear();
}

Refusal ModuleLink::send(const QByteArray &bytes)
{
    if (m_protocol == SocketProtocol::Tcp)
        return m_core.write(bytes);
    return m_core.sendDatagram(bytes, m_host, m_port);
}

} // namespace vk37::link
