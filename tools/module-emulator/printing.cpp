#include "module-emulator/printing.h"

#include "link/numeric_address.h"

using namespace Qt::StringLiterals;

namespace emulator {

QString hexBytes(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString endpoint(const QHostAddress &address, quint16 port)
{
    const QString shown = vk37::link::numericAddress(address);
    return shown.contains(u':') ? u"[%1]:%2"_s.arg(shown, QString::number(port))
                                : u"%1:%2"_s.arg(shown, QString::number(port));
}

} // namespace emulator
