#pragma once

// What arrives from the module, as vk37-sms prints it: the window's log line of every frame,
// or one JSON object with the frame's fields.

#include "protocol/frames.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace cli {

struct Frame {
    protocol::FrameKind kind;
    QString line; // the window's log line
    // A received SMS.
    QString time;
    QString number;
    QString text;
    // A failure: its sub-code, none when the frame ends after its kind.
    std::optional<QString> code;
};

// Every frame the bytes of one read hold, in order; none when nothing decodes.
std::vector<Frame> framesOfRead(const QByteArray &bytes);

// "sms", "acknowledgement", "failure", "unrecognised".
QString kindName(protocol::FrameKind kind);

// The frame as one line of compact JSON: kind, line, the fields of its kind, from, received.
QString jsonLine(const Frame &frame, const QString &from, const QDateTime &received);

// 2026-12-22T10:00:00.123+08:00: local time, milliseconds and the offset, +00:00 for UTC.
QString isoTime(const QDateTime &time);

} // namespace cli
