// Received SMS whose text is one letter and combining marks by the thousand, into the real
// window over TCP and UDP from 127.0.0.1: the log holds the exact text, a copy of it too, the
// window's event loop keeps running while they are handled and laid out, and what the log lays
// out stays short; an ordinary line with a few marks is shown as it came.

#include "app/application.h"
#include "app/long_clusters.h"
#include "support/loopback_peers.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// The most a datagram carries: the frame's five header units and this many of text.
constexpr qsizetype LargestDatagramText = 65507 / 2 - 5;

QString letterAndMarks(QChar letter, qsizetype marks)
{
    return letter + QString(marks, QChar(u'\u0301'));
}

// An SMS with empty time and number, as one write of the module.
QByteArray smsFrame(const QString &text)
{
    return wire(u"00000"_s + text);
}

QString smsLine(const QString &text)
{
    return u"[时间][号码]"_s + text;
}

// Ticks of a timer from the first frame sent until the log has caught up with the last.
class Ticks : public QObject
{
public:
    Ticks()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { ++count; });
        m_timer.start(0);
    }
    void stop() { m_timer.stop(); }
    int count = 0;

private:
    QTimer m_timer;
};

// Whether the log has laid out its last line, as it does to show it.
bool lastLineLaidOut(const TextBox &log)
{
    const QTextBlock last = log.document()->lastBlock().previous();
    return last.isValid() && last.layout()->lineCount() > 0;
}

// The longest paragraph the log lays out, in code units.
int longestParagraph(const TextBox &log)
{
    int longest = 0;
    for (QTextBlock block = log.document()->firstBlock(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length());
    return longest;
}

// The whole log, selected and copied as a user would.
QString copyOfTheLog(TextBox &log)
{
    log.selectAll();
    QApplication::clipboard()->clear();
    log.copy();
    return QApplication::clipboard()->text();
}

} // namespace

class TstLongClusters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpApplication(*qApp); }
    void datagrams_data();
    void datagrams();
    void tcpFrameOfMillionsOfBytes();
};

void TstLongClusters::datagrams_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("laidOutAsSent");

    QStringList full;
    for (char16_t letter = u'a'; letter < u'a' + 10; ++letter)
        full << letterAndMarks(letter, LargestDatagramText - 1);
    QTest::newRow("ten datagrams of one letter and all marks") << full << false;
    QTest::newRow("Vietnamese, its marks apart")
        << QStringList{u"Tie\u0302\u0301ng Vie\u0323\u0302t co\u0301 da\u0302\u0301u"_s} << true;
    QTest::newRow("an emoji ZWJ sequence, a Devanagari conjunct")
        << QStringList{u"\U0001F469\u200D\U0001F469\u200D\U0001F467 \u0915\u094D\u0937"_s} << true;
}

void TstLongClusters::datagrams()
{
    QFETCH(QStringList, texts);
    QFETCH(bool, laidOutAsSent);

    WindowDriver driver;
    UdpPeer module;
    QVERIFY(driver.openUdp(freeUdpPort(), module.port()));
    const auto port = quint16(driver.window.winsock().LocalPort());
    TextBox &log = *driver.box("TxtRecvInfo");

    Ticks ticks;
    QString expected;
    for (const QString &text : texts) {
        module.sendTo(port, smsFrame(text));
        expected += smsLine(text) + u"\r\n"_s;
    }
    QVERIFY(driver.waitFor(
        [&] { return log.document()->blockCount() == texts.size() + 1 && lastLineLaidOut(log); },
        10'000));
    ticks.stop();

    QCOMPARE(driver.log(), expected);
    QString copy = expected;
    copy.replace(u"\r\n"_s, u"\n"_s);
    QCOMPARE(copyOfTheLog(log), copy);
    QVERIFY(ticks.count > 0);
    if (laidOutAsSent) {
        QCOMPARE(log.document()->firstBlock().text(), smsLine(texts.first()));
    } else {
        // The prefix, the cluster's start, the stand-in and the break.
        QCOMPARE(longestParagraph(log), smsLine({}).size() + LongClusters::ShownOfLongCluster + 2);
    }
}

// 2.9 MB written at once: the window reads it in pieces as TCP delivers them. The first piece is
// the SMS, its text the letter and the marks read with it; every later piece begins inside the
// text and is logged as a frame it cannot read.
void TstLongClusters::tcpFrameOfMillionsOfBytes()
{
    WindowDriver driver;
    TcpPeer module;
    QVERIFY(driver.connectTo(module));
    TextBox &log = *driver.box("TxtRecvInfo");
    const QString text = letterAndMarks(u'a', 1'500'000);

    Ticks ticks;
    module.send(smsFrame(text));
    QVERIFY(driver.waitFor([&] { return module.client()->bytesToWrite() == 0; }, 20'000));
    QVERIFY(loopbackBarrier());
    QVERIFY(driver.waitFor(
        [&] { return driver.window.winsock().bytesReceived() == 0 && lastLineLaidOut(log); },
        20'000));
    ticks.stop();

    const QStringList lines = driver.log().split(u"\r\n"_s);
    QVERIFY(lines.size() >= 2);
    const QString first = lines.first();
    QVERIFY2(first.startsWith(smsLine(u"a"_s)), qPrintable(first.left(40)));
    QVERIFY(text.startsWith(QStringView(first).sliced(smsLine({}).size())));
    for (qsizetype i = 1; i + 1 < lines.size(); ++i)
        QCOMPARE(lines.at(i), u"Unknow Error!"_s);
    QCOMPARE(lines.last(), QString());

    QString copy = driver.log();
    copy.replace(u"\r\n"_s, u"\n"_s);
    QCOMPARE(copyOfTheLog(log), copy);
    QVERIFY(ticks.count > 0);
    QVERIFY(longestParagraph(log) <= smsLine({}).size() + LongClusters::ShownOfLongCluster + 2);
}

QTEST_MAIN(TstLongClusters)
#include "tst_long_clusters.moc"
