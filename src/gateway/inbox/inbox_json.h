#pragma once

// An inbox entry as one JSON object, as GET /v1/inbox, the webhooks' data and the receive hook's
// standard input all give it:
//   {"id":5,"kind":"sms","from":"10086","time":"the module's time text","text":"...",
//    "received":"2026-12-24T10:00:00Z","module":"NAME"}
// "text_cut":true follows the text when it was cut to the inbox's limit (InboxTextLimit, 64 Ki
// UTF-16 code units). The kinds undecodable and unrecognised have from, time and text null and
// "raw", their bytes in hex. Strings as the API writes them (http/json.h): any text survives.

#include "store/message.h"

#include <QByteArray>

namespace gateway::inbox {

QByteArray inboxEntryJson(const store::InboxEntry &entry);

} // namespace gateway::inbox
