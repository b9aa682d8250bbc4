// vk37-sms listen against the real module-emulator program on 127.0.0.1 (and a UDP peer played
// by the test): every frame as the window's log line or as JSON, reconnecting after the module
// went away, the log file, and the end by a signal.

#include "cli_process.h"
#include "emulator_process.h"
#include "support/loopback_peers.h"
#include "support/wire_bytes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <csignal>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

struct SentFrame {
    QString command;    // typed into the emulator
    QString line;       // the window's log line
    QJsonObject fields; // the JSON object's fields beside from and received
};

QList<SentFrame> everyKindOfFrame()
{
    return {
        {u"sms-at \"2026-12-22 10:00:00\" 10086 你好"_s,
         u"[时间2026-12-22 10:00:00][号码10086]你好"_s,
         {{"kind", "sms"},
          {"line", u"[时间2026-12-22 10:00:00][号码10086]你好"_s},
          {"time", "2026-12-22 10:00:00"},
          {"number", "10086"},
          {"text", u"你好"_s}}},
        {"ack", u"短信发送成功！"_s, {{"kind", "acknowledgement"}, {"line", u"短信发送成功！"_s}}},
        {"fail 1",
         u"模块报告短信发送失败！"_s,
         {{"kind", "failure"}, {"line", u"模块报告短信发送失败！"_s}, {"code", "1"}}},
        {"fail 0",
         u"短信内容太长！"_s,
         {{"kind", "failure"}, {"line", u"短信内容太长！"_s}, {"code", "0"}}},
        {"fail",
         u"短信发送失败！"_s,
         {{"kind", "failure"}, {"line", u"短信发送失败！"_s}, {"code", QJsonValue()}}},
        {"raw 33 00", "Unknow Error!", {{"kind", "unrecognised"}, {"line", "Unknow Error!"}}},
        {"sms-at \"\" \"\" \"\"",
         u"[时间][号码]"_s,
         {{"kind", "sms"},
          {"line", u"[时间][号码]"_s},
          {"time", ""},
          {"number", ""},
          {"text", ""}}},
    };
}

const QRegularExpression
    IsoTime(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"_s);
const QRegularExpression AnyLine(u"^"_s);
const QRegularExpression TcpClientArrived(u"^tcp 127\\.0\\.0\\.1:\\d+ connected$"_s);

QRegularExpression exactly(const QString &line)
{
    return QRegularExpression(u'^' + QRegularExpression::escape(line) + u'$');
}

QStringList listenTo(quint16 port, const QStringList &more = {})
{
    return QStringList{"listen", "--host", "127.0.0.1", "--port", QString::number(port)} + more;
}

QString connectedLine(quint16 port)
{
    return u"vk37-sms: connected to 127.0.0.1:%1"_s.arg(port);
}

// Starts listening to the emulator over TCP and waits until both ends see the connection.
bool startListening(CliProcess &cli, EmulatorProcess &emulator, const QStringList &more = {})
{
    cli.start(listenTo(emulator.tcpPort(), more));
    return cli.waitForErr(exactly(connectedLine(emulator.tcpPort()))) &&
           emulator.waitForLines(TcpClientArrived);
}

// The JSON object of one line, or why it is not one.
std::optional<QJsonObject> jsonObject(const QString &line, QString *why)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *why = u"not a JSON object: %1 (%2)"_s.arg(line, error.errorString());
        return std::nullopt;
    }
    return document.object();
}

QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A log line: the ISO time with its offset, one blank, the line printed.
std::optional<std::pair<QString, QString>> logEntry(const QString &entry)
{
    const qsizetype blank = entry.indexOf(u' ');
    if (blank < 0 || !IsoTime.match(entry.left(blank)).hasMatch())
        return std::nullopt;
    return std::pair{entry.left(blank), entry.mid(blank + 1)};
}

// A TCP port on 127.0.0.1 where a connection is never completed: the listening socket has a
// backlog of none, and its one place is taken by a connection that is never accepted, so the
// system drops every later connection request and the client waits, resending it.
class StalledPort
{
public:
    bool start()
    {
        m_server.setListenBacklogSize(0);
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            return false;
        m_server.pauseAccepting();
        m_filler.connectToHost(QHostAddress::LocalHost, m_server.serverPort());
        return m_filler.waitForConnected(5000);
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
    QTcpSocket m_filler;
};

// A named pipe in a folder of its own whose reading end the test holds and never reads, for
// the program's standard output.
class UnreadPipe
{
public:
    bool open()
    {
        if (!m_dir.isValid() || ::mkfifo(QFile::encodeName(path()).constData(), 0600) != 0)
            return false;
        // Not inherited: a child holding it would keep the pipe open for reading.
        m_reader = ::open(QFile::encodeName(path()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return m_reader >= 0;
    }
    ~UnreadPipe() { closeReader(); }
    QString path() const { return m_dir.filePath("out"); }
    void closeReader()
    {
        if (m_reader >= 0)
            ::close(m_reader);
        m_reader = -1;
    }
    int capacity() const { return ::fcntl(m_reader, F_GETPIPE_SZ); }
    int waiting() const
    {
        int bytes = -1;
        ::ioctl(m_reader, FIONREAD, &bytes);
        return bytes;
    }

private:
    QTemporaryDir m_dir;
    int m_reader = -1;
};

} // namespace

class TstCliListen : public QObject
{
    Q_OBJECT

private slots:
    void printsEveryFrame();
    void jsonLines();
    void udpDatagrams_data();
    void udpDatagrams();
    void linkCannotBeOpened_data();
    void linkCannotBeOpened();
    void frameCutInsideItsHeaderIsOneLine();
    void moduleLeavesWithoutReconnect();
    void reconnectsWhenTheModuleComesBack();
    void reopensAUdpPortOnceItIsFree();
    void endsCleanlyOnASignal_data();
    void endsCleanlyOnASignal();
    void sendInterruptedByASignal_data();
    void sendInterruptedByASignal();
    void logFile();
    void outputThatCannotBeWritten_data();
    void outputThatCannotBeWritten();
    void closedPipeEndsBySigpipe();
    void signalWhileOutputIsBlocked_data();
    void signalWhileOutputIsBlocked();
};

void TstCliListen::printsEveryFrame()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    CliProcess cli;
    QVERIFY2(startListening(cli, emulator), qPrintable(cli.transcript()));

    QStringList expected;
    for (const SentFrame &frame : everyKindOfFrame()) {
        emulator.command(frame.command);
        expected << frame.line;
        // One frame at a time: two typed at once might come in as one read.
        QVERIFY2(cli.waitForOut(AnyLine, expected.size()), qPrintable(cli.transcript()));
    }
    QCOMPARE(cli.out(), expected);
    QCOMPARE(cli.err(), QStringList{connectedLine(emulator.tcpPort())});
}

void TstCliListen::jsonLines()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    CliProcess cli;
    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY2(startListening(cli, emulator, {"--json"}), qPrintable(cli.transcript()));

    QList<SentFrame> frames = everyKindOfFrame();
    // Within JSON a text may hold line breaks and quotes, and still be one line.
    frames.append({u"sms-at 10:00 \"+86 138\" \"第一行\\r\\n第二行 \\\"引号\\\"\""_s,
                   {},
                   {{"kind", "sms"},
                    {"line", u"[时间10:00][号码+86 138]第一行\r\n第二行 \"引号\""_s},
                    {"time", "10:00"},
                    {"number", "+86 138"},
                    {"text", u"第一行\r\n第二行 \"引号\""_s}}});
    qsizetype count = 0;
    for (const SentFrame &frame : frames) {
        emulator.command(frame.command);
        QVERIFY2(cli.waitForOut(AnyLine, ++count), qPrintable(cli.transcript()));
    }
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(cli.out().size(), frames.size());
    for (qsizetype i = 0; i < frames.size(); ++i) {
        QString why;
        const auto object = jsonObject(cli.out().at(i), &why);
        QVERIFY2(object, qPrintable(why));
        QJsonObject expected = frames[i].fields;
        expected.insert("from", u"127.0.0.1:%1"_s.arg(emulator.tcpPort()));
        expected.insert("received", object->value("received"));
        QCOMPARE(*object, expected);

        const QString received = object->value("received").toString();
        QVERIFY2(IsoTime.match(received).hasMatch(), qPrintable(received));
        const QDateTime time = QDateTime::fromString(received, Qt::ISODateWithMs);
        QVERIFY2(time.isValid() && before <= time && time <= after, qPrintable(received));
    }
}

void TstCliListen::udpDatagrams_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("log lines") << false;
    QTest::newRow("json") << true;
}

// Over UDP every datagram is one read: an acknowledgement with an SMS after it is two frames.
void TstCliListen::udpDatagrams()
{
    QFETCH(bool, json);
    UdpPeer module;
    const quint16 localPort = freeUdpPort();
    CliProcess cli;
    QStringList arguments =
        listenTo(module.port(), {"--udp", "--local-port", QString::number(localPort)});
    if (json)
        arguments << "--json";
    cli.start(arguments);
    QVERIFY2(cli.waitForErr(exactly(
                 u"vk37-sms: UDP port %1 open, taking frames from 127.0.0.1"_s.arg(localPort))),
             qPrintable(cli.transcript()));

    module.sendTo(localPort, wire(u"1"
                                  "00510086"
                                  "0510:00"
                                  "收到"_s));
    QVERIFY2(cli.waitForOut(AnyLine, 2), qPrintable(cli.transcript()));
    if (!json) {
        QCOMPARE(cli.out(), (QStringList{u"短信发送成功！"_s, u"[时间10:00][号码10086]收到"_s}));
    } else {
        const QString from = u"127.0.0.1:%1"_s.arg(module.port());
        QString why;
        const auto first = jsonObject(cli.out().at(0), &why);
        const auto second = jsonObject(cli.out().at(1), &why);
        QVERIFY2(first && second, qPrintable(why));
        QCOMPARE(first->value("kind"), "acknowledgement");
        QCOMPARE(first->value("from"), from);
        QCOMPARE(second->value("kind"), "sms");
        QCOMPARE(second->value("text"), u"收到"_s);
        QCOMPARE(second->value("from"), from);
        // Both came in one read, at one time.
        QCOMPARE(second->value("received"), first->value("received"));
    }
    QVERIFY(module.received.isEmpty()); // listening sends nothing
}

void TstCliListen::linkCannotBeOpened_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<QString>("error"); // {port}: the module's port

    QTest::newRow("tcp, the name does not resolve")
        << UnresolvableName.toString() << QStringList()
        << UnresolvableName.toString() + u":{port}: 错误11001:Host not found"_s;
    QTest::newRow("udp, the name does not resolve")
        << UnresolvableName.toString() << QStringList{"--udp", "--local-port", "{local}"}
        << UnresolvableName.toString() + u":{port}: 错误11001:Host not found"_s;
    QTest::newRow("tcp, no connection within --timeout")
        << "127.0.0.1" << QStringList{"--timeout", "0.5"}
        << u"127.0.0.1:{port}: 错误10060:Connection timed out"_s;
}

// As a send does: the error names the module, and listening ends with status 3.
void TstCliListen::linkCannotBeOpened()
{
    QFETCH(QString, host);
    QFETCH(QStringList, more);
    QFETCH(QString, error);
    if (host == UnresolvableName) {
        if (const QString problem = lookUpLeavesLoopbackProblem(); !problem.isEmpty())
            QSKIP(qPrintable(problem));
    }
    StalledPort stalled;
    QVERIFY(stalled.start());
    more.replaceInStrings("{local}", QString::number(freeUdpPort()));
    error.replace("{port}", QString::number(stalled.port()));

    CliProcess cli;
    QVERIFY(cli.run(
        QStringList{"listen", "--host", host, "--port", QString::number(stalled.port())} + more));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 3, qPrintable(cli.transcript()));
    QCOMPARE(cli.err(), QStringList{"vk37-sms: " + error});
    QCOMPARE(cli.out(), QStringList());
}

// The module writes one SMS in two pieces, cut inside the number: vk37-sms holds the first for
// the second, as the window does, and prints one line.
void TstCliListen::frameCutInsideItsHeaderIsOneLine()
{
    TcpPeer module;
    CliProcess cli;
    cli.start(listenTo(module.port()));
    QVERIFY2(cli.waitForErr(exactly(connectedLine(module.port()))), qPrintable(cli.transcript()));
    QTRY_VERIFY(module.hasClient());

    const QByteArray frame = wire(u"0051234505"_s + u"10:00你好"_s);
    module.send(frame.left(9));
    QVERIFY(module.waitUntilClientHasRead());
    module.send(frame.mid(9));
    QVERIFY2(cli.waitForOut(AnyLine), qPrintable(cli.transcript()));
    module.send(wire(u"1"_s)); // a frame of its own, once the first is printed
    QVERIFY2(cli.waitForOut(AnyLine, 2), qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), (QStringList{u"[时间10:00][号码12345]你好"_s, u"短信发送成功！"_s}));
}

void TstCliListen::moduleLeavesWithoutReconnect()
{
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    CliProcess cli;
    QVERIFY2(startListening(cli, emulator), qPrintable(cli.transcript()));
    QVERIFY(emulator.quit());

    QVERIFY(cli.waitForExit());
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 3, qPrintable(cli.transcript()));
    QCOMPARE(cli.err(),
             (QStringList{connectedLine(emulator.tcpPort()),
                          u"vk37-sms: 127.0.0.1:%1: the module closed the connection"_s
                              .arg(emulator.tcpPort())}));
    QCOMPARE(cli.out(), QStringList());
}

// The emulator is killed, stays away long enough for one attempt to be refused, and comes back
// on the same port: the next attempt finds it, and frames are printed again.
void TstCliListen::reconnectsWhenTheModuleComesBack()
{
    auto first = std::make_unique<EmulatorProcess>();
    QVERIFY(first->isListening());
    const quint16 port = first->tcpPort();
    const QString where = u"127.0.0.1:%1"_s.arg(port);
    CliProcess cli;
    QVERIFY2(startListening(cli, *first, {"--reconnect"}), qPrintable(cli.transcript()));
    first->command(u"sms-at 10:00 10086 第一条"_s);
    QVERIFY2(cli.waitForOut(AnyLine, 1), qPrintable(cli.transcript()));

    first.reset(); // killed by its own process handle
    QVERIFY2(cli.waitForErr(exactly("vk37-sms: reconnecting to " + where + " in 2 s (attempt 2)")),
             qPrintable(cli.transcript()));
    EmulatorProcess second({"--tcp-port", QString::number(port), "--udp-port", "0"});
    QVERIFY2(second.isListening(), qPrintable(second.errorOutput()));
    QVERIFY2(cli.waitForErr(exactly(connectedLine(port)), 2, 20000), qPrintable(cli.transcript()));
    QVERIFY(second.waitForLines(TcpClientArrived));
    second.command(u"sms-at 10:01 10086 第二条"_s);
    QVERIFY2(cli.waitForOut(AnyLine, 2), qPrintable(cli.transcript()));

    QCOMPARE(cli.out(),
             (QStringList{u"[时间10:00][号码10086]第一条"_s, u"[时间10:01][号码10086]第二条"_s}));
    QCOMPARE(cli.err(), (QStringList{connectedLine(port),
                                     "vk37-sms: " + where + ": the module closed the connection",
                                     "vk37-sms: reconnecting to " + where + " in 1 s (attempt 1)",
                                     "vk37-sms: " + where + u": 错误10061:Connection refused"_s,
                                     "vk37-sms: reconnecting to " + where + " in 2 s (attempt 2)",
                                     connectedLine(port)}));
    QCOMPARE(cli.process.state(), QProcess::Running);
}

void TstCliListen::reopensAUdpPortOnceItIsFree()
{
    auto taken = std::make_unique<QUdpSocket>();
    QVERIFY(taken->bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
    const quint16 localPort = taken->localPort();
    UdpPeer module;
    CliProcess cli;
    cli.start(listenTo(module.port(),
                       {"--udp", "--local-port", QString::number(localPort), "--reconnect"}));
    const QString attempt = u"vk37-sms: reopening UDP port %1 in 1 s (attempt 1)"_s.arg(localPort);
    QVERIFY2(cli.waitForErr(exactly(attempt)), qPrintable(cli.transcript()));
    taken.reset();

    const QString open =
        u"vk37-sms: UDP port %1 open, taking frames from 127.0.0.1"_s.arg(localPort);
    QVERIFY2(cli.waitForErr(exactly(open)), qPrintable(cli.transcript()));
    module.sendTo(localPort, wire("1"));
    QVERIFY2(cli.waitForOut(AnyLine), qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), QStringList{u"短信发送成功！"_s});
    QCOMPARE(cli.err(),
             (QStringList{u"vk37-sms: UDP port %1: 错误10048:Address already in use"_s
                              .arg(localPort),
                          attempt, open}));
}

void TstCliListen::endsCleanlyOnASignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
}

void TstCliListen::endsCleanlyOnASignal()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    CliProcess cli;
    QVERIFY2(startListening(cli, emulator, {"--reconnect"}), qPrintable(cli.transcript()));

    QCOMPARE(::kill(static_cast<pid_t>(cli.process.processId()), signalNumber), 0);
    QVERIFY(cli.waitForExit());
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 0, qPrintable(cli.transcript()));
    QCOMPARE(cli.err().last(), "vk37-sms: ended by " + name);
    QVERIFY(emulator.waitForLines(QRegularExpression("^tcp 127\\.0\\.0\\.1:\\d+ disconnected$")));
}

void TstCliListen::sendInterruptedByASignal_data()
{
    endsCleanlyOnASignal_data();
}

void TstCliListen::sendInterruptedByASignal()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    EmulatorProcess emulator({"--silent"});
    QVERIFY(emulator.isListening());
    CliProcess cli;
    cli.start({"send", "--host", "127.0.0.1", "--port", QString::number(emulator.tcpPort()),
               "--number", "10086", "--text", sampleText(150)});
    QVERIFY(emulator.waitForLines(QRegularExpression(" no answer to #1 \\(silent\\)$")));

    QCOMPARE(::kill(static_cast<pid_t>(cli.process.processId()), signalNumber), 0);
    QVERIFY(cli.waitForExit());
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 128 + signalNumber,
             qPrintable(cli.transcript()));
    QCOMPARE(cli.out(), QStringList());
    QCOMPARE(cli.err(),
             (QStringList{"vk37-sms: interrupted by " + name,
                          "vk37-sms: 0 of 3 parts acknowledged, 1 handed over without an answer, "
                          "2 not sent"}));
}

// Every line printed goes to the file after its time, at once; the file is only ever appended.
void TstCliListen::logFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("sms.log");
    {
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("an earlier line\n");
    }

    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    CliProcess cli;
    QVERIFY2(startListening(cli, emulator, {"--json", "--log", path}),
             qPrintable(cli.transcript()));
    emulator.command(u"sms-at 10:00 10086 你好"_s);
    QVERIFY2(cli.waitForOut(AnyLine, 1), qPrintable(cli.transcript()));
    // In the file while the program still runs.
    QTRY_COMPARE(readLines(path).size(), 3);
    QCOMPARE(cli.process.state(), QProcess::Running);
    cli.process.terminate(); // SIGTERM to this process alone
    QVERIFY(cli.waitForExit());
    QCOMPARE(cli.exitCode(), 0);

    // A send appends to the same file.
    CliProcess send;
    QVERIFY(send.run({"send", "--host", "127.0.0.1", "--port", QString::number(emulator.tcpPort()),
                      "--number", "10086", "--text", "hi", "--log", path}));
    QCOMPARE(send.exitCode(), 0);

    const QStringList lines = readLines(path);
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], "an earlier line");
    QStringList logged;
    for (const QString &line : lines.mid(1)) {
        const auto entry = logEntry(line);
        QVERIFY2(entry, qPrintable(line));
        logged << entry->second;
    }
    QCOMPARE(logged, (QStringList{connectedLine(emulator.tcpPort()), cli.out().at(0),
                                  "vk37-sms: ended by SIGTERM", u"1/1 短信发送成功！"_s}));
    // The time of a frame's entry is the time it was received.
    QString why;
    const auto object = jsonObject(cli.out().at(0), &why);
    QVERIFY2(object, qPrintable(why));
    QCOMPARE(logEntry(lines[2])->first, object->value("received").toString());
}

void TstCliListen::outputThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("why");
    QTest::newRow("> /dev/full") << false << "No space left on device";
    QTest::newRow(">&-") << true << "Bad file descriptor";
}

// The frame that cannot be printed ends listening: told once, status 5.
void TstCliListen::outputThatCannotBeWritten()
{
    QFETCH(bool, closed);
    QFETCH(QString, why);
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    CliProcess cli;
    if (closed)
        cli.process.setChildProcessModifier([] { ::close(STDOUT_FILENO); });
    else
        cli.process.setStandardOutputFile("/dev/full");
    QVERIFY2(startListening(cli, emulator), qPrintable(cli.transcript()));
    emulator.command(u"sms-at 10:00 10086 你好"_s);
    emulator.command(u"sms-at 10:01 10086 再见"_s);

    QVERIFY2(cli.waitForExit(), qPrintable(cli.transcript()));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 5, qPrintable(cli.transcript()));
    QCOMPARE(cli.err(), (QStringList{connectedLine(emulator.tcpPort()),
                                     "vk37-sms: cannot write to standard output: " + why}));
}

// A reader that went away ends the program as it ends any other: by SIGPIPE.
void TstCliListen::closedPipeEndsBySigpipe()
{
    UnreadPipe pipe;
    QVERIFY(pipe.open());
    EmulatorProcess emulator;
    QVERIFY(emulator.isListening());
    CliProcess cli;
    cli.process.setStandardOutputFile(pipe.path());
    QVERIFY2(startListening(cli, emulator), qPrintable(cli.transcript()));
    pipe.closeReader();
    emulator.command(u"sms-at 10:00 10086 你好"_s);

    QVERIFY2(cli.waitForExit(), qPrintable(cli.transcript()));
    QCOMPARE(cli.process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(cli.exitCode(), int(SIGPIPE));
    QCOMPARE(cli.err(), QStringList{connectedLine(emulator.tcpPort())});
}

void TstCliListen::signalWhileOutputIsBlocked_data()
{
    endsCleanlyOnASignal_data();
}

// Standard output is a pipe nobody reads. Every datagram is one SMS of a line longer than the
// pipe holds, so once the pipe is full the rest waits in the program, which is then signalled:
// it ends without waiting for the reader, drops what waits, and says it was interrupted.
void TstCliListen::signalWhileOutputIsBlocked()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    UnreadPipe pipe;
    QVERIFY(pipe.open());
    UdpPeer module;
    const quint16 localPort = freeUdpPort();
    CliProcess cli;
    cli.process.setStandardOutputFile(pipe.path());
    cli.start(listenTo(module.port(), {"--udp", "--local-port", QString::number(localPort)}));
    QVERIFY2(cli.waitForErr(QRegularExpression("UDP port \\d+ open")),
             qPrintable(cli.transcript()));

    // 20 lines of 96 KB: more than the pipe and the program's buffer hold together.
    const QByteArray sms = wire(u"0051008605"_s + u"10:00"_s + QString(32000, u'短'));
    for (int i = 0; i < 20; ++i)
        module.sendTo(localPort, sms);
    QTRY_COMPARE(pipe.waiting(), pipe.capacity());

    QCOMPARE(::kill(static_cast<pid_t>(cli.process.processId()), signalNumber), 0);
    QVERIFY2(cli.waitForExit(10000), qPrintable(cli.transcript()));
    QVERIFY2(cli.exitedNormally() && cli.exitCode() == 128 + signalNumber,
             qPrintable(cli.transcript()));
    QCOMPARE(cli.err().size(), 3);
    QCOMPARE(cli.err().at(1), "vk37-sms: ended by " + name);
    QVERIFY2(QRegularExpression("^vk37-sms: \\d+ bytes of output dropped: standard output was not "
                                "being read$")
                 .match(cli.err().at(2))
                 .hasMatch(),
             qPrintable(cli.err().at(2)));
}

QTEST_GUILESS_MAIN(TstCliListen)
#include "tst_cli_listen.moc"
