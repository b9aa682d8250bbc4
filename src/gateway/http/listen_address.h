#pragma once

// Where the HTTP server listens (the gateway's one ListenAddress and its parser), and the
// refusal a server started by hand says when the rule keeps plain HTTP off that address.

#include "base/listen_address.h"

#include <QString>

namespace gateway::http {

using base::ListenAddress;
using base::parseListenAddress;

// Why the server may not listen there, or an empty string when it may (base::plainHttpRefused).
QString listenRefusal(const ListenAddress &where, bool tls, bool plainHttpAllowed);

} // namespace gateway::http
