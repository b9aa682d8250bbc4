#pragma once

// Standard input cut into lines: bytes come in pieces as they are read, lines go out whole.
// Every byte is looked at once. A line longer than the limit is refused as soon as it passes
// the limit and skipped up to its line break, so the buffer never holds much more than the
// limit.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace emulator {

class LineBuffer
{
public:
    static constexpr qsizetype DefaultLimit = 1024 * 1024; // bytes in a line

    explicit LineBuffer(qsizetype limit = DefaultLimit) : m_limit(limit) {}
    qsizetype limit() const { return m_limit; }

    struct Line {
        QByteArray bytes;     // without its line break (LF, or CR LF)
        bool refused = false; // longer than the limit: bytes is empty, the line is skipped

        friend bool operator==(const Line &, const Line &) = default;
    };

    // The lines that these bytes end, in order, and the refusal of a line that has passed the
    // limit (once for each such line).
    QList<Line> take(QByteArrayView bytes);

    // The input has ended: the last line, when it had no line break and was not refused.
    std::optional<Line> finish();

private:
    QByteArray m_pending;    // the line not yet ended
    bool m_skipping = false; // up to the next line break: a refused line
    qsizetype m_limit;
};

} // namespace emulator
