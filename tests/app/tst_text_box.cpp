// The receive log's box on its own: lines appended as the window appends them, a line too long
// to break at words, the oldest lines dropped past the bounds, and what the screen shows once
// the box has caught up: the scroll bar's range, the caret in view, the user's typing.

#include "app/application.h"
#include "app/receive_log.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

using namespace Qt::StringLiterals;

namespace {

// The log's size in the window.
constexpr QSize LogSize(249, 353);

// A box as the window has it, shown.
struct ShownBox {
    ShownBox()
    {
        box.setUndoRedoEnabled(false);
        box.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        box.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        box.resize(LogSize);
        box.show();
        exposed = QTest::qWaitForWindowExposed(&box);
    }

    ReceiveLog box;
    bool exposed = false;
};

// A plain box of Qt's, of the same size and font, holding `text` with the caret at its end and
// in view (or at the start): what the screen shows of the text when nothing is deferred.
struct ReferenceBox {
    ReferenceBox(const ReceiveLog &like, const QString &text, bool caretToEnd = true)
    {
        box.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        box.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        box.setWordWrapMode(like.wordWrapMode());
        box.setFont(like.font());
        box.resize(like.size());
        box.show();
        exposed = QTest::qWaitForWindowExposed(&box);
        QString documentText = text;
        documentText.replace(u"\r\n"_s, u"\n"_s);
        box.setPlainText(documentText);
        if (caretToEnd) {
            box.moveCursor(QTextCursor::End);
            box.ensureCursorVisible();
        }
    }

    QPlainTextEdit box;
    bool exposed = false;
};

QString numberedLines(int from, int count)
{
    QString text;
    for (int i = from; i < from + count; ++i)
        text += u"line %1\r\n"_s.arg(i);
    return text;
}

bool caretInView(const QPlainTextEdit &box)
{
    return box.viewport()->rect().contains(box.cursorRect());
}

} // namespace

class TstReceiveLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpApplication(*qApp); }
    void lineWithoutBreakOpportunityIsKeptWhole();
    void oldestWholeLinesAreDropped_data();
    void oldestWholeLinesAreDropped();
    void frameLargerThanTheBoundsKeepsItsNewestLines_data();
    void frameLargerThanTheBoundsKeepsItsNewestLines();
    void layoutsOutOfViewAreReleased();
    void pageFollowsAsAPlainBoxWould_data();
    void pageFollowsAsAPlainBoxWould();
    void typingAfterAppendedLines();
};

// A million code units without a break opportunity: the line is there in full, and the box
// lays it out and shows its end (the test's own time limit is the guard against a layout that
// takes time in the square of the run).
void TstReceiveLog::lineWithoutBreakOpportunityIsKeptWhole()
{
    ShownBox shown;
    QVERIFY(shown.exposed);
    ReceiveLog &box = shown.box;
    const QString line(1'000'000, u'S');
    box.appendLine(u"before"_s);
    box.appendLine(line);
    box.moveCaretToEnd();
    QCOMPARE(box.text(), u"before\r\n"_s + line + u"\r\n"_s);

    // Broken anywhere: every screen line but the last as wide as the page lets it be.
    const QTextLayout *layout = box.document()->findBlockByNumber(1).layout();
    QTRY_VERIFY(layout->lineCount() > 1);
    const int perLine = layout->lineAt(0).textLength();
    QVERIFY(perLine > 1);
    QCOMPARE(layout->lineCount(), (line.size() + perLine - 1) / perLine);
    QTRY_VERIFY(box.verticalScrollBar()->maximum() > 0);
    QTRY_COMPARE(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());
    QVERIFY(caretInView(box));
}

void TstReceiveLog::oldestWholeLinesAreDropped_data()
{
    QTest::addColumn<qsizetype>("codeUnits");
    QTest::addColumn<qsizetype>("lines");
    QTest::addColumn<QStringList>("appended");
    QTest::addColumn<QString>("text");

    const QStringList five{u"1"_s, u"2"_s, u"3"_s, u"4"_s, u"5"_s};
    QTest::newRow("no bound") << qsizetype(0) << qsizetype(0) << five
                              << u"1\r\n2\r\n3\r\n4\r\n5\r\n"_s;
    QTest::newRow("at the line bound: nothing dropped")
        << qsizetype(0) << qsizetype(5) << five << u"1\r\n2\r\n3\r\n4\r\n5\r\n"_s;
    QTest::newRow("past the line bound: down to three quarters")
        << qsizetype(0) << qsizetype(4) << five << u"3\r\n4\r\n5\r\n"_s;
    QTest::newRow("past the line bound twice")
        << qsizetype(0) << qsizetype(4) << (five + QStringList{u"6"_s, u"7"_s, u"8"_s, u"9"_s})
        << u"7\r\n8\r\n9\r\n"_s;
    // Each line below is six code units with its CR LF.
    const QStringList four{u"aaaa"_s, u"bbbb"_s, u"cccc"_s, u"dddd"_s};
    QTest::newRow("at the code-unit bound: nothing dropped")
        << qsizetype(24) << qsizetype(0) << four << u"aaaa\r\nbbbb\r\ncccc\r\ndddd\r\n"_s;
    QTest::newRow("past the code-unit bound: down to three quarters")
        << qsizetype(20) << qsizetype(0) << four << u"cccc\r\ndddd\r\n"_s;
    QTest::newRow("the code units counted as the text reads, CR LF two")
        << qsizetype(23) << qsizetype(0) << four << u"cccc\r\ndddd\r\n"_s;
    QTest::newRow("whichever bound is passed: lines")
        << qsizetype(1000) << qsizetype(3) << four << u"cccc\r\ndddd\r\n"_s;
    QTest::newRow("a newest line longer than the bound: its newest code units")
        << qsizetype(20) << qsizetype(0) << QStringList{u"aa"_s, QString(30, u'x')}
        << QString(13, u'x') + u"\r\n"_s;
    QTest::newRow("a newest line holding more lines than kept: its newest lines")
        << qsizetype(0) << qsizetype(4) << QStringList{u"1"_s, u"2"_s, u"a\r\nb\nc\rd"_s}
        << u"b\r\nc\r\nd\r\n"_s;
    QTest::newRow("a newest line within the kept part, over the bound with the others")
        << qsizetype(0) << qsizetype(4) << QStringList{u"1"_s, u"2"_s, u"a\r\nb\nc"_s}
        << u"a\r\nb\r\nc\r\n"_s;
    QTest::newRow("an older line holding line breaks goes line by line")
        << qsizetype(0) << qsizetype(4) << QStringList{u"a\r\nb\r\nc"_s, u"1"_s, u"2"_s}
        << u"c\r\n1\r\n2\r\n"_s;
}

void TstReceiveLog::oldestWholeLinesAreDropped()
{
    QFETCH(qsizetype, codeUnits);
    QFETCH(qsizetype, lines);
    QFETCH(QStringList, appended);
    QFETCH(QString, text);

    ReceiveLog box;
    box.setAppendBounds(codeUnits, lines);
    for (const QString &line : appended)
        box.appendLine(line);
    QCOMPARE(box.text(), text);
}

void TstReceiveLog::frameLargerThanTheBoundsKeepsItsNewestLines_data()
{
    QTest::addColumn<qsizetype>("codeUnits");
    QTest::addColumn<qsizetype>("lines");
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("text");

    // Kept: three quarters of each bound, 30 code units and 6 lines of bounds of 40 and 8.
    QTest::newRow("more lines than the bound")
        << qsizetype(0) << qsizetype(8) << numberedLines(0, 20) << numberedLines(14, 6);
    QTest::newRow("more code units than the bound, whole lines kept")
        << qsizetype(40) << qsizetype(0) << numberedLines(0, 20) << numberedLines(17, 3);
    QTest::newRow("both bounds passed, the tighter one kept")
        << qsizetype(40) << qsizetype(8) << numberedLines(0, 20) << numberedLines(17, 3);
    QTest::newRow("lone CR and LF count as CR LF")
        << qsizetype(40) << qsizetype(0) << u"line 0\rline 1\nline 2\rline 3\nline 4"_s
        << numberedLines(2, 3);
    QTest::newRow("a single line: its newest code units")
        << qsizetype(40) << qsizetype(0) << u"0123456789"_s.repeated(10)
        << u"2345678901234567890123456789\r\n"_s;
    // Kept: 31 code units, the line's break and 29 of it, but not the second half of a pair.
    QTest::newRow("a surrogate pair at the cut is not split")
        << qsizetype(42) << qsizetype(0) << u"🙂"_s.repeated(30)
        << u"🙂"_s.repeated(14) + u"\r\n"_s;
    QTest::newRow("empty lines") << qsizetype(0) << qsizetype(8) << u"\n"_s.repeated(50)
                                 << u"\r\n"_s.repeated(6);
}

// One frame on its own past the bounds: every line before it goes, and of it the log keeps
// its newest lines within three quarters of each bound, exactly as they came, so that a
// single read cannot hold more than the bounds let it.
void TstReceiveLog::frameLargerThanTheBoundsKeepsItsNewestLines()
{
    QFETCH(qsizetype, codeUnits);
    QFETCH(qsizetype, lines);
    QFETCH(QString, frame);
    QFETCH(QString, text);

    ReceiveLog box;
    box.setAppendBounds(codeUnits, lines);
    box.appendLine(u"before"_s);
    if (frame.endsWith(u"\r\n"_s))
        frame.chop(2); // appendLine adds the line's own CR LF
    box.appendLine(frame);
    QCOMPARE(box.text(), text);
    box.appendLine(u"after"_s);
    QCOMPARE(box.text(), text + u"after\r\n"_s);
}

// The layouts of the lines that went out of view are released, and the box goes on as a
// plain box holding the same text would: what it paints, its scroll bar, its caret and a
// copy of its text.
void TstReceiveLog::layoutsOutOfViewAreReleased()
{
    ShownBox shown;
    QVERIFY(shown.exposed);
    ReceiveLog &box = shown.box;
    box.setAppendBounds(0, 0);
    constexpr int Count = 300;
    box.appendLine(u"line 0"_s);
    QTRY_VERIFY(box.document()->firstBlock().layout()->lineCount() > 0); // painted
    for (int i = 1; i < Count; ++i) {
        box.appendLine(u"line %1"_s.arg(i));
        box.moveCaretToEnd();
    }
    const QString text = numberedLines(0, Count);
    ReferenceBox reference(box, text);
    QVERIFY(reference.exposed);
    const QScrollBar *bar = box.verticalScrollBar();
    QTRY_COMPARE(bar->value(), reference.box.verticalScrollBar()->value());
    QTRY_COMPARE(box.document()->firstBlock().layout()->lineCount(), 0);
    QCOMPARE(bar->maximum(), reference.box.verticalScrollBar()->maximum());
    QVERIFY(bar->maximum() > Count / 2); // one screen line a line, less a page
    QVERIFY(caretInView(box));
    QCOMPARE(box.viewport()->grab().toImage(), reference.box.viewport()->grab().toImage());

    // Back at the top: the first lines are laid out and painted again, the last ones released.
    box.verticalScrollBar()->setValue(0);
    reference.box.verticalScrollBar()->setValue(0);
    QTRY_VERIFY(box.document()->firstBlock().layout()->lineCount() > 0);
    QTRY_COMPARE(box.document()->findBlockByNumber(Count / 2).layout()->lineCount(), 0);
    QCOMPARE(box.cursorForPosition({}).blockNumber(), 0);
    QCOMPARE(box.viewport()->grab().toImage(), reference.box.viewport()->grab().toImage());
    QCOMPARE(bar->maximum(), reference.box.verticalScrollBar()->maximum());

    reference.box.selectAll();
    reference.box.copy();
    const QString copied = QGuiApplication::clipboard()->text();
    box.selectAll();
    box.copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), copied);
    QCOMPARE(box.text(), text);
}

void TstReceiveLog::pageFollowsAsAPlainBoxWould_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<qsizetype>("lineBound");
    QTest::addColumn<bool>("caretToEnd");
    QTest::addColumn<QString>("text");

    QTest::newRow("a few lines") << 3 << qsizetype(0) << true << numberedLines(0, 3);
    QTest::newRow("many pages") << 500 << qsizetype(0) << true << numberedLines(0, 500);
    // Past 400 lines, at the 401st, down to 300; then 99 more.
    QTest::newRow("many pages, the oldest dropped")
        << 500 << qsizetype(400) << true << numberedLines(101, 399);
    QTest::newRow("many pages, the page left at the start")
        << 500 << qsizetype(0) << false << numberedLines(0, 500);
}

// Lines appended in a row, the caret moved to the end after each as the window does (or not,
// and then the page stays where it is): once the box has caught up, its scroll bar has the
// range and the position of a plain box holding the same text, and the caret moved is in view.
void TstReceiveLog::pageFollowsAsAPlainBoxWould()
{
    QFETCH(int, count);
    QFETCH(qsizetype, lineBound);
    QFETCH(bool, caretToEnd);
    QFETCH(QString, text);

    ShownBox shown;
    QVERIFY(shown.exposed);
    ReceiveLog &box = shown.box;
    box.setAppendBounds(0, lineBound);
    for (int i = 0; i < count; ++i) {
        box.appendLine(u"line %1"_s.arg(i));
        if (caretToEnd)
            box.moveCaretToEnd();
    }
    QCOMPARE(box.text(), text);

    ReferenceBox reference(box, text, caretToEnd);
    QVERIFY(reference.exposed);
    // The range for the known number of lines, the empty one after the last break counted: all
    // but one page of them, in lines, as the plain box has it.
    const qsizetype lines = text.count(u"\r\n"_s) + 1;
    const QScrollBar *plainBar = reference.box.verticalScrollBar();
    QTRY_COMPARE(plainBar->maximum(), lines - plainBar->pageStep());
    const QScrollBar *bar = box.verticalScrollBar();
    QTRY_COMPARE(bar->maximum(), plainBar->maximum());
    QCOMPARE(bar->pageStep(), plainBar->pageStep());
    QTRY_COMPARE(bar->value(), reference.box.verticalScrollBar()->value());
    QCOMPARE(bar->value(), caretToEnd ? bar->maximum() : 0);
    QCOMPARE(box.cursorForPosition({}).blockNumber(),
             reference.box.cursorForPosition({}).blockNumber());
    if (caretToEnd)
        QVERIFY(caretInView(box));
}

// The user types into the log between two lines the module sends: the typed text stays where
// it was typed, the next line follows it, and the box shows the end.
void TstReceiveLog::typingAfterAppendedLines()
{
    ShownBox shown;
    QVERIFY(shown.exposed);
    ReceiveLog &box = shown.box;
    for (int i = 0; i < 100; ++i)
        box.appendLine(u"line %1"_s.arg(i));
    box.moveCaretToEnd();
    box.setFocus();
    QTest::keyClicks(&box, "note");
    QTest::keyClick(&box, Qt::Key_Return);
    box.appendLine(u"after"_s);
    box.moveCaretToEnd();

    QCOMPARE(box.text(), numberedLines(0, 100) + u"note\r\nafter\r\n"_s);
    ReferenceBox reference(box, box.text());
    QVERIFY(reference.exposed);
    const QScrollBar *bar = box.verticalScrollBar();
    QTRY_COMPARE(bar->maximum(), reference.box.verticalScrollBar()->maximum());
    QTRY_COMPARE(bar->value(), bar->maximum());
    QVERIFY(caretInView(box));
}

QTEST_MAIN(TstReceiveLog)
#include "tst_text_box.moc"
