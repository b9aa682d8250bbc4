/*
 * Runs a program as a child process and gathers its standard output and standard error as whole
 * lines, which tests match against patterns. Starting connects both streams to readAll, which
 * passes the bytes on to one Stream for each. The waiting methods run the event loop, so output
 * keeps arriving while they check their condition.
 */
#include "cli_process.h"

#include <QNetworkInterface>
#include <QTest>

using namespace Qt::StringLiterals;

CliProcess::~CliProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill(); // this process alone, by its own handle
        process.waitForFinished(5000);
    }
}

QString CliProcess::program()
{
    return QString::fromUtf8(VK37_SMS_PATH);
}

void CliProcess::start(const QStringList &arguments, const QByteArray &input, bool keepInputOpen)
{
    connect(&process, &QProcess::readyReadStandardOutput, this, &CliProcess::readAll,
            Qt::UniqueConnection);
    connect(&process, &QProcess::readyReadStandardError, this, &CliProcess::readAll,
            Qt::UniqueConnection);
    process.start(program(), arguments);
    // QProcess buffers this input, and closing the write channel takes effect after the buffer is
    // written, so the child gets the whole input and then end of file.
    if (!input.isEmpty())
        process.write(input);
    if (!keepInputOpen)
        process.closeWriteChannel();
}

bool CliProcess::waitForExit(int timeoutMs)
{
    // Not running also covers a program that failed to start, so true does not prove that it ran.
    const bool ended =
        QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    readAll();
    return ended;
}

bool CliProcess::run(const QStringList &arguments, const QByteArray &input, int timeoutMs)
{
    start(arguments, input);
    return waitForExit(timeoutMs);
}

bool CliProcess::runInShell(const QString &script, const QStringList &arguments, int timeoutMs)
{
    connect(&process, &QProcess::readyReadStandardOutput, this, &CliProcess::readAll,
            Qt::UniqueConnection);
    connect(&process, &QProcess::readyReadStandardError, this, &CliProcess::readAll,
            Qt::UniqueConnection);
    // With -c, the shell takes the argument after the script as $0, so a script runs the program
    // as "$0" and passes the arguments on with "$@".
    process.start(u"/bin/sh"_s, QStringList{"-c", script, program()} + arguments);
    process.closeWriteChannel();
    return waitForExit(timeoutMs);
}

bool CliProcess::exitedNormally() const
{
    return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit;
}

bool CliProcess::waitForOut(const QRegularExpression &pattern, qsizetype count, int timeoutMs)
{
    // The count is a total over the lines gathered so far, not over those new since the call.
    return QTest::qWaitFor([&] { return countMatching(m_out.lines, pattern) >= count; }, timeoutMs);
}

bool CliProcess::waitForErr(const QRegularExpression &pattern, qsizetype count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return countMatching(m_err.lines, pattern) >= count; }, timeoutMs);
}

QString CliProcess::transcript() const
{
    return u"stdout:\n%1\nstderr:\n%2\n"_s.arg(m_out.lines.join(u'\n'), m_err.lines.join(u'\n'));
}

void CliProcess::Stream::take(const QByteArray &bytes)
{
    pending += bytes;
    qsizetype end;
    // From "ab\ncd", "ab" becomes a line and "cd" waits for its newline. Decoding whole lines
    // keeps a UTF-8 character split between two reads intact.
    while ((end = pending.indexOf('\n')) >= 0) {
        lines << QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
    }
}

void CliProcess::readAll()
{
    m_out.take(process.readAllStandardOutput());
    m_err.take(process.readAllStandardError());
}

qsizetype countMatching(const QStringList &lines, const QRegularExpression &pattern)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const QString &line) { return pattern.match(line).hasMatch(); });
}

QString sampleText(qsizetype length)
{
    QString text;
    // The sample has 12 UTF-16 units: for length 30 the text grows to 36 and is cut to 30.
    while (text.size() < length)
        text += u"短信测试ABC，123。"_s;
    return text.left(length);
}

QString lookUpLeavesLoopbackProblem()
{
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) && !flags.testFlag(QNetworkInterface::IsLoopBack))
            return u"the network interface %1 is up: a look-up of %2 might ask the "
                                  "name servers; run the tests in a namespace with only loopback"_s
                .arg(interface.name(), UnresolvableName);
    }
    return {};
}
