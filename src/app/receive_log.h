#pragma once

#include "app/text_box.h"

#include <QElapsedTimer>
#include <QTimer>

#include <vector>

class LongClusters;

// The receive log: a text box that lines are appended to as they arrive, at a cost that does
// not grow with the log, shown at most some sixty times a second however fast they come, and
// bounded, so that a flood cannot take all memory.
class ReceiveLog : public TextBox
{
    Q_OBJECT

public:
    // The log only grows; past either bound it drops its oldest lines, so that whatever
    // arrives the window stays well within 200 MiB resident. What the bounds hold costs more
    // than its text: a paragraph on screen is laid out whole, at some 30 bytes a code unit, so
    // a line at the code-unit bound takes some 60 MiB while it is shown; the document's buffer
    // may hold up to three times its text between two compactions (12 MiB at this bound); a
    // read of up to 32 MiB may be on its way meanwhile, twice over in the socket's buffers; and
    // each line costs some 500 bytes in the document and its layout (50 MiB at the line bound). 2 M
    // code units are some 20,000 SMS of full length; a longer history is for a log on disk.
    static constexpr qsizetype DefaultBoundCodeUnits = 2 * 1024 * 1024;
    static constexpr qsizetype DefaultBoundLines = 100'000;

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
    // lines), it drops the oldest lines down to three quarters of both: whole lines, and the
    // line just appended too when it holds more than that on its own, down to its newest lines
    // (and of a single line longer than that, its newest code units). Zero: no bound. At the
    // start, the default bounds above.
    void setAppendBounds(qsizetype codeUnits, qsizetype lines);
    // The most code units of a line the log ever keeps: the newest ones of a longer line.
    std::size_t longestLineKept() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    // The text of clusters too long to lay out is put back where the document holds stand-ins.
    QString rawText() const override;
    // Copies and drags carry the exact text, pastes keep long clusters out of the layout.
    QMimeData *createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    struct Size {
        qsizetype codeUnits;
        qsizetype lines;
    };
    // Paragraphs by number, first to last.
    struct Paragraphs {
        qsizetype first;
        qsizetype last;
    };

    Size sizeOfLog() const;
    bool pastBounds(Size size) const;
    void breakAnywhereIfNeeded(const QString &line);
    void dropOldestLines(qsizetype appendedFrom);
    void scheduleCatchUp();
    void catchUp();
    Paragraphs inView() const;
    Paragraphs lastPage() const;
    void releaseLayoutsOutOfView();
    void forgetLaidOut(qsizetype dropped);

    // The text of clusters too long to lay out, with the document's stand-ins for it.
    LongClusters *m_longClusters;
    qsizetype m_boundCodeUnits = DefaultBoundCodeUnits;
    qsizetype m_boundLines = DefaultBoundLines;
    QTimer m_catchUp;
    QElapsedTimer m_lastCatchUp;
    bool m_caretToShow = false;
    // Paragraphs that may hold a layout: those painted, and the last page, which the scroll
    // bar's range is measured on.
    std::vector<Paragraphs> m_laidOut;
};
