#include "app/receive_log.h"

#include "app/long_clusters.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <limits>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Breaking a line at word boundaries, and anywhere only where a word does not fit, costs time
// in the square of the longest run without a break opportunity; past this length a run is
// broken anywhere instead (a line of the box holds a few dozen characters).
constexpr qsizetype LongestRunBrokenAtWords = 4096;

// Appended lines reach the screen at most this often (milliseconds), however fast they come.
constexpr qint64 CatchUpInterval = 15;

// The newest lines of `text`, in the document's form and ending with a line break, within
// `codeUnits` and `lines`; when its newest line alone is longer, the newest code units of it
// with its line break, a surrogate pair never cut.
QString newestWithin(const QString &text, qsizetype codeUnits, qsizetype lines)
{
    qsizetype from = text.size();
    qsizetype keptUnits = 0;
    for (qsizetype kept = 0; from > 0 && kept < lines; ++kept) {
        // The line ending with the line break at from - 1 starts after the break before it.
        const qsizetype start = from >= 2 ? text.lastIndexOf(u'\n', from - 2) + 1 : 0;
        const qsizetype units = from - start + 1;
        if (keptUnits + units > codeUnits) {
            if (kept == 0) {
                from -= 1 + std::clamp<qsizetype>(codeUnits - 2, 0, from - 1 - start);
                if (from < text.size() - 1 && text.at(from).isLowSurrogate())
                    ++from;
            }
            break;
        }
        keptUnits += units;
        from = start;
    }
    return text.mid(from);
}

bool hasLongRunWithoutBreak(const QString &line)
{
    if (line.size() <= LongestRunBrokenAtWords)
        return false;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, line);
    qsizetype previous = 0;
    for (qsizetype at = breaks.toNextBoundary(); at != -1; at = breaks.toNextBoundary()) {
        if (at - previous > LongestRunBrokenAtWords)
            return true;
        previous = at;
    }
    return false;
}

} // namespace

// Qt's own bound, QTextDocument::setMaximumBlockCount, is not used for the lines: it counts
// paragraphs only, not code units, so the bound on code units would need this trimming anyway;
// and once full it trims to exactly the maximum on every append, a removal at the front (and
// a relayout of what follows it on screen) each time, where ours trims once per quarter of the
// bound, keeping the append's cost to the line alone.
ReceiveLog::ReceiveLog(QWidget *parent)
    : TextBox(parent), m_longClusters(new LongClusters(document()))
{
    m_catchUp.setSingleShot(true);
    connect(&m_catchUp, &QTimer::timeout, this, &ReceiveLog::catchUp);
}

void ReceiveLog::appendLine(const QString &line)
{
    QString text = toDocumentText(line + u"\r\n"_s);
    // Its code units as the log's text counts them (each line break as CR LF, two), its lines.
    const qsizetype breaks = text.count(u'\n');
    const Size appended{text.size() + breaks, breaks};
    const qsizetype keepUnits =
        m_boundCodeUnits > 0 ? m_boundCodeUnits * 3 / 4 : appended.codeUnits;
    const qsizetype keepLines = m_boundLines > 0 ? m_boundLines * 3 / 4 : appended.lines;
    const Size before = sizeOfLog();
    const bool alonePastKept = appended.codeUnits > keepUnits || appended.lines > keepLines;
    if (alonePastKept &&
        pastBounds({before.codeUnits + appended.codeUnits, before.lines + appended.lines})) {
        // More than the log keeps once trimmed, on its own: everything before it goes, and of
        // it what the log keeps.
        text = newestWithin(text, keepUnits, keepLines);
        QTextCursor all(document());
        all.beginEditBlock();
        all.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        all.removeSelectedText();
        all.endEditBlock();
        m_laidOut.clear();
    }
    breakAnywhereIfNeeded(text);
    // The line goes into the last paragraph, and makes more of its own where it holds breaks.
    const qsizetype appendedFrom = document()->blockCount() - 1;
    {
        // The text is there at once; the box's layout, which lays out the page around the end
        // whenever it hears of a new line, hears of them once a turn of the event loop. One
        // edit block, begun on the last paragraph: the document then neither builds nor keeps a
        // layout of the paragraph for the cursor's sake, which would stay with every line.
        const QSignalBlocker quiet(document()->documentLayout());
        QTextCursor end(document()->lastBlock());
        end.beginEditBlock();
        end.setPosition(document()->characterCount() - 1);
        m_longClusters->insert(end, text);
        end.endEditBlock();
    }
    dropOldestLines(appendedFrom);
    scheduleCatchUp();
}

void ReceiveLog::moveCaretToEnd()
{
    QTextCursor caret = textCursor();
    if (!caret.atEnd() || caret.hasSelection()) {
        caret.movePosition(QTextCursor::End);
        setTextCursor(caret);
    }
    m_caretToShow = true;
    scheduleCatchUp();
}

void ReceiveLog::scheduleCatchUp()
{
    if (m_catchUp.isActive())
        return;
    const qint64 since = m_lastCatchUp.isValid() ? m_lastCatchUp.elapsed() : CatchUpInterval;
    m_catchUp.start(static_cast<int>(std::max<qint64>(0, CatchUpInterval - since)));
}

// What the lines appended since the last time change on screen: the scroll bar, the page, and
// the caret in view.
void ReceiveLog::catchUp()
{
    m_lastCatchUp.start();
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    emit layout->documentSizeChanged(layout->documentSize());
    if (isVisible())
        m_laidOut.push_back(lastPage());
    viewport()->update();
    if (std::exchange(m_caretToShow, false))
        ensureCursorVisible();
}

void ReceiveLog::setAppendBounds(qsizetype codeUnits, qsizetype lines)
{
    m_boundCodeUnits = codeUnits;
    m_boundLines = lines;
}

std::size_t ReceiveLog::longestLineKept() const
{
    return m_boundCodeUnits > 0 ? static_cast<std::size_t>(m_boundCodeUnits * 3 / 4)
                                : std::numeric_limits<std::size_t>::max();
}

// From the first such line on, the box breaks every line anywhere, so that no line costs
// more than its length to lay out now or later.
void ReceiveLog::breakAnywhereIfNeeded(const QString &line)
{
    if (wordWrapMode() != QTextOption::WrapAnywhere && hasLongRunWithoutBreak(line))
        setWordWrapMode(QTextOption::WrapAnywhere);
}

ReceiveLog::Size ReceiveLog::sizeOfLog() const
{
    // Each paragraph break is CR LF, two code units; the document counts one and one more at
    // the end.
    const QTextDocument &document = *this->document();
    return {document.characterCount() + document.blockCount() - 2 + m_longClusters->hiddenLength(),
            document.blockCount() - 1};
}

bool ReceiveLog::pastBounds(Size size) const
{
    return (m_boundCodeUnits > 0 && size.codeUnits > m_boundCodeUnits) ||
           (m_boundLines > 0 && size.lines > m_boundLines);
}

// Drops paragraphs before the one numbered `appendedFrom`, where the line just appended begins.
void ReceiveLog::dropOldestLines(qsizetype appendedFrom)
{
    const Size size = sizeOfLog();
    if (!pastBounds(size))
        return;

    const qsizetype keepUnits = m_boundCodeUnits > 0 ? m_boundCodeUnits * 3 / 4 : size.codeUnits;
    const qsizetype keepLines = m_boundLines > 0 ? m_boundLines * 3 / 4 : size.lines;
    qsizetype droppedUnits = 0;
    qsizetype droppedLines = 0;
    QTextBlock first = document()->firstBlock();
    while (droppedLines < appendedFrom &&
           (size.codeUnits - droppedUnits > keepUnits || size.lines - droppedLines > keepLines)) {
        droppedUnits +=
            first.length() + 1 +
            m_longClusters->hiddenLength(first.position(), first.position() + first.length());
        ++droppedLines;
        first = first.next();
    }
    // In an edit block, the cursor does not measure where it ends up in the new first line:
    // that would lay out the whole line and keep its glyphs.
    QTextCursor oldest(document());
    oldest.beginEditBlock();
    oldest.setPosition(first.position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
    oldest.endEditBlock();
    forgetLaidOut(droppedLines);
}

// ---- Clusters too long to lay out ------------------------------------------------------

QString ReceiveLog::rawText() const
{
    return m_longClusters->expanded(TextBox::rawText());
}

QMimeData *ReceiveLog::createMimeDataFromSelection() const
{
    const QTextCursor selection = textCursor();
    if (m_longClusters->holdsStandIn(selection.selectionStart(), selection.selectionEnd()))
        return m_longClusters->mimeData(selection);
    return TextBox::createMimeDataFromSelection();
}

void ReceiveLog::insertFromMimeData(const QMimeData *source)
{
    if (!source->hasText() || !LongClusters::mayHoldLongCluster(source->text())) {
        TextBox::insertFromMimeData(source);
        return;
    }
    QTextCursor cursor = textCursor();
    m_longClusters->insert(cursor, source->text());
    setTextCursor(cursor);
    ensureCursorVisible();
}

// ---- Layouts of paragraphs out of view --------------------------------------------------
//
// A paragraph's layout, once built to paint it or to measure the last page, stays with it: its
// lines, and once painted its glyphs and a copy of its text, some 30 bytes a code unit, kept
// for every line ever shown. The log releases the layouts of the paragraphs that have gone out
// of view; Qt lays a paragraph out again whenever it needs it, as after any edit.

void ReceiveLog::paintEvent(QPaintEvent *event)
{
    TextBox::paintEvent(event);
    releaseLayoutsOutOfView();
}

// The paragraphs the page shows, as paintEvent goes through them.
ReceiveLog::Paragraphs ReceiveLog::inView() const
{
    QTextBlock block = firstVisibleBlock();
    const Paragraphs none{0, -1};
    if (!block.isValid())
        return none;
    Paragraphs shown{block.blockNumber(), block.blockNumber()};
    const qreal bottom = viewport()->height();
    for (qreal top = blockBoundingGeometry(block).translated(contentOffset()).top();
         block.isValid() && top <= bottom; block = block.next()) {
        shown.last = block.blockNumber();
        top += blockBoundingRect(block).height();
    }
    return shown;
}

// The paragraphs at the end that the scroll bar's range is measured on: two pages' worth, by
// the lines each held when last laid out, so as to take in every one the measure laid out.
ReceiveLog::Paragraphs ReceiveLog::lastPage() const
{
    const qreal lineHeight = std::max(1, fontMetrics().lineSpacing());
    const auto pageLines = static_cast<qsizetype>(2 * viewport()->height() / lineHeight) + 2;
    QTextBlock block = document()->lastBlock();
    Paragraphs page{block.blockNumber(), block.blockNumber()};
    for (qsizetype lines = 0; block.isValid() && lines < pageLines; block = block.previous()) {
        page.first = block.blockNumber();
        lines += std::max(1, block.lineCount());
    }
    return page;
}

// Of the paragraphs that may hold a layout, all but those in view and on the last page, which
// the next measure of the scroll bar's range would lay out again at once.
void ReceiveLog::releaseLayoutsOutOfView()
{
    const Paragraphs shown = inView();
    const Paragraphs page = lastPage();
    const auto kept = [&](qsizetype number) {
        return (number >= shown.first && number <= shown.last) ||
               (number >= page.first && number <= page.last);
    };
    for (const Paragraphs &laidOut : std::exchange(m_laidOut, {})) {
        QTextBlock block = document()->findBlockByNumber(laidOut.first);
        for (; block.isValid() && block.blockNumber() <= laidOut.last; block = block.next()) {
            if (kept(block.blockNumber()))
                continue;
            // Qt's documentation: for a paragraph's layout this leaves the text as it is, and
            // invalidates the layout, which lets go of its lines and glyphs.
            block.layout()->setText(QString());
        }
    }
    m_laidOut = {shown, page};
}

// After the oldest `dropped` paragraphs went, the others' numbers are that much lower.
void ReceiveLog::forgetLaidOut(qsizetype dropped)
{
    std::vector<Paragraphs> kept;
    for (Paragraphs laidOut : m_laidOut) {
        laidOut.first = std::max<qsizetype>(0, laidOut.first - dropped);
        laidOut.last -= dropped;
        if (laidOut.last >= laidOut.first)
            kept.push_back(laidOut);
    }
    m_laidOut = std::move(kept);
}
