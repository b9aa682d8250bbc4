#pragma once

#include <QByteArray>
#include <QHostAddress>

namespace vk37::link {

// One read of a TCP stream or one datagram, with its sender as it was when the bytes came.
struct Arrival {
    QByteArray bytes;
    QHostAddress sender;
    quint16 senderPort = 0;

    // What an arrival costs against the receive bound beyond its bytes (its place in a queue,
    // its sender, the allocation), so that a flood of empty datagrams is bounded too.
    static constexpr qint64 Overhead = 128;
    static qint64 costOf(const QByteArray &bytes) { return bytes.size() + Overhead; }
};

} // namespace vk37::link
