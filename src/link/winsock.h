#pragma once

// Winsock: one socket of the window, a TCP client or a UDP endpoint, set up by properties,
// driven by methods and reporting by events, all on the window's thread.
//
// A method that cannot do what is asked says so to its caller (a SocketError); a failure that
// arises after a method returned comes only as the Error event. Events are delivered one at a
// time from the event loop, never from inside a method, never while another event's handler
// runs, and never while the window holds them (it does so while a notice is open); held events
// are delivered in their order afterwards, none lost.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

class QTcpSocket;
class QUdpSocket;

namespace net {

// The numbers of the State property.
namespace SocketState {
constexpr qint16 Closed = 0;
constexpr qint16 Bound = 1;         // UDP port open
constexpr qint16 ResolvingHost = 4; // TCP: looking up the module's name
constexpr qint16 Connecting = 6;
constexpr qint16 Connected = 7;
constexpr qint16 PeerClosed = 8; // the module closed the TCP connection
constexpr qint16 Failed = 9;     // until the next Close
} // namespace SocketState

namespace SocketProtocol {
constexpr int Tcp = 0;
constexpr int Udp = 1;
} // namespace SocketProtocol

// Error numbers follow the Windows socket numbering that the module's users know.
struct SocketError {
    qint16 number;
    QString description;
};

using Refusal = std::optional<SocketError>;

// The refusal of a port whose text is not a number: 10049, as for a port out of range, with the
// text named as it was typed. `lowest` is the lowest port the socket takes there (1 or 0).
SocketError invalidPortText(const QString &text, qint32 lowest);

class Winsock : public QObject
{
    Q_OBJECT

public:
    explicit Winsock(QObject *parent = nullptr);
    ~Winsock() override;

    // Properties.
    int Protocol() const { return m_protocol; }
    Refusal setProtocol(int protocol); // only while closed
    qint16 State() const { return m_state; }
    QString RemoteHost() const { return m_remoteHost; }
    void setRemoteHost(const QString &host);
    qint32 RemotePort() const; // after GetData: the sender's port
    void setRemotePort(qint32 port);
    qint32 LocalPort() const; // once bound: the port really bound
    void setLocalPort(qint32 port);
    QString RemoteHostIP() const { return m_peerAddress; } // after GetData: the sender's address

    // Methods.
    void Close();
    Refusal Connect();
    Refusal Bind();
    Refusal SendData(const QByteArray &bytes);
    QByteArray GetData();
    // Refuses what the caller found cannot be asked for, as the methods refuse: the refusal is
    // returned and told as the Error event too.
    Refusal refuse(SocketError error) { return refuseLater(std::move(error)); }

    // Holds every event until the returned object is destroyed.
    class EventHold
    {
    public:
        explicit EventHold(Winsock &socket);
        ~EventHold();
        EventHold(const EventHold &) = delete;
        EventHold &operator=(const EventHold &) = delete;

    private:
        Winsock &m_socket;
    };
    [[nodiscard]] EventHold holdEvents() { return EventHold(*this); }

    // How long a TCP connection attempt may take before it fails with 10060.
    void setConnectTimeout(std::chrono::milliseconds timeout);

signals:
    void Connected();
    void DataArrival(qint32 bytesTotal);
    void Error(qint16 number, const QString &description);
    // Not an event the module's protocol needs; lets the window show that the module left.
    void ConnectionClosed();

private:
    enum class EventKind { Connected, DataArrival, ConnectionClosed, Error };
    struct Event {
        EventKind kind;
        SocketError error{0, {}};
    };
    struct Datagram {
        QByteArray data;
        QHostAddress sender;
        quint16 senderPort;
    };

    void post(Event event);
    void scheduleDelivery();
    void deliverNext();
    void topUpDataEvents();
    qsizetype dataUnitsWaiting() const;
    Refusal refuseLater(SocketError error); // refused at once, and told as an Error event too

    void createTcpSocket();
    void createUdpSocket();
    void dropSockets();
    void readDatagrams();
    void tcpErrorOccurred();
    void resolveModuleAddress();
    void moduleAddressResolved(const QList<QHostAddress> &addresses, const QString &errorText);
    bool isFromModule(const QHostAddress &sender) const;
    void acceptDatagram(Datagram datagram);
    Refusal writeDatagram(const QByteArray &bytes, quint16 port);

    int m_protocol = SocketProtocol::Tcp;
    qint16 m_state = SocketState::Closed;
    QString m_remoteHost;
    qint32 m_remotePort = 0;
    qint32 m_localPort = 0;

    QString m_peerAddress;
    std::optional<qint32> m_peerPort; // set by GetData, forgotten when RemotePort is written

    QTcpSocket *m_tcp = nullptr;
    QUdpSocket *m_udp = nullptr;
    QTimer m_connectTimer;

    // UDP: the module's addresses, looked up from RemoteHost; datagrams from anyone else are
    // dropped. While the look-up runs, outgoing datagrams wait and incoming ones wait unchecked.
    QString m_resolvedHost;
    QList<QHostAddress> m_moduleAddresses;
    int m_lookupId = -1;
    std::deque<std::pair<QByteArray, quint16>> m_unsent; // bytes and port

    std::deque<Datagram> m_unchecked;
    std::deque<Datagram> m_datagrams;

    std::deque<Event> m_events;
    qsizetype m_dataEventsQueued = 0; // DataArrival events among m_events
    int m_holds = 0;
    bool m_delivering = false;
    bool m_readDuringEvent = false; // the handler took data: what is left gets its own event
    bool m_deliveryScheduled = false;
};

} // namespace net
