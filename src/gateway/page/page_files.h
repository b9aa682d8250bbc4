#pragma once

// The gateway's page: "/" and the files it loads, served from the program's resources. They
// need no token (they hold nothing of the store); every call the page makes to the API carries
// the token the operator typed.
//
// Each answer carries a policy that lets the page load nothing but these files (no inline script
// or style, nothing from another host, no framing), its Content-Type with no sniffing, and no
// Referer. The files are revalidated on every load (Cache-Control: no-cache) against an ETag
// made from their bytes, so a browser never runs an old script against a newer gateway and an
// unchanged file costs a 304.

#include "http/router.h"

namespace gateway::page {

// GET and HEAD of "/" and of each file the page loads; any other path stays the router's 404.
void addRoutes(http::Router &router);

} // namespace gateway::page
