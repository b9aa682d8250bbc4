/*
 * A read is joined to what is held, tested, then either held again under a restarted timer or
 * emitted; the timeout and flush() send out that same buffer, and drop() empties it.
 */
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

void HeldRead::take(QByteArray bytes)
{
    m_timer.stop();
    QByteArray read = m_held.isEmpty() ? std::move(bytes) : std::exchange(m_held, {}) + bytes;
    if (protocol::endsInsideSmsHeader(protocol::qt::bytesOf(read))) {
        // Each read that leaves the header unfinished waits anew for the one after it.
        m_held = std::move(read);
        m_timer.start();
        return;
    }
    release(std::move(read));
}

void HeldRead::flush(const QByteArray &last)
{
    m_timer.stop();
    release(std::exchange(m_held, {}) + last);
}

void HeldRead::drop()
{
    m_timer.stop();
    m_held.clear();
}

void HeldRead::release(QByteArray bytes)
{
    // flush() may find nothing held and get no last bytes; an empty read is never emitted.
    if (!bytes.isEmpty())
        emit readReleased(bytes);
}

} // namespace vk37::link
