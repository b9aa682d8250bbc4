/*
 * Sorts one read into an answer, an inbox entry or both. decodeRead() splits the bytes into
 * frames, and the first frame's kind decides: an SMS or an unrecognised frame returns early with
 * an entry alone, and only an answer goes on to have what follows it examined. No state is kept
 * between reads; the caller supplies whether a part is in flight.
 */
#include "sender/frame_router.h"

#include "protocol_qt/protocol_qt.h"

using protocol::FrameKind;
using protocol::qt::fromText;

namespace gateway::sender {

namespace {

// The code units an answer takes at the front of its read: "1"; "2" and its sub-code, or "2"
// alone at the end of the read.
qsizetype answerLength(const protocol::DecodedFrame &frame)
{
    return frame.kind == FrameKind::Failure && !frame.subCode.empty() ? 2 : 1;
}

store::InboxEntry smsEntry(const protocol::DecodedFrame &frame)
{
    store::InboxEntry entry;
    entry.kind = store::InboxKind::Sms;
    entry.from = fromText(frame.number);
    entry.time = fromText(frame.time);
    entry.text = fromText(frame.text);
    return entry;
}

store::InboxEntry rawEntry(store::InboxKind kind, const QByteArray &bytes)
{
    store::InboxEntry entry;
    entry.kind = kind;
    entry.raw = bytes;
    return entry;
}

} // namespace

RoutedRead routeRead(const QByteArray &bytes, bool partInFlight)
{
    RoutedRead read;
    std::vector<protocol::DecodedFrame> frames = protocol::qt::decodeRead(bytes);
    if (frames.empty()) {
        read.entry = rawEntry(store::InboxKind::Undecodable, bytes);
        return read;
    }
    const protocol::DecodedFrame &first = frames.front();
    switch (first.kind) {
    case FrameKind::ReceivedSms:
        read.entry = smsEntry(first);
        return read;
    case FrameKind::Unrecognised:
        read.entry = rawEntry(store::InboxKind::Unrecognised, bytes);
        return read;
    case FrameKind::Acknowledgement:
    case FrameKind::Failure:
        break;
    }
    // Two bytes to a code unit. A failure with its sub-code is 2 units, so 4 bytes: a read of 5
    // bytes decoded as one frame is not clean, and its last byte goes to the inbox raw.
    const qsizetype answerBytes = 2 * answerLength(first);
    read.answer = partInFlight ? RoutedRead::Answer::ToPartInFlight : RoutedRead::Answer::Stray;
    read.clean = frames.size() == 2 || bytes.size() == answerBytes;
    if (frames.size() == 2)
        read.entry = smsEntry(frames[1]);
    else if (!read.clean)
        read.entry = rawEntry(store::InboxKind::Unrecognised, bytes.mid(answerBytes));
    // Moved last, because `first` refers to this same element.
    read.frame = std::move(frames.front());
    return read;
}

} // namespace gateway::sender
