/*
 * Turns message data into the forms the store's rows and clients use, and back. States and inbox
 * kinds go through name tables indexed by enum value. A submission's text is normalised and cut
 * once in withText, its cuts can travel as comma-separated text, and storedParts later slices the
 * same text at them. Nothing here keeps state between calls, and input that does not fit comes
 * back as nullopt, not as an exception.
 */
#include "store/message.h"

#include "protocol/outgoing.h"
#include "protocol_qt/protocol_qt.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>

#include <array>

using namespace Qt::StringLiterals;

namespace gateway::store {

namespace {

// Indexed by MessageState, so the order must follow the enum's; rows hold these words, so renaming
// one orphans rows already written.
constexpr std::array<const char *, MessageStateCount> StateNames = {
    "queued", "sending", "sent", "failed", "uncertain", "cancelled", "expired",
};
constexpr std::array<const char *, 3> KindNames = {"sms", "undecodable", "unrecognised"};

// The position of the match becomes the enum value; the comparison is exact, case included.
template <typename Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<const char *, N> &names, QStringView name)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (name == QLatin1StringView(names[i]))
            return Enum(i);
    }
    return std::nullopt;
}

} // namespace

QString stateName(MessageState state)
{
    return QString::fromLatin1(StateNames[std::size_t(state)]);
}

std::optional<MessageState> stateFromName(QStringView name)
{
    return fromName<MessageState>(StateNames, name);
}

QString priorityName(Priority priority)
{
    return priority == Priority::High ? u"high"_s : u"normal"_s;
}

std::optional<Priority> priorityFromName(QStringView name)
{
    if (name == u"normal")
        return Priority::Normal;
    if (name == u"high")
        return Priority::High;
    return std::nullopt;
}

// Defined by exclusion: a state added to the enum counts as final unless it is named here.
bool isFinal(MessageState state)
{
    return state != MessageState::Queued && state != MessageState::Sending;
}

QString inboxKindName(InboxKind kind)
{
    return QString::fromLatin1(KindNames[std::size_t(kind)]);
}

std::optional<InboxKind> inboxKindFromName(QStringView name)
{
    return fromName<InboxKind>(KindNames, name);
}

bool cutToInboxLimit(InboxEntry &e)
{
    bool cut = false;
    if (e.text.size() > InboxTextLimit) {
        qsizetype end = InboxTextLimit;
        // Reading at(end) is in range because the text is longer than the limit. With a pair at
        // 65535 and 65536, the cut moves to 65535 and drops both halves.
        if (e.text.at(end - 1).isHighSurrogate() && e.text.at(end).isLowSurrogate())
            --end;
        e.text.truncate(end);
        cut = true;
    }
    if (e.raw.size() > 2 * InboxTextLimit) {
        e.raw.truncate(2 * InboxTextLimit);
        cut = true;
    }
    // An entry cut earlier stays marked, though a second call cuts nothing and returns false.
    e.textCut = e.textCut || cut;
    return cut;
}

std::optional<NewMessage> NewMessage::withText(const QString &text)
{
    NewMessage m;
    // Line breaks are made first, since they change the length and the cuts must index the text as
    // stored.
    m.text = protocol::qt::withWindowLineBreaks(text);
    const std::vector<std::size_t> ends = protocol::partEnds(protocol::qt::toText(m.text));
    if (ends.size() > protocol::PartCount)
        return std::nullopt;
    m.parts = int(ends.size());
    m.partEnds.assign(ends.begin(), ends.end());
    return m;
}

std::optional<std::vector<std::u16string>> storedParts(const Message &message)
{
    if (message.partEnds.empty()) {
        const auto parts = protocol::qt::splitText(message.text);
        if (!parts || int(parts->size()) != message.parts)
            return std::nullopt;
        return parts;
    }
    // An earlier cut count or length that disagrees would shift the parts that partsAcknowledged
    // counts.
    if (int(message.partEnds.size()) != message.parts || message.partEnds.back() != message.text.size())
        return std::nullopt;
    std::vector<std::u16string> parts;
    qsizetype start = 0;
    for (const qsizetype end : message.partEnds) {
        if (end < start || end - start > qsizetype(protocol::PartLength))
            return std::nullopt;
        // Cuts 70, 140, 151 give slices of 70, 70 and 11 code units.
        parts.push_back(protocol::qt::toText(message.text.sliced(start, end - start)));
        start = end;
    }
    return parts;
}

QString partEndsText(const std::vector<qsizetype> &ends)
{
    if (ends.empty())
        return {};
    QStringList numbers;
    for (const qsizetype end : ends)
        numbers << QString::number(end);
    return numbers.join(u',');
}

std::optional<std::vector<qsizetype>> partEndsFromText(const QString &text)
{
    std::vector<qsizetype> ends;
    // An empty text splits into one empty piece, which is no number, so it gives none rather than
    // an empty list. Ascending order is not checked here but in storedParts.
    for (const QStringView number : QStringView(text).split(u',')) {
        bool ok = false;
        const qsizetype end = number.toLongLong(&ok);
        if (!ok || end < 0)
            return std::nullopt;
        ends.push_back(end);
    }
    return ends;
}

QByteArray messageFingerprint(const QString &to, const QString &text, Priority priority,
                              std::optional<TimeMs> expiresAsGiven, const QString &pinnedModule)
{
    // Each field with its length, so that no two different submissions give the same bytes.
    QByteArray fields;
    QDataStream out(&fields, QIODevice::WriteOnly);
    // The flag keeps "no expiry given" apart from an expiry of 0. Changing the order or types here
    // would make a repeated key mismatch its stored fingerprint.
    out << to << text << qint32(priority) << bool(expiresAsGiven) << expiresAsGiven.value_or(0);
    if (!pinnedModule.isEmpty())
        out << pinnedModule;
    return QCryptographicHash::hash(fields, QCryptographicHash::Sha256);
}

} // namespace gateway::store
