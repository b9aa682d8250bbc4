#pragma once

// The way of the socket's events from its transports to the handlers.
//
// Every event waits in one queue, in the order it happened. Each data event carries its own
// arrival, the bytes of one read or one datagram with the sender they came from, so nothing
// that arrives is lost or merged into another event's bytes, whenever the handler runs.
//
// Events are delivered from the event loop, one handler at a time, never nested and never from
// inside a method of the socket: one after another within a time slice, then the loop gets its
// turn (to paint, to read the socket, to run timers) and delivery goes on at the next turn.
// While a Hold exists nothing is delivered; a handler that takes a hold ends the slice there.
//
// The queue is bounded in bytes: while it holds more than its limit, hasRoom() says no and the
// transports leave what comes in the system's buffers; once it has drained to half its limit
// it says so with roomAgain().

#include "link/socket_errors.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <deque>
#include <optional>

namespace vk37::link {

// One read of a TCP stream or one datagram, with its sender as it was when the bytes came.
struct Arrival {
    QByteArray bytes;
    QHostAddress sender;
    quint16 senderPort = 0;
};

class EventGate : public QObject
{
    Q_OBJECT

public:
    // How the arrivals a handler has not taken join the next ones.
    enum class Framing {
        Stream,   // TCP: bytes are bytes; what was left is taken with what came next
        Datagrams // UDP: one datagram at a time, the oldest first
    };

    static constexpr qint64 DefaultByteLimit = 32 * 1024 * 1024;
    static constexpr auto DefaultTimeSlice = std::chrono::milliseconds(8);
    // What an arrival costs beyond its bytes (its place in the queue, its sender, the
    // allocation), so that a flood of empty datagrams is bounded too.
    static constexpr qint64 ArrivalOverhead = 128;

    explicit EventGate(QObject *parent = nullptr);

    void setFraming(Framing framing) { m_framing = framing; }
    void setByteLimit(qint64 bytes) { m_byteLimit = bytes; }
    qint64 byteLimit() const { return m_byteLimit; }
    void setTimeSlice(std::chrono::milliseconds slice) { m_timeSlice = slice; }

    void postConnected();
    void postConnectionClosed();
    void postError(const SocketError &error);
    void postData(Arrival arrival);

    // Bytes of arrivals that are queued or announced and not yet taken.
    qint64 bytesReceived() const { return m_bytesReceived; }
    // Whether `more` (what a transport holds of its own) would still fit in the limit; the
    // limit counts what each arrival costs, costOf().
    bool hasRoom(qint64 more = 0);
    static qint64 costOf(const QByteArray &bytes) { return bytes.size() + ArrivalOverhead; }

    // The data of the events delivered so far that no one has taken: over a stream all of it
    // at once, the sender of its last read; datagrams one at a time. Nothing: nullopt.
    std::optional<Arrival> takeData();

    // Forgets every event and every arrival.
    void clear();

    class Hold
    {
    public:
        explicit Hold(EventGate &gate);
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        EventGate &m_gate;
    };

signals:
    void connected();
    void dataArrival(qint32 bytesTotal);
    void connectionClosed();
    void error(qint16 number, const QString &description);
    // The queue, full before, has drained to half its limit: the transports may read again.
    void roomAgain();

private:
    enum class Kind { Connected, DataArrival, ConnectionClosed, Error };
    struct Event {
        Kind kind;
        SocketError error;
        Arrival data;
    };

    void post(Event event);
    void scheduleDelivery();
    void deliver();
    qint32 bytesOffered() const;
    void released(qint64 cost);

    std::deque<Event> m_events;
    std::deque<Arrival> m_announced; // delivered to a handler, not yet taken
    Framing m_framing = Framing::Stream;
    qint64 m_bytesReceived = 0; // the bytes of the arrivals in m_events and m_announced
    qint64 m_cost = 0;          // what those arrivals cost, counted against the limit
    qint64 m_byteLimit = DefaultByteLimit;
    bool m_roomWanted = false;
    std::chrono::milliseconds m_timeSlice = DefaultTimeSlice;
    int m_holds = 0;
    quint64 m_holdsTaken = 0;
    bool m_delivering = false;
    bool m_deliveryScheduled = false;
};

} // namespace vk37::link
