#pragma once

// The real vk37-smsd program, started by a test beside the real module emulator: its state (the
// store, the token file, a configuration file) in a temporary folder of its own, its HTTP port
// a free one on 127.0.0.1. start() waits until /healthz answers 200 and reads the token from the
// file the gateway created; the process is ended by its own handle (its PID), never by name.

#include "http_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

using namespace Qt::StringLiterals;

class GatewayProcess
{
public:
    GatewayProcess();
    ~GatewayProcess(); // kills the process when it still runs

    static QString program(); // the path of the built binary

    // Starts vk37-smsd --module-host 127.0.0.1 --module-port modulePort --listen
    // 127.0.0.1:PORT with `arguments` after them, in the state folder, and waits (up to
    // `timeoutMs`) until /healthz answers 200 and the token file is there. The same HTTP port
    // as before when it ran before, unless another process took it meanwhile.
    bool start(quint16 modulePort, const QStringList &arguments = {}, int timeoutMs = 10000);
    // The same without --module-host and --module-port: a pool's --module options, or a
    // configuration file's modules, are in `arguments`.
    bool startPool(const QStringList &arguments, int timeoutMs = 10000);
    // The process alone, without waiting for anything.
    void launch(const QStringList &fullArguments);
    // A program that runs the gateway: `wrapper`, then the gateway's path and its arguments
    // (it must exec them in place, so that the PID stays the gateway's).
    void setWrapper(const QStringList &wrapper) { m_wrapper = wrapper; }

    // Writes the configuration file (the state folder's vk37-smsd.conf) and gives its path.
    QString writeConfig(const QByteArray &text) const;

    QString statePath(const QString &name) const { return m_state.filePath(name); }
    QString databasePath() const { return statePath(u"vk37-smsd.sqlite"_s); }
    QString tokenFilePath() const { return statePath(u"vk37-smsd.tokens"_s); }
    quint16 httpPort() const { return m_httpPort; }
    const QByteArray &token() const { return m_token; }

    // A signal to the process, by its PID.
    void signal(int signalNumber);
    // Waits for the process to end; true when it did within the time.
    bool waitForExit(int timeoutMs = 10000);
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    // SIGKILL, and waits until it is gone.
    void kill();

    // Its standard error as lines so far (read as they came).
    QStringList logLines();
    bool waitForLog(const QRegularExpression &pattern, qsizetype count = 1, int timeoutMs = 10000);
    qsizetype logCount(const QRegularExpression &pattern);

    // One request on a connection of its own, with the token (unless `withToken` is false).
    std::optional<test_http::Reply> request(QByteArrayView method, QByteArrayView target,
                                            const QByteArray &body = {},
                                            QList<std::pair<QByteArray, QByteArray>> headers = {},
                                            int timeoutMs = 10000, bool withToken = true);
    // POST /v1/messages {"to": to, "text": text} (and an Idempotency-Key when given).
    std::optional<test_http::Reply> submit(const QString &to, const QString &text,
                                           const QByteArray &idempotencyKey = {});
    // GET /v1/messages/ID?wait=S: the message once it is final (or the time is up).
    std::optional<QJsonObject> waitFinal(qint64 id, int waitSeconds = 10);

    QProcess process;

private:
    bool startOnce(std::optional<quint16> modulePort, const QStringList &arguments, int timeoutMs);
    bool startAny(std::optional<quint16> modulePort, const QStringList &arguments, int timeoutMs);
    void readErrors();

    QTemporaryDir m_state;
    QStringList m_wrapper;
    quint16 m_httpPort = 0;
    QByteArray m_token;
    QByteArray m_pending;
    QStringList m_lines;
};

// The body of a reply as a JSON object (empty when it is none).
QJsonObject jsonObject(const test_http::Reply &reply);
