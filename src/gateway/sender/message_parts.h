#pragma once

// A message's text as the module gets it: every line break as CR LF, as vk37-sms sends it, then
// cut into parts exactly as the window cuts them. The submission counts its parts with this,
// and the send loop sends them, so the two never disagree.

#include "protocol/wire.h"

#include <QString>

#include <optional>
#include <vector>

namespace gateway {

// The parts in sending order; none when the text needs more than ten. An empty text is one
// empty part (the submission refuses it before).
std::optional<std::vector<protocol::Text>> messageParts(const QString &text);

} // namespace gateway
