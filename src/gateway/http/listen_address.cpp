/*
 * Puts the verdict of base::plainHttpRefused into words: empty when listening is allowed,
 * otherwise a message naming the address and the options that help.
 */
#include "http/listen_address.h"

using namespace Qt::StringLiterals;

namespace gateway::http {

QString listenRefusal(const ListenAddress &where, bool tls, bool plainHttpAllowed)
{
    if (!base::plainHttpRefused(where, tls, plainHttpAllowed))
        return {};
    return u"--listen %1 is not a loopback address: it needs --tls-cert and "
           "--tls-key, or --plain-http to serve plain HTTP there"_s.arg(where.toString());
}

} // namespace gateway::http
