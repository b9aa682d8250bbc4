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

// A method refused at once: the refusal is told only to the caller, who must look at it.
struct [[nodiscard]] Refusal : std::optional<SocketError> {
    using std::optional<SocketError>::optional;
};

// A method refused at once whose refusal is also reported as the Error event, once the caller
// is done: a caller that leaves the user to hear of it from the event may ignore it.
struct ReportedRefusal : std::optional<SocketError> {
    using std::optional<SocketError>::optional;
};

namespace errors {

// How the program tells a socket error to its user, in the window's notice and on the command
// line alike: 错误10061:Connection refused.
QString userText(qint16 number, const QString &description);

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
