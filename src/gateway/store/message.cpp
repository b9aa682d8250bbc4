#include "store/message.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>

#include <array>

using namespace Qt::StringLiterals;

namespace gateway {

namespace {

constexpr std::array<const char *, MessageStateCount> StateNames = {
    "queued", "sending", "sent", "failed", "uncertain", "cancelled", "expired",
};
constexpr std::array<const char *, 3> KindNames = {"sms", "undecodable", "unrecognised"};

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
        if (e.text.at(end - 1).isHighSurrogate() && e.text.at(end).isLowSurrogate())
            --end;
        e.text.truncate(end);
        cut = true;
    }
    if (e.raw.size() > 2 * InboxTextLimit) {
        e.raw.truncate(2 * InboxTextLimit);
        cut = true;
    }
    e.textCut = e.textCut || cut;
    return cut;
}

QByteArray messageFingerprint(const QString &to, const QString &text, Priority priority,
                              std::optional<TimeMs> expiresAsGiven, const QString &pinnedModule)
{
    // Each field with its length, so that no two different submissions give the same bytes.
    QByteArray fields;
    QDataStream out(&fields, QIODevice::WriteOnly);
    out << to << text << qint32(priority) << bool(expiresAsGiven) << expiresAsGiven.value_or(0);
    if (!pinnedModule.isEmpty())
        out << pinnedModule;
    return QCryptographicHash::hash(fields, QCryptographicHash::Sha256);
}

} // namespace gateway
