#pragma once

// The gateway's data as the store keeps it: messages to send, the inbox of what the module
// reported, and the names of their states and kinds as clients see them.
//
// Times are UTC milliseconds since the epoch (TimeMs), stored as BIGINT.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gateway::store {

using TimeMs = qint64;

// queued -> sending -> sent | failed | uncertain | expired; queued -> cancelled.
enum class MessageState { Queued, Sending, Sent, Failed, Uncertain, Cancelled, Expired };
constexpr int MessageStateCount = 7;

enum class Priority { Normal, High };

// A module's name (--name, and a submission's "module"): 1 to this many printable characters.
constexpr qsizetype LongestModuleName = 128;

// "queued", "sending", ...: the names clients and the store's rows use.
QString stateName(MessageState state);
std::optional<MessageState> stateFromName(QStringView name);
QString priorityName(Priority priority);
std::optional<Priority> priorityFromName(QStringView name);

// Nothing more happens to a message in a final state unless an operator retries it: every state
// but queued and sending. An uncertain message is final too: it is never sent again by itself.
bool isFinal(MessageState state);

struct Message {
    qint64 id = 0;
    QString to;
    QString text; // as stored: its line breaks CR LF (NewMessage::withText)
    MessageState state = MessageState::Queued;
    Priority priority = Priority::Normal;
    int parts = 0;
    // Where each part ends in the text, as it was cut when it was submitted; empty for a row
    // stored before the cuts were kept (cut when it is sent, as it was then).
    std::vector<qsizetype> partEnds;
    int partsAcknowledged = 0; // parts 0 .. partsAcknowledged - 1 are never handed over again
    int attempts = 0;          // tries of the current part (the one at partsAcknowledged)
    QString error;             // the last failure or the reason for uncertain; null when none
    TimeMs created = 0;
    TimeMs updated = 0;
    TimeMs expires = 0;
    TimeMs notBefore = 0; // a retry's backoff: not handed over before this time
    // While sending: the part handed to the module whose answer is awaited (== partsAcknowledged).
    std::optional<int> partInFlight;
    // The module that had the message's last part in flight; null before any.
    QString module;
    // Only this module may send it; null for any module (a fleet's choice, unused by one gateway).
    QString pinnedModule;
    // Why a queued message waits, when the store can tell (in a fleet: its pinned module is not
    // connected); null otherwise. Not kept: told as it is read.
    QString waiting;
    // Counts the message's claims: the send loop's changes name the one they are made under, so
    // that a gateway whose hold lapsed (in a fleet) changes nothing.
    qint64 leaseEpoch = 0;
};

// A message as submitted, before the store gives it an id.
struct NewMessage {
    // The way in: the text with its line breaks made CR LF (as the window's text box gives
    // them), cut into its parts by the protocol's rule, the parts counted; none when it needs
    // more than ten. The rest is the caller's to fill in.
    static std::optional<NewMessage> withText(const QString &text);

    QString to;
    QString text;
    Priority priority = Priority::Normal;
    int parts = 1; // as the protocol splits the text (1 to 10)
    // Where each part ends in the text (withText's); empty: the text is cut when it is sent.
    std::vector<qsizetype> partEnds;
    TimeMs expires; // absolute: as given, or --max-age after the submission
    QString pinnedModule;
    // Optional (null: none). The same key with the same fingerprint gives the message made
    // first; with another fingerprint it is refused. Kept for keyKeep after the commit.
    QString idempotencyKey;
    QByteArray fingerprint;
    std::chrono::milliseconds keyKeep = std::chrono::hours(24);
};

// The parts of a stored message as the module is given them: cut where they were cut when it
// was submitted, or for an old row (no cuts kept) by the protocol's rule now; none when the cuts
// kept do not fit the text or the parts it was stored with.
std::optional<std::vector<std::u16string>> storedParts(const Message &message);

// The cuts as the store keeps them ("70,140,151"), and back; none from a text that is not that.
QString partEndsText(const std::vector<qsizetype> &ends);
std::optional<std::vector<qsizetype>> partEndsFromText(const QString &text);

// The fingerprint of a submission's fields as the client gave them: the same fields give the same
// bytes. `expires` is the client's own (none when it gave none), never the default filled in,
// so that the same request sent again later still matches. A message pinned to a module has its
// module among the fields (one that is not keeps the bytes it always had).
QByteArray messageFingerprint(const QString &to, const QString &text, Priority priority,
                              std::optional<TimeMs> expiresAsGiven,
                              const QString &pinnedModule = QString());

enum class InboxKind { Sms, Undecodable, Unrecognised };
QString inboxKindName(InboxKind kind); // "sms", "undecodable", "unrecognised"
std::optional<InboxKind> inboxKindFromName(QStringView name);

// The longest text an inbox entry keeps, in UTF-16 code units; a longer one is cut (never inside
// a surrogate pair) and says so.
constexpr qsizetype InboxTextLimit = 64 * 1024;

struct InboxEntry {
    qint64 id = 0; // given by the store, in commit order
    InboxKind kind = InboxKind::Sms;
    QString from; // sms: the sender
    QString time; // sms: the module's own time text, as it sent it
    QString text; // sms: the text, at most InboxTextLimit code units
    bool textCut = false;
    QByteArray raw; // undecodable, unrecognised: the frame's bytes
    TimeMs received = 0;
    QString module;
    bool hookPending = false; // the receive hook has not yet run for it
};

// The inbox's one cut: the text to InboxTextLimit code units (never between the halves of a
// surrogate pair), the raw bytes to as many bytes as such a text takes (2 × InboxTextLimit); an
// entry cut says so in textCut. True when something was cut now.
bool cutToInboxLimit(InboxEntry &entry);

} // namespace gateway::store
