#include "cli/module_link.h"

#include <QHostAddress>

using namespace Qt::StringLiterals;

namespace cli {

namespace {

QString endpoint(const QString &address, qint32 port)
{
    // An IPv6 address gets brackets, so that its port stays apart from it.
    const bool ipv6 = address.contains(u':');
    return (ipv6 ? u'[' + address + u']' : address) + u':' + QString::number(port);
}

} // namespace

QString socketErrorText(const SocketFailure &failure)
{
    return net::errors::userText(failure.number, failure.description);
}

ModuleLink::ModuleLink(LinkOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    connect(&m_socket, &net::Winsock::Connected, this, &ModuleLink::opened);
    connect(&m_socket, &net::Winsock::DataArrival, this, &ModuleLink::readData);
    connect(&m_socket, &net::Winsock::Error, this,
            [this](qint16 number, const QString &description) {
                emit failed({number, description});
            });
    connect(&m_socket, &net::Winsock::ConnectionClosed, this, &ModuleLink::closedByModule);
}

QString ModuleLink::moduleName() const
{
    return endpoint(m_options.host, m_options.port);
}

quint16 ModuleLink::localPort() const
{
    return static_cast<quint16>(m_socket.LocalPort());
}

QString ModuleLink::failureText(const SocketFailure &failure) const
{
    const QString where =
        m_bindRefused ? u"UDP port %1"_s.arg(m_options.localPort) : moduleName();
    return where + u": "_s + socketErrorText(failure);
}

void ModuleLink::setConnectTimeout(std::chrono::milliseconds timeout)
{
    m_socket.setConnectTimeout(timeout);
}

// Over UDP the socket looks the module's name up only once bound, and a name that does not
// resolve leaves it bound and deaf: every datagram is dropped, nothing is told. So a name is
// looked up here first, and one that does not resolve fails the opening with the words a TCP
// connection fails with.
void ModuleLink::open()
{
    close();
    m_bindRefused = false;
    if (m_options.udp && QHostAddress(m_options.host).isNull()) {
        // The slot by name: Qt 6.4 never frees the functor of a look-up that is aborted.
        m_lookupId =
            QHostInfo::lookupHost(m_options.host, this, SLOT(moduleLookedUp(QHostInfo)));
        return;
    }
    openSocket();
}

void ModuleLink::moduleLookedUp(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId)
        return; // one aborted before: its answer no longer counts
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        const net::SocketError notFound = net::errors::hostNotFound();
        emit failed({notFound.number, notFound.description});
        return;
    }
    openSocket();
}

// As the connection button does it: aim at the module, then connect or bind. A refusal of
// Connect or Bind comes back as the Error event as well, and is told from there.
void ModuleLink::openSocket()
{
    m_socket.setProtocol(m_options.udp ? net::SocketProtocol::Udp : net::SocketProtocol::Tcp);
    m_socket.setRemoteHost(m_options.host);
    m_socket.setRemotePort(m_options.port);
    if (!m_options.udp) {
        m_socket.Connect();
        return;
    }
    m_socket.setLocalPort(m_options.localPort);
    if (m_socket.Bind()) {
        m_bindRefused = true;
        return;
    }
    // Bound at once; told from the event loop as a connection is, unless closed before that.
    QMetaObject::invokeMethod(
        this,
        [this, opening = m_opening] {
            if (opening == m_opening)
                emit opened();
        },
        Qt::QueuedConnection);
}

void ModuleLink::close()
{
    if (m_lookupId != -1) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    ++m_opening;
    m_socket.Close();
}

std::optional<SocketFailure> ModuleLink::send(const QByteArray &bytes)
{
    if (const net::Refusal refused = m_socket.SendData(bytes))
        return SocketFailure{refused->number, refused->description};
    return std::nullopt;
}

void ModuleLink::readData()
{
    const QByteArray bytes = m_socket.GetData();
    emit dataArrived(bytes, endpoint(m_socket.RemoteHostIP(), m_socket.RemotePort()));
}

} // namespace cli
