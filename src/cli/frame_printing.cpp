/*
 * Writes a decoded frame as one line of compact JSON. jsonLine starts with the fields common to
 * all kinds, adds those of a received SMS or a failure, and takes its kind and time strings from
 * kindName and isoTime.
 */
#include "cli/frame_printing.h"

#include "protocol_qt/protocol_qt.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace cli {

using protocol::qt::fromText;

QString kindName(protocol::FrameKind kind)
{
    switch (kind) {
    case protocol::FrameKind::ReceivedSms:
        return u"sms"_s;
    case protocol::FrameKind::Acknowledgement:
        return u"acknowledgement"_s;
    case protocol::FrameKind::Failure:
        return u"failure"_s;
    case protocol::FrameKind::Unrecognised:
        break;
    }
    return u"unrecognised"_s;
}

QString jsonLine(const protocol::DecodedFrame &frame, const QString &from,
                 const QDateTime &received)
{
    QJsonObject object{{u"kind"_s, kindName(frame.kind)},
                       {u"line"_s, fromText(frame.line)},
                       {u"from"_s, from},
                       {u"received"_s, isoTime(received)}};
    if (frame.kind == protocol::FrameKind::ReceivedSms) {
        object.insert(u"time"_s, fromText(frame.time));
        object.insert(u"number"_s, fromText(frame.number));
        object.insert(u"text"_s, fromText(frame.text));
    } else if (frame.kind == protocol::FrameKind::Failure) {
        // null when the frame ends after its "2"
        object.insert(u"code"_s,
                      frame.subCode.empty() ? QJsonValue() : QJsonValue(fromText(frame.subCode)));
    }
    // Compact output has no line breaks of its own, and those inside a text are escaped, so the
    // frame stays on one line.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString isoTime(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    // The offset is the one in force at that moment, daylight saving included. 20700 seconds give
    // 345 minutes, written +05:45.
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString(u"yyyy-MM-dd'T'HH:mm:ss.zzz"_s) + (offset < 0 ? u'-' : u'+') +
           u"%1:%2"_s.arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

} // namespace cli
