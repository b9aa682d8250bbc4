/*
 * Runs the emulator as a child process and turns its output into lines that tests can query. Raw
 * bytes gather in m_pending until readOutput() cuts whole lines from them into m_lines and
 * m_stamps. The constructor learns the ports by the same path, so the output signal is connected
 * before it waits. The free functions at the end parse those stamp-free lines.
 */
#include "emulator_process.h"

#include "module-emulator/quoting.h"

#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;

EmulatorProcess::EmulatorProcess(const QStringList &arguments)
{
    connect(&process, &QProcess::readyReadStandardOutput, this, &EmulatorProcess::readOutput);
    connect(&process, &QProcess::readyReadStandardError, this,
            [this] { m_errors += process.readAllStandardError(); });
    process.start(program(),
                  QStringList{u"--listen"_s, u"127.0.0.1"_s, u"--port"_s, u"0"_s} + arguments);
    // An early return leaves both ports 0, which isListening() reports as false.
    if (!process.waitForStarted(5000))
        return;
    static const QRegularExpression listening(
        u"^listening on 127\\.0\\.0\\.1: TCP port (\\d+), UDP port (\\d+);"_s);
    if (!waitForLines(listening))
        return;
    const auto match = listening.match(linesMatching(listening).front());
    m_tcpPort = match.captured(1).toUShort();
    m_udpPort = match.captured(2).toUShort();
}

EmulatorProcess::~EmulatorProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill(); // this process alone, by its own handle
        process.waitForFinished(5000);
    }
}

QString EmulatorProcess::program()
{
    return QString::fromUtf8(MODULE_EMULATOR_PATH);
}

void EmulatorProcess::command(const QString &line)
{
    process.write(line.toUtf8() + '\n');
}

QStringList EmulatorProcess::linesMatching(const QRegularExpression &pattern) const
{
    QStringList result;
    for (const QString &line : m_lines) {
        if (pattern.match(line).hasMatch())
            result << line;
    }
    return result;
}

bool EmulatorProcess::waitForLines(const QRegularExpression &pattern, qsizetype count,
                                   int timeoutMs)
{
    // qWaitFor runs the event loop between checks, which lets readOutput() add lines. Lines
    // printed before the call count too, so waiting for a further match needs a higher count.
    return QTest::qWaitFor([&] { return linesMatching(pattern).size() >= count; }, timeoutMs);
}

bool EmulatorProcess::quit()
{
    command(u"quit"_s);
    if (!process.waitForFinished(5000))
        return false;
    // Takes what is still buffered, so that lines() holds the last complete lines after the exit.
    readOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void EmulatorProcess::readOutput()
{
    static const QRegularExpression stamp(u"^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "_s);
    // A chunk may end inside a line or a UTF-8 character, so decoding waits for the newline:
    // "a\nb" yields "a" and keeps "b".
    m_pending += process.readAllStandardOutput();
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        QString line = QString::fromUtf8(m_pending.left(end));
        m_pending.remove(0, end + 1);
        QString stamped;
        if (const auto match = stamp.match(line); match.hasMatch()) {
            stamped = match.captured(0).trimmed();
            line.remove(0, match.capturedLength());
        }
        m_lines << line;
        // Appended even when empty, to keep the indexes equal to those of m_lines.
        m_stamps << stamped;
    }
}

QString unquote(QStringView quoted)
{
    return emulator::unquoted(quoted).value_or(u"(not a quoted text: %1)"_s.arg(quoted));
}

std::optional<PrintedPart> printedPart(const QString &line)
{
    // Group 7 wraps the optional bytes suffix and group 8 holds its digits: "31 00" becomes two
    // bytes, no suffix an empty array.
    static const QRegularExpression pattern(
        u"^(tcp|udp) 127\\.0\\.0\\.1:(\\d+) part #(\\d+) to (\".*\"), (\\d+) code units: "
        "(\".*\")( bytes: ([0-9A-F ]+))?$"_s);
    const auto match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return PrintedPart{match.captured(1),
                       match.captured(2).toUShort(),
                       match.captured(3).toInt(),
                       unquote(match.captured(4)),
                       match.captured(5).toInt(),
                       unquote(match.captured(6)),
                       QByteArray::fromHex(match.captured(8).toLatin1())};
}

QList<PrintedPart> printedParts(const QStringList &lines)
{
    QList<PrintedPart> parts;
    for (const QString &line : lines) {
        if (auto part = printedPart(line))
            parts << *part;
    }
    return parts;
}
