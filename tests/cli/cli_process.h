#pragma once

// The vk37-sms program run by a test: its arguments, what it reads on standard input, its lines
// on standard output and error, read as they come, and its exit status. The process is ended,
// by its own QProcess, when this object goes.

#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

class CliProcess : public QObject
{
    Q_OBJECT

public:
    CliProcess() = default;
    ~CliProcess() override;

    static QString program(); // the path of the built binary

    // Starts it; `input` is written to its standard input, which is then closed unless
    // `keepInputOpen`.
    void start(const QStringList &arguments, const QByteArray &input = {},
               bool keepInputOpen = false);
    // Waits until it has ended; false after `timeoutMs`.
    bool waitForExit(int timeoutMs = 30000);
    // Starts it, waits until it has ended; false when it did not end within `timeoutMs`.
    bool run(const QStringList &arguments, const QByteArray &input = {}, int timeoutMs = 30000);
    // Runs `sh -c script` with the program's path as $0 and `arguments` as $1 and on: for
    // arguments that are not UTF-8, which no QString holds, made by printf in the script.
    bool runInShell(const QString &script, const QStringList &arguments = {},
                    int timeoutMs = 30000);

    bool exitedNormally() const;
    int exitCode() const { return process.exitCode(); }

    QStringList out() const { return m_out.lines; }
    QStringList err() const { return m_err.lines; }
    // Waits until `count` lines of standard output (or error) match; false after `timeoutMs`.
    bool waitForOut(const QRegularExpression &pattern, qsizetype count = 1, int timeoutMs = 10000);
    bool waitForErr(const QRegularExpression &pattern, qsizetype count = 1, int timeoutMs = 10000);

    // Everything it has told, for a failure message.
    QString transcript() const;

    QProcess process;

private:
    struct Stream {
        QByteArray pending;
        QStringList lines;
        void take(const QByteArray &bytes);
    };
    void readAll();

    Stream m_out;
    Stream m_err;
};

qsizetype countMatching(const QStringList &lines, const QRegularExpression &pattern);

// A name that never resolves (.invalid is reserved for it).
inline constexpr QStringView UnresolvableName = u"nonexistent.invalid";
// Why looking UnresolvableName up might reach past loopback on this machine: a network
// interface other than loopback is up, so the system's name servers might be asked. Empty in a
// namespace with only loopback, where the look-up fails at once and sends nothing.
QString lookUpLeavesLoopbackProblem();

// A text of `length` code units: Chinese, full-width punctuation and ASCII.
QString sampleText(qsizetype length);
