// What the port boxes accept as a number.

#include "link/port_text.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TstPortText : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs the slot ending in _data first and then calls its namesake once for each row.
    void converts_data();
    void converts();
};

void TstPortText::converts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("converts");
    QTest::addColumn<int>("value");

    // These rows are accepted. The conversion checks only that the text is an int32, so -5 and
    // 70000 pass here and the port range is left to the caller.
    QTest::newRow("plain") << "1234" << true << 1234;
    QTest::newRow("leading zeros") << "01234" << true << 1234;
    QTest::newRow("blanks around") << " \t1234 " << true << 1234;
    QTest::newRow("plus") << "+80" << true << 80;
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("negative") << "-5" << true << -5;
    QTest::newRow("above 65535") << "70000" << true << 70000;
    QTest::newRow("int32 max") << "2147483647" << true << 2147483647;
    // The literal is long long because 2147483648 does not fit an int before the minus is applied.
    QTest::newRow("int32 min") << "-2147483648" << true << int(-2147483648LL);

    // From here on the text is refused and the value column is only a filler that converts() does
    // not compare.
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blank only") << "   " << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("letters") << "port" << false << 0;
    QTest::newRow("trailing letter") << "80a" << false << 0;
    QTest::newRow("blank inside") << "12 34" << false << 0;
    QTest::newRow("fraction") << "80.5" << false << 0;
    QTest::newRow("grouping") << "1,234" << false << 0;
    QTest::newRow("hex") << "0x50" << false << 0;
    // These are digits to Unicode, but only ASCII digits count.
    QTest::newRow("full-width digits") << u"１２３４"_s << false << 0;
    // One past each end of int32 must be refused, not wrapped around to the other end.
    QTest::newRow("above int32") << "2147483648" << false << 0;
    QTest::newRow("below int32") << "-2147483649" << false << 0;
    // Forty nines overflow 64 bits as well, so a wider intermediate type alone would not catch
    // this.
    QTest::newRow("very long") << QString(40, u'9') << false << 0;
    QTest::newRow("two signs") << "+-1" << false << 0;
}

void TstPortText::converts()
{
    QFETCH(QString, text);
    QFETCH(bool, converts);
    QFETCH(int, value);
    const auto port = vk37::link::portFromText(text);
    QCOMPARE(port.has_value(), converts);
    if (converts)
        QCOMPARE(*port, value);
}

// The conversion needs no event loop, so no application object is created.
QTEST_APPLESS_MAIN(TstPortText)
#include "tst_port_text.moc"
