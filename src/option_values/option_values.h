#pragma once

// How vk37-sms and vk37-smsd read an option's value, name it in an error and write a time,
// written once so that both programs take the same forms and say the same words.

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace vk37::options {

inline bool allDigits(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Plain decimal digits, 1 to 65535.
inline std::optional<quint16> portNumber(QStringView text)
{
    if (text.isEmpty() || text.size() > 9 || !allDigits(text))
        return std::nullopt;
    const uint value = text.toUInt();
    if (value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<quint16>(value);
}

// Seconds as plain decimals: 30, 1.5; at least a millisecond, at most `most` seconds.
inline std::optional<std::chrono::milliseconds> decimalSeconds(const QString &text, double most)
{
    using namespace Qt::StringLiterals;
    static const QRegularExpression decimal(u"^\\d{1,9}(\\.\\d{1,9})?$"_s);
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    const double value = text.toDouble();
    const auto ms = std::llround(value * 1000);
    if (ms < 1 || value > most)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// A time as the programs write it in a line: "60 s", "1.5 s".
inline QString secondsText(std::chrono::milliseconds duration)
{
    using namespace Qt::StringLiterals;
    return QString::number(double(duration.count()) / 1000.0, 'g', 12) + u" s"_s;
}

// A value as an error shows it: in double quotes.
inline QString quotedValue(const QString &value)
{
    return u'"' + value + u'"';
}

// An option as typed: -h, --port.
inline QString optionName(const QString &name)
{
    using namespace Qt::StringLiterals;
    return (name.size() == 1 ? u"-"_s : u"--"_s) + name;
}

} // namespace vk37::options
