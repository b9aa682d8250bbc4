// The outgoing queue's rules: how a text is cut into parts, how a new message is stored, and
// how each acknowledgement moves the queue on.

#include "protocol/outgoing.h"

#include <QTest>

using protocol::PartTable;
using protocol::Text;

namespace {

// n code units "0123456789012..." so every part shows where it was cut.
Text digits(std::size_t n)
{
    Text text;
    for (std::size_t i = 0; i < n; ++i)
        text.push_back(static_cast<char16_t>(u'0' + i % 10));
    return text;
}

// Takes lengths in units of char16_t, the unit in which the rows give their cuts, so a surrogate
// pair counts as two.
QList<int> lengths(const std::vector<Text> &parts)
{
    QList<int> result;
    for (const auto &part : parts)
        result << static_cast<int>(part.size());
    return result;
}

const Text Pair = u"\U0001F600"; // one character, two code units

} // namespace

// Qt Test runs each test slot once for every row of the slot with the same name plus _data, or
// just once where there is none. The tests share no state: each builds its own text and table, so
// a row can be run alone or in another order.
class TstOutgoing : public QObject
{
    Q_OBJECT

private slots:
    void splitsAtSeventyCodeUnits_data();
    void splitsAtSeventyCodeUnits();
    void partsJoinToTheText();
    void storingEmptiesEveryLaterEntry();
    void acknowledgementsWalkTheChain_data();
    void acknowledgementsWalkTheChain();
};

void TstOutgoing::splitsAtSeventyCodeUnits_data()
{
    QTest::addColumn<Text>("text");
    QTest::addColumn<QList<int>>("parts"); // lengths; empty: too long to send

    // An empty text still gives one part, of length 0. That differs from an empty list, which
    // stands for a refused text.
    QTest::newRow("0") << Text() << QList<int>{0};
    QTest::newRow("2") << digits(2) << QList<int>{2};
    QTest::newRow("69") << digits(69) << QList<int>{69};
    QTest::newRow("70") << digits(70) << QList<int>{70};
    QTest::newRow("71") << digits(71) << QList<int>{70, 1};
    QTest::newRow("140") << digits(140) << QList<int>{70, 70};
    QTest::newRow("150") << digits(150) << QList<int>{70, 70, 10};
    // The round brackets matter: QList<int>(9, 70) is nine entries of 70, while braces would make
    // a list of the two numbers 9 and 70.
    QTest::newRow("630") << digits(630) << QList<int>(9, 70);
    QTest::newRow("699") << digits(699) << QList<int>(9, 70) + QList<int>{69};
    QTest::newRow("700") << digits(700) << QList<int>(10, 70);
    QTest::newRow("701") << digits(701) << QList<int>{};

    // A cut at 70 would separate the two halves of the pair at indexes 69 and 70. The first part
    // therefore stops at 69, and the pair moves on whole: 2 + 9 = 11.
    QTest::newRow("pair across the cut") << digits(69) + Pair + digits(9) << QList<int>{69, 11};
    QTest::newRow("pair ending at the cut") << digits(68) + Pair + digits(5) << QList<int>{70, 5};
    QTest::newRow("pair at the very end") << digits(69) + Pair << QList<int>{69, 2};
    QTest::newRow("pair is the whole of 70") << digits(68) + Pair << QList<int>{70};
    // Only surrogate pairs are kept together: CR takes the seventieth place and LF starts the next
    // part.
    QTest::newRow("CR LF may be cut") << digits(69) + u"\r\n" << QList<int>{70, 1};
    // A high surrogate followed by a digit is no pair, so it stays as the seventieth unit of a
    // full part.
    QTest::newRow("lone high surrogate at a cut")
        << digits(69) + u"\xD83D" + digits(3) << QList<int>{70, 3};
    QTest::newRow("pairs push past ten parts")
        << (digits(69) + Pair + digits(68)) + Text(9 * 70 - 1, u'x') << QList<int>{};
}

void TstOutgoing::splitsAtSeventyCodeUnits()
{
    QFETCH(Text, text);
    QFETCH(QList<int>, parts);
    const auto split = protocol::splitMessage(text);
    // A refused text has no parts to compare, so the row ends here, before anything dereferences
    // the result.
    if (parts.isEmpty()) {
        QVERIFY(!split);
        return;
    }
    QVERIFY(split);
    QCOMPARE(lengths(*split), parts);
}

void TstOutgoing::partsJoinToTheText()
{
    // The text has 344 units. The first pair lies inside the second part, at index 100, and the
    // second pair begins at index 140, just where the third part starts, so neither has to shorten
    // a part.
    const Text text = digits(100) + Pair + digits(38) + Pair + u"\r\n" + digits(200);
    const auto parts = protocol::splitMessage(text);
    QVERIFY(parts);
    Text joined;
    for (const auto &part : *parts) {
        QVERIFY(part.size() <= protocol::PartLength);
        joined += part;
    }
    QVERIFY(joined == text);
}

void TstOutgoing::storingEmptiesEveryLaterEntry()
{
    PartTable table;
    // A new table would hold empty entries anyway; filling it first is what proves that storing
    // clears the entries it does not use. With 150 units, entries 0 to 2 are written and the rest
    // must lose the old text.
    table.fill(u"stale");
    protocol::storeMessage(table, *protocol::splitMessage(digits(150)));
    QCOMPARE(table[0], digits(70));
    QCOMPARE(table[2], digits(150).substr(140));
    for (std::size_t i = 3; i < table.size(); ++i)
        QVERIFY(table[i].empty());
}

// Each acknowledgement empties the entry it answers and names the next one to send; the last
// one leaves the queue idle at 0 with every entry empty.
void TstOutgoing::acknowledgementsWalkTheChain_data()
{
    QTest::addColumn<int>("length");      // of the message stored; -1: nothing stored
    QTest::addColumn<QList<int>>("sent"); // the entry each acknowledgement but the last sends

    // With nothing stored, the very first acknowledgement must already report that there is
    // nothing to send.
    QTest::newRow("idle, every entry empty") << -1 << QList<int>{};
    QTest::newRow("150 code units: three parts") << 150 << QList<int>{1, 2};
    // Nine acknowledgements bring the index to 9, the last entry. The tenth has no following entry
    // to look at and must end the message all the same.
    QTest::newRow("700 code units: the tenth ends the table")
        << 700 << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9};
}

void TstOutgoing::acknowledgementsWalkTheChain()
{
    QFETCH(int, length);
    QFETCH(QList<int>, sent);

    PartTable table;
    if (length >= 0)
        protocol::storeMessage(table, *protocol::splitMessage(digits(std::size_t(length))));
    // Entry 0 counts as already sent, so the first acknowledgement answers it and moves the index
    // to 1.
    std::int16_t index = 0;
    for (const int entry : sent) {
        QVERIFY(protocol::advanceOnAcknowledgement(table, index));
        QCOMPARE(index, entry);
        // The entry just answered is the one before the new index. With 150 units the first round
        // finds entry 0 emptied and entry 1 still holding its 70 units.
        QVERIFY(table[std::size_t(entry) - 1].empty());
        QVERIFY(!table[std::size_t(entry)].empty());
    }
    // One acknowledgement more than the list has entries: it answers the last part, returns false
    // and puts the index back to 0.
    QVERIFY(!protocol::advanceOnAcknowledgement(table, index));
    QCOMPARE(index, 0);
    for (const auto &entry : table)
        QVERIFY(entry.empty());
}

QTEST_APPLESS_MAIN(TstOutgoing)
#include "tst_outgoing.moc"
