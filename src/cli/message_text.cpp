#include "cli/message_text.h"

#include "protocol/outgoing.h"
#include "protocol_qt/protocol_qt.h"

#include <QStringDecoder>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace cli {

std::optional<QString> textFromInput(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return std::nullopt;
    text = protocol::qt::withWindowLineBreaks(text);
    if (text.endsWith(u"\r\n"_s))
        text.chop(2);
    return text;
}

InputText readInputText(QIODevice &in)
{
    // Small reads, so that what cannot fit is seen within a few hundred bytes of where it
    // stops fitting; all that is ever held is ten parts' worth of UTF-8 and one read.
    constexpr qint64 ReadSize = 256;
    QByteArray bytes;
    for (;;) {
        const qsizetype before = bytes.size();
        bytes.resize(before + ReadSize);
        const qint64 read = in.read(bytes.data() + before, ReadSize);
        bytes.resize(before + std::max<qint64>(read, 0));
        if (read < 0)
            return {std::nullopt, true, in.errorString()};
        if (read == 0)
            break;
        // What is read so far, an unfinished sequence at its end left for the next read.
        QStringDecoder utf8(QStringDecoder::Utf8);
        QString text = protocol::qt::withWindowLineBreaks(utf8.decode(bytes));
        if (utf8.hasError())
            return {std::nullopt, true, {}};
        if (text.endsWith(u"\r\n"_s))
            text.chop(2); // were it the last line break, it would be dropped
        if (!protocol::splitMessage(protocol::qt::toText(text)))
            return {std::move(text), false, {}};
    }
    return {textFromInput(bytes), true, {}};
}

std::variant<std::vector<protocol::Text>, QString> messageParts(const QString &text,
                                                                const QString &source,
                                                                bool complete)
{
    if (text.isEmpty())
        return u"%1 is empty: there is nothing to send"_s.arg(source);
    auto parts = protocol::splitMessage(protocol::qt::toText(text));
    if (!parts) {
        return u"%1 needs %2 parts of at most %3 code units; at most %4 are sent"_s
            .arg(source, complete ? QString::number(partsNeeded(text))
                                  : u"more than %1"_s.arg(protocol::PartCount))
            .arg(protocol::PartLength)
            .arg(protocol::PartCount);
    }
    return std::move(*parts);
}

// As the message is split (the protocol's rule), however many parts there are; none for nothing.
qsizetype partsNeeded(const QString &text)
{
    return text.isEmpty() ? 0 : qsizetype(protocol::partEnds(protocol::qt::toText(text)).size());
}

} // namespace cli
