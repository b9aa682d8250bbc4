#pragma once

// Between Qt's types and the protocol's: QString is UTF-16 already, so a text converts by a
// copy; bytes are bytes.

#include "protocol/frames.h"
#include "protocol/outgoing.h"
#include "protocol/wire.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace protocol::qt {

inline Text toText(const QString &text)
{
    return text.toStdU16String();
}

inline QString fromText(TextView text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

inline QByteArray toByteArray(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

inline std::span<const std::uint8_t> bytesOf(const QByteArray &bytes)
{
    return {reinterpret_cast<const std::uint8_t *>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

// A frame as the link carries it, and back.
inline QByteArray wireBytes(TextView frame)
{
    return toByteArray(encodeWire(frame));
}

inline Text textOf(const QByteArray &bytes)
{
    return decodeWire(bytesOf(bytes));
}

// Every frame the bytes of one read hold, in order; none when nothing decodes.
inline std::vector<DecodedFrame> decodeRead(const QByteArray &bytes)
{
    return protocol::decodeRead(textOf(bytes));
}

// A text's line breaks as they go out: CR LF, a lone CR, a lone LF and the Unicode line and
// paragraph separators each become CR LF (and count two code units), as the window's text box
// gives them.
inline QString withWindowLineBreaks(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
            result += QStringView(u"\r\n");
        } else if (c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            result += QStringView(u"\r\n");
        } else {
            result += c;
        }
    }
    return result;
}

// A text's parts as the window cuts them, after its line breaks became CR LF; none when it
// needs more than ten.
inline std::optional<std::vector<Text>> splitText(const QString &text)
{
    return splitMessage(toText(withWindowLineBreaks(text)));
}

} // namespace protocol::qt
