#pragma once

// A UDP endpoint for the module: binds the local port, sends datagrams to the module and tells
// every datagram that comes from the module's address with its sender. A module given by name
// is looked up first; meanwhile what goes out waits, and what comes in waits unchecked. Whoever
// owns it wires its signals, and tells it to pause while no more can be taken.

#include "link/arrival.h"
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

    explicit UdpTransport(QObject *parent = nullptr);
    ~UdpTransport() override;

    bool isBound() const { return m_bound; }
    quint16 localPort() const;
    [[nodiscard]] Refusal bind(quint16 port, const QString &moduleHost);
    // Unbound, the system picks the local port on the first datagram.
    [[nodiscard]] Refusal send(const QByteArray &bytes, const QString &moduleHost, quint16 port);
    // While paused, datagrams wait in the system's buffer, which drops what it cannot hold.
    void pause();
    void resume();

signals:
    void arrived(const vk37::link::Arrival &datagram);
    void failed(const vk37::link::SocketError &error);
    // What the datagrams held unchecked while the module's name is looked up cost now.
    void uncheckedHeld(qint64 cost);

private slots:
    void moduleLookedUp(const QHostInfo &info);

private:
    void readDatagrams();
    void aimAt(const QString &moduleHost);
    void moduleAddressesFound(const QList<QHostAddress> &addresses);
    bool isFromModule(const QHostAddress &sender) const;
    void accept(Arrival datagram);
    Refusal writeDatagram(const QByteArray &bytes, quint16 port);
    void askForReceiveBuffer();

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
    qint64 m_uncheckedCost = 0;
};

} // namespace vk37::link
