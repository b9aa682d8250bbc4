#pragma once

// EventQueue: the way of a link's events from its transports to the face that tells them.
//
// - Order: every event waits in one queue, in the order it happened; each data event carries
//   its own arrival, so nothing that arrives is lost or merged into another event's bytes.
// - Hold: while a Hold exists nothing is delivered; a handler that takes one ends the slice.
// - Time slice: events are delivered from the event loop, one handler at a time, never nested
//   and never from inside a method of the link; after a few milliseconds the loop gets its turn
//   (to paint, to read the socket, to run timers) and delivery goes on at the next turn.
// - Bound: what waits is held up to a byte limit. postData() answers false once the queue is
//   full, and its owner pauses the transports; roomAgain() tells that it has drained to half.
// - Framing: over a stream, what a handler left is taken with what came next; datagrams are
//   taken one at a time.

#include "link/arrival.h"
#include "link/socket_errors.h"

#include <QObject>

#include <chrono>
#include <deque>
#include <optional>

namespace vk37::link {

class EventQueue : public QObject
{
    Q_OBJECT

public:
    enum class Framing {
        Stream,   // TCP: bytes are bytes; what was left is taken with what came next
        Datagrams // UDP: one datagram at a time, the oldest first
    };

    // How a data event reaches its face: announced with a count, its bytes taken when the
    // handler asks (the window's DataArrival and GetData), or handed over with its bytes.
    enum class Delivery { Announce, Hand };

    static constexpr qint64 DefaultByteLimit = 32 * 1024 * 1024;
    static constexpr auto DefaultTimeSlice = std::chrono::milliseconds(8);

    explicit EventQueue(QObject *parent = nullptr);

    void setFraming(Framing framing) { m_framing = framing; }
    void setDelivery(Delivery delivery) { m_delivery = delivery; }
    void setByteLimit(qint64 bytes) { m_byteLimit = bytes; }
    void setTimeSlice(std::chrono::milliseconds slice) { m_timeSlice = slice; }

    void postConnected();
    void postConnectionClosed();
    void postError(const SocketError &error);
    // False: the queue is full now, and nothing more should be read until roomAgain().
    [[nodiscard]] bool postData(const Arrival &arrival);
    // What a transport holds of its own, counted against the limit as if queued (datagrams
    // waiting for the module's address). False: nothing more should be read.
    [[nodiscard]] bool setHeldApart(qint64 cost);

    // Bytes of arrivals that are queued or announced and not yet taken.
    qint64 bytesReceived() const { return m_bytesReceived; }

    // Announced: the data of the events delivered so far that no one has taken: over a stream
    // all of it at once, the sender of its last read; datagrams one at a time. Nothing: nullopt.
    std::optional<Arrival> takeData();

    // Forgets every event and every arrival.
    void clear();

    class Hold
    {
    public:
        explicit Hold(EventQueue &queue);
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        EventQueue &m_queue;
    };

signals:
    void connected();
    void dataArrival(qint32 bytesTotal);           // Delivery::Announce
    void arrived(const vk37::link::Arrival &arrival); // Delivery::Hand
    void connectionClosed();
    void error(const vk37::link::SocketError &error);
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
    bool hasRoom();
    void released(qint64 cost);

    std::deque<Event> m_events;
    std::deque<Arrival> m_announced; // delivered to a handler, not yet taken
    Framing m_framing = Framing::Stream;
    Delivery m_delivery = Delivery::Announce;
    qint64 m_bytesReceived = 0; // the bytes of the arrivals in m_events and m_announced
    qint64 m_cost = 0;          // what those arrivals cost, counted against the limit
    qint64 m_heldApart = 0;
    qint64 m_byteLimit = DefaultByteLimit;
    bool m_roomWanted = false;
    std::chrono::milliseconds m_timeSlice = DefaultTimeSlice;
    int m_holds = 0;
    quint64 m_holdsTaken = 0;
    bool m_delivering = false;
    bool m_deliveryScheduled = false;
};

} // namespace vk37::link
