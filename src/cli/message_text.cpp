#include "cli/message_text.h"

#include "protocol/outgoing.h"
#include "protocol_qt/protocol_qt.h"

#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace cli {

QString withWindowLineBreaks(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
            result += u"\r\n"_s;
        } else if (c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            result += u"\r\n"_s;
        } else {
            result += c;
        }
    }
    return result;
}

std::optional<QString> textFromInput(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return std::nullopt;
    text = withWindowLineBreaks(text);
    if (text.endsWith(u"\r\n"_s))
        text.chop(2);
    return text;
}

std::variant<std::vector<protocol::Text>, QString> messageParts(const QString &text,
                                                                const QString &source)
{
    if (text.isEmpty())
        return u"%1 is empty: there is nothing to send"_s.arg(source);
    auto parts = protocol::splitMessage(protocol::qt::toText(text));
    if (!parts) {
        return u"%1 has %2 code units: more than %3 parts of %4 hold (at most %5 go out)"_s
            .arg(source)
            .arg(text.size())
            .arg(protocol::PartCount)
            .arg(protocol::PartLength)
            .arg(protocol::MaxMessageLength);
    }
    return std::move(*parts);
}

} // namespace cli
