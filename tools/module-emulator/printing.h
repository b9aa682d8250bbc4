#pragma once

// How the emulator writes texts and bytes on its one-line reports.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringView>

namespace emulator {

// The text in double quotes, written so that the line stays one line and reads back as the same
// text in a command: \" \\ \r \n \t, and \uXXXX for other control characters and for a half of
// a surrogate pair that stands alone.
QString quoted(QStringView text);

// "30 00 31 00": two upper-case hex digits a byte, one blank between.
QString hexBytes(const QByteArray &bytes);

// 127.0.0.1:5000; an IPv4 peer of an IPv6 socket shows as IPv4.
QString endpoint(const QHostAddress &address, quint16 port);

} // namespace emulator
