#pragma once

// How the emulator writes bytes on its one-line reports (texts: quoting.h; peers:
// link/address_text.h).

#include <QByteArray>
#include <QString>

namespace emulator {

// "30 00 31 00": two upper-case hex digits a byte, one blank between.
QString hexBytes(const QByteArray &bytes);

} // namespace emulator
