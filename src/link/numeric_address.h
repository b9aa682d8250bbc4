#pragma once

#include <QHostAddress>
#include <QString>

namespace vk37::link {

// An address as the user would type it: an IPv4 peer of a dual-stack socket shows as
// 127.0.0.1, not as ::ffff:127.0.0.1.
inline QString numericAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

} // namespace vk37::link
