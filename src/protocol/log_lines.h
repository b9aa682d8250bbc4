#pragma once

// The receive-log lines of the frames the module sends, exactly as the log shows them (without
// their CR LF). The window's other texts are in src/app/texts.h; the socket's descriptions are
// in src/link/.

#include <string_view>

namespace protocol::log_lines {

// A received SMS: SmsTime + time + SmsNumber + number + SmsEnd + text.
constexpr std::u16string_view SmsTime = u"[时间";
constexpr std::u16string_view SmsNumber = u"][号码";
constexpr std::u16string_view SmsEnd = u"]";

constexpr std::u16string_view Sent = u"短信发送成功！";
constexpr std::u16string_view FailureTooLong = u"短信内容太长！";          // sub-code "0"
constexpr std::u16string_view FailureReported = u"模块报告短信发送失败！"; // sub-code "1"
constexpr std::u16string_view Failure = u"短信发送失败！"; // any other sub-code, or none
constexpr std::u16string_view Unrecognised = u"Unknow Error!";

} // namespace protocol::log_lines
