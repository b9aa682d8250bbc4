/*
 * Carries socket events through one queue to Qt signals emitted from the event loop. Posting
 * appends an event and schedules a queued call of deliver(), which moves a data event's arrival
 * from m_events to m_announced just before its signal, where takeData() finds it. Cost is added on
 * posting and leaves only through takeData() or clear(), so data that was announced but not taken
 * still fills the limit.
 */
#include "link/event_gate.h"

#include <algorithm>
#include <limits>

namespace vk37::link {

EventGate::Hold::Hold(EventGate &gate) : m_gate(gate)
{
    // Holds nest through m_holds, while m_holdsTaken only grows: deliver() compares it to notice a
    // hold that a handler took and already gave back.
    ++m_gate.m_holds;
    ++m_gate.m_holdsTaken;
}

EventGate::Hold::~Hold()
{
    if (--m_gate.m_holds == 0)
        m_gate.scheduleDelivery();
}

EventGate::EventGate(QObject *parent) : QObject(parent) {}

void EventGate::postConnected()
{
    post({Kind::Connected, {}, {}});
}

void EventGate::postConnectionClosed()
{
    post({Kind::ConnectionClosed, {}, {}});
}

void EventGate::postError(const SocketError &error)
{
    post({Kind::Error, error, {}});
}

void EventGate::postData(Arrival arrival)
{
    m_bytesReceived += arrival.bytes.size();
    m_cost += costOf(arrival.bytes);
    post({Kind::DataArrival, {}, std::move(arrival)});
}

bool EventGate::hasRoom(qint64 more)
{
    // Only a refusal here arms roomAgain(); a transport that stops reading without asking gets no
    // signal.
    const bool room = m_cost + more < m_byteLimit;
    if (!room)
        m_roomWanted = true;
    return room;
}

std::optional<Arrival> EventGate::takeData()
{
    if (m_announced.empty())
        return std::nullopt;
    Arrival taken = std::move(m_announced.front());
    m_announced.pop_front();
    // Summed per arrival before the bytes are merged, as postData() charged it: three reads of 100
    // bytes give back 3 * 228 = 684, not 428.
    qint64 cost = costOf(taken.bytes);
    if (m_framing == Framing::Stream) {
        for (Arrival &later : m_announced) {
            cost += costOf(later.bytes);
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

void EventGate::clear()
{
    m_events.clear();
    m_announced.clear();
    m_bytesReceived = 0;
    m_cost = 0;
    m_roomWanted = false;
}

void EventGate::post(Event event)
{
    m_events.push_back(std::move(event));
    scheduleDelivery();
}

void EventGate::scheduleDelivery()
{
    if (m_deliveryScheduled || m_holds > 0)
        return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(this, &EventGate::deliver, Qt::QueuedConnection);
}

void EventGate::deliver()
{
    // Reset before any handler runs, so that an event posted by a handler can schedule the next
    // delivery.
    m_deliveryScheduled = false;
    if (m_holds > 0 || m_delivering)
        return; // the hold's end, or the handler that runs now, delivers what waits

    m_delivering = true;
    const quint64 holdsBefore = m_holdsTaken;
    const auto sliceEnd = std::chrono::steady_clock::now() + m_timeSlice;
    while (!m_events.empty() && m_holds == 0) {
        // Taken out of the queue before the signal, because the handler may post or clear() while
        // it runs.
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
            emit error(event.error.number, event.error.description);
            break;
        case Kind::DataArrival:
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
qint32 EventGate::bytesOffered() const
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

void EventGate::released(qint64 cost)
{
    m_cost -= cost;
    // Waiting for half the limit keeps transports from stopping and starting at each small read.
    // The signal is queued, so they don't read inside takeData().
    if (m_roomWanted && m_cost <= m_byteLimit / 2) {
        m_roomWanted = false;
        QMetaObject::invokeMethod(this, &EventGate::roomAgain, Qt::QueuedConnection);
    }
}

} // namespace vk37::link
