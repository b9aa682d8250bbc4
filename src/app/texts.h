#pragma once

// Every text the window shows of its own, in one place. The receive-log lines of the module's
// frames are in protocol/log_lines.h (the protocol code is free of Qt); the socket's error
// descriptions are in link/socket_errors.cpp.

#include <QString>

namespace texts {

inline const QString ApplicationTitle = QStringLiteral("VK37-Embed");

// Captions of the connection button.
inline const QString CaptionConnect = QStringLiteral("连接网络");
inline const QString CaptionDisconnect = QStringLiteral("断开网络");
inline const QString CaptionOpenUdp = QStringLiteral("开启UDP");
inline const QString CaptionCloseUdp = QStringLiteral("关闭UDP");

// Notices.
inline const QString LinkDown = QStringLiteral("网络连接已经断开，请重新连接！");
inline const QString MessageTooLong = QStringLiteral("短信内容超过700字，无法发送！");

inline QString splitNotice(qsizetype parts)
{
    return QStringLiteral("短信内容超长，将分%1条发送！").arg(parts);
}

// What a screen reader says of the lamp.
inline const QString LampOff = QStringLiteral("网络状态：未连接");
inline const QString LampOn = QStringLiteral("网络状态：已连接");

} // namespace texts
