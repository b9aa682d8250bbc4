#pragma once

// The API's resources as clients read them: a message in JSON (an inbox entry's is the inbox's,
// inbox/inbox_json.h), and the times the API writes and reads (UTC, ISO 8601).

#include "http/json.h"
#include "store/message.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace gateway::api {

// "2026-12-24T10:00:00Z": whole seconds (a part of a second is dropped), UTC.
using http::json::timeText;

// A time as a client gives one: "2026-12-24T12:00:00Z", with an optional fraction of a second
// (kept to the millisecond) and "Z" or "+00:00" for UTC; 't' and 'z' in either case. nullopt
// for anything else, and for a date or time of day that does not exist.
std::optional<store::TimeMs> parseUtcTime(QStringView text);

// {"id": 17, "to": ..., "text": ..., "state": ..., "priority": ..., "parts": 3,
//  "parts_acknowledged": 0, "attempts": 0, "error": null, "created": ..., "updated": ...,
//  "expires": ...}
QByteArray messageJson(const store::Message &message);

} // namespace gateway::api
