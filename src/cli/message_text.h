#pragma once

// The text of a message as vk37-sms takes it: from --text or standard input, with the window's
// line breaks, cut into parts by the same rules as the window.

#include "protocol/wire.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <optional>
#include <variant>
#include <vector>

namespace cli {


// Standard input as a message: UTF-8 (a byte-order mark skipped), one final line break
// dropped, line breaks as the window's. None when the bytes are not UTF-8.
std::optional<QString> textFromInput(const QByteArray &bytes);

// Standard input read as textFromInput takes it, but only as long as it may fit: reading stops
// as soon as the text read so far needs more than ten parts, whatever still comes.
struct InputText {
    std::optional<QString> text; // none: not UTF-8, or not readable
    bool complete = true;        // false: reading stopped early, and `text` is its start
    QString readError;           // why standard input could not be read
};
InputText readInputText(QIODevice &in);

// The parts a text goes out in, or why it cannot go (empty, or longer than ten parts hold);
// `source` names where the text came from, for the error. A text not `complete` is the start
// of one: when it needs more than ten parts, so does the whole.
std::variant<std::vector<protocol::Text>, QString> messageParts(const QString &text,
                                                                const QString &source,
                                                                bool complete = true);

// How many parts the text is split into, however many that is.
qsizetype partsNeeded(const QString &text);

} // namespace cli
