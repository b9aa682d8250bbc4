/*
 * Duplicates the connected socket's descriptor and later asks the kernel for its TCP state;
 * elsewhere than on Linux the methods do nothing and wasReset() is false.
 */
#include "link/reset_probe.h"

#if defined(Q_OS_LINUX)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vk37::link {

#if defined(Q_OS_LINUX)

void ResetProbe::watch(qintptr socketDescriptor)
{
    // An earlier duplicate is closed first, or its descriptor would leak.
    release();
    if (socketDescriptor >= 0)
        m_descriptor = ::dup(static_cast<int>(socketDescriptor));
}

bool ResetProbe::wasReset() const
{
    if (m_descriptor < 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    // A failed query counts as no reset.
    if (::getsockopt(m_descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    return info.tcpi_state == TCP_CLOSE;
}

void ResetProbe::release()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

#else

void ResetProbe::watch(qintptr) {}
bool ResetProbe::wasReset() const
{
    return false;
}
void ResetProbe::release() {}

#endif

} // namespace vk37::link
