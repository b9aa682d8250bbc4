/*
 * Trims blanks, takes at most one sign, then builds the number digit by digit in 64 bits, giving
 * up at the first other character or once it cannot fit.
 */
#include "link/port_text.h"

#include <limits>

namespace vk37::link {

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

} // namespace

std::optional<qint32> portFromText(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;

    bool negative = false;
    if (begin < end && (text[begin] == u'+' || text[begin] == u'-')) {
        negative = text[begin] == u'-';
        ++begin;
    }
    if (begin == end)
        return std::nullopt;

    qint64 value = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < u'0' || unit > u'9')
            return std::nullopt;
        value = value * 10 + (unit - u'0');
        // One above the maximum may pass: "-2147483648" reaches 2147483648 here and is negated
        // below, while the same digits without the minus fail the last check. Stopping here also
        // keeps long input from overflowing value.
        if (value > qint64(std::numeric_limits<qint32>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(value);
}

} // namespace vk37::link
