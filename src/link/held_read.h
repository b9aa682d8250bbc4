#pragma once

// The reads of a TCP stream on their way to the handlers. Every read goes on as it came, one
// arrival each, but for one that ends inside the header of a received-SMS frame: that frame
// cannot be whole, its text begins after the header, so the read waits for the next one and
// goes on joined with it. When nothing more comes within the wait it goes on alone, as it came.
// What is held is never more than one header and an answer before it (a few hundred bytes).
//
// Datagrams are never held: each is one frame, whole.

#include "link/arrival.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace vk37::link {

class HeldRead : public QObject
{
    Q_OBJECT

public:
    static constexpr auto DefaultWait = std::chrono::milliseconds(200);

    explicit HeldRead(QObject *parent = nullptr);

    void setWait(std::chrono::milliseconds wait) { m_timer.setInterval(wait); }
    qint64 bytesHeld() const { return m_held.bytes.size(); }

    // One read of the stream.
    void take(Arrival read);
    // The stream ends: what is held goes on now, with the stream's last bytes after it.
    void flush(const Arrival &last = {});
    // Forgets what is held.
    void drop();

signals:
    // A read on its way, with its sender (the later one's, when two were joined).
    void released(const vk37::link::Arrival &read);

private:
    void release(Arrival read);

    Arrival m_held;
    QTimer m_timer;
};

} // namespace vk37::link
