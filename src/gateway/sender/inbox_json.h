#pragma once

// An inbox entry as one JSON object, as clients and the receive hook get it:
//   {"id": 5, "kind": "sms", "from": "10086", "time": "the module's time text", "text": "...",
//    "received": "2026-12-24T10:00:00Z", "module": "NAME"}
// the kinds undecodable and unrecognised with "raw" (their bytes in hex) and from, time and
// text null; "cut": true when the text (or the bytes) were cut to the inbox's limit.
//
// Strings carry every code unit as it is (in UTF-8), except the quote, the backslash and the
// control characters, which are escaped, and NUL and lone surrogates, written \u0000 and
// \ud800: so any text survives the trip, whatever the module sent.

#include "store/message.h"

#include <QByteArray>
#include <QString>

namespace gateway {

// A JSON string literal, quotes included.
QByteArray jsonString(QStringView text);
// UTC, to the second: 2026-12-24T10:00:00Z
QByteArray jsonTime(TimeMs time);

QByteArray inboxEntryJson(const InboxEntry &entry);

} // namespace gateway
