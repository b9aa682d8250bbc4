/*
 * Queues a link's events and emits them as signals from the event loop. Each post appends an event
 * and schedules one deliver(), which pops events until none is left, a hold is taken or the time
 * slice is spent, and schedules another run for the rest. Announced data moves on to a second
 * queue, where takeData() collects it. Both queues count towards one cost, which decides when
 * posting reports full and when roomAgain() goes out.
 */
#include "link/event_queue.h"

#include <algorithm>
#include <limits>

namespace vk37::link {

EventQueue::Hold::Hold(EventQueue &queue) : m_queue(queue)
{
    ++m_queue.m_holds;
    // Never counted down, so deliver() notices even a hold that was taken and dropped within one
    // handler.
    ++m_queue.m_holdsTaken;
}

EventQueue::Hold::~Hold()
{
    if (--m_queue.m_holds == 0)
        m_queue.scheduleDelivery();
}

EventQueue::EventQueue(QObject *parent) : QObject(parent) {}

void EventQueue::postConnected()
{
    post({Kind::Connected, {}, {}});
}

void EventQueue::postConnectionClosed()
{
    post({Kind::ConnectionClosed, {}, {}});
}

void EventQueue::postError(const SocketError &error)
{
    post({Kind::Error, error, {}});
}

bool EventQueue::postData(const Arrival &arrival)
{
    m_bytesReceived += arrival.bytes.size();
    m_cost += Arrival::costOf(arrival.bytes);
    post({Kind::DataArrival, {}, arrival});
    return hasRoom();
}

bool EventQueue::setHeldApart(qint64 cost)
{
    m_heldApart = cost;
    // Frees nothing itself, but a smaller share held apart may already bring the total down to
    // half the limit.
    released(0);
    return hasRoom();
}

bool EventQueue::hasRoom()
{
    const bool room = m_cost + m_heldApart < m_byteLimit;
    // Remembers that a caller was told no; without this released() would never emit roomAgain().
    if (!room)
        m_roomWanted = true;
    return room;
}

std::optional<Arrival> EventQueue::takeData()
{
    if (m_announced.empty())
        return std::nullopt;
    Arrival taken = std::move(m_announced.front());
    m_announced.pop_front();
    // Summed per arrival, as postData() charged it: two reads of 100 bytes give back 456, not the
    // 328 their joined bytes would cost.
    qint64 cost = Arrival::costOf(taken.bytes);
    if (m_framing == Framing::Stream) {
        for (Arrival &later : m_announced) {
            cost += Arrival::costOf(later.bytes);
            taken.bytes += later.bytes;
            taken.sender = later.sender;
            taken.senderPort = later.senderPort;
        }
        m_announced.clear();
    }
    m_bytesReceived -= taken.bytes.size();
    released(cost);
    return taken;
}

void EventQueue::clear()
{
    m_events.clear();
    m_announced.clear();
    m_bytesReceived = 0;
    m_cost = 0;
    m_heldApart = 0;
    m_roomWanted = false;
}

void EventQueue::post(Event event)
{
    m_events.push_back(std::move(event));
    scheduleDelivery();
}

void EventQueue::scheduleDelivery()
{
    if (m_deliveryScheduled || m_holds > 0)
        return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(this, &EventQueue::deliver, Qt::QueuedConnection);
}

void EventQueue::deliver()
{
    m_deliveryScheduled = false;
    // A handler that runs its own event loop can bring a queued call here while the outer one is
    // still delivering.
    if (m_holds > 0 || m_delivering)
        return; // the hold's end, or the handler that runs now, delivers what waits

    m_delivering = true;
    const quint64 holdsBefore = m_holdsTaken;
    const auto sliceEnd = std::chrono::steady_clock::now() + m_timeSlice;
    while (!m_events.empty() && m_holds == 0) {
        // Taken out before its handler runs, since the handler may call clear() or post more.
        Event event = std::move(m_events.front());
        m_events.pop_front();
        switch (event.kind) {
        case Kind::Connected:
            emit connected();
            break;
        case Kind::ConnectionClosed:
            emit connectionClosed();
            break;
        case Kind::Error:
            emit error(event.error);
            break;
        case Kind::DataArrival:
            if (m_delivery == Delivery::Hand) {
                m_bytesReceived -= event.data.bytes.size();
                released(Arrival::costOf(event.data.bytes));
                emit arrived(event.data);
                break;
            }
            m_announced.push_back(std::move(event.data));
            emit dataArrival(bytesOffered());
            break;
        }
        // A handler that held the events (as one showing a notice does) ends the slice.
        if (m_holdsTaken != holdsBefore || std::chrono::steady_clock::now() >= sliceEnd)
            break;
    }
    m_delivering = false;
    if (!m_events.empty())
        scheduleDelivery();
}

// What GetData would give now.
qint32 EventQueue::bytesOffered() const
{
    qint64 bytes = 0;
    if (m_framing == Framing::Datagrams) {
        bytes = m_announced.empty() ? 0 : m_announced.front().bytes.size();
    } else {
        for (const Arrival &arrival : m_announced)
            bytes += arrival.bytes.size();
    }
    return static_cast<qint32>(std::min<qint64>(bytes, std::numeric_limits<qint32>::max()));
}

void EventQueue::released(qint64 cost)
{
    m_cost -= cost;
    // With a limit of 32 MiB, reading stops at 32 and resumes at 16, so the transports don't
    // toggle with every arrival taken.
    if (m_roomWanted && m_cost + m_heldApart <= m_byteLimit / 2) {
        m_roomWanted = false;
        QMetaObject::invokeMethod(this, &EventQueue::roomAgain, Qt::QueuedConnection);
    }
}

} // namespace vk37::link
