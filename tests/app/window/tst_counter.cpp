// The character counter: after every edit of the message box, of whatever kind, Label3 shows
// the length of its text in code units (a line break two, a surrogate pair two), set once.

#include "app/application.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

class TstCounter : public QObject
{
    Q_OBJECT

public:
    enum Edit {
        TypeLetter,
        TypeEnter,
        TypeShiftEnter,
        Backspace,
        ClearWithDelete,
        CutAll,
        PasteIntoEmpty,
        PasteLineBreaks,
        TypeSurrogatePair,
        InputMethodCommit,
        UndoTyping,
    };
    Q_ENUM(Edit)

private slots:
    void initTestCase() { setUpApplication(*qApp); }
    void oneUpdatePerEdit_data();
    void oneUpdatePerEdit();
    void typingCountsAsItGoes();
    void lineBreaksReadAsCrLf();
};

void TstCounter::oneUpdatePerEdit_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("count");

    // The box starts with "你好" and the caret at its end.
    QTest::newRow("a letter typed") << TypeLetter << u"3"_s;
    QTest::newRow("Enter: a line break is CR LF") << TypeEnter << u"4"_s;
    QTest::newRow("Shift+Enter: the same line break") << TypeShiftEnter << u"4"_s;
    QTest::newRow("Backspace") << Backspace << u"1"_s;
    QTest::newRow("all selected, Delete") << ClearWithDelete << u"0"_s;
    QTest::newRow("all selected, cut") << CutAll << u"0"_s;
    QTest::newRow("150 code units pasted into the empty box") << PasteIntoEmpty << u"150"_s;
    QTest::newRow("a paste with CR LF and LF breaks") << PasteLineBreaks << u"12"_s;
    QTest::newRow("a surrogate pair typed") << TypeSurrogatePair << u"4"_s;
    QTest::newRow("an input method's commit") << InputMethodCommit << u"6"_s;
    QTest::newRow("typing undone") << UndoTyping << u"2"_s;
}

void TstCounter::oneUpdatePerEdit()
{
    QFETCH(Edit, edit);
    QFETCH(QString, count);

    WindowDriver driver;
    TextBox *box = driver.box("TxtSendInfo");
    auto *counter = driver.get<QLabel>("Label3");
    box->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);

    // Steps that set the edit up, not counted.
    switch (edit) {
    case PasteIntoEmpty:
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_Delete);
        QCOMPARE(counter->text(), u"0"_s);
        QApplication::clipboard()->setText(u"短信"_s.repeated(60) + QString(30, QLatin1Char('x')));
        break;
    case PasteLineBreaks:
        QApplication::clipboard()->setText(u"ab\r\ncd\nef"_s);
        break;
    case UndoTyping:
        QTest::keyClicks(box, u"xyz"_s);
        QCOMPARE(counter->text(), u"5"_s);
        break;
    case ClearWithDelete:
    case CutAll:
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        break;
    case InputMethodCommit: {
        // The text being composed is shown, not yet part of the text.
        QInputMethodEvent preedit(u"zhongwen"_s, {});
        QApplication::sendEvent(box, &preedit);
        QCOMPARE(counter->text(), u"2"_s);
        break;
    }
    default:
        break;
    }

    // The counter is set by the Change handler, so one Change is one update of Label3.
    QSignalSpy changes(box, &TextBox::Change);

    switch (edit) {
    case TypeLetter:
        QTest::keyClick(box, Qt::Key_A);
        break;
    case TypeEnter:
        QTest::keyClick(box, Qt::Key_Return);
        break;
    case TypeShiftEnter:
        QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
        break;
    case Backspace:
        QTest::keyClick(box, Qt::Key_Backspace);
        break;
    case ClearWithDelete:
        QTest::keyClick(box, Qt::Key_Delete);
        break;
    case CutAll:
        QTest::keyClick(box, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), u"你好"_s);
        break;
    case PasteIntoEmpty:
    case PasteLineBreaks:
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        break;
    case TypeSurrogatePair:
        // One key whose text is a character outside the 16-bit range.
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, u"😀"_s, Qt::NoModifier);
        QCOMPARE(box->text(), u"你好😀"_s);
        break;
    case InputMethodCommit: {
        QInputMethodEvent commit;
        commit.setCommitString(u"中文😀"_s);
        QApplication::sendEvent(box, &commit);
        QCOMPARE(box->text(), u"你好中文😀"_s);
        break;
    }
    case UndoTyping:
        QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(box->text(), u"你好"_s);
        break;
    }

    QCOMPARE(counter->text(), count);
    QCOMPARE(counter->text(), QString::number(box->text().size()));
    QCOMPARE(changes.size(), 1);
}

// One update per key: after each key the count is that of the text on screen.
void TstCounter::typingCountsAsItGoes()
{
    WindowDriver driver;
    TextBox *box = driver.box("TxtSendInfo");
    auto *counter = driver.get<QLabel>("Label3");
    box->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_Delete);
    QCOMPARE(counter->text(), u"0"_s);

    QSignalSpy changes(box, &TextBox::Change);
    const QString typed = u"SMS 12345 ok"_s;
    for (qsizetype i = 0; i < typed.size(); ++i) {
        QTest::keyClick(box, typed.at(i).toLatin1());
        QCOMPARE(counter->text(), QString::number(i + 1));
    }
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(counter->text(), QString::number(typed.size() + 2));
    QCOMPARE(changes.size(), typed.size() + 1);
}

// The message box reads with CR LF line breaks, the text the send frames carry.
void TstCounter::lineBreaksReadAsCrLf()
{
    WindowDriver driver;
    TextBox *box = driver.box("TxtSendInfo");
    box->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClicks(box, u"ok"_s);
    QCOMPARE(box->text(), u"你好\r\nok"_s);
    QCOMPARE(driver.get<QLabel>("Label3")->text(), u"6"_s);
}

QTEST_MAIN(TstCounter)
#include "tst_counter.moc"
