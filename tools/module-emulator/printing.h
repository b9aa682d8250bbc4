#pragma once

// How the emulator writes bytes and peers on its one-line reports (texts: quoting.h).

#include <QByteArray>
#include <QHostAddress>
#include <QString>

namespace emulator {

// "30 00 31 00": two upper-case hex digits a byte, one blank between.
QString hexBytes(const QByteArray &bytes);

// 127.0.0.1:5000; an IPv4 peer of an IPv6 socket shows as IPv4.
QString endpoint(const QHostAddress &address, quint16 port);

} // namespace emulator
