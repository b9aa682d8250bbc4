// The receive log's box on its own: lines appended as the window appends them, a line too long
// to break at words, clusters too long to lay out, the oldest lines dropped past the bounds, and what the screen shows once
// the box has caught up: the scroll bar's range, the caret in view, the user's typing.

#include "app/application.h"
#include "app/long_clusters.h"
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

constexpr QChar StandIn = QChar::ObjectReplacementCharacter;

QString marks(qsizetype count, char16_t mark = u'\u0301')
{
    return QString(count, QChar(mark));
}

// A letter and `count` combining marks: one cluster.
QString cluster(qsizetype count)
{
    return u"a"_s + marks(count);
}

// What the box shows of cluster(count) when it is too long: its first code units and a
// stand-in.
QString clusterShown()
{
    return cluster(LongClusters::ShownOfLongCluster - 1) + StandIn;
}

// The document's text of the paragraph numbered `n`.
QString shown(const QPlainTextEdit &box, int n)
{
    return box.document()->findBlockByNumber(n).text();
}

// What the clipboard holds once the box has copied the text from `from` to `to`, the
// document's positions.
QString copied(QPlainTextEdit &box, int from, int to)
{
    QTextCursor selection(box.document());
    selection.setPosition(from);
    selection.setPosition(to, QTextCursor::KeepAnchor);
    box.setTextCursor(selection);
    QApplication::clipboard()->clear();
    box.copy();
    return QApplication::clipboard()->text();
}

} // namespace

class TstReceiveLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpApplication(*qApp); }
    void lineWithoutBreakOpportunityIsKeptWhole();
    void longClustersShownAsTheirStart_data();
    void longClustersShownAsTheirStart();
    void copiesHoldTheExactText_data();
    void copiesHoldTheExactText();
    void editsAroundAStandIn_data();
    void editsAroundAStandIn();
    void pastedLongClusterShownAsItsStart();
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

void TstReceiveLog::longClustersShownAsTheirStart_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("shown"); // what the box lays out of it

    constexpr qsizetype longest = LongClusters::LongestClusterShown;
    const auto same = [](const char *name, const QString &line) {
        QTest::newRow(name) << line << line;
    };
    same("Vietnamese, its marks apart",
         u"Tie\u0302\u0301ng Vie\u0323\u0302t co\u0301 da\u0302\u0301u"_s);
    same("an emoji ZWJ sequence", u"\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"_s);
    same("a Devanagari conjunct", u"\u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F"_s);
    same("a cluster of the longest length shown", cluster(longest - 1));
    same("many short clusters", (u"a\u0301\u0302"_s).repeated(2000));
    same("long runs of marks, each on its own letter", (u"x"_s + marks(longest - 1)).repeated(100));

    QTest::newRow("one code unit longer") << cluster(longest) << clusterShown();
    QTest::newRow("a letter and 1.5 million marks") << cluster(1'500'000) << clusterShown();
    QTest::newRow("two long clusters among text")
        << u"x "_s + cluster(100) + u" y "_s + cluster(5000) + u" z"_s
        << u"x "_s + clusterShown() + u" y "_s + clusterShown() + u" z"_s;
    // Each mark here takes a surrogate pair; the first 8 code units would end inside one.
    QTest::newRow("marks outside the first plane, cut between their pairs")
        << u"a"_s + u"\U0001D167"_s.repeated(40) << u"a"_s + u"\U0001D167"_s.repeated(3) + StandIn;
    QTest::newRow("leading jamo, one cluster however many")
        << marks(100, u'\u1100') << marks(LongClusters::ShownOfLongCluster, u'\u1100') + StandIn;
}

// Each cluster longer than the box lays out is shown as its start and a stand-in, every other
// cluster as it is; the text stays exact.
void TstReceiveLog::longClustersShownAsTheirStart()
{
    QFETCH(QString, line);
    QFETCH(QString, shown);

    ShownBox box;
    QVERIFY(box.exposed);
    box.box.appendLine(u"before"_s);
    box.box.appendLine(line);
    box.box.appendLine(u"after"_s);
    box.box.moveCaretToEnd();
    QCOMPARE(box.box.text(), u"before\r\n"_s + line + u"\r\nafter\r\n"_s);
    QCOMPARE(::shown(box.box, 1), shown);
    QCOMPARE(::shown(box.box, 2), u"after"_s);
    QTRY_COMPARE(box.box.verticalScrollBar()->value(), box.box.verticalScrollBar()->maximum());
}

void TstReceiveLog::copiesHoldTheExactText_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("copy");

    // The box holds "no\u00A0break\r\n" + tail + "\r\n" where tail is "[x]" + cluster(100) +
    // " end": positions 0 to 8 and the break at 8; the tail from 9, its stand-in after "[x]" and
    // the cluster's start.
    constexpr int tail = 9;
    constexpr int shown = int(LongClusters::ShownOfLongCluster);
    constexpr int standIn = tail + 3 + shown;
    const QString line = u"[x]"_s + cluster(100) + u" end"_s;
    // Both ways, a no-break space is copied as a space, as Qt copies it.
    QTest::newRow("before the stand-in, as Qt copies it")
        << 0 << standIn << u"no break\n[x]"_s + cluster(shown - 1);
    QTest::newRow("the stand-in alone") << standIn << standIn + 1 << marks(100 - (shown - 1));
    QTest::newRow("everything") << 0 << standIn + 5 + 1 << u"no break\n"_s + line + u"\n"_s;
    QTest::newRow("from within the first line to after the stand-in")
        << 3 << standIn + 2 << u"break\n[x]"_s + cluster(100) + u" "_s;
}

// A copy holds the text the module sent, whatever the box lays out.
void TstReceiveLog::copiesHoldTheExactText()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, copy);

    ReceiveLog box;
    box.appendLine(u"no\u00A0break"_s);
    box.appendLine(u"[x]"_s + cluster(100) + u" end"_s);
    QCOMPARE(copied(box, from, to), copy);
}

void TstReceiveLog::editsAroundAStandIn_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("typed"); // "\b": Backspace
    QTest::addColumn<QString>("text");

    // The box holds "one\r\n" + cluster(100) + "\r\n" + cluster(200) + "\r\n", each cluster
    // shown as its start and a stand-in: the first stand-in after that start, the second after
    // the break and the start of the third line.
    constexpr int shown = int(LongClusters::ShownOfLongCluster);
    constexpr int first = 4 + shown;
    constexpr int second = first + 2 + shown;
    const QString rest = cluster(200) + u"\r\n"_s;
    QTest::newRow("typed before it")
        << 4 << 4 << u"x"_s << u"one\r\nx"_s + cluster(100) + u"\r\n"_s + rest;
    QTest::newRow("typed after it")
        << first + 1 << first + 1 << u"y"_s << u"one\r\n"_s + cluster(100) + u"y\r\n"_s + rest;
    QTest::newRow("typed over the line before")
        << 0 << 3 << u"two lines\nbefore"_s
        << u"two lines\r\nbefore\r\n"_s + cluster(100) + u"\r\n"_s + rest;
    QTest::newRow("deleted with Backspace") << first + 1 << first + 1 << u"\b"_s
                                            << u"one\r\n"_s + cluster(shown - 1) + u"\r\n"_s + rest;
    QTest::newRow("selected with what follows and overtyped")
        << first << second - 3 << u"z"_s
        << u"one\r\n"_s + cluster(shown - 1) + u"z"_s + marks(3 + 200 - (shown - 1)) + u"\r\n"_s;
}

// What the user types around a stand-in, or over it, leaves the text exact.
void TstReceiveLog::editsAroundAStandIn()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, typed);
    QFETCH(QString, text);

    ShownBox box;
    QVERIFY(box.exposed);
    box.box.appendLine(u"one"_s);
    box.box.appendLine(cluster(100));
    box.box.appendLine(cluster(200));
    QTextCursor selection(box.box.document());
    selection.setPosition(from);
    selection.setPosition(to, QTextCursor::KeepAnchor);
    box.box.setTextCursor(selection);
    box.box.setFocus();
    if (typed == u"\b"_s) {
        QTest::keyClick(&box.box, Qt::Key_Backspace);
    } else {
        const QStringList lines = typed.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                QTest::keyClick(&box.box, Qt::Key_Return);
            QTest::keyClicks(&box.box, lines.at(i));
        }
    }
    QCOMPARE(box.box.text(), text);
    // What the stand-ins left stand for, as the bounds count it: no more than the text holds.
    const QTextDocument &document = *box.box.document();
    const auto *clusters = document.findChild<LongClusters *>();
    QVERIFY(clusters);
    QCOMPARE(document.characterCount() + document.blockCount() - 2 + clusters->hiddenLength(),
             text.size());
}

// A long cluster pasted into the box is shown as its start too.
void TstReceiveLog::pastedLongClusterShownAsItsStart()
{
    ReceiveLog box;
    box.appendLine(u"one"_s);
    QApplication::clipboard()->setText(u"x"_s + cluster(1000));
    box.moveCaretToEnd();
    box.paste();
    QCOMPARE(box.text(), u"one\r\nx"_s + cluster(1000));
    QCOMPARE(shown(box, 1), u"x"_s + clusterShown());
    QCOMPARE(copied(box, 0, box.document()->characterCount() - 1), u"one\nx"_s + cluster(1000));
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
    // The long line lays out as a dozen code units; it still counts as the 2,003 it holds, so
    // the next line takes the log past its bound.
    QTest::newRow("a stand-in counts the code units it stands for")
        << qsizetype(3000) << qsizetype(0) << QStringList{cluster(2000), QString(1000, u'x')}
        << QString(1000, u'x') + u"\r\n"_s;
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
