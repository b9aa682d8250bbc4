#include "http/listen_address.h"

using namespace Qt::StringLiterals;

namespace gateway::http {

QString ListenAddress::toString() const
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

std::optional<ListenAddress> parseListenAddress(QStringView text)
{
    // The last colon is the port's, since IPv6 hosts contain colons; 0 or less means an empty host
    // or no colon.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    QStringView host = text.first(colon);
    const QStringView portText = text.sliced(colon + 1);
    const bool bracketed = host.startsWith(u'[') && host.endsWith(u']');
    if (bracketed)
        host = host.sliced(1, host.size() - 2);

    bool ok = false;
    const uint port = portText.toUInt(&ok, 10);
    // The digit test turns away a leading sign such as "+80". Port 0 passes.
    if (!ok || port > 65535 || portText.isEmpty() || !portText[0].isDigit())
        return std::nullopt;
    QHostAddress address;
    if (host.contains(u'%') || !address.setAddress(host.toString()))
        return std::nullopt; // no scope ids, no names
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6 != bracketed)
        return std::nullopt;
    return ListenAddress{address, static_cast<quint16>(port)};
}

QString listenRefusal(const ListenAddress &where, bool tls, bool plainHttpAllowed)
{
    // Any one of the three suffices; an empty result means no refusal.
    if (where.address.isLoopback() || tls || plainHttpAllowed)
        return {};
    return u"--listen %1 is not a loopback address: it needs --tls-cert and "
                          "--tls-key, or --plain-http to serve plain HTTP there"_s
        .arg(where.toString());
}

} // namespace gateway::http
