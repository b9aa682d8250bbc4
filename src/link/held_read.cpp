#include "link/held_read.h"

#include "protocol/frames.h"
#include "protocol_qt/protocol_qt.h"

namespace vk37::link {

HeldRead::HeldRead(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(DefaultWait);
    connect(&m_timer, &QTimer::timeout, this, [this] { flush(); });
}

namespace {

// The held read with the next after it, from the next one's sender.
Arrival joined(Arrival held, Arrival next)
{
    if (held.bytes.isEmpty())
        return next;
    next.bytes.prepend(held.bytes);
    return next;
}

} // namespace

void HeldRead::take(Arrival read)
{
    m_timer.stop();
    read = joined(std::exchange(m_held, {}), std::move(read));
    if (protocol::endsInsideSmsHeader(protocol::qt::bytesOf(read.bytes))) {
        // Each read that leaves the header unfinished waits anew for the one after it.
        m_held = std::move(read);
        m_timer.start();
        return;
    }
    release(std::move(read));
}

void HeldRead::flush(const Arrival &last)
{
    m_timer.stop();
    if (last.bytes.isEmpty())
        release(std::exchange(m_held, {}));
    else
        release(joined(std::exchange(m_held, {}), last));
}

void HeldRead::drop()
{
    m_timer.stop();
    m_held = {};
}

void HeldRead::release(Arrival read)
{
    if (!read.bytes.isEmpty())
        emit released(read);
}

} // namespace vk37::link
