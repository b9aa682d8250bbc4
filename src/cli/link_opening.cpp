#include "cli/link_opening.h"

#include "link/address_text.h"

namespace cli {

void openLink(vk37::link::ModuleLink &link, const LinkOptions &options)
{
    using vk37::link::SocketProtocol;
    link.open(options.udp ? SocketProtocol::Udp : SocketProtocol::Tcp, options.host, options.port,
              options.localPort);
}

QString moduleName(const LinkOptions &options)
{
    return vk37::link::endpoint(options.host, options.port);
}

} // namespace cli
