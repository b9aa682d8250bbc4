/*
 * Runs the gateway program as a child process and talks to it over HTTP. start() and startPool()
 * lead through startAny(), which chooses the port and retries, to startOnce(), which launches,
 * polls /healthz and reads the token; request() then uses that port and token. Standard error
 * passes through readErrors() into m_pending and m_lines, which the log methods and the port retry
 * look at.
 */
#include "gateway_process.h"

#include <QFile>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace Qt::StringLiterals;

namespace {

// A port nothing listens on now: the system picks one, and it is let go again for the gateway.
quint16 freePort()
{
    // The probe stops listening when it is destroyed on return, which frees the port for the
    // gateway.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

GatewayProcess::GatewayProcess()
{
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [this] { readErrors(); });
    // Standard output stays out of m_lines this way, which hold standard error alone.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setWorkingDirectory(m_state.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The folder lives as long as this object, so a later start finds the store and the token file
    // of the earlier one.
    environment.insert(u"STATE_DIRECTORY"_s, m_state.path());
    // Not under systemd, whatever runs the tests: plain log lines, no notifications.
    environment.remove(u"NOTIFY_SOCKET"_s);
    environment.remove(u"JOURNAL_STREAM"_s);
    environment.remove(u"WATCHDOG_USEC"_s);
    process.setProcessEnvironment(environment);
}

GatewayProcess::~GatewayProcess()
{
    // The members m_state, m_pending and m_lines are destroyed before `process`, so the process
    // has to end here, while its folder and the buffers its output goes to still exist.
    kill();
}

QString GatewayProcess::program()
{
    return QString::fromUtf8(VK37_SMSD_PATH);
}

void GatewayProcess::launch(const QStringList &fullArguments)
{
    // Lines of an earlier run would otherwise satisfy waitForLog() or pass for this run's "Address
    // already in use".
    m_pending.clear();
    m_lines.clear();
    // With the wrapper {"env", "A=1"}, the program is env and its arguments are A=1, the gateway's
    // path and then the gateway's own arguments.
    if (m_wrapper.isEmpty())
        process.start(program(), fullArguments);
    else
        process.start(m_wrapper.front(), m_wrapper.mid(1) + QStringList{program()} + fullArguments);
}

bool GatewayProcess::start(quint16 modulePort, const QStringList &arguments, int timeoutMs)
{
    return startAny(modulePort, arguments, timeoutMs);
}

bool GatewayProcess::startPool(const QStringList &arguments, int timeoutMs)
{
    return startAny(std::nullopt, arguments, timeoutMs);
}

bool GatewayProcess::startAny(std::optional<quint16> modulePort, const QStringList &arguments,
                              int timeoutMs)
{
    // The port is chosen once and kept, so a restarted gateway is found at the same address.
    if (m_httpPort == 0)
        m_httpPort = freePort();
    // A free port is found, let go and then given to the gateway: another process's outgoing
    // connection may take it in between. Then the gateway cannot listen, and another port is
    // tried (a few times at most).
    // (Each launch starts the lines of the log anew.)
    for (int attempt = 0;; ++attempt) {
        if (startOnce(modulePort, arguments, timeoutMs))
            return true;
        // Another port helps only when the gateway has ended and its log names the address as
        // taken. Attempts 0, 1 and 2 make three launches at most. A gateway that runs but did not
        // become ready is left running, and its log can still be read.
        if (attempt == 2 || isRunning() ||
            logCount(QRegularExpression(u"Address already in use"_s)) == 0)
            return false;
        m_httpPort = freePort();
    }
}

bool GatewayProcess::startOnce(std::optional<quint16> modulePort, const QStringList &arguments,
                               int timeoutMs)
{
    const QStringList module =
        modulePort ? QStringList{u"--module-host"_s, u"127.0.0.1"_s, u"--module-port"_s,
                                 QString::number(*modulePort)}
                   : QStringList();
    launch(module + QStringList{u"--listen"_s, u"127.0.0.1:%1"_s.arg(m_httpPort)} + arguments);
    if (!process.waitForStarted(5000))
        return false;
    const bool healthy = QTest::qWaitFor(
        [&] {
            // A process that has ended will not become healthy, so true stops the wait at once
            // instead of using up the timeout. The isRunning() check after the wait turns this
            // case into a failure.
            if (!isRunning())
                return true;
            // Each poll needs a new connection, because one that was refused while the gateway was
            // still starting stays closed.
            test_http::Client client(m_httpPort);
            if (!client.waitConnected(500))
                return false;
            client.send(test_http::requestBytes("GET", "/healthz"));
            const auto reply = client.reply(1000);
            return reply && reply->status == 200;
        },
        timeoutMs);
    if (!healthy || !isRunning())
        return false;
    QFile tokens(tokenFilePath());
    if (!tokens.open(QIODevice::ReadOnly))
        return false;
    // The first token of the file the gateway made: "TOKEN SCOPE,SCOPE..."
    for (const QByteArray &line : tokens.readAll().split('\n')) {
        // Blank lines and # comments are skipped. From "abc read,send" the token is "abc".
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith('#')) {
            m_token = trimmed.left(trimmed.indexOf(' '));
            break;
        }
    }
    return !m_token.isEmpty();
}

QString GatewayProcess::writeConfig(const QByteArray &text) const
{
    const QString path = statePath(u"vk37-smsd.conf"_s);
    QFile file(path);
    // A short write counts as a failure and gives an empty path. The file is closed on return,
    // before the caller can hand its path to a gateway.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return {};
    return path;
}

void GatewayProcess::signal(int signalNumber)
{
    // processId() is 0 when nothing runs, and ::kill() with PID 0 would signal the test's own
    // process group.
    if (const qint64 pid = process.processId(); pid > 0)
        ::kill(pid_t(pid), signalNumber);
}

bool GatewayProcess::waitForExit(int timeoutMs)
{
    const bool ended =
        QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    // Picks up what the process wrote just before it ended.
    readErrors();
    return ended;
}

void GatewayProcess::kill()
{
    // Returning early lets the destructor follow an explicit kill() or a process that ended by
    // itself.
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill(); // SIGKILL to this process alone, by its own handle
    process.waitForFinished(5000);
    readErrors();
}

void GatewayProcess::readErrors()
{
    m_pending += process.readAllStandardError();
    qsizetype end;
    // Only whole lines are moved: after "a\nb" the line "a" is stored and "b" waits in m_pending
    // for its line break. Decoding whole lines also keeps a UTF-8 character intact when its bytes
    // arrive in two reads.
    while ((end = m_pending.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_pending.left(end));
        m_pending.remove(0, end + 1);
    }
}

QStringList GatewayProcess::logLines()
{
    readErrors();
    return m_lines;
}

qsizetype GatewayProcess::logCount(const QRegularExpression &pattern)
{
    readErrors();
    // A line counts once, however often the pattern occurs in it.
    return std::count_if(m_lines.cbegin(), m_lines.cend(),
                         [&](const QString &line) { return pattern.match(line).hasMatch(); });
}

bool GatewayProcess::waitForLog(const QRegularExpression &pattern, qsizetype count, int timeoutMs)
{
    // Lines logged since the launch count as well, so waiting for a further match needs a count of
    // logCount(pattern) + 1.
    return QTest::qWaitFor([&] { return logCount(pattern) >= count; }, timeoutMs);
}

std::optional<test_http::Reply>
GatewayProcess::request(QByteArrayView method, QByteArrayView target, const QByteArray &body,
                        QList<std::pair<QByteArray, QByteArray>> headers, int timeoutMs,
                        bool withToken)
{
    test_http::Client client(m_httpPort);
    if (!client.waitConnected(3000))
        return std::nullopt;
    // The headers were passed by value, so adding to them leaves the caller's list as it was.
    if (withToken)
        headers.append({QByteArray("Authorization"), "Bearer " + m_token});
    if (!body.isEmpty())
        headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    client.send(test_http::requestBytes(method, target, headers, body));
    return client.reply(timeoutMs);
}

std::optional<test_http::Reply> GatewayProcess::submit(const QString &to, const QString &text,
                                                       const QByteArray &idempotencyKey)
{
    const QByteArray body =
        QJsonDocument(QJsonObject{{u"to"_s, to}, {u"text"_s, text}}).toJson(QJsonDocument::Compact);
    QList<std::pair<QByteArray, QByteArray>> headers;
    if (!idempotencyKey.isEmpty())
        headers.append({QByteArray("Idempotency-Key"), idempotencyKey});
    return request("POST", "/v1/messages", body, headers);
}

std::optional<QJsonObject> GatewayProcess::waitFinal(qint64 id, int waitSeconds)
{
    // The client waits five seconds longer than the gateway is asked to, 15000 ms for waitSeconds
    // = 10, so that an answer sent at the end of the wait still arrives.
    const auto reply = request("GET",
                               "/v1/messages/" + QByteArray::number(id) +
                                   "?wait=" + QByteArray::number(waitSeconds),
                               {}, {}, (waitSeconds + 5) * 1000);
    if (!reply || reply->status != 200)
        return std::nullopt;
    return jsonObject(*reply);
}

QJsonObject jsonObject(const test_http::Reply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}
