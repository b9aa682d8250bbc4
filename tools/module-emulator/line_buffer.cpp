/*
 * Cuts a stream of bytes into lines, with the unfinished one kept in m_pending from call to call.
 * While m_skipping is set, m_pending stays empty and bytes are dropped until a line break clears
 * the flag.
 */
#include "module-emulator/line_buffer.h"

namespace emulator {

namespace {

void chopCarriageReturn(QByteArray &line)
{
    if (line.endsWith('\r'))
        line.chop(1);
}

} // namespace

QList<LineBuffer::Line> LineBuffer::take(QByteArrayView bytes)
{
    QList<Line> lines;
    for (qsizetype start = 0; start < bytes.size();) {
        const qsizetype lineBreak = bytes.indexOf('\n', start);
        const qsizetype end = lineBreak < 0 ? bytes.size() : lineBreak;
        if (!m_skipping) {
            m_pending += bytes.sliced(start, end - start);
            if (lineBreak >= 0) {
                QByteArray line = std::exchange(m_pending, {});
                chopCarriageReturn(line);
                // With a limit of 4, abcd and a CR pass, because the CR is chopped first; abcde is
                // refused.
                lines << (line.size() > m_limit ? Line{{}, true} : Line{std::move(line), false});
            } else if (m_pending.size() > m_limit + 1) {
                // Past the limit even without a CR before the line break to come.
                lines << Line{{}, true};
                m_pending.clear();
                m_skipping = true;
            }
        } else if (lineBreak >= 0) {
            m_skipping = false;
        }
        // Without a line break end is the size of the input, so this steps past it and ends the
        // loop.
        start = end + 1;
    }
    return lines;
}

std::optional<LineBuffer::Line> LineBuffer::finish()
{
    const bool skipped = std::exchange(m_skipping, false);
    QByteArray line = std::exchange(m_pending, {});
    // The refusal of a skipped line has already gone out from take and is not repeated.
    if (skipped || line.isEmpty())
        return std::nullopt;
    chopCarriageReturn(line);
    if (line.size() > m_limit)
        return Line{{}, true};
    return Line{std::move(line), false};
}

} // namespace emulator
