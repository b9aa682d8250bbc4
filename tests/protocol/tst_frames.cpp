// Wire text and frames: every incoming frame kind and its log line, the send frame's bytes.

#include "protocol/frames.h"

#include <QTest>

using protocol::Bytes;
using protocol::Text;

Q_DECLARE_METATYPE(protocol::Bytes)
Q_DECLARE_METATYPE(std::optional<protocol::FrameKind>)

namespace {

Text t(const QString &s)
{
    return s.toStdU16String();
}

QString q(const Text &s)
{
    return QString::fromStdU16String(s);
}

Bytes hex(const char *digits)
{
    const QByteArray raw = QByteArray::fromHex(digits);
    return Bytes(raw.begin(), raw.end());
}

} // namespace

class TstFrames : public QObject
{
    Q_OBJECT

private slots:
    void decodesEveryFrameKind_data();
    void decodesEveryFrameKind();
    void decodesRawBytes_data();
    void decodesRawBytes();
    void lengthFields_data();
    void lengthFields();
    void buildsSendFrames_data();
    void buildsSendFrames();
    void sendFrameExampleByteForByte();
    void wireTextRoundTripsEveryCodeUnit();
    void moduleSideFrames();
};

// Frame text -> the log line, or no line when decoding fails (expected line is null).
void TstFrames::decodesEveryFrameKind_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("line");

    QTest::newRow("received SMS (the example)") << u"0051234505"
                                                   "10:00Hi"_qs
                                                << u"[时间10:00][号码12345]Hi"_qs;
    QTest::newRow("both lengths 00") << "00000text" << u"[时间][号码]text"_qs;
    QTest::newRow("ends inside the time") << "005123450510" << u"[时间10][号码12345]"_qs;
    QTest::newRow("ends after one time-length digit") << "005123450" << u"[时间][号码12345]"_qs;
    QTest::newRow("ends after the number") << "00512345" << QString();
    QTest::newRow("ends inside the number") << "005123" << QString();
    QTest::newRow("only the kind") << "0" << QString();
    QTest::newRow("one number-length digit") << "05" << QString();
    QTest::newRow("number length 0A") << "00A12345" << QString();
    QTest::newRow("number length -1") << "0-112345" << QString();
    QTest::newRow("number length with a blank") << "0 512345" << QString();
    QTest::newRow("number length with a plus") << "0+512345" << QString();
    QTest::newRow("time length not a number") << "005123450x10:00" << QString();
    QTest::newRow("leading zero length") << "00112" << u"[时间][号码1]"_qs;
    QTest::newRow("brackets and breaks pass through") << "002]]03a\r\nb]\r\n"
                                                      << u"[时间a\r\n][号码]]]b]\r\n"_qs;
    QTest::newRow("received SMS then an ack: one frame")
        << "0021201xyhi1" << u"[时间x][号码12]yhi1"_qs;
    QTest::newRow("number wider than two digits allows")
        << "099" + QString(99, u'9') + "00rest" << u"[时间][号码"_qs + QString(99, u'9') + "]rest";

    QTest::newRow("acknowledgement") << "1" << u"短信发送成功！"_qs;
    QTest::newRow("acknowledgement with a tail") << "1anything" << u"短信发送成功！"_qs;
    QTest::newRow("ack then a received SMS: ignored") << "100512345" << u"短信发送成功！"_qs;

    QTest::newRow("failure without sub-code") << "2" << u"短信发送失败！"_qs;
    QTest::newRow("failure 0: too long") << "20" << u"短信内容太长！"_qs;
    QTest::newRow("failure 1: module failed") << "21" << u"模块报告短信发送失败！"_qs;
    QTest::newRow("failure 1 and a tail") << "21xyz" << u"模块报告短信发送失败！"_qs;
    QTest::newRow("failure 9") << "29" << u"短信发送失败！"_qs;
    QTest::newRow("failure full-width 0") << u"2０"_qs << u"短信发送失败！"_qs;

    QTest::newRow("unknown kind 3") << "3"
                                    << "Unknow Error!";
    QTest::newRow("starts with a blank") << " 1"
                                         << "Unknow Error!";
    QTest::newRow("full-width 1") << u"１"_qs << "Unknow Error!";
    QTest::newRow("empty") << ""
                           << "Unknow Error!";
}

void TstFrames::decodesEveryFrameKind()
{
    QFETCH(QString, frame);
    QFETCH(QString, line);
    const auto decoded = protocol::decodeFrame(t(frame));
    if (line.isNull()) {
        QVERIFY2(!decoded, qPrintable(decoded ? q(decoded->line) : QString()));
    } else {
        QVERIFY(decoded);
        QCOMPARE(q(decoded->line), line);
    }
}

// Bytes off the wire -> frame text: pairs low byte first, an odd last byte dropped.
void TstFrames::decodesRawBytes_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("none") << Bytes{} << "";
    QTest::newRow("one byte") << hex("31") << "";
    QTest::newRow("seven bytes") << hex("31003200330034") << "123";
    QTest::newRow("you") << hex("604F") << u"你"_qs;
    QTest::newRow("surrogates untouched")
        << hex("3DD800DE3DD8") << QString::fromUtf16(u"\U0001F600\xD83D", 3);
    QTest::newRow("control characters untouched")
        << hex("00000D000A00") << QString::fromUtf16(u"\0\r\n", 3);
}

void TstFrames::decodesRawBytes()
{
    QFETCH(Bytes, bytes);
    QFETCH(QString, text);
    QCOMPARE(q(protocol::decodeWire(bytes)), text);
}

void TstFrames::lengthFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("value"); // -1: does not read

    QTest::newRow("05") << "05" << 5;
    QTest::newRow("99") << "99" << 99;
    QTest::newRow("00") << "00" << 0;
    QTest::newRow("single digit") << "7" << 7;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("letter") << "0A" << -1;
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("lone sign") << "+" << -1;
    QTest::newRow("blank before") << " 5" << -1;
    QTest::newRow("blank after") << "5 " << -1;
    QTest::newRow("decimal point") << "5." << -1;
    QTest::newRow("full-width digits") << u"０５"_qs << -1;
}

void TstFrames::lengthFields()
{
    QFETCH(QString, field);
    QFETCH(int, value);
    QCOMPARE(protocol::readLengthField(t(field)).value_or(-1), value);
}

void TstFrames::buildsSendFrames_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("frame");

    QTest::newRow("example") << "12345" << u"你好"_qs << u"00512345你好"_qs;
    QTest::newRow("no number") << ""
                               << "x"
                               << "000x";
    QTest::newRow("nine") << "123456789"
                          << ""
                          << "009123456789";
    QTest::newRow("ten") << "1234567890"
                         << ""
                         << "0101234567890";
    QTest::newRow("eleven digits") << "13912345678"
                                   << "hi"
                                   << "01113912345678hi";
    QTest::newRow("ninety-nine") << QString(99, u'1') << ""
                                 << "099" + QString(99, u'1');
    QTest::newRow("one hundred: all digits") << QString(100, u'1') << "t"
                                             << "0100" + QString(100, u'1') + "t";
    QTest::newRow("number sent as typed") << " +86 139 "
                                          << "a"
                                          << "009 +86 139 a";
    QTest::newRow("line break in text") << "1"
                                        << "a\r\nb"
                                        << "0011a\r\nb";
}

void TstFrames::buildsSendFrames()
{
    QFETCH(QString, number);
    QFETCH(QString, text);
    QFETCH(QString, frame);
    QCOMPARE(q(protocol::sendFrame(t(number), t(text))), frame);
}

void TstFrames::sendFrameExampleByteForByte()
{
    const Bytes bytes = protocol::encodeWire(protocol::sendFrame(u"12345", u"你好"));
    QCOMPARE(bytes, hex("30003000350031003200330034003500604F7D59"));
}

void TstFrames::wireTextRoundTripsEveryCodeUnit()
{
    Text all;
    for (char32_t unit = 0; unit <= 0xFFFF; ++unit)
        all.push_back(static_cast<char16_t>(unit));
    const Bytes bytes = protocol::encodeWire(all);
    QCOMPARE(bytes.size(), all.size() * 2);
    QCOMPARE(bytes[2 * 0x4F60], 0x60);
    QCOMPARE(bytes[2 * 0x4F60 + 1], 0x4F);
    QVERIFY(protocol::decodeWire(bytes) == all);
}

void TstFrames::moduleSideFrames()
{
    const auto sms = protocol::receivedSmsFrame(u"12345", u"10:00", u"Hi");
    QVERIFY(sms);
    QCOMPARE(q(*sms), "0051234505"
                      "10:00Hi");
    QCOMPARE(q(protocol::decodeFrame(*sms)->line), u"[时间10:00][号码12345]Hi"_qs);
    QVERIFY(!protocol::receivedSmsFrame(Text(100, u'1'), u"", u""));

    QCOMPARE(q(protocol::acknowledgementFrame()), "1");
    QCOMPARE(q(protocol::failureFrame(u'1')), "21");
    QCOMPARE(q(protocol::failureFrame()), "2");
    QCOMPARE(q(protocol::decodeFrame(protocol::failureFrame())->line), u"短信发送失败！"_qs);

    const auto parsed = protocol::parseSendFrame(u"00512345你好");
    QVERIFY(parsed);
    QCOMPARE(q(parsed->number), "12345");
    QCOMPARE(q(parsed->text), u"你好"_qs);
    QVERIFY(!protocol::parseSendFrame(u"0051234")); // number cut short
    QVERIFY(!protocol::parseSendFrame(u"1"));
    QVERIFY(!protocol::parseSendFrame(u"0x5"));
}

QTEST_APPLESS_MAIN(TstFrames)
#include "tst_frames.moc"
