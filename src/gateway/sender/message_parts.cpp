/*
 * Converts line breaks before splitting, since an added CR takes room and can move a part's
 * boundary.
 */
#include "sender/message_parts.h"

#include "cli/message_text.h"
#include "protocol/outgoing.h"
#include "protocol_qt/protocol_qt.h"

namespace gateway {

std::optional<std::vector<protocol::Text>> messageParts(const QString &text)
{
    return protocol::splitMessage(protocol::qt::toText(cli::withWindowLineBreaks(text)));
}

} // namespace gateway
