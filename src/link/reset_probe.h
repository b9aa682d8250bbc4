#pragma once

// Whether the module reset the TCP connection or closed it. Qt reports both alike, as
// RemoteHostClosedError (it reads a reset as the end of the stream), and has let its socket go by
// the time it tells. A second descriptor of the same socket, taken once connected, keeps the
// connection's state to be read then: on Linux a reset has closed it, while after the module's
// close our end is still open. Elsewhere every reset is told as a close.
//
// The second descriptor keeps the connection open: release it whenever Qt lets its own go.

#include <QtGlobal>

namespace vk37::link {

class ResetProbe
{
public:
    ResetProbe() = default;
    ~ResetProbe() { release(); }
    ResetProbe(const ResetProbe &) = delete;
    ResetProbe &operator=(const ResetProbe &) = delete;

    void watch(qintptr socketDescriptor);
    bool wasReset() const;
    void release();

private:
    int m_descriptor = -1;
};

} // namespace vk37::link
