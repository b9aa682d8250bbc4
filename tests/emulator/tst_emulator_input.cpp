// The emulator's pure rules: its command lines, its options, how it quotes texts and what it
// answers to each part.

#include "module-emulator/answers.h"
#include "module-emulator/commands.h"
#include "module-emulator/line_buffer.h"
#include "module-emulator/options.h"
#include "module-emulator/quoting.h"

#include <QTest>

using namespace Qt::StringLiterals;

using emulator::Command;

// The "kind" column stores this enum in a test table, which takes only types known to the
// meta-type system.
Q_DECLARE_METATYPE(Command::Kind)

namespace {

// A compact account of parsed options, to compare with a table.
QString describe(const emulator::Options &o)
{
    const auto &a = o.answers;
    return u"%1 tcp %2 udp %3%4 delay %5%6%7"_s.arg(o.listen.toString())
        .arg(o.tcpPort)
        .arg(o.udpPort)
        .arg(o.hex ? u" hex"_s : QString())
        .arg(a.delayMs)
        .arg(a.silent ? u" silent"_s : QString())
        .arg(a.failEvery == 0 ? QString()
                              : u" fail every %1 code %2"_s.arg(a.failEvery)
                                    .arg(a.failCode ? QString(*a.failCode) : u"none"_s));
}

} // namespace

// Qt Test pairs slots by name: commands_data() fills a table, then commands() runs once for each
// of its rows, and so on. A new table needs both slots declared here, with the exact suffix _data.
class TstEmulatorInput : public QObject
{
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void commandErrors_data();
    void commandErrors();
    void inputLines_data();
    void inputLines();
    void options_data();
    void options();
    void quotedTexts_data();
    void quotedTexts();
    void answers_data();
    void answers();
    void smsTimeReadsAsLocalTime();
};

void TstEmulatorInput::commands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<Command::Kind>("kind");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("time"); // null: the local time when it goes out
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("subCode"); // null: none
    QTest::addColumn<QByteArray>("bytes");

    using K = Command::Kind;
    // A null string stands for "not given" and differs from "", which means given but empty. The
    // row "sms-at an empty time" depends on that difference.
    const QString none;
    QTest::newRow("empty") << "" << K::Nothing << "" << none << "" << none << QByteArray();
    QTest::newRow("blanks") << " \t " << K::Nothing << "" << none << "" << none << QByteArray();
    QTest::newRow("comment") << "# sms 1 x" << K::Nothing << "" << none << "" << none
                             << QByteArray();
    QTest::newRow("help") << "help" << K::Help << "" << none << "" << none << QByteArray();
    QTest::newRow("?") << "?" << K::Help << "" << none << "" << none << QByteArray();
    QTest::newRow("quit") << "quit" << K::Quit << "" << none << "" << none << QByteArray();
    // The carriage return counts as a trailing blank, so a line ended by CR LF still gives the
    // bare command word.
    QTest::newRow("exit, CR from a Windows pipe")
        << "exit\r" << K::Quit << "" << none << "" << none << QByteArray();
    QTest::newRow("ack in capitals, blanks around")
        << "  ACK  " << K::Acknowledgement << "" << none << "" << none << QByteArray();
    QTest::newRow("fail without sub-code")
        << "fail" << K::Failure << "" << none << "" << none << QByteArray();
    // The sub-code is the character '0' and not a number, so it must stay distinct from a missing
    // one.
    QTest::newRow("fail 0") << "fail 0" << K::Failure << "" << none << ""
                            << "0" << QByteArray();
    QTest::newRow("fail 1") << "fail 1" << K::Failure << "" << none << ""
                            << "1" << QByteArray();
    QTest::newRow("fail 9") << "fail 9 " << K::Failure << "" << none << ""
                            << "9" << QByteArray();
    // One character means one UTF-16 code unit, so a Chinese character from the basic plane is as
    // good as a digit.
    QTest::newRow("fail with a Chinese sub-code")
        << u"fail 错"_s << K::Failure << "" << none << "" << u"错"_s << QByteArray();
    // Without the quotes the blank would be dropped as a separator, and the command would read as
    // a failure without sub-code.
    QTest::newRow("fail with a quoted blank") << "fail \" \"" << K::Failure << "" << none << ""
                                              << " " << QByteArray();
    QTest::newRow("raw, bytes apart")
        << "raw 31 00" << K::Raw << "" << none << "" << none << QByteArray::fromHex("3100");
    // Blanks and tabs may fall between any two bytes: groups of two, two and one byte join into
    // five.
    QTest::newRow("raw, bytes together") << "raw 3100 3200\t33" << K::Raw << "" << none << ""
                                         << none << QByteArray::fromHex("3100320033");
    QTest::newRow("raw, either case")
        << "raw aBcD" << K::Raw << "" << none << "" << none << QByteArray::fromHex("abcd");

    QTest::newRow("sms") << "sms 10086 Hello" << K::Sms << "10086" << none << "Hello" << none
                         << QByteArray();
    QTest::newRow("sms without text")
        << "sms 10086" << K::Sms << "10086" << none << "" << none << QByteArray();
    // The text is taken to the very end of the line, trailing blank included. Trimming the line
    // before the command is known would break this row.
    QTest::newRow("sms text as it stands") << "sms 10086 a  b \"c\" " << K::Sms << "10086" << none
                                           << "a  b \"c\" " << none << QByteArray();
    // One blank ends the number; the second already belongs to the text.
    QTest::newRow("sms: one blank separates")
        << "sms 1  x" << K::Sms << "1" << none << " x" << none << QByteArray();
    // Quotes that span the whole text are removed and the blanks inside them kept, while the
    // blanks after the closing quote are dropped.
    QTest::newRow("sms quoted text keeps its blanks")
        << "sms 1 \"  x  \"  " << K::Sms << "1" << none << "  x  " << none << QByteArray();
    // The text goes on after the second quote, so the quotes are taken as ordinary characters and
    // stay in it.
    QTest::newRow("sms quote that does not span the text")
        << "sms 1 \"a\" b" << K::Sms << "1" << none << "\"a\" b" << none << QByteArray();
    // What is typed is a\r\nb\t\\\" with plain backslashes. Escapes work in unquoted text too, and
    // give CR, LF, a tab, a backslash and a double quote.
    QTest::newRow("sms escapes") << "sms 1 a\\r\\nb\\t\\\\\\\"" << K::Sms << "1" << none
                                 << "a\r\nb\t\\\"" << none << QByteArray();
    // The hex digits may be in either case: 4F60 and 597d are the two characters expected.
    QTest::newRow("sms code units")
        << "sms 1 \\u4F60\\u597d" << K::Sms << "1" << none << u"你好"_s << none << QByteArray();
    QTest::newRow("sms Chinese text") << u"sms 10086 你好，世界！"_s << K::Sms << "10086" << none
                                      << u"你好，世界！"_s << none << QByteArray();
    // An empty number is accepted when it is written out as "". Leaving the number away is an
    // error, as the row "sms without number" in the error table shows.
    QTest::newRow("sms empty quoted number")
        << "sms \"\" hi" << K::Sms << "" << none << "hi" << none << QByteArray();
    QTest::newRow("sms number with a plus") << "Sms +8613800138000 x" << K::Sms << "+8613800138000"
                                            << none << "x" << none << QByteArray();
    // The quotes hold date and time together as one word; without them 10:00:00 would be read as
    // the number.
    QTest::newRow("sms-at") << "sms-at \"2026-12-22 10:00:00\" 10086 Hi there" << K::Sms << "10086"
                            << "2026-12-22 10:00:00"
                            << "Hi there" << none << QByteArray();
    // The time is passed on as typed, with no check that it has a date or even looks like a time.
    QTest::newRow("sms-at a bare time") << "sms-at 10:00 12345 Hi" << K::Sms << "12345"
                                        << "10:00"
                                        << "Hi" << none << QByteArray();
    QTest::newRow("sms-at an empty time") << "sms-at \"\" 1 x" << K::Sms << "1"
                                          << ""
                                          << "x" << none << QByteArray();
    // 99 characters is the longest number accepted; the error table has the row for 100.
    QTest::newRow("sms number of 99") << "sms " + QString(99, u'9') + " x" << K::Sms
                                      << QString(99, u'9') << none << "x" << none << QByteArray();
}

void TstEmulatorInput::commands()
{
    QFETCH(QString, line);
    const auto parsed = emulator::parseCommand(line);
    const auto *error = std::get_if<emulator::CommandError>(&parsed);
    // Stops the row here with the parser's own message, so that the std::get below cannot throw on
    // an error. The message is read only when there is one.
    QVERIFY2(!error, error ? qPrintable(error->message) : "");
    const Command &command = std::get<Command>(parsed);
    QTEST(command.kind, "kind");
    QTEST(command.number, "number");
    QFETCH(QString, time);
    // Presence is compared apart from the value because QCOMPARE takes a null and an empty QString
    // as equal. Without this line, a time that was lost and a time given as "" would look the
    // same.
    QCOMPARE(command.time.has_value(), !time.isNull());
    if (command.time)
        QCOMPARE(*command.time, time);
    QTEST(command.text, "text");
    QFETCH(QString, subCode);
    QCOMPARE(command.subCode.has_value(), !subCode.isNull());
    // The sub-code is a single character, made into a string here to match the column's type.
    if (command.subCode)
        QCOMPARE(QString(*command.subCode), subCode);
    QTEST(command.bytes, "bytes");
}

void TstEmulatorInput::commandErrors_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown") << "send 1 x"
                             << "unknown command \"send\"; type help for the list";
    QTest::newRow("ack with an argument") << "ack 1"
                                          << "ack takes no arguments";
    QTest::newRow("quit with an argument") << "quit now"
                                           << "quit takes no arguments";
    QTest::newRow("fail with two characters") << "fail 12"
                                              << "the sub-code is one character, not \"12\"";
    // Empty quotes count as an argument of length 0, unlike a bare "fail", which is valid.
    QTest::newRow("fail with an empty sub-code") << "fail \"\""
                                                 << "the sub-code is one character, not \"\"";
    QTest::newRow("fail with two sub-codes") << "fail 1 2"
                                             << "fail takes one sub-code at most";
    QTest::newRow("raw without bytes") << "raw"
                                       << "raw needs the bytes in hex, as in: raw 31 00";
    // Digits are paired within each group, not across blanks: "31" is a byte, and the "0" left
    // over is the group that the message names.
    QTest::newRow("raw with half a byte") << "raw 31 0"
                                          << "\"0\" has an odd number of hex digits; two make a "
                                             "byte";
    QTest::newRow("raw not hex") << "raw 3g"
                                 << "\"3g\" is not hex";
    // The x is no hex digit, so the usual 0x prefix is refused rather than skipped.
    QTest::newRow("raw with a prefix") << "raw 0x31"
                                       << "\"0x31\" is not hex";
    QTest::newRow("sms without number") << "sms"
                                        << "the number is missing: sms NUMBER TEXT";
    // The trailing blank does not count as an empty time. The first missing argument is the one
    // reported, and the next row has the time but lacks the number.
    QTest::newRow("sms-at without time") << "sms-at "
                                         << "the time is missing: sms-at TIME NUMBER TEXT";
    QTest::newRow("sms-at without number") << "sms-at 10:00"
                                           << "the number is missing: sms-at TIME NUMBER TEXT";
    QTest::newRow("unclosed quote") << "sms \"10086 hi"
                                    << "a double quote is not closed";
    // If this were let through, it would be unclear whether the x belongs to the number or to the
    // text.
    QTest::newRow("quote glued to a word") << "sms \"10086\"x hi"
                                           << "a blank must follow the closing double quote";
    // The typed text is C:\temp\q. Its \t is a valid escape for a tab, so the first one refused is
    // \q.
    QTest::newRow("unknown escape") << "sms 1 C:\\temp\\q"
                                    << "unknown escape \\q; the escapes are \\\\ \\\" \\n \\r "
                                       "\\t \\uXXXX";
    QTest::newRow("backslash at the end") << "sms 1 x\\"
                                          << "a backslash ends the line; write \\\\ for one";
    QTest::newRow("short code unit") << "sms 1 \\u4F6"
                                     << "\\u takes four hex digits, as in \\u4F60";
    QTest::newRow("number too long") << "sms " + QString(100, u'1') + " x"
                                     << "the number has 100 characters; 99 at most fit in the "
                                        "frame";
    // The time has the same limit of 99 characters as the number, with a message of its own.
    QTest::newRow("time too long") << "sms-at " + QString(100, u't') + " 1 x"
                                   << "the time has 100 characters; 99 at most fit in the frame";

    // What was typed shows quoted, so that a control character can neither cut the line nor
    // reach the terminal.
    QTest::newRow("unknown command with a NUL and an escape sequence")
        << QString::fromUtf16(u"bo\0gus\x1B[2J", 10)
        << "unknown command \"bo\\u0000gus\\u001B[2J\"; type help for the list";
    // The line break does not separate words as a blank does: the whole text is one unknown
    // command, and neither ack nor quit is carried out.
    QTest::newRow("unknown command with a line break in it")
        << "ack\nquit"
        << "unknown command \"ack\\nquit\"; type help for the list";
    QTest::newRow("sub-code of control characters") << "fail \x07\x07"
                                                    << "the sub-code is one character, not "
                                                       "\"\\u0007\\u0007\"";
    QTest::newRow("raw with a control character") << "raw 3\x01"
                                                  << "\"3\\u0001\" is not hex";
    // The character after the backslash cannot be printed, so the message words it differently
    // from the row "unknown escape" and shows the character quoted.
    QTest::newRow("unknown escape before a control character")
        << "sms 1 a\\\x1B"
        << "unknown escape: a backslash before \"\\u001B\"; the escapes are \\\\ \\\" "
           "\\n \\r \\t \\uXXXX";
}

void TstEmulatorInput::commandErrors()
{
    QFETCH(QString, line);
    QFETCH(QString, error);
    const auto parsed = emulator::parseCommand(line);
    const auto *found = std::get_if<emulator::CommandError>(&parsed);
    // A line that is wrongly accepted fails here, before found is used as a pointer.
    QVERIFY(found);
    QCOMPARE(found->message, error);
}

// Standard input as it is read, in pieces, cut into lines: "<refused>" for a line over the limit.
void TstEmulatorInput::inputLines_data()
{
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArrayList>("lines");
    // Pieces count from 0. A refusal that comes only from finish() has the number of pieces as its
    // index, one past the last piece.
    QTest::addColumn<int>("refusedAfterPiece"); // the piece whose reading refuses; -1: none

    const QByteArray refused = "<refused>";
    const qsizetype mib = emulator::LineBuffer::DefaultLimit;
    QTest::newRow("one line") << mib << QByteArrayList{"ack\n"} << QByteArrayList{"ack"} << -1;
    QTest::newRow("CR LF") << mib << QByteArrayList{"ack\r\n"} << QByteArrayList{"ack"} << -1;
    // The empty line between the breaks is kept as a line of its own. The final "c" has no break,
    // so it comes out of finish() and not out of take().
    QTest::newRow("lines in one piece, the last without a break")
        << mib << QByteArrayList{"a\nb\n\r\nc"} << QByteArrayList{"a", "b", "", "c"} << -1;
    // Nothing may come out until the break arrives in the third piece; then the three fragments
    // form one line.
    QTest::newRow("a line across pieces")
        << mib << QByteArrayList{"sm", "s 1 x", "\n"} << QByteArrayList{"sms 1 x"} << -1;
    // The lengths 5 and 4 are given because a plain literal would be cut at its NUL.
    QTest::newRow("NUL and ESC go on to the command reader")
        << mib << QByteArrayList{QByteArray("a\0b\x1B\n", 5)}
        << QByteArrayList{QByteArray("a\0b\x1B", 4)} << -1;

    QTest::newRow("1 MiB") << mib << QByteArrayList{QByteArray(mib, 'x') + "\nack\n"}
                           << QByteArrayList{QByteArray(mib, 'x'), "ack"} << -1;
    // A single byte more refuses the line, but the "ack" after it must still come through.
    QTest::newRow("1 MiB and a byte") << mib << QByteArrayList{QByteArray(mib + 1, 'x') + "\nack\n"}
                                      << QByteArrayList{refused, "ack"} << 0;

    // The line break is not counted: four bytes and a break fit a limit of 4.
    QTest::newRow("the limit") << qsizetype(4) << QByteArrayList{"abcd\n"} << QByteArrayList{"abcd"}
                               << -1;
    // The fifth byte is a CR that may belong to the break, so the buffer has to wait for the next
    // piece before it can judge the line.
    QTest::newRow("the limit and a CR, in two pieces")
        << qsizetype(4) << QByteArrayList{"abcd\r", "\n"} << QByteArrayList{"abcd"} << -1;
    QTest::newRow("one over") << qsizetype(4) << QByteArrayList{"abcde\n", "ok\n"}
                              << QByteArrayList{refused, "ok"} << 0;
    // One byte over the limit is not refused at once; the decision falls with the break, in piece
    // 1. Compare the next row, where the line grows to two bytes over.
    QTest::newRow("one over, its break in the next piece")
        << qsizetype(4) << QByteArrayList{"abcde", "\nok\n"} << QByteArrayList{refused, "ok"} << 1;
    // After "abc" and "def" the line has six bytes, two over the limit, and is refused in piece 1
    // without waiting for a break. The bytes up to the next break are then dropped with no second
    // refusal, and "ok" is read as usual.
    QTest::newRow("refused as it passes the limit, once, then back at the next line")
        << qsizetype(4) << QByteArrayList{"abc", "def", "ghi", "jkl\nok"}
        << QByteArrayList{refused, "ok"} << 1;
    // The refusal was already reported in piece 0, so finish() must not report the same line
    // again.
    QTest::newRow("over the limit up to the end of the input")
        << qsizetype(4) << QByteArrayList{"abcdefgh", "ijkl"} << QByteArrayList{refused} << 0;
    // Five bytes and no break leave the line undecided after piece 0. finish() has to settle it,
    // which gives the index 1.
    QTest::newRow("over the limit, no break, at the end of the input")
        << qsizetype(4) << QByteArrayList{"abcde"} << QByteArrayList{refused} << 1;
}

void TstEmulatorInput::inputLines()
{
    QFETCH(qsizetype, limit);
    QFETCH(QByteArrayList, pieces);
    QFETCH(int, refusedAfterPiece);

    // A new buffer for each row, since it carries an unfinished or refused line from one piece to
    // the next.
    emulator::LineBuffer buffer(limit);
    QByteArrayList lines;
    int refusedAt = -1;
    // Notes what came out and the piece in which the first refusal happened; later refusals do not
    // move refusedAt.
    const auto collect = [&](const emulator::LineBuffer::Line &line, int piece) {
        lines << (line.refused ? QByteArray("<refused>") : line.bytes);
        if (line.refused && refusedAt < 0)
            refusedAt = piece;
    };
    for (int i = 0; i < pieces.size(); ++i) {
        // One piece can complete several lines or none, so the result of take() is a list.
        for (const auto &line : buffer.take(pieces[i]))
            collect(line, i);
    }
    // The end of the input may leave a last line without a break. It is numbered as if it came
    // with one more piece.
    if (const auto last = buffer.finish())
        collect(*last, int(pieces.size()));
    QTEST(lines, "lines");
    // Checked apart from the lines, because a buffer that held on to an overlong line and refused
    // it late would give the same list.
    QCOMPARE(refusedAt, refusedAfterPiece);
}

void TstEmulatorInput::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A single text for all three outcomes keeps the table to one column of results; options()
    // builds the same text from what the parser returned.
    QTest::addColumn<QString>("result"); // "help", "error: ...", or the options described

    QTest::newRow("defaults") << QStringList{} << "127.0.0.1 tcp 1234 udp 1234 delay 0";
    QTest::newRow("--help") << QStringList{"--help"} << "help";
    // Help wins wherever it stands, even after options that are valid in themselves.
    QTest::newRow("-h after others") << QStringList{"--port", "5", "-h"} << "help";
    QTest::newRow("--port") << QStringList{"--port", "2000"}
                            << "127.0.0.1 tcp 2000 udp 2000 delay 0";
    QTest::newRow("--port 0: free ports")
        << QStringList{"--port=0"} << "127.0.0.1 tcp 0 udp 0 delay 0";
    QTest::newRow("separate ports") << QStringList{"--port", "2000", "--udp-port", "2001"}
                                    << "127.0.0.1 tcp 2000 udp 2001 delay 0";
    // Only the TCP port moves; UDP keeps its default of 1234. 65535 is the highest port accepted.
    QTest::newRow("--tcp-port=") << QStringList{"--tcp-port=65535"}
                                 << "127.0.0.1 tcp 65535 udp 1234 delay 0";
    // --port fills in for the transports that have no option of their own, so TCP gets 2000 while
    // UDP keeps 2001, although --port comes later.
    QTest::newRow("one transport's port wins over --port, in any order")
        << QStringList{"--udp-port", "2001", "--port", "2000"}
        << "127.0.0.1 tcp 2000 udp 2001 delay 0";
    // The two spellings, with a blank and with =, count as the same option, so 7 replaces 5.
    QTest::newRow("the last of the same option wins")
        << QStringList{"--delay", "5", "--delay=7"} << "127.0.0.1 tcp 1234 udp 1234 delay 7";
    QTest::newRow("--listen any") << QStringList{"--listen", "0.0.0.0"}
                                  << "0.0.0.0 tcp 1234 udp 1234 delay 0";
    QTest::newRow("--listen ::1") << QStringList{"--listen=::1"} << "::1 tcp 1234 udp 1234 delay 0";
    QTest::newRow("--listen localhost")
        << QStringList{"--listen", "localhost"} << "127.0.0.1 tcp 1234 udp 1234 delay 0";
    QTest::newRow("--hex --delay")
        << QStringList{"--hex", "--delay", "25"} << "127.0.0.1 tcp 1234 udp 1234 hex delay 25";
    QTest::newRow("--silent") << QStringList{"--silent"}
                              << "127.0.0.1 tcp 1234 udp 1234 delay 0 silent";
    QTest::newRow("--fail-every alone: sub-code 1")
        << QStringList{"--fail-every", "3"}
        << "127.0.0.1 tcp 1234 udp 1234 delay 0 fail every 3 code 1";
    QTest::newRow("--fail-every with a code") << QStringList{"--fail-every=2", "--fail-code=0"}
                                              << "127.0.0.1 tcp 1234 udp 1234 delay 0 fail every "
                                                 "2 code 0";
    // A code without a count would have no effect, so it implies a count of 1, and every part
    // fails.
    QTest::newRow("--fail-code alone: every part")
        << QStringList{"--fail-code", "9"}
        << "127.0.0.1 tcp 1234 udp 1234 delay 0 fail every 1 code 9";
    // The word none leaves the code unset, which differs from not giving the option: parts still
    // fail, but without a sub-code.
    QTest::newRow("--fail-code none") << QStringList{"--fail-code", "none"}
                                      << "127.0.0.1 tcp 1234 udp 1234 delay 0 fail every 1 code "
                                         "none";

    QTest::newRow("port too high") << QStringList{"--port", "65536"}
                                   << "error: --port takes a port from 0 to 65535, not \"65536\"";
    QTest::newRow("port negative") << QStringList{"--udp-port=-1"}
                                   << "error: --udp-port takes a port from 0 to 65535, not \"-1\"";
    // The blank is not trimmed away; the value must consist of the number alone.
    QTest::newRow("port with a blank") << QStringList{"--tcp-port", " 5"}
                                       << "error: --tcp-port takes a port from 0 to 65535, not "
                                          "\" 5\"";
    QTest::newRow("port missing") << QStringList{"--port"} << "error: Missing value after '--port'";
    QTest::newRow("host name") << QStringList{"--listen", "example.com"}
                               << "error: --listen takes a numeric address such as 127.0.0.1, "
                                  "not \"example.com\"";
    QTest::newRow("bad address") << QStringList{"--listen", "300.1.1.1"}
                                 << "error: --listen takes a numeric address such as 127.0.0.1, "
                                    "not \"300.1.1.1\"";
    // One above the maximum of 600000 milliseconds, which is ten minutes.
    QTest::newRow("delay too long") << QStringList{"--delay", "600001"}
                                    << "error: --delay takes milliseconds from 0 to 600000, not "
                                       "\"600001\"";
    // Inside the options a count of 0 means that no part fails, but it cannot be asked for by
    // hand.
    QTest::newRow("fail every 0") << QStringList{"--fail-every", "0"}
                                  << "error: --fail-every takes a count of parts from 1, not "
                                     "\"0\"";
    QTest::newRow("fail code of two") << QStringList{"--fail-code", "10"}
                                      << "error: --fail-code takes one character (0, 1, ...) or "
                                         "none, not \"10\"";
    // The two contradict each other, since a failure is an answer too, so the pair is refused
    // instead of one winning quietly.
    QTest::newRow("silent and failing") << QStringList{"--silent", "--fail-every", "2"}
                                        << "error: --silent never answers; it cannot go with "
                                           "--fail-every or --fail-code";
    QTest::newRow("unknown option")
        << QStringList{"--verbose"} << "error: Unknown option 'verbose'";
    // The same option without -h is the error two rows above, so help has to be looked for before
    // errors are reported.
    QTest::newRow("help wins over an unknown option") << QStringList{"--verbose", "-h"} << "help";
    QTest::newRow("stray argument") << QStringList{"1234"} << "error: unexpected argument \"1234\"";
    QTest::newRow("flag with a value")
        << QStringList{"--hex=1"} << "error: Unexpected value after '--hex'";
    QTest::newRow("control character in a value")
        << QStringList{"--delay", "1\x1b"}
        << "error: --delay takes milliseconds from 0 to 600000, not \"1\\u001B\"";
}

void TstEmulatorInput::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, result);
    const auto parsed = emulator::parseOptions(arguments);
    // The parser returns one of three types. The expected text starts with "help", "error: " or an
    // address, so a result of the wrong kind cannot match by accident.
    if (std::holds_alternative<emulator::HelpRequested>(parsed))
        QCOMPARE(u"help"_s, result);
    else if (const auto *error = std::get_if<emulator::UsageError>(&parsed))
        QCOMPARE(u"error: "_s + error->message, result);
    else
        QCOMPARE(describe(std::get<emulator::Options>(parsed)), result);
}

// Each text as printed, and back again through a command line.
void TstEmulatorInput::quotedTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");

    QTest::newRow("empty") << ""
                           << "\"\"";
    QTest::newRow("plain") << "Hi there"
                           << "\"Hi there\"";
    QTest::newRow("Chinese") << u"你好！"_s << u"\"你好！\""_s;
    QTest::newRow("quote and backslash") << "a\"b\\c"
                                         << "\"a\\\"b\\\\c\"";
    QTest::newRow("line break and tab") << "a\r\nb\tc"
                                        << "\"a\\r\\nb\\tc\"";
    // The length 3 is needed because the text begins with a NUL. DEL, 7F, is escaped as well,
    // though it lies above the other control characters.
    QTest::newRow("other control characters")
        << QString::fromUtf16(u"\0\x1B\x7F", 3) << "\"\\u0000\\u001B\\u007F\"";
    // The two code units form one character outside the basic plane and are printed as they are,
    // not as two escapes.
    QTest::newRow("surrogate pair kept")
        << QString::fromUtf16(u"\U0001F600") << QString::fromUtf16(u"\"\U0001F600\"");
    // The x keeps the two halves from forming a pair. Neither could be written as UTF-8 alone, so
    // both are printed as escapes and survive the way back.
    QTest::newRow("lone surrogates") << QString::fromUtf16(u"\xD83D"
                                                           "x"
                                                           u"\xDE00",
                                                           3)
                                     << "\"\\uD83Dx\\uDE00\"";
}

void TstEmulatorInput::quotedTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(emulator::quoted(text), printed);
    QCOMPARE(emulator::unquoted(printed), text);

    // The quoted form must also work as the text of a command. It spans the whole text, so the
    // parser removes the quotes and resolves the escapes, and a printed text can be typed in
    // again.
    const auto parsed = emulator::parseCommand(u"sms 1 "_s + printed);
    QVERIFY(std::holds_alternative<Command>(parsed));
    QCOMPARE(std::get<Command>(parsed).text, text);
}

void TstEmulatorInput::answers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("answers");   // to parts 1, 2, 3, ...
    QTest::addColumn<QByteArrayList>("frames"); // their frame texts, Latin-1

    QTest::newRow("acknowledge every part")
        << QStringList{} << QStringList{"acknowledgement", "acknowledgement", "acknowledgement"}
        << QByteArrayList{"1", "1", "1"};
    // Parts 2 and 4 are multiples of 2 and fail. Their frame is "2" for the failure followed by
    // the sub-code "1", hence "21"; an acknowledgement is "1".
    QTest::newRow("every second part fails")
        << QStringList{"--fail-every", "2"}
        << QStringList{"acknowledgement", "failure, sub-code \"1\"", "acknowledgement",
                       "failure, sub-code \"1\""}
        << QByteArrayList{"1", "21", "1", "21"};
    QTest::newRow("every third part too long")
        << QStringList{"--fail-every", "3", "--fail-code", "0"}
        << QStringList{"acknowledgement", "acknowledgement", "failure, sub-code \"0\""}
        << QByteArrayList{"1", "1", "20"};
    QTest::newRow("every part fails with 9")
        << QStringList{"--fail-code", "9"}
        << QStringList{"failure, sub-code \"9\"", "failure, sub-code \"9\""}
        << QByteArrayList{"29", "29"};
    // With no sub-code the frame is the "2" alone.
    QTest::newRow("failure without sub-code")
        << QStringList{"--fail-code", "none"} << QStringList{"failure without sub-code"}
        << QByteArrayList{"2"};
    // The empty frame text stands for sending nothing.
    QTest::newRow("silent") << QStringList{"--silent"} << QStringList{"no answer", "no answer"}
                            << QByteArrayList{"", ""};
}

void TstEmulatorInput::answers()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, answers);
    QFETCH(QByteArrayList, frames);
    // std::get throws on a usage error or a request for help, so each row needs arguments that
    // parse into options.
    const auto options = std::get<emulator::Options>(emulator::parseOptions(arguments));
    // Parts count from 1 and the lists from 0, so part 2 is compared with answers[1]. The loop
    // follows answers, and frames must have at least as many entries.
    for (int part = 1; part <= answers.size(); ++part) {
        const emulator::Answer answer = emulator::answerFor(options.answers, part);
        QCOMPARE(emulator::describe(answer), answers[part - 1]);
        QCOMPARE(QString::fromStdU16String(emulator::answerFrame(answer)),
                 QString::fromLatin1(frames[part - 1]));
    }
}

void TstEmulatorInput::smsTimeReadsAsLocalTime()
{
    // A QDateTime made from a date and a time is in local time. The single-digit hour, minute and
    // second show that each is padded to two digits.
    const QDateTime time(QDate(2026, 12, 22), QTime(9, 5, 7));
    QCOMPARE(emulator::smsTime(time), "2026-12-22 09:05:07");
}

// These tests need no event loop, so no application object is created.
QTEST_APPLESS_MAIN(TstEmulatorInput)
#include "tst_emulator_input.moc"
