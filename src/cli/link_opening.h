#pragma once

// How vk37-sms opens the link from its options: as the window's connection button does, TCP
// connecting to the module, UDP binding the local port and sending to the module.

#include "cli/options.h"
#include "link/module_link.h"

#include <QString>

namespace cli {

void openLink(vk37::link::ModuleLink &link, const LinkOptions &options);

// The module as typed: 127.0.0.1:1234.
QString moduleName(const LinkOptions &options);

} // namespace cli
