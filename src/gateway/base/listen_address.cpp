#include "base/listen_address.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace gateway::base {

QString ListenAddress::toString() const
{
    // As typed: [::] stays [::].
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + address.toString() + u']'
                             : address.toString();
    return host + u':' + QString::number(port);
}

std::optional<ListenAddress> parseListenAddress(QStringView text)
{
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    QStringView host = text.first(colon);
    const QStringView portText = text.sliced(colon + 1);
    const bool bracketed = host.startsWith(u'[') && host.endsWith(u']');
    if (bracketed)
        host = host.sliced(1, host.size() - 2);

    if (portText.isEmpty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const uint port = portText.toUInt();
    if (port > 65535)
        return std::nullopt;
    QHostAddress address;
    if (host.contains(u'%') || !address.setAddress(host.toString()))
        return std::nullopt; // no scope ids, no names
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6 != bracketed)
        return std::nullopt;
    return ListenAddress{address, static_cast<quint16>(port)};
}

bool plainHttpRefused(const ListenAddress &where, bool tls, bool plainHttpAllowed)
{
    return !where.isLoopback() && !tls && !plainHttpAllowed;
}

} // namespace gateway::base
