#pragma once

// Every text the window shows of its own, in one place, kept as protocol/log_lines.h keeps the
// receive-log lines of the module's frames: constant views, shown through fromText(). The
// socket's error descriptions are in link/socket_errors.cpp.

#include <QString>

#include <string_view>

namespace texts {

constexpr std::u16string_view ApplicationTitle = u"VK37-Embed";

// Captions of the connection button.
constexpr std::u16string_view CaptionConnect = u"连接网络";
constexpr std::u16string_view CaptionDisconnect = u"断开网络";
constexpr std::u16string_view CaptionOpenUdp = u"开启UDP";
constexpr std::u16string_view CaptionCloseUdp = u"关闭UDP";

// Notices.
constexpr std::u16string_view LinkDown = u"网络连接已经断开，请重新连接！";
constexpr std::u16string_view MessageTooLong = u"短信内容超过700字，无法发送！";

inline QString splitNotice(qsizetype parts)
{
    using namespace Qt::StringLiterals;
    return u"短信内容超长，将分%1条发送！"_s.arg(parts);
}

// What a screen reader says of the lamp.
constexpr std::u16string_view LampOff = u"网络状态：未连接";
constexpr std::u16string_view LampOn = u"网络状态：已连接";

} // namespace texts
