#pragma once

// What arrives from the module, as vk37-sms prints it: the window's log line of every frame,
// or one JSON object with the frame's fields.

#include "protocol/frames.h"

#include <QDateTime>
#include <QString>

namespace cli {

// "sms", "acknowledgement", "failure", "unrecognised".
QString kindName(protocol::FrameKind kind);

// The frame as one line of compact JSON: kind, line, the fields of its kind, from, received.
QString jsonLine(const protocol::DecodedFrame &frame, const QString &from,
                 const QDateTime &received);

// 2026-12-22T10:00:00.123+08:00: local time, milliseconds and the offset, +00:00 for UTC.
QString isoTime(const QDateTime &time);

} // namespace cli
