#include "module-emulator/printing.h"

#include "link/numeric_address.h"

namespace emulator {

QString quoted(QStringView text)
{
    QString result(1, u'"');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        case u'"':
            result += u"\\\"";
            continue;
        case u'\\':
            result += u"\\\\";
            continue;
        case u'\r':
            result += u"\\r";
            continue;
        case u'\n':
            result += u"\\n";
            continue;
        case u'\t':
            result += u"\\t";
            continue;
        default:
            break;
        }
        const bool pairStart =
            c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pairStart) {
            result += c;
            result += text[++i];
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.isSurrogate()) {
            result += QStringLiteral("\\u") +
                      QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0');
        } else {
            result += c;
        }
    }
    result += u'"';
    return result;
}

QString hexBytes(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString endpoint(const QHostAddress &address, quint16 port)
{
    const QString shown = net::numericAddress(address);
    return shown.contains(u':') ? QStringLiteral("[%1]:%2").arg(shown, QString::number(port))
                                : QStringLiteral("%1:%2").arg(shown, QString::number(port));
}

} // namespace emulator
