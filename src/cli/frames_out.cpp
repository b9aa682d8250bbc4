/*
 * Turns the bytes of one read into frames, and a frame into one line of compact JSON. framesOfRead
 * decodes the bytes to text and the text to a frame; withFields then cuts the fields of a received
 * SMS or a failure out of that same text by position. The resulting Frame owns copies of its
 * strings, so jsonLine can run after the read's text is gone.
 */
#include "cli/frames_out.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace cli {

namespace {

QString fromText(protocol::TextView text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The fields of a frame whose kind and line are known. A received SMS has its fields where
// its length fields put them; they read, since the frame decoded.
Frame withFields(protocol::TextView frame, const protocol::DecodedFrame &decoded)
{
    Frame result{decoded.kind, fromText(decoded.line), {}, {}, {}, std::nullopt};
    if (decoded.kind == protocol::FrameKind::ReceivedSms) {
        // Positions count from 1. With nl 11 and tl 14, the number fills 4 to 14, the time's
        // length 15 and 16, the time 17 to 30, and the text starts at 31.
        const auto nl = static_cast<std::size_t>(
            protocol::readLengthField(protocol::frameField(frame, 2, 2)).value_or(0));
        result.number = fromText(protocol::frameField(frame, 4, nl));
        const auto tl = static_cast<std::size_t>(
            protocol::readLengthField(protocol::frameField(frame, 4 + nl, 2)).value_or(0));
        result.time = fromText(protocol::frameField(frame, 6 + nl, tl));
        // The text has no length field and runs to the frame's end; substr counts from 0, hence
        // the minus 1 below. A frame that ends with its time leaves the text empty.
        const std::size_t textStart = 6 + nl + tl;
        if (textStart <= frame.size())
            result.text = fromText(frame.substr(textStart - 1));
    } else if (decoded.kind == protocol::FrameKind::Failure) {
        const protocol::TextView code = protocol::frameField(frame, 2, 1);
        // An absent sub-code stays nullopt, which jsonLine writes as null rather than as an empty
        // string.
        if (!code.empty())
            result.code = fromText(code);
    }
    return result;
}

} // namespace

std::vector<Frame> framesOfRead(const QByteArray &bytes)
{
    const protocol::Text text =
        protocol::decodeWire({reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                              static_cast<std::size_t>(bytes.size())});
    std::vector<Frame> frames;
    if (const auto decoded = protocol::decodeFrame(text))
        frames.push_back(withFields(text, *decoded));
    return frames;
}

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

QString jsonLine(const Frame &frame, const QString &from, const QDateTime &received)
{
    QJsonObject object{{u"kind"_s, kindName(frame.kind)},
                       {u"line"_s, frame.line},
                       {u"from"_s, from},
                       {u"received"_s, isoTime(received)}};
    if (frame.kind == protocol::FrameKind::ReceivedSms) {
        object.insert(u"time"_s, frame.time);
        object.insert(u"number"_s, frame.number);
        object.insert(u"text"_s, frame.text);
    } else if (frame.kind == protocol::FrameKind::Failure) {
        object.insert(u"code"_s, frame.code ? QJsonValue(*frame.code) : QJsonValue());
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString isoTime(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const int offset = local.offsetFromUtc();
    // The sign is written apart, so the digits come from the absolute offset: -12600 seconds give
    // 210 minutes and -03:30.
    const int minutes = std::abs(offset) / 60;
    return local.toString(u"yyyy-MM-dd'T'HH:mm:ss.zzz"_s) + (offset < 0 ? u'-' : u'+') +
           u"%1:%2"_s.arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

} // namespace cli
