#pragma once

// Addresses as the user types them and reads them, for every program of the house.

#include <QHostAddress>
#include <QString>

namespace vk37::link {

// An IPv4 peer of a dual-stack socket shows as 127.0.0.1, not as ::ffff:127.0.0.1.
inline QString numericAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

// 127.0.0.1:1234; an IPv6 address in brackets, so that its port stays apart from it.
inline QString endpoint(const QString &host, quint16 port)
{
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

inline QString endpoint(const QHostAddress &address, quint16 port)
{
    return endpoint(numericAddress(address), port);
}

} // namespace vk37::link
