/*
 * Builds frames by hand: wireSendFrame puts the whole frame together as text, digits included, and
 * wire turns it into bytes in one go.
 */
#include "support/wire_bytes.h"

QByteArray wire(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (const QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

QByteArray wireSendFrame(const QString &number, const QString &part)
{
    // The length field digit by digit, most significant first, padded to two digits.
    QString length;
    // A size of 12 yields 2, then 1 in front of it; an empty number skips the loop and ends as
    // "00".
    for (qsizetype rest = number.size(); rest > 0; rest /= 10)
        length.prepend(QChar(u'0' + static_cast<char16_t>(rest % 10)));
    while (length.size() < 2)
        length.prepend(u'0');
    return wire(QString(u'0') + length + number + part);
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}
