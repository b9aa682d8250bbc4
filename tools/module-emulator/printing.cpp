#include "module-emulator/printing.h"

namespace emulator {

QString hexBytes(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

} // namespace emulator
