#include "app/text_box.h"

#include "app/long_clusters.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Breaking a line at word boundaries, and anywhere only where a word does not fit, costs time
// in the square of the longest run without a break opportunity; past this length a run is
// broken anywhere instead (a line of the box holds a few dozen characters).
constexpr qsizetype LongestRunBrokenAtWords = 4096;

// Appended lines reach the screen at most this often (milliseconds), however fast they come.
constexpr qint64 CatchUpInterval = 15;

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

TextBox::TextBox(QWidget *parent)
    : QPlainTextEdit(parent), m_longClusters(new LongClusters(document()))
{
    connect(this, &QPlainTextEdit::textChanged, this, &TextBox::Change);
    m_catchUp.setSingleShot(true);
    connect(&m_catchUp, &QTimer::timeout, this, &TextBox::catchUp);
}

QString TextBox::text() const
{
    const QString raw = m_longClusters->expanded(document()->toRawText());
    QString result;
    result.reserve(raw.size() + document()->blockCount());
    for (const QChar c : raw) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            result += u"\r\n"_s;
        else
            result += c;
    }
    return result;
}

void TextBox::setText(const QString &text)
{
    setPlainText(toDocumentText(text));
}

void TextBox::appendLine(const QString &line)
{
    breakAnywhereIfNeeded(line);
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
        m_longClusters->insert(end, toDocumentText(line + u"\r\n"_s));
        end.endEditBlock();
    }
    dropOldestLines(appendedFrom);
    scheduleCatchUp();
}

void TextBox::moveCaretToEnd()
{
    QTextCursor caret = textCursor();
    if (!caret.atEnd() || caret.hasSelection()) {
        caret.movePosition(QTextCursor::End);
        setTextCursor(caret);
    }
    m_caretToShow = true;
    scheduleCatchUp();
}

void TextBox::scheduleCatchUp()
{
    if (m_catchUp.isActive())
        return;
    const qint64 since = m_lastCatchUp.isValid() ? m_lastCatchUp.elapsed() : CatchUpInterval;
    m_catchUp.start(static_cast<int>(std::max<qint64>(0, CatchUpInterval - since)));
}

// What the lines appended since the last time change on screen: the scroll bar, the page, and
// the caret in view.
void TextBox::catchUp()
{
    m_lastCatchUp.start();
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    emit layout->documentSizeChanged(layout->documentSize());
    viewport()->update();
    if (std::exchange(m_caretToShow, false))
        ensureCursorVisible();
}

void TextBox::setAppendBounds(qsizetype codeUnits, qsizetype lines)
{
    m_boundCodeUnits = codeUnits;
    m_boundLines = lines;
}

// From the first such line on, the box breaks every line anywhere, so that no line costs
// more than its length to lay out now or later.
void TextBox::breakAnywhereIfNeeded(const QString &line)
{
    if (wordWrapMode() != QTextOption::WrapAnywhere && hasLongRunWithoutBreak(line))
        setWordWrapMode(QTextOption::WrapAnywhere);
}

// Drops paragraphs before the one numbered `appendedFrom`, where the line just appended begins.
void TextBox::dropOldestLines(qsizetype appendedFrom)
{
    const QTextDocument &document = *this->document();
    // Each paragraph break is CR LF, two code units; the document counts one and one more at
    // the end.
    const qsizetype codeUnits =
        document.characterCount() + document.blockCount() - 2 + m_longClusters->hiddenLength();
    const qsizetype lines = document.blockCount() - 1;
    const bool pastUnits = m_boundCodeUnits > 0 && codeUnits > m_boundCodeUnits;
    const bool pastLines = m_boundLines > 0 && lines > m_boundLines;
    if (!pastUnits && !pastLines)
        return;

    const qsizetype keepUnits = m_boundCodeUnits > 0 ? m_boundCodeUnits * 3 / 4 : codeUnits;
    const qsizetype keepLines = m_boundLines > 0 ? m_boundLines * 3 / 4 : lines;
    qsizetype droppedUnits = 0;
    qsizetype droppedLines = 0;
    QTextBlock first = document.firstBlock();
    while (droppedLines < appendedFrom &&
           (codeUnits - droppedUnits > keepUnits || lines - droppedLines > keepLines)) {
        droppedUnits +=
            first.length() + 1 +
            m_longClusters->hiddenLength(first.position(), first.position() + first.length());
        ++droppedLines;
        first = first.next();
    }
    QTextCursor oldest(this->document());
    oldest.setPosition(first.position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
}

// Enter with a modifier would put a line separator inside a paragraph; make every Enter the
// same plain line break.
void TextBox::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() != Qt::NoModifier && !isReadOnly()) {
        textCursor().insertText(u"\n"_s);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QMimeData *TextBox::createMimeDataFromSelection() const
{
    const QTextCursor selection = textCursor();
    if (m_longClusters->holdsStandIn(selection.selectionStart(), selection.selectionEnd()))
        return m_longClusters->mimeData(selection);
    return QPlainTextEdit::createMimeDataFromSelection();
}

void TextBox::insertFromMimeData(const QMimeData *source)
{
    if (!source->hasText() || !LongClusters::mayHoldLongCluster(source->text())) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QTextCursor cursor = textCursor();
    m_longClusters->insert(cursor, source->text());
    setTextCursor(cursor);
    ensureCursorVisible();
}

QString TextBox::toDocumentText(QString text)
{
    text.replace(u"\r\n"_s, u"\n"_s);
    text.replace(u'\r', u'\n');
    return text;
}
