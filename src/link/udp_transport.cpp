#include "link/udp_transport.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QVariant>

#include <algorithm>
#include <chrono>

namespace vk37::link {

namespace {

// One notice of the socket reads for at most this long, so that a flood leaves the window
// its turns; the socket tells again of what is left.
constexpr auto ReadSlice = std::chrono::milliseconds(2);

} // namespace

UdpTransport::UdpTransport(QObject *parent) : QObject(parent), m_socket(new QUdpSocket(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &UdpTransport::readDatagrams);
    connect(m_socket, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        emit failed(errors::fromQt(error, m_socket->errorString()));
    });
}

UdpTransport::~UdpTransport()
{
    if (m_lookupId != -1)
        QHostInfo::abortHostLookup(m_lookupId);
}

quint16 UdpTransport::localPort() const
{
    return m_socket->localPort();
}

Refusal UdpTransport::bind(quint16 port, const QString &moduleHost)
{
    const QSignalBlocker quiet(m_socket); // a refused bind is told once, as the refusal
    if (!m_socket->bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress))
        return errors::fromQt(m_socket->error(), m_socket->errorString());
    m_bound = true;
    askForReceiveBuffer();
    aimAt(moduleHost);
    return std::nullopt;
}

Refusal UdpTransport::send(const QByteArray &bytes, const QString &moduleHost, quint16 port)
{
    aimAt(moduleHost);
    if (m_lookupId != -1) {
        m_unsent.emplace_back(bytes, port);
        return std::nullopt;
    }
    if (m_moduleAddresses.isEmpty())
        return errors::hostNotFound();
    return writeDatagram(bytes, port);
}

void UdpTransport::pause()
{
    m_paused = true;
}

void UdpTransport::readDatagrams()
{
    const auto sliceEnd = std::chrono::steady_clock::now() + ReadSlice;
    while (m_socket->hasPendingDatagrams()) {
        if (m_paused)
            return; // the system's buffer holds the rest, and drops what it cannot hold
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        if (!datagram.isValid())
            break; // an error report rather than a datagram; errorOccurred tells it
        accept({datagram.data(), datagram.senderAddress(),
                static_cast<quint16>(datagram.senderPort())});
        if (std::chrono::steady_clock::now() >= sliceEnd)
            break;
    }
}

// The socket does not tell again of datagrams that wait already: read them now.
void UdpTransport::resume()
{
    if (!m_paused)
        return;
    m_paused = false;
    readDatagrams();
}

void UdpTransport::accept(Arrival datagram)
{
    if (m_lookupId != -1) {
        m_uncheckedCost += Arrival::costOf(datagram.bytes);
        m_unchecked.push_back(std::move(datagram));
        emit uncheckedHeld(m_uncheckedCost);
        return;
    }
    if (!isFromModule(datagram.sender))
        return; // only the module may speak to us
    emit arrived(datagram);
}

bool UdpTransport::isFromModule(const QHostAddress &sender) const
{
    return std::any_of(m_moduleAddresses.begin(), m_moduleAddresses.end(),
                       [&](const QHostAddress &module) {
                           return module.isEqual(sender, QHostAddress::ConvertV4MappedToIPv4);
                       });
}

// Looks the module's host up unless it is known already; a numeric address needs no look-up.
void UdpTransport::aimAt(const QString &moduleHost)
{
    const QString host = moduleHost.trimmed();
    if (m_lookupId != -1 || host == m_moduleHost)
        return;
    m_moduleHost = host;
    m_moduleAddresses.clear();
    if (host.isEmpty())
        return;
    if (const QHostAddress address(host); !address.isNull()) {
        m_moduleAddresses = {address};
        return;
    }
    // The slot by name: Qt 6.4 never frees the functor of a look-up that is aborted (a closed
    // port, a closed window), and a slot named this way needs none.
    m_lookupId = QHostInfo::lookupHost(host, this, SLOT(moduleLookedUp(QHostInfo)));
}

void UdpTransport::moduleLookedUp(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId)
        return; // one aborted before: its answer no longer counts
    m_lookupId = -1;
    moduleAddressesFound(info.error() == QHostInfo::NoError ? info.addresses()
                                                            : QList<QHostAddress>{});
}

void UdpTransport::moduleAddressesFound(const QList<QHostAddress> &addresses)
{
    m_moduleAddresses = addresses;
    m_uncheckedCost = 0;
    for (Arrival &datagram : std::exchange(m_unchecked, {}))
        accept(std::move(datagram));
    emit uncheckedHeld(0); // what waited unchecked is told or dropped: it no longer counts

    auto unsent = std::exchange(m_unsent, {});
    if (addresses.isEmpty()) {
        m_moduleHost.clear(); // try again on the next send
        if (!unsent.empty())
            emit failed(errors::hostNotFound());
        return;
    }
    for (const auto &[bytes, port] : unsent) {
        if (const Refusal refusal = writeDatagram(bytes, port))
            emit failed(*refusal);
    }
}

Refusal UdpTransport::writeDatagram(const QByteArray &bytes, quint16 port)
{
    // Prefer an IPv4 address: the module speaks IPv4 on its local network.
    const auto ipv4 =
        std::find_if(m_moduleAddresses.begin(), m_moduleAddresses.end(), [](const QHostAddress &a) {
            return a.protocol() == QAbstractSocket::IPv4Protocol;
        });
    const QHostAddress &target =
        ipv4 != m_moduleAddresses.end() ? *ipv4 : m_moduleAddresses.front();
    const bool written = m_socket->writeDatagram(bytes, target, port) == bytes.size();
    askForReceiveBuffer(); // an unbound socket has one only from its first datagram on
    if (!written)
        return errors::fromQt(m_socket->error(), m_socket->errorString());
    return std::nullopt;
}

void UdpTransport::askForReceiveBuffer()
{
    if (m_receiveBufferAsked || m_socket->socketDescriptor() == -1)
        return;
    m_receiveBufferAsked = true;
    // The system may grant less (Linux: net.core.rmem_max); what it grants is what there is.
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                              QVariant(ReceiveBufferBytes));
}

} // namespace vk37::link
