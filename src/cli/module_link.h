#pragma once

// The link to the module for vk37-sms: the window's socket control, opened the way the window's
// connection button opens it, with what arrives handed on as bytes and the sender's address.

#include "cli/options.h"
#include "link/winsock.h"

#include <QByteArray>
#include <QHostInfo>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace cli {

struct SocketFailure {
    qint16 number;
    QString description;
};

// The window's notice of a socket error: 错误10061:Connection refused.
QString socketErrorText(const SocketFailure &failure);

class ModuleLink : public QObject
{
    Q_OBJECT

public:
    explicit ModuleLink(LinkOptions options, QObject *parent = nullptr);

    const LinkOptions &options() const { return m_options; }
    // The module as typed: 127.0.0.1:1234.
    QString moduleName() const;
    // Once open over UDP: the local port really bound.
    quint16 localPort() const;
    // A failure of this link as an error line names it, the way ssh and curl do: the module as
    // typed, or the local UDP port that could not be bound: 127.0.0.1:1234: 错误10061:Connection
    // refused.
    QString failureText(const SocketFailure &failure) const;

    void setConnectTimeout(std::chrono::milliseconds timeout);

    // TCP connects, UDP binds the local port (a module given by name looked up first); opened
    // or failed follows from the event loop.
    void open();
    // Closed at once: nothing more is told of what was under way.
    void close();
    // One frame handed to the socket; the refusal when the socket says no at once.
    std::optional<SocketFailure> send(const QByteArray &bytes);

signals:
    void opened();
    void dataArrived(const QByteArray &bytes, const QString &from);
    void failed(const SocketFailure &failure);
    void closedByModule();

private slots:
    void moduleLookedUp(const QHostInfo &info);

private:
    void openSocket();
    void readData();

    LinkOptions m_options;
    net::Winsock m_socket;
    quint64 m_opening = 0; // counts the openings and closings, so that a late word is dropped
    bool m_bindRefused = false; // the last opening could not bind the local UDP port
    int m_lookupId = -1;
};

} // namespace cli
