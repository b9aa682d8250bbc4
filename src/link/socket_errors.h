#pragma once

// The socket's failures as the module's users know them: Windows socket error numbers, each
// with its description. Every description text of the socket control is in this file and its
// .cpp.

#include <QAbstractSocket>
#include <QString>

#include <optional>

namespace vk37::link {

struct SocketError {
    qint16 number = 0;
    QString description;
};

// What a method that cannot do what is asked returns, at once; nothing: done. A method whose
// refusal is told to no one else is [[nodiscard]].
using Refusal = std::optional<SocketError>;

namespace errors {

// How the program tells a socket error to its user, in the window's notice and on the command
// line alike: 错误10061:Connection refused.
QString userText(const SocketError &error);

// What Qt reports, in the Windows numbering; `qtText` describes what has no number there.
SocketError fromQt(QAbstractSocket::SocketError error, const QString &qtText);

SocketError invalidProtocol(int protocol);
SocketError protocolWhileOpen();
SocketError invalidPort(qint32 port, qint32 lowest);
// A port whose text is not a number: 10049, as for a port out of range, with the text named as
// it was typed.
SocketError invalidPortText(const QString &text, qint32 lowest);
SocketError alreadyOpen();
SocketError notAvailableInThisProtocol(const QString &operation);
SocketError noRemoteHost();
SocketError hostNotFound();
SocketError notConnected();
SocketError connectionTimedOut();

} // namespace errors

} // namespace vk37::link
