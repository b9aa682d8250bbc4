#pragma once

// The real module-emulator program, started by a test on 127.0.0.1 with ports the system picks
// (it says which on its first line), driven through its standard input and read line by line.
// The process is ended, by its own QProcess, when this object goes.

#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <optional>

class EmulatorProcess : public QObject
{
    Q_OBJECT

public:
    // Starts it with `--listen 127.0.0.1 --port 0` and `arguments`; waits for its first line.
    explicit EmulatorProcess(const QStringList &arguments = {});
    ~EmulatorProcess() override;

    static QString program(); // the path of the built binary

    bool isListening() const { return m_tcpPort != 0 && m_udpPort != 0; }
    quint16 tcpPort() const { return m_tcpPort; }
    quint16 udpPort() const { return m_udpPort; }

    // One command line on its standard input.
    void command(const QString &line);
    // Every line it has printed, without the time stamp in front.
    QStringList lines() const { return m_lines; }
    QStringList linesMatching(const QRegularExpression &pattern) const;
    // The time stamp each line was printed with ("13:05:09.123"), by the index in lines().
    QStringList stamps() const { return m_stamps; }
    // Waits until `count` printed lines match; false after `timeoutMs`.
    bool waitForLines(const QRegularExpression &pattern, qsizetype count = 1, int timeoutMs = 5000);
    QString errorOutput() const { return QString::fromUtf8(m_errors); }

    // Types quit and waits for the program to end; true when it ended by itself with code 0.
    bool quit();
    QProcess process;

private:
    void readOutput();

    QByteArray m_pending;
    QByteArray m_errors;
    QStringList m_lines;
    QStringList m_stamps;
    quint16 m_tcpPort = 0;
    quint16 m_udpPort = 0;
};

// The parts of one "part #N" line of the emulator.
struct PrintedPart {
    QString transport; // tcp or udp
    quint16 peerPort = 0;
    int number = 0;
    QString recipient;
    int length = 0;
    QString text;
    QByteArray bytes; // empty unless the emulator runs with --hex
};
std::optional<PrintedPart> printedPart(const QString &line);
QList<PrintedPart> printedParts(const QStringList &lines);

// Reads a text that the emulator printed in double quotes with its escapes.
QString unquote(QStringView quoted);
