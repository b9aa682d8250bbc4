#include "inbox/inbox_json.h"

#include "http/json.h"

namespace gateway::inbox {

namespace json = http::json;

QByteArray inboxEntryJson(const store::InboxEntry &e)
{
    json::Object object;
    object.add(u"id", e.id).add(u"kind", store::inboxKindName(e.kind));
    if (e.kind == store::InboxKind::Sms) {
        object.add(u"from", e.from).add(u"time", e.time).add(u"text", e.text);
        if (e.textCut)
            object.add(u"text_cut", true);
    } else {
        object.add(u"from", nullptr).add(u"time", nullptr).add(u"text", nullptr);
    }
    object.add(u"received", json::timeText(e.received)).add(u"module", e.module);
    if (e.kind != store::InboxKind::Sms)
        object.add(u"raw", QString::fromLatin1(e.raw.toHex()));
    return object.bytes();
}

} // namespace gateway::inbox
