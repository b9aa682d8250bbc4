/*
 * Builds the number and description of each failure, keeping no state. fromQt() translates Qt's
 * codes and shares hostNotFound() and connectionTimedOut() with direct callers, so a failure reads
 * the same whichever way it was noticed. userText() joins both parts into one line.
 */
#include "link/socket_errors.h"

using namespace Qt::StringLiterals;

namespace vk37::link::errors {

QString userText(const SocketError &error)
{
    return u"错误"_s + QString::number(error.number) + u':' + error.description;
}

SocketError fromQt(QAbstractSocket::SocketError error, const QString &qtText)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return {10061, u"Connection refused"_s};
    // While connected, TcpTransport passes this code on only after its probe found a reset; Qt
    // gives the same code for an orderly close.
    case QAbstractSocket::RemoteHostClosedError:
        return {10054, u"Connection reset by peer"_s};
    case QAbstractSocket::HostNotFoundError:
        return hostNotFound();
    case QAbstractSocket::SocketAccessError:
        return {10013, u"Permission denied"_s};
    case QAbstractSocket::SocketResourceError:
        return {10055, u"No buffer space available"_s};
    case QAbstractSocket::SocketTimeoutError:
        return connectionTimedOut();
    case QAbstractSocket::DatagramTooLargeError:
        return {10040, u"Message too long"_s};
    case QAbstractSocket::NetworkError:
        return {10065, u"No route to host"_s};
    case QAbstractSocket::AddressInUseError:
        return {10048, u"Address already in use"_s};
    case QAbstractSocket::SocketAddressNotAvailableError:
        return {10049, u"Address not available"_s};
    case QAbstractSocket::UnsupportedSocketOperationError:
        return {10045, u"Operation not supported"_s};
    default:
        // -1 marks an error without a Windows number here; Qt's own text describes it, unless that
        // is empty.
        return {-1, qtText.isEmpty() ? u"Unknown socket error"_s : qtText};
    }
}

SocketError invalidProtocol(int protocol)
{
    return {10022, u"Invalid protocol %1"_s.arg(protocol)};
}

SocketError protocolWhileOpen()
{
    return {10056, u"The protocol cannot change while the socket is open"_s};
}

SocketError invalidPort(qint32 port, qint32 lowest)
{
    // Chained arg() calls are enough here, since a number put in for %1 cannot contain a "%2".
    // Port 0 with lowest 1 gives "Invalid port 0: ports run from 1 to 65535".
    return {10049, u"Invalid port %1: ports run from %2 to 65535"_s.arg(port).arg(lowest)};
}

SocketError invalidPortText(const QString &text, qint32 lowest)
{
    // One pass of arg(), so that a "%2" typed into the box stays as typed.
    return {10049, u"Invalid port \"%1\": ports run from %2 to 65535"_s.arg(
                       text, QString::number(lowest))};
}

SocketError alreadyOpen()
{
    // Shares 10056 with protocolWhileOpen(), so only the description tells the two apart.
    return {10056, u"The socket is already open; close it first"_s};
}

SocketError notAvailableInThisProtocol(const QString &operation)
{
    return {10045, u"%1 is not available in this protocol"_s.arg(operation)};
}

SocketError noRemoteHost()
{
    // The number is that of hostNotFound(): a missing name and an unknown one differ in words
    // only.
    return {11001, u"No remote host given"_s};
}

SocketError hostNotFound()
{
    return {11001, u"Host not found"_s};
}

SocketError notConnected()
{
    return {10057, u"Socket is not connected"_s};
}

SocketError connectionTimedOut()
{
    return {10060, u"Connection timed out"_s};
}

} // namespace vk37::link::errors
