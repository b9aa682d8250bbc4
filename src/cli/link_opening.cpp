#include "cli/link_opening.h"

#include "link/address_text.h"
#include "link/socket_errors.h"

using namespace Qt::StringLiterals;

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

QString failureText(const LinkOptions &options, const vk37::link::ModuleLink &link,
                    const vk37::link::SocketError &error)
{
    // localPort is the port asked for: "UDP port 1000: ..." with the default.
    const QString where =
        link.bindRefused() ? u"UDP port %1"_s.arg(options.localPort) : moduleName(options);
    return where + u": "_s + vk37::link::errors::userText(error);
}

QString endText(const LinkOptions &options, const vk37::link::ModuleLink &link,
                const std::optional<vk37::link::SocketError> &error)
{
    if (error)
        return failureText(options, link, *error);
    return moduleName(options) + u": the module closed the connection"_s;
}

} // namespace cli
