#pragma once

// The socket control's UDP endpoint: binds the local port, sends datagrams to the module and
// posts every datagram that comes from the module's address with its sender. A module given
// by name is looked up first; meanwhile what goes out waits, and what comes in waits unchecked.

#include "link/event_gate.h"
#include "link/socket_errors.h"
#include "link/socket_types.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QObject>

#include <deque>
#include <utility>

class QUdpSocket;

namespace vk37::link {

class UdpTransport : public QObject
{
    Q_OBJECT

public:
    // What the client asks the system to hold for it between two reads, so that a burst from
    // the module is not dropped while the window is busy.
    static constexpr int ReceiveBufferBytes = 4 * 1024 * 1024;

    explicit UdpTransport(EventGate &gate, QObject *parent = nullptr);

    bool isBound() const { return m_bound; }
    quint16 localPort() const;
    Refusal bind(quint16 port, const QString &moduleHost);
    // Unbound, the system picks the local port on the first datagram.
    Refusal send(const QByteArray &bytes, const QString &moduleHost, quint16 port);
    // Stops every activity at once; nothing is posted afterwards. The socket control calls it
    // before it lets the transport go: the transport may outlive the gate (it is deleted later,
    // or with its parent after the gate), so its destruction touches the gate no more.
    void shutDown();

private slots:
    void moduleLookedUp(const QHostInfo &info);

private:
    void readDatagrams();
    void resumeReading();
    void aimAt(const QString &moduleHost);
    void moduleAddressesFound(const QList<QHostAddress> &addresses);
    bool isFromModule(const QHostAddress &sender) const;
    void accept(Arrival datagram);
    Refusal writeDatagram(const QByteArray &bytes, quint16 port);
    void askForReceiveBuffer();

    EventGate &m_gate;
    QUdpSocket *m_socket;
    bool m_bound = false;
    bool m_receiveBufferAsked = false;
    bool m_paused = false;

    // The module's addresses, looked up from its host; datagrams from anyone else are dropped.
    QString m_moduleHost;
    QList<QHostAddress> m_moduleAddresses;
    int m_lookupId = -1;
    std::deque<std::pair<QByteArray, quint16>> m_unsent; // bytes and port
    std::deque<Arrival> m_unchecked;
    qint64 m_uncheckedBytes = 0; // counted against the gate's limit
};

} // namespace vk37::link
