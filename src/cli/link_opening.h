#pragma once

// How vk37-sms opens the link from its options: as the window's connection button does, TCP
// connecting to the module, UDP binding the local port and sending to the module.

#include "cli/options.h"
#include "link/module_link.h"

#include <QString>

#include <optional>

namespace cli {

void openLink(vk37::link::ModuleLink &link, const LinkOptions &options);

// The module as typed: 127.0.0.1:1234.
QString moduleName(const LinkOptions &options);

// A failure of the link as an error line names it, the way ssh and curl do: the module as typed,
// or the local UDP port that could not be bound: 127.0.0.1:1234: 错误10061:Connection refused.
QString failureText(const LinkOptions &options, const vk37::link::ModuleLink &link,
                    const vk37::link::SocketError &error);

// How an opening ended, as an error line: failureText() for a failure, or
// "127.0.0.1:1234: the module closed the connection" (none: the module closed it).
QString endText(const LinkOptions &options, const vk37::link::ModuleLink &link,
                const std::optional<vk37::link::SocketError> &error);

} // namespace cli
