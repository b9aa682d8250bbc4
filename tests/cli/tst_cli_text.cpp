// The text of a message as vk37-sms takes it, and the times it writes: the rules in-process.

#include "cli/frame_printing.h"
#include "cli/message_text.h"
#include "protocol_qt/protocol_qt.h"

#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

using namespace Qt::StringLiterals;

// Calls the text and time helpers directly, with no process or network. Qt Test runs each slot
// once per row of its _data partner, which declares typed columns that the test reads back by name
// with QFETCH. The rows cover line breaks rewritten as CR LF, bytes of standard input turned into
// text or refused, and times written with their offset.
class TstCliText : public QObject
{
    Q_OBJECT

private slots:
    void lineBreaks_data();
    void lineBreaks();
    void standardInput_data();
    void standardInput();
    void isoTimeHasItsOffset_data();
    void isoTimeHasItsOffset();
};

void TstCliText::lineBreaks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");

    QTest::newRow("none") << u"你好"_s << u"你好"_s;
    QTest::newRow("LF") << "a\nb"
                        << "a\r\nb";
    QTest::newRow("CR LF kept") << "a\r\nb"
                                << "a\r\nb";
    QTest::newRow("lone CR") << "a\rb"
                             << "a\r\nb";
    // Only CR followed by LF is a single break. In the other order each character is a break of
    // its own, so two CR LF come out.
    QTest::newRow("LF CR is two") << "a\n\rb"
                                  << "a\r\n\r\nb";
    QTest::newRow("CR CR LF") << "a\r\r\nb"
                              << "a\r\n\r\nb";
    QTest::newRow("line and paragraph separators") << u"a\u2028b\u2029c"_s << "a\r\nb\r\nc";
    QTest::newRow("final LF kept") << "a\n"
                                   << "a\r\n";
    // Taken from the left this is LF, CR LF, CR: three breaks, so three CR LF.
    QTest::newRow("only breaks") << "\n\r\n\r"
                                 << "\r\n\r\n\r\n";
}

void TstCliText::lineBreaks()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    QCOMPARE(protocol::qt::withWindowLineBreaks(text), sent);
}

void TstCliText::standardInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("utf8");

    QTest::newRow("one final LF dropped") << QByteArray("hi\n") << "hi" << true;
    QTest::newRow("one final CR LF dropped") << QByteArray("hi\r\n") << "hi" << true;
    QTest::newRow("one final CR dropped") << QByteArray("hi\r") << "hi" << true;
    // The last break is dropped and the one before it stays, written as CR LF.
    QTest::newRow("only one dropped") << QByteArray("hi\n\n") << "hi\r\n" << true;
    QTest::newRow("inner breaks as CR LF") << QByteArray("a\nb\n") << "a\r\nb" << true;
    QTest::newRow("no final break") << QByteArray("a\nb") << "a\r\nb" << true;
    QTest::newRow("UTF-8") << u"你好😀\n"_s.toUtf8() << u"你好😀"_s << true;
    QTest::newRow("byte-order mark skipped") << QByteArray("\xEF\xBB\xBFhi") << "hi" << true;
    QTest::newRow("Latin-1 is not UTF-8") << QByteArray("caf\xE9") << QString() << false;
    // E4 BD are the first two bytes of a three-byte character; input that ends inside a sequence
    // is refused whole.
    QTest::newRow("a cut sequence") << QByteArray("\xE4\xBD") << QString() << false;
    // ED A0 80 would decode to U+D800, a lone surrogate, which UTF-8 does not allow.
    QTest::newRow("an encoded surrogate") << QByteArray("\xED\xA0\x80") << QString() << false;
}

void TstCliText::standardInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(bool, utf8);
    const auto taken = cli::textFromInput(bytes);
    QCOMPARE(taken.has_value(), utf8);
    // Refused input gives no value to dereference, so the text is compared only where one is
    // expected and was just found.
    if (utf8)
        QCOMPARE(*taken, text);
}

void TstCliText::isoTimeHasItsOffset_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::newRow("UTC") << QDateTime(QDate(2026, 12, 22), QTime(10, 0), QTimeZone::utc());
    // The 5 milliseconds have to come out padded, as .005.
    QTest::newRow("+08:00") << QDateTime(QDate(2026, 12, 22), QTime(10, 0, 0, 5),
                                         QTimeZone(8 * 3600));
    QTest::newRow("-03:30") << QDateTime(QDate(2026, 7, 1), QTime(23, 59, 59, 999),
                                         QTimeZone(-(3 * 3600 + 1800)));
}

// Whatever the local zone: the local time with milliseconds and an explicit offset (never a Z),
// naming the same instant.
void TstCliText::isoTimeHasItsOffset()
{
    QFETCH(QDateTime, time);
    const QString written = cli::isoTime(time);
    static const QRegularExpression form(
        u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"_s);
    QVERIFY2(form.match(written).hasMatch(), qPrintable(written));
    const QDateTime read = QDateTime::fromString(written, Qt::ISODateWithMs);
    QVERIFY(read.isValid());
    QCOMPARE(read.toMSecsSinceEpoch(), time.toMSecsSinceEpoch());
    // The offset expected is the local zone's at this very instant, so the December and July rows
    // can differ where clocks change.
    QCOMPARE(read.offsetFromUtc(), time.toLocalTime().offsetFromUtc());
}

QTEST_GUILESS_MAIN(TstCliText)
#include "tst_cli_text.moc"
