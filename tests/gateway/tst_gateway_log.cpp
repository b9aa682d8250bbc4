// The gateway's log: one line per event, the journal's priority prefix, numbers masked, values
// unable to break a line, and no way to hand it a message's text.

#include "base/log.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace gateway::base;

// What can be logged is fixed by types: no QString, no bytes, no format made at run time.
static_assert(!Loggable<QString>);
// Checked at compile time: if one of these types became loggable, this test would stop building
// rather than fail at run time.
static_assert(!Loggable<QByteArray>);
static_assert(!Loggable<const char *>);
static_assert(!Loggable<QStringView>);
// An integral constraint alone would let bool in, so it has to be shut out by itself.
static_assert(!Loggable<bool>);
static_assert(Loggable<qint64> && Loggable<PhoneNumber> && Loggable<SystemText>);
// The calls below pass a u"..." literal, which is an array. Once it has decayed to a pointer,
// nothing shows that it was a literal, so the pointer is refused like a QString.
static_assert(!std::is_constructible_v<LogFormat, QString>);
static_assert(!std::is_constructible_v<LogFormat, const char16_t *>);

// Each slot that logs builds its own Captured, so no output carries over from one test to the
// next. Qt Test pairs masking_data() with masking() by name.
class TstGatewayLog : public QObject
{
    Q_OBJECT

private slots:
    void journalLines();
    void plainLine();
    void masking_data();
    void masking();
    void numbersShownWhenAsked();
    void valuesStayOnOneLine();
    void hookOutputFirstLineOnly();
    void journalStream();
};

namespace {

// The buffer is declared before the log that is given it, so it is built first and destroyed last.
struct Captured {
    QBuffer buffer;
    Log log;
    // The buffer is opened only in the body, after the log was built on it, but before a test can
    // write its first line.
    explicit Captured(Log::Form form) : log(buffer, form) { buffer.open(QIODevice::WriteOnly); }
    // Everything written so far, so a comparison with it also catches a line too many.
    QByteArray text() const { return buffer.data(); }
};

} // namespace

void TstGatewayLog::journalLines()
{
    Captured out(Log::Form::Journal);
    out.log.error(u"store down: %1", SystemText{u"disk full"_s});
    out.log.warning(u"stray answer");
    out.log.notice(u"message %1 to %2 sent in %3 parts", qint64(17), PhoneNumber{u"13800138000"_s},
                   3);
    // Values go in by the placeholder's number, not its position: %2 takes the second value, 2. A
    // placeholder without a value stays as it is.
    out.log.info(u"%2 before %1; %3 stays", 1, 2);
    // The prefixes are the syslog levels: 3 error, 4 warning, 5 notice, 6 info.
    QCOMPARE(out.text(), QByteArray("<3>store down: disk full\n"
                                    "<4>stray answer\n"
                                    "<5>message 17 to *******8000 sent in 3 parts\n"
                                    "<6>2 before 1; %3 stays\n"));
}

void TstGatewayLog::plainLine()
{
    Captured out(Log::Form::Plain);
    out.log.warning(u"link lost: %1", SystemText{u"错误10054:Connection reset by peer"_s});
    // The time differs at each run, so only its shape is matched: UTC with milliseconds. The level
    // is a word here, with no <4> before the line.
    static const QRegularExpression form(
        u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z warning: link lost: "
        "错误10054:Connection reset by peer\\n$"_s);
    const QString line = QString::fromUtf8(out.text());
    QVERIFY2(form.match(line).hasMatch(), qPrintable(line));
}

void TstGatewayLog::masking_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("masked");
    QTest::newRow("mobile") << u"13800138000"_s << u"*******8000"_s;
    // The plus sign is masked like a digit: 14 characters give 10 stars and the last four.
    QTest::newRow("international") << u"+8613800138000"_s << u"**********8000"_s;
    QTest::newRow("five digits") << u"10086"_s << u"*0086"_s;
    // With four characters or fewer there is nothing before the last four, so the number is shown
    // whole.
    QTest::newRow("four digits") << u"1234"_s << u"1234"_s;
    QTest::newRow("two digits") << u"12"_s << u"12"_s;
    QTest::newRow("empty") << QString() << QString();
}

void TstGatewayLog::masking()
{
    QFETCH(QString, number);
    QFETCH(QString, masked);
    QCOMPARE(maskedNumber(number), masked);
}

void TstGatewayLog::numbersShownWhenAsked()
{
    Captured out(Log::Form::Journal);
    out.log.setShowNumbers(true);
    out.log.info(u"from %1", PhoneNumber{u"13800138000"_s});
    out.log.setShowNumbers(false);
    out.log.info(u"from %1", PhoneNumber{u"13800138000"_s});
    QCOMPARE(out.text(), QByteArray("<6>from 13800138000\n<6>from *******8000\n"));
}

void TstGatewayLog::valuesStayOnOneLine()
{
    Captured out(Log::Form::Journal);
    // U+2028 is a line separator but no control character, so escaping control characters alone
    // would let it through. Of the colour sequence only the escape byte is rewritten; "[31m" is
    // harmless text without it.
    out.log.warning(u"cannot open %1: %2", FilePath{u"/tmp/a\nb"_s},
                    SystemText{u"x\r\t\x1b[31m\u2028y"_s});
    QCOMPARE(out.text(), QByteArray("<4>cannot open /tmp/a\\nb: x\\r\\t\\u001b[31m\\u2028y\n"));

    Captured longer(Log::Form::Journal);
    longer.log.info(u"%1", SystemText{QString(5000, u'a')});
    // The limit counts the value alone: 1000 characters are kept, then the cut mark and the line's
    // end are added.
    QCOMPARE(longer.text(), "<6>" + QByteArray(1000, 'a') + "...(cut)\n");
}

void TstGatewayLog::hookOutputFirstLineOnly()
{
    Captured out(Log::Form::Journal);
    // The value ends before the "\r", and dropping the later lines leaves no cut mark.
    out.log.notice(u"hook ended with %1: %2", 0, HookOutput{"done\r\nsecret second line\n"});
    // Hook output has a tighter limit than SystemText: 200 of the 300 bytes stay.
    out.log.notice(u"hook said %1", HookOutput{QByteArray(300, 'x')});
    QCOMPARE(out.text(),
             "<5>hook ended with 0: done\n<5>hook said " + QByteArray(200, 'x') + "...(cut)\n");
}

void TstGatewayLog::journalStream()
{
    // An ordinary file will do, as the check compares only the descriptor's device and inode with
    // the "device:inode" text.
    QTemporaryFile file;
    QVERIFY(file.open());
    struct stat status = {};
    QCOMPARE(::fstat(file.handle(), &status), 0);
    const QByteArray device = QByteArray::number(qulonglong(status.st_dev));
    const QByteArray inode = QByteArray::number(qulonglong(status.st_ino));

    QVERIFY(Log::isJournalStream(file.handle(), device + ':' + inode));
    // One number off in either half is enough for a no: both must match.
    QVERIFY(!Log::isJournalStream(
        file.handle(), device + ':' + QByteArray::number(qulonglong(status.st_ino) + 1)));
    QVERIFY(!Log::isJournalStream(file.handle(),
                                  QByteArray::number(qulonglong(status.st_dev) + 1) + ':' + inode));
    QVERIFY(!Log::isJournalStream(file.handle(), ""));
    QVERIFY(!Log::isJournalStream(file.handle(), ':' + inode));
    QVERIFY(!Log::isJournalStream(file.handle(), device + ":x"));
    // The text is right here, but a descriptor that cannot be examined is no journal stream.
    QVERIFY(!Log::isJournalStream(-1, device + ':' + inode));
}

QTEST_GUILESS_MAIN(TstGatewayLog)
#include "tst_gateway_log.moc"
