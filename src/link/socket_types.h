#pragma once

// The numbers of the socket control's Protocol and State properties.

#include <QtGlobal>

namespace vk37::link {

enum class SocketProtocol : int {
    Tcp = 0,
    Udp = 1,
};

// Any value but Closed, Connected and PeerClosed means: bound, busy connecting, or failed.
enum class SocketState : qint16 {
    Closed = 0,
    Bound = 1,         // UDP port open
    ResolvingHost = 4, // TCP: looking up the module's name
    Connecting = 6,
    Connected = 7,
    PeerClosed = 8, // the module closed the TCP connection
    Failed = 9,     // until the next Close
};

} // namespace vk37::link
