// Wire text and frames: every incoming frame kind and its log line, the send frame's bytes.

#include "protocol/frames.h"
#include "protocol/log_lines.h"
#include "protocol/module_frames.h"

#include <QTest>

using namespace Qt::StringLiterals;

using protocol::Bytes;
using protocol::FrameKind;
using protocol::Text;
namespace lines = protocol::log_lines;
using Kind = std::optional<FrameKind>;

// Test columns are stored by meta-type, so both column types that are not Qt's own are declared to
// it. The macro has to stand at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(protocol::Bytes)
Q_DECLARE_METATYPE(Kind)

namespace {

// Copies UTF-16 code units without interpreting them, so a test string may hold a lone surrogate
// or a control character and still reach the protocol code as written.
Text t(const QString &s)
{
    return s.toStdU16String();
}

// Back to QString, so that QCOMPARE can print both sides when a row fails.
QString q(const Text &s)
{
    return QString::fromStdU16String(s);
}

// The log lines written out, not taken from the code, so that a wrong constant fails. The
// exclamation mark of the Chinese lines is the full-width one, U+FF01, written as its code
// point so that it cannot pass for an ASCII '!'.
const QString Sent = u"短信发送成功\uFF01"_s;
// Expected for a failure frame with sub-code 0, the text "20".
const QString FailureTooLong = u"短信内容太长\uFF01"_s;
// Expected for sub-code 1, the text "21", whatever follows it.
const QString FailureReported = u"模块报告短信发送失败\uFF01"_s;
// Expected when the sub-code is absent or is neither 0 nor 1, as in "2" or "29".
const QString Failure = u"短信发送失败\uFF01"_s;
// Compared character by character; unlike the lines above, it ends in an ASCII exclamation mark.
const QString Unrecognised = u"Unknow Error!"_s;

// The log line puts the time before the number, while the frame carries the number first. With
// "10:00", "12345" and "Hi" the result is [时间10:00][号码12345]Hi. All three parameters are strings,
// so a swapped pair compiles and shows up as a failing row.
QString smsLine(const QString &time, const QString &number, const QString &text)
{
    return u"[时间"_s + time + u"][号码"_s + number + u"]"_s + text;
}

// The digits are bytes in wire order, low byte first: "604F" gives 0x60, 0x4F, which is the code
// unit U+4F60. QByteArray::fromHex skips characters that are not hex digits, so a typing slip
// shortens the bytes instead of reporting an error.
Bytes hex(const char *digits)
{
    const QByteArray raw = QByteArray::fromHex(digits);
    return Bytes(raw.begin(), raw.end());
}

} // namespace

// QtTest pairs each slot with the one of the same name ending in _data: that one runs first and
// fills a table, then the test runs once for each row. A slot without such a partner runs once.
// The object holds no fields, so no test depends on another or on their order. A new test has to
// be declared under the private slots, or QtTest does not find it.
class TstFrames : public QObject
{
    Q_OBJECT

private slots:
    void logLinesAreExact_data();
    void logLinesAreExact();
    void decodesEveryFrameKind_data();
    void decodesEveryFrameKind();
    void decodesOneRead_data();
    void decodesOneRead();
    void decodedFieldsAreKept();
    void findsReadsEndingInsideAnSmsHeader_data();
    void findsReadsEndingInsideAnSmsHeader();
    void longReadKeepsItsFieldsAndNewestText_data();
    void longReadKeepsItsFieldsAndNewestText();
    void decodesRawBytes_data();
    void decodesRawBytes();
    void lengthFields_data();
    void lengthFields();
    void buildsSendFrames_data();
    void buildsSendFrames();
    void sendFrameExampleByteForByte();
    void wireTextRoundTripsEveryCodeUnit();
    void moduleSideFrames();
    void readsSendFrames_data();
    void readsSendFrames();
};

// The receive-log lines, pinned byte for byte: every other test and the fuzz oracle use these.
void TstFrames::logLinesAreExact_data()
{
    // Columns come before rows, and the values streamed into a row must match them in order and
    // type. A plain string literal is accepted for a QString column.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("exact");

    QTest::newRow("sent") << q(Text(lines::Sent)) << Sent;
    QTest::newRow("too long") << q(Text(lines::FailureTooLong)) << FailureTooLong;
    QTest::newRow("reported") << q(Text(lines::FailureReported)) << FailureReported;
    QTest::newRow("failure") << q(Text(lines::Failure)) << Failure;
    QTest::newRow("unrecognised") << q(Text(lines::Unrecognised)) << Unrecognised;
    // Joins the three constant pieces around one-letter fields, so a bracket or label in the wrong
    // piece shows at once: the result must be [时间T][号码N]X.
    QTest::newRow("sms") << q(Text(lines::SmsTime) + u"T" + Text(lines::SmsNumber) + u"N" +
                              Text(lines::SmsEnd) + u"X")
                         << smsLine(u"T"_s, u"N"_s, u"X"_s);
}

void TstFrames::logLinesAreExact()
{
    // The name fetched must be that of a column, and the type must be the column's exact type.
    QFETCH(QString, line);
    QFETCH(QString, exact);
    QCOMPARE(line, exact);
}

// Frame text -> its kind and log line, or no line when decoding fails.
void TstFrames::decodesEveryFrameKind_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<Kind>("kind"); // std::nullopt: does not decode
    QTest::addColumn<QString>("line");

    // Typed as Kind, not FrameKind, because a row value must have the exact type of its column; a
    // bare enumerator or std::nullopt would not match.
    const Kind sms = FrameKind::ReceivedSms;
    const Kind ack = FrameKind::Acknowledgement;
    const Kind failure = FrameKind::Failure;
    const Kind unrecognised = FrameKind::Unrecognised;
    const Kind none = std::nullopt;

    // Read from the left: kind 0, number length 05, number 12345, time length 05, time 10:00, and
    // the rest, Hi, is the text. The text has no length of its own and runs to the end.
    QTest::newRow("received SMS (the example)") << u"0051234505"
                                                   "10:00Hi"_s
                                                << sms << smsLine("10:00", "12345", "Hi");
    QTest::newRow("both lengths 00") << "00000text" << sms << smsLine("", "", "text");
    // The time length says five but two characters are left; decodeFrame accepts the short time
    // and leaves the text empty.
    QTest::newRow("ends inside the time") << "005123450510" << sms << smsLine("10", "12345", "");
    // One digit, 0, is enough to read as a time length. From here on a cut is tolerated; one
    // character earlier, in the next row, it is not.
    QTest::newRow("ends after one time-length digit")
        << "005123450" << sms << smsLine("", "12345", "");
    QTest::newRow("ends after the number") << "00512345" << none << QString();
    QTest::newRow("ends inside the number") << "005123" << none << QString();
    QTest::newRow("only the kind") << "0" << none << QString();
    QTest::newRow("one number-length digit") << "05" << none << QString();
    // This row and the three after it keep the length strictly to digits: a number parser that
    // takes letters, signs or blanks would wrongly let some of them through.
    QTest::newRow("number length 0A") << "00A12345" << none << QString();
    QTest::newRow("number length -1") << "0-112345" << none << QString();
    QTest::newRow("number length with a blank") << "0 512345" << none << QString();
    QTest::newRow("number length with a plus") << "0+512345" << none << QString();
    QTest::newRow("time length not a number") << "005123450x10:00" << none << QString();
    // Number length 01 takes the "1"; the "2" left over is a one-digit time length with no time
    // behind it, so time and text are empty.
    QTest::newRow("leading zero length") << "00112" << sms << smsLine("", "1", "");
    // Fields are cut by length and not by delimiter, so brackets and line breaks inside them do no
    // harm: the number is "]]", the time "a\r\n" and the text "b]\r\n".
    QTest::newRow("brackets and breaks pass through") << "002]]03a\r\nb]\r\n"
                                                      << sms << smsLine("a\r\n", "]]", "b]\r\n");
    // Number 12, time x, and everything after that is text, including the final 1 that would be an
    // acknowledgement if it stood alone.
    QTest::newRow("received SMS then an ack: one frame")
        << "0021201xyhi1" << sms << smsLine("x", "12", "yhi1");
    QTest::newRow("number wider than two digits allows")
        << "099" + QString(99, u'9') + "00rest" << sms << smsLine("", QString(99, u'9'), "rest");

    QTest::newRow("acknowledgement") << "1" << ack << Sent;
    QTest::newRow("acknowledgement with a tail") << "1anything" << ack << Sent;
    // decodeFrame gives one frame and ignores what follows an acknowledgement; looking further is
    // the work of decodeRead.
    QTest::newRow("ack then an incomplete SMS") << "100512345" << ack << Sent;

    QTest::newRow("failure without sub-code") << "2" << failure << Failure;
    QTest::newRow("failure 0: too long") << "20" << failure << FailureTooLong;
    QTest::newRow("failure 1: module failed") << "21" << failure << FailureReported;
    QTest::newRow("failure 1 and a tail") << "21xyz" << failure << FailureReported;
    QTest::newRow("failure 9") << "29" << failure << Failure;
    // The full-width zero is another code unit than '0', so it counts as an unknown sub-code.
    QTest::newRow("failure full-width 0") << u"2０"_s << failure << Failure;

    // An unknown first character, or none at all, still decodes, with a kind and a line of its
    // own. In this table it is the received-SMS frame that can fail to decode.
    QTest::newRow("unknown kind 3") << "3" << unrecognised << Unrecognised;
    QTest::newRow("starts with a blank") << " 1" << unrecognised << Unrecognised;
    QTest::newRow("full-width 1") << u"１"_s << unrecognised << Unrecognised;
    QTest::newRow("empty") << "" << unrecognised << Unrecognised;
}

void TstFrames::decodesEveryFrameKind()
{
    QFETCH(QString, frame);
    QFETCH(Kind, kind);
    QFETCH(QString, line);
    const auto decoded = protocol::decodeFrame(t(frame));
    // Both sides are made a Kind, so that "does not decode" compares as a value too. The kind
    // tells a failed decode from a line that happens to be empty.
    QCOMPARE(decoded ? Kind(decoded->kind) : Kind(), kind);
    QCOMPARE(decoded ? q(decoded->line) : QString(), line);
}

// One read -> the lines it yields, in order. A received SMS that follows an acknowledgement or
// a failure in the same read, with all its fields in full, is not lost.
void TstFrames::decodesOneRead_data()
{
    QTest::addColumn<QString>("read");
    QTest::addColumn<QStringList>("lines");

    const QString hi = smsLine("10:00", "12345", "Hi");
    QTest::newRow("one acknowledgement") << "1" << QStringList{Sent};
    QTest::newRow("ack then SMS") << "10051234505"
                                     "10:00Hi"
                                  << QStringList{Sent, hi};
    // The header is complete, so the SMS counts although no text follows it.
    QTest::newRow("ack then SMS with an empty text")
        << "10051234505"
           "10:00"
        << QStringList{Sent, smsLine("10:00", "12345", "")};
    QTest::newRow("ack then SMS with both lengths 00")
        << "100000" << QStringList{Sent, smsLine("", "", "")};
    QTest::newRow("failure 1 then SMS") << "210051234505"
                                           "10:00Hi"
                                        << QStringList{FailureReported, hi};
    // The first 0 after the 2 is the sub-code and the next one starts the SMS: "20", then
    // "0051234505" and the rest.
    QTest::newRow("failure 0 then SMS") << "200051234505"
                                           "10:00Hi"
                                        << QStringList{FailureTooLong, hi};
    // The SMS text takes all that is left of the read, so nothing can follow an SMS.
    QTest::newRow("SMS then ack: the ack is the SMS's text")
        << "0051234505"
           "10:00Hi1"
        << QStringList{smsLine("10:00", "12345", "Hi1")};
    QTest::newRow("ack then SMS then ack: the second ack is text")
        << "10051234505"
           "10:00Hi1"
        << QStringList{Sent, smsLine("10:00", "12345", "Hi1")};
    // After an acknowledgement a received SMS is the one thing looked for; a second
    // acknowledgement, or the "21" of the next row, adds no line.
    QTest::newRow("ack then ack: ignored") << "11" << QStringList{Sent};
    QTest::newRow("ack then failure: ignored") << "121" << QStringList{Sent};
    // Stricter than decodeFrame, which accepts a time cut short: behind another frame, an SMS
    // lacking part of its fields is dropped and the acknowledgement alone is reported.
    QTest::newRow("ack then SMS cut in its time") << "10051234505"
                                                     "10:"
                                                  << QStringList{Sent};
    QTest::newRow("ack then SMS cut in its time length") << "1005123450" << QStringList{Sent};
    QTest::newRow("ack then SMS cut in its number") << "1005123" << QStringList{Sent};
    QTest::newRow("ack then SMS with a bad length") << "100A12345" << QStringList{Sent};
    QTest::newRow("ack then a lone 0") << "10" << QStringList{Sent};
    QTest::newRow("failure without sub-code") << "2" << QStringList{Failure};
    QTest::newRow("failure whose sub-code is 0, then nothing")
        << "20" << QStringList{FailureTooLong};
    // An unrecognised first character ends the read, since nothing tells where such a frame would
    // stop.
    QTest::newRow("unrecognised then SMS: ignored") << "30051234505"
                                                       "10:00Hi"
                                                    << QStringList{Unrecognised};
    // The first frame is an SMS that fails to decode, so the result is an empty list and not an
    // error line.
    QTest::newRow("SMS that does not decode") << "005123" << QStringList{};
}

void TstFrames::decodesOneRead()
{
    QFETCH(QString, read);
    QFETCH(QStringList, lines);
    QStringList got;
    for (const auto &frame : protocol::decodeRead(t(read)))
        got << q(frame.line);
    QCOMPARE(got, lines);
}

// The fields a received SMS or a failure carries, for those who show more than the line.
void TstFrames::decodedFieldsAreKept()
{
    const auto frames = protocol::decodeRead(u"210051234505"
                                             "10:00Hi");
    // The count is checked first, because QCOMPARE leaves the test on a mismatch and the indexing
    // below needs both frames.
    QCOMPARE(frames.size(), 2u);
    QVERIFY(frames[0].kind == FrameKind::Failure);
    QCOMPARE(q(frames[0].subCode), "1");
    QVERIFY(frames[1].kind == FrameKind::ReceivedSms);
    QCOMPARE(q(frames[1].number), "12345");
    QCOMPARE(q(frames[1].time), "10:00");
    QCOMPARE(q(frames[1].text), "Hi");
    // A failure without sub-code carries an empty one; the frame itself still decodes.
    QCOMPARE(q(protocol::decodeFrame(u"2")->subCode), "");
}

// A read that ends inside a received-SMS frame's header, where decodeRead would look for one:
// that frame cannot be whole yet. Bytes, so that a code unit cut in two is a row of its own.
void TstFrames::findsReadsEndingInsideAnSmsHeader_data()
{
    QTest::addColumn<Bytes>("read");
    QTest::addColumn<bool>("inside");

    const auto wire = [](const QString &text) { return protocol::encodeWire(t(text)); };
    // Takes its bytes by value, so the read it is given stays whole for the next cut.
    const auto cut = [](Bytes bytes, std::size_t length) {
        bytes.resize(length);
        return bytes;
    };

    // Every cut of one frame, after its "1" or "2" sub-code too: its header is 30 bytes long.
    const QString frame = u"0051234505"_s + u"10:00Hi"_s;
    // Fifteen code units stand before the text: 1 for the kind, 2 and 5 for the number, 2 and 5
    // for the time.
    constexpr std::size_t HeaderBytes = 2 * 15;
    // The three places where a header may begin: at the start of the read, after an
    // acknowledgement, and after a failure with its sub-code.
    for (const QString &before : {QString(), u"1"_s, u"20"_s}) {
        const Bytes read = wire(before + frame);
        // Two bytes for each code unit of the prefix, so the SMS starts at byte 0, 2 or 4.
        const std::size_t start = 2 * static_cast<std::size_t>(before.size());
        // Starts one byte into the SMS, so even half of its leading 0 is tested. With "1" in front
        // the lengths run from 3 to 36; up to 31 bytes the answer is true, and from 32, where the
        // header is complete, it is false.
        for (std::size_t length = start + 1; length <= read.size(); ++length) {
            QTest::addRow("%s%zu of %zu bytes",
                          qPrintable(before.isEmpty() ? QString() : before + u": "_s), length,
                          read.size())
                << cut(read, length) << (length < start + HeaderBytes);
        }
    }

    // With no byte there, no header has begun.
    QTest::newRow("empty") << Bytes{} << false;
    QTest::newRow("the low byte of a 0") << hex("30") << true;
    QTest::newRow("the low byte of a 1") << hex("31") << false;
    QTest::newRow("an acknowledgement") << wire("1") << false;
    QTest::newRow("an acknowledgement and the low byte of a 0") << hex("310030") << true;
    QTest::newRow("an acknowledgement and the low byte of a 1") << hex("310031") << false;
    QTest::newRow("a failure without sub-code") << wire("2") << false;
    // The odd byte belongs to the sub-code, not to the kind of a following SMS, so no header has
    // begun.
    QTest::newRow("a failure and half its sub-code") << hex("320030") << false;
    QTest::newRow("failure 0") << wire("20") << false;
    QTest::newRow("failure 0, then a 0") << wire("200") << true;
    QTest::newRow("two acknowledgements") << wire("11") << false;
    QTest::newRow("an unrecognised frame, then a header") << wire("3005123") << false;
    QTest::newRow("both lengths 00, no text") << wire("00000") << false;
    // The header of five units ends at byte 10; the eleventh byte is text, and a cut inside the
    // text is not a cut inside the header.
    QTest::newRow("both lengths 00, a byte of text") << cut(wire("00000x"), 11) << false;
    QTest::newRow("number length 00, cut before the time length") << wire("000") << true;
    // The longest header is 1 + 2 + 99 + 2 + 99 = 203 code units; this read has 202.
    QTest::newRow("the longest header, all but its last unit")
        << wire(u"099"_s + QString(99, u'9') + u"99"_s + QString(98, u't')) << true;
    QTest::newRow("the longest header")
        << wire(u"099"_s + QString(99, u'9') + u"99"_s + QString(99, u't')) << false;
    const Bytes longestAfterFailure =
        wire(u"20099"_s + QString(99, u'9') + u"99"_s + QString(99, u't'));
    // Two units for "20" and 203 for the header make 410 bytes. At 409 the last unit is half
    // there, which must still count as inside.
    QTest::newRow("the longest header after a failure, but its last byte")
        << cut(longestAfterFailure, longestAfterFailure.size() - 1) << true;
    QTest::newRow("the longest header after a failure") << longestAfterFailure << false;
    // A character that cannot be part of a length rules the header out, so the answer is false
    // however short the read is: more bytes would not complete it.
    QTest::newRow("a letter in the number length") << wire("0A") << false;
    QTest::newRow("a letter in the number length's second place") << wire("00A") << false;
    QTest::newRow("a blank in the time length") << wire("005123450 ") << false;
    QTest::newRow("a sign in the time length") << wire("00512345-") << false;
    // Half a unit is judged by its low byte: 0x41 cannot become a digit, while 0x35 in the next
    // row still can, if a zero byte follows.
    QTest::newRow("a letter's low byte in the number length") << hex("300041") << false;
    QTest::newRow("a digit's low byte in the number length") << hex("300035") << true;
    // Nineteen bytes are nine whole units, "005123450", and the low byte of the second time-length
    // digit.
    QTest::newRow("a digit's low byte in the time length") << cut(wire("0051234505"), 19) << true;
    // A unit whose low byte is a digit's but whose high byte is not zero is no digit.
    QTest::newRow("a full-width digit in the number length") << wire(u"0\uff10"_s) << false;
    // The bytes 35 01 form U+0135, whose low byte alone would pass for the digit 5.
    QTest::newRow("a digit with a high byte in the time length") << hex("30003501") << false;
}

void TstFrames::findsReadsEndingInsideAnSmsHeader()
{
    QFETCH(Bytes, read);
    QFETCH(bool, inside);
    QCOMPARE(protocol::endsInsideSmsHeader(read), inside);
}

void TstFrames::longReadKeepsItsFieldsAndNewestText_data()
{
    QTest::addColumn<QString>("read");
    QTest::addColumn<int>("newest");

    // Number and time use different digits, so a mix-up of the two fields shows. Ninety-nine is
    // the most a two-digit length can express.
    const QString number(99, u'8');
    const QString time(99, u'9');
    // Counting numbers instead of one repeated letter: the text is 8890 units long and its
    // position can be told from its content, so a tail taken from the wrong place does not compare
    // equal.
    QString text;
    for (int i = 0; i < 2000; ++i)
        text += u"%1 "_s.arg(i);
    const QString longest = u"1099"_s + number + u"99"_s + time + text;
    QTest::newRow("SMS, fields of 99") << u"099"_s + number + u"99"_s + time + text << 100;
    QTest::newRow("acknowledgement then SMS, the longest fields") << longest << 100;
    QTest::newRow("failure then SMS") << u"21051234505"_s + u"10:00"_s + text << 1;
    QTest::newRow("nothing kept of the text") << u"00512345"_s + u"0510:00"_s + text << 0;
    QTest::newRow("unrecognised") << u"3"_s + text << 100;
    // 306 units against a limit of 205 + 100 = 305, so this read is the shortest that must be cut;
    // the next row, at exactly 305, must come back complete.
    QTest::newRow("just longer than fields and newest") << longest.left(205 + 101) << 100;
    QTest::newRow("fields and newest: all of it") << longest.left(205 + 100) << 100;
    QTest::newRow("short") << u"00512345"_s + u"0510:00Hi"_s << 100;
}

// A read cut to its fields and its newest code units gives the same frames, each line ending
// in the same code units; nothing is cut from a read no longer than both.
void TstFrames::longReadKeepsItsFieldsAndNewestText()
{
    QFETCH(QString, read);
    QFETCH(int, newest);
    Bytes bytes = protocol::encodeWire(t(read));
    bytes.push_back(1); // an odd last byte belongs to no code unit
    // The limit is given in code units although the input is bytes.
    const Text cut = protocol::decodeWireForNewest(bytes, std::size_t(newest));
    // Up to the limit the text must be unchanged. Beyond it just the size is checked here; whether
    // the right units were kept shows when both versions are decoded below.
    if (std::size_t(read.size()) <= protocol::LongestFieldsOfRead + std::size_t(newest))
        QCOMPARE(q(cut), read);
    else
        QCOMPARE(cut.size(), protocol::LongestFieldsOfRead + std::size_t(newest));

    const auto whole = protocol::decodeRead(t(read));
    const auto shortened = protocol::decodeRead(cut);
    // Checked before the loop, which indexes both lists by the length of the first.
    QCOMPARE(shortened.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        QVERIFY(shortened[i].kind == whole[i].kind);
        QCOMPARE(q(shortened[i].number), q(whole[i].number));
        QCOMPARE(q(shortened[i].time), q(whole[i].time));
        // The middle of a long text may be missing, so the last code units are compared. A line
        // shorter than that number, such as the acknowledgement's, is compared whole, because
        // right() then returns all of it.
        QCOMPARE(q(shortened[i].line).right(newest), q(whole[i].line).right(newest));
    }
}

// Bytes off the wire -> frame text: pairs low byte first, an odd last byte dropped.
void TstFrames::decodesRawBytes_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("none") << Bytes{} << "";
    QTest::newRow("one byte") << hex("31") << "";
    // The pairs give 1, 2 and 3; the seventh byte, 34, has no partner and must not turn into a 4.
    QTest::newRow("seven bytes") << hex("31003200330034") << "123";
    QTest::newRow("you") << hex("604F") << u"你"_s;
    // A valid surrogate pair followed by a lone high surrogate: decoding must neither reject nor
    // replace it. The explicit length 3 counts code units, not characters.
    QTest::newRow("surrogates untouched")
        << hex("3DD800DE3DD8") << QString::fromUtf16(u"\U0001F600\xD83D", 3);
    // The length is given because the text starts with a NUL, which would otherwise end it at
    // once.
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
    // No length is negative, so -1 is free to stand for "nothing read".
    QTest::addColumn<int>("value"); // -1: does not read

    QTest::newRow("05") << "05" << 5;
    QTest::newRow("99") << "99" << 99;
    QTest::newRow("00") << "00" << 0;
    // One digit is a valid field; decodeFrame's row that ends after a single time-length digit
    // agrees with this.
    QTest::newRow("single digit") << "7" << 7;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("letter") << "0A" << -1;
    // Would be hard to tell from a refusal if the sign were accepted, since both give -1 here; the
    // refused "+" and "0A" rows around it pin the digits-only rule.
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("lone sign") << "+" << -1;
    QTest::newRow("blank before") << " 5" << -1;
    QTest::newRow("blank after") << "5 " << -1;
    QTest::newRow("decimal point") << "5." << -1;
    QTest::newRow("full-width digits") << u"０５"_s << -1;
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

    // The frame is 0, the number's length in two digits, the number, then the text. The text gets
    // no length, as in a received SMS.
    QTest::newRow("example") << "12345" << u"你好"_s << u"00512345你好"_s;
    QTest::newRow("no number") << ""
                               << "x"
                               << "000x";
    // Nine and ten stand on either side of the padding: the length is 09 here and 10 in the next
    // row.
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
    // Two digits are a minimum width, not a limit: a length of 100 is written in full, and neither
    // the length nor the number is cut.
    QTest::newRow("one hundred: all digits") << QString(100, u'1') << "t"
                                             << "0100" + QString(100, u'1') + "t";
    // Blanks and the plus sign are sent and counted: the number is nine characters long with its
    // leading and trailing blank.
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
    // Eight ASCII units, each with a zero high byte, then 60 4F for U+4F60 and 7D 59 for U+597D.
    // Fixed bytes catch a swapped byte order that encoding and decoding again would hide.
    QCOMPARE(bytes, hex("30003000350031003200330034003500604F7D59"));
}

void TstFrames::wireTextRoundTripsEveryCodeUnit()
{
    Text all;
    // The counter is wider than a code unit because a char16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (char32_t unit = 0; unit <= 0xFFFF; ++unit)
        all.push_back(static_cast<char16_t>(unit));
    const Bytes bytes = protocol::encodeWire(all);
    QCOMPARE(bytes.size(), all.size() * 2);
    // Each unit's value is its own index, so U+4F60 lies at byte 2 * 0x4F60; this and the next
    // check fix the low byte first.
    QCOMPARE(bytes[2 * 0x4F60], 0x60);
    QCOMPARE(bytes[2 * 0x4F60 + 1], 0x4F);
    // Compared as Text, so no QString conversion comes between the two.
    QVERIFY(protocol::decodeWire(bytes) == all);
}

void TstFrames::moduleSideFrames()
{
    const auto sms = protocol::receivedSmsFrame(u"12345", u"10:00", u"Hi");
    // Checked before the optional is dereferenced below.
    QVERIFY(sms);
    QCOMPARE(q(*sms), "0051234505"
                      "10:00Hi");
    // The frame built on the module's side is read by the receiving side, so the two must agree on
    // the layout.
    QCOMPARE(q(protocol::decodeFrame(*sms)->line), smsLine("10:00", "12345", "Hi"));
    // A number of 100 characters does not fit the two-digit length and is refused here, whereas
    // sendFrame writes such a length out.
    QVERIFY(!protocol::receivedSmsFrame(Text(100, u'1'), u"", u""));

    QCOMPARE(q(protocol::acknowledgementFrame()), "1");
    // The sub-code is one character, not a number: u'1' gives "21", and without an argument the
    // frame is the bare "2".
    QCOMPARE(q(protocol::failureFrame(u'1')), "21");
    QCOMPARE(q(protocol::failureFrame()), "2");
}

// The module's reading of a send frame: number and text, or refused (null number).
void TstFrames::readsSendFrames_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("text");

    QTest::newRow("the example") << u"00512345你好"_s << "12345" << u"你好"_s;
    QTest::newRow("no number, no text") << "000"
                                        << ""
                                        << "";
    QTest::newRow("eleven digits") << "01113912345678hi"
                                   << "13912345678"
                                   << "hi";
    QTest::newRow("ninety-nine") << "099" + QString(99, u'1') << QString(99, u'1') << "";
    // The length says five and four characters are left, so the frame is refused instead of giving
    // a shortened number.
    QTest::newRow("number cut short") << "0051234" << QString() << QString();
    QTest::newRow("not a send frame") << "1" << QString() << QString();
    QTest::newRow("length not a number") << "0x5" << QString() << QString();
    // A single digit reads as a length of 5, but no number follows it, so the frame is refused.
    QTest::newRow("one length digit only") << "05" << QString() << QString();
    QTest::newRow("empty") << "" << QString() << QString();
}

void TstFrames::readsSendFrames()
{
    QFETCH(QString, frame);
    QFETCH(QString, number);
    QFETCH(QString, text);
    const auto parsed = protocol::parseSendFrame(t(frame));
    QCOMPARE(parsed ? q(parsed->number) : QString(), number);
    QCOMPARE(parsed ? q(parsed->text) : QString(), text);
}

// Runs without a QCoreApplication, which is enough because no test needs an event loop. The moc
// include after it is required since the Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_APPLESS_MAIN(TstFrames)
#include "tst_frames.moc"
