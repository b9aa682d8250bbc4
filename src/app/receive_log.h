#pragma once

#include "app/text_box.h"

#include <QElapsedTimer>
#include <QTimer>

// The receive log: a text box that lines are appended to as they arrive, at a cost that does
// not grow with the log, shown at most some sixty times a second however fast they come, and
// bounded, so that a flood cannot take all memory.
class ReceiveLog : public TextBox
{
    Q_OBJECT

public:
    // The log only grows; past either bound, far beyond a long day of traffic (hundreds of
    // thousands of messages), it drops its oldest lines.
    static constexpr qsizetype DefaultBoundCodeUnits = 64 * 1024 * 1024;
    static constexpr qsizetype DefaultBoundLines = 500'000;

    explicit ReceiveLog(QWidget *parent = nullptr);

    // The text becomes text() + line + CR LF, at a cost that grows with the line alone: not
    // with the text before it, and linearly with the line whatever it holds. The scroll bar
    // and the page follow when the event loop next has its turn (at most some sixty times a
    // second), once for all the lines that came meanwhile. Every line the log shows comes in
    // here.
    void appendLine(const QString &line);
    // The caret at the end of the text, nothing selected, at once; the last line comes into
    // view when the event loop next has its turn.
    void moveCaretToEnd();

    // Once appendLine takes the text past either bound (code units as text() counts them, or
    // lines), it drops the oldest whole lines down to three quarters of both, never any part
    // of the line just appended, even one holding line breaks. Zero: no bound. At the start,
    // the default bounds above.
    void setAppendBounds(qsizetype codeUnits, qsizetype lines);

private:
    void breakAnywhereIfNeeded(const QString &line);
    void dropOldestLines(qsizetype appendedFrom);
    void scheduleCatchUp();
    void catchUp();

    qsizetype m_boundCodeUnits = DefaultBoundCodeUnits;
    qsizetype m_boundLines = DefaultBoundLines;
    QTimer m_catchUp;
    QElapsedTimer m_lastCatchUp;
    bool m_caretToShow = false;
};
