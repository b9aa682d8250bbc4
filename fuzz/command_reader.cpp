// The fuzz target over the emulator's command reader: standard input cut into lines, every line
// read as a command.

#include "targets.h"

#include "check.h"
#include "module-emulator/commands.h"
#include "module-emulator/line_buffer.h"
#include "module-emulator/quoting.h"

#include <QByteArray>
#include <QList>
#include <QString>

using namespace Qt::StringLiterals;

namespace fuzz {

namespace {

using emulator::Command;
using emulator::CommandError;
using emulator::LineBuffer;

constexpr qsizetype LineLimit = 64; // small, so that inputs reach it

bool isBlank(QChar c)
{
    // Only space and tab separate words, so any other Unicode space stays inside a word.
    return c == u' ' || c == u'\t';
}

// Shown as it stands on a terminal line: no control character, no half of a surrogate pair.
bool showsSafely(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x20 || unit == 0x7F)
            return false;
        if (QChar::isHighSurrogate(unit)) {
            // The bounds test comes first, because a high half at the very end has no next unit to
            // read.
            if (i + 1 == text.size() || !text[i + 1].isLowSurrogate())
                return false;
            // Steps over the low half just matched; otherwise the next pass would take it for a
            // lone one and fail a valid pair.
            ++i;
        } else if (QChar::isLowSurrogate(unit)) {
            return false;
        }
    }
    return true;
}

void checkQuoting(const QString &text)
{
    const QString shown = emulator::quoted(text);
    // The size test guards front() and back() on an empty string, and stops a single quote
    // character from passing as both the opening and the closing one.
    FUZZ_CHECK(shown.size() >= 2 && shown.front() == u'"' && shown.back() == u'"');
    FUZZ_CHECK(showsSafely(shown));
    FUZZ_CHECK(emulator::unquoted(shown) == text);
}

// The words of a line as the reader takes them: runs of anything but blanks.
QList<QStringView> wordsOf(QStringView line)
{
    // The words are views into the caller's text, so that text must outlive the list.
    QList<QStringView> words;
    qsizetype i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        // Blanks at the end of the line leave start at line.size(), and this test keeps them from
        // adding an empty word.
        if (i > start)
            words << line.sliced(start, i - start);
    }
    return words;
}

QString hexOf(const QByteArray &bytes)
{
    static constexpr char16_t digits[] = u"0123456789abcdef";
    QString hex;
    for (const char byte : bytes) {
        // char may be signed, and a negative value would index outside the digits. As unsigned,
        // 0xE9 gives 14 and 9, hence "e9".
        const auto value = static_cast<unsigned char>(byte);
        hex += QChar(digits[value >> 4]);
        hex += QChar(digits[value & 0xF]);
    }
    return hex;
}

Command commandOf(const QString &line)
{
    // For lines this target wrote itself: they must parse, so an error here is a broken rule and
    // not an outcome to accept.
    const auto parsed = emulator::parseCommand(line);
    FUZZ_CHECK(std::holds_alternative<Command>(parsed));
    return std::get<Command>(parsed);
}

void checkCommandLine(const QString &line)
{
    Reached &r = reached();
    checkQuoting(line);

    // The expected words are worked out here independently of the parser, which still gets the
    // line with its carriage return.
    QStringView content = line;
    if (content.endsWith(u'\r'))
        content.chop(1);
    const QList<QStringView> words = wordsOf(content);
    // Lower case, so that "SMS" and "sms" are held to the same rules below.
    const QString name = words.isEmpty() ? QString() : words.front().toString().toLower();

    const auto parsed = emulator::parseCommand(line);
    if (const auto *error = std::get_if<CommandError>(&parsed)) {
        // What was typed shows only quoted.
        FUZZ_CHECK(!error->message.isEmpty());
        FUZZ_CHECK(showsSafely(error->message));
        // Blank lines and # comments must never be errors; the Nothing case below checks the
        // converse.
        FUZZ_CHECK(!words.isEmpty() && !words.front().startsWith(u'#'));
        r.commandError = true;
        return;
    }

    const Command &command = std::get<Command>(parsed);
    switch (command.kind) {
    case Command::Kind::Nothing:
        FUZZ_CHECK(words.isEmpty() || words.front().startsWith(u'#'));
        r.commandNothing = true;
        return;
    case Command::Kind::Help:
    case Command::Kind::Quit:
    case Command::Kind::Acknowledgement: {
        const bool help = name == u"help" || name == u"?";
        const bool quit = name == u"quit" || name == u"exit";
        // A word after one of these commands must make the line an error, not be dropped silently.
        FUZZ_CHECK(words.size() == 1);
        // Each of these three reads as "if it is this kind, then it was typed by this name"; the
        // other kinds pass.
        FUZZ_CHECK(command.kind != Command::Kind::Help || help);
        FUZZ_CHECK(command.kind != Command::Kind::Quit || quit);
        FUZZ_CHECK(command.kind != Command::Kind::Acknowledgement || name == u"ack");
        r.commandWithoutArguments = true;
        return;
    }
    case Command::Kind::Sms: {
        // A time is present exactly when the command was sms-at.
        FUZZ_CHECK(name == (command.time ? u"sms-at"_s : u"sms"_s));
        FUZZ_CHECK(command.number.size() <= 99);
        FUZZ_CHECK(!command.time || command.time->size() <= 99);
        checkQuoting(command.number);
        checkQuoting(command.time.value_or(QString()));
        checkQuoting(command.text);
        // Written back with every field quoted, the command reads as the same command.
        QString again =
            command.time ? u"sms-at "_s + emulator::quoted(*command.time) + u' ' : u"sms "_s;
        again += emulator::quoted(command.number) + u' ' + emulator::quoted(command.text);
        const Command read = commandOf(again);
        FUZZ_CHECK(read.kind == Command::Kind::Sms && read.number == command.number &&
                   read.time == command.time && read.text == command.text);
        r.commandSms = true;
        return;
    }
    case Command::Kind::Failure: {
        FUZZ_CHECK(name == u"fail");
        QString again = u"fail"_s;
        // Without a sub-code the line stays a bare "fail", so the comparison below also tells an
        // absent code from a present one.
        if (command.subCode)
            again += u' ' + emulator::quoted(QString(*command.subCode));
        const Command read = commandOf(again);
        FUZZ_CHECK(read.kind == Command::Kind::Failure && read.subCode == command.subCode);
        r.commandFailure = true;
        return;
    }
    case Command::Kind::Raw: {
        FUZZ_CHECK(name == u"raw");
        FUZZ_CHECK(!command.bytes.isEmpty());
        // Counts characters over all the words after the name, however they are grouped: "raw 0a
        // 1b2c" has 2 + 4 = 6, which must match 3 bytes.
        qsizetype digits = 0;
        for (const QStringView word : words.sliced(1))
            digits += word.size();
        FUZZ_CHECK(digits == 2 * command.bytes.size());
        const Command read = commandOf(u"raw "_s + hexOf(command.bytes));
        FUZZ_CHECK(read.kind == Command::Kind::Raw && read.bytes == command.bytes);
        r.commandRaw = true;
        return;
    }
    }
    // Every case above returns, so this is reached only by a kind without a case of its own.
    broken("a kind of command the target does not know", __FILE__, __LINE__);
}

// Standard input: the lines the buffer gives, against the input split at its line breaks.
void checkInput(const QByteArray &input)
{
    QList<LineBuffer::Line> expected;
    // Splitting "a\nb\n" gives "a", "b" and an empty piece that is no line, and an empty input
    // gives one empty piece; both are removed. In "a\nb" the unended "b" stays.
    QList<QByteArray> pieces = input.split('\n');
    const bool lastEnded = input.endsWith('\n') || input.isEmpty();
    if (lastEnded)
        pieces.removeLast();
    for (QByteArray piece : pieces) {
        // Cut before the size is compared, so 64 bytes and a carriage return still fit the limit.
        if (piece.endsWith('\r'))
            piece.chop(1);
        expected << (piece.size() > LineLimit ? LineBuffer::Line{{}, true}
                                              : LineBuffer::Line{piece, false});
    }

    // Read in pieces of a size the input chooses, as reads of a pipe come.
    LineBuffer buffer(LineLimit);
    QList<LineBuffer::Line> lines;
    // Between 1 and 17 bytes a read, so line breaks fall at varying places in a piece. 40 bytes
    // give 1 + 6 = 7: five full reads, then one of 5.
    const qsizetype step = 1 + input.size() % 17;
    for (qsizetype start = 0; start < input.size(); start += step)
        lines += buffer.take(QByteArrayView(input).sliced(start, qMin(step, input.size() - start)));
    // Must follow the last take(): it yields the line that no line break ended, if there is one.
    if (const auto last = buffer.finish())
        lines << *last;
    FUZZ_CHECK(lines == expected);

    for (const LineBuffer::Line &line : lines) {
        if (line.refused) {
            reached().lineRefused = true;
            continue;
        }
        // Decoding replaces invalid UTF-8, so lone surrogates reach the parser only by the UTF-16
        // branch of commandReader.
        checkCommandLine(QString::fromUtf8(line.bytes));
    }
}

} // namespace

int commandReader(const std::uint8_t *data, std::size_t size)
{
    // The first byte selects the branch, so there must be one.
    if (size == 0)
        return 0;
    if (data[0] % 2 == 0) {
        QString line;
        // Two bytes make one UTF-16 unit, low byte first: 0x3D 0xD8 becomes 0xD83D, a lone high
        // surrogate unless a low one follows. An odd byte at the end is ignored.
        for (std::size_t i = 1; i + 1 < size; i += 2)
            line += QChar(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
        checkCommandLine(line);
    } else {
        checkInput(
            QByteArray(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1)));
    }
    return 0;
}

} // namespace fuzz
