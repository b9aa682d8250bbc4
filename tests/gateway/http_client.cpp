/*
 * An HTTP/1.1 client for tests that keeps one connection, plain or TLS, and sends the bytes it is
 * given unchanged. send() notes the request line, reply() collects input in m_buffer, takeReply()
 * cuts one complete answer from it, and record() pairs that answer with the oldest noted request.
 * The socket's signals set m_closed, which ends the waits early. They need a running event loop,
 * which QTest::qWaitFor() provides.
 */
#include "http_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTest>

using namespace Qt::StringLiterals;

namespace test_http {

QByteArray Reply::header(QByteArrayView name) const
{
    // The first match wins. A missing header and an empty one both give an empty value;
    // hasHeader() tells them apart.
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool Reply::hasHeader(QByteArrayView name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray requestBytes(QByteArrayView method, QByteArrayView target,
                        const QList<std::pair<QByteArray, QByteArray>> &headers,
                        const QByteArray &body)
{
    QByteArray out =
        method.toByteArray() + ' ' + target.toByteArray() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    // An empty body gets no Content-Length. The caller's headers go out as they are, so one given
    // there together with a body would appear twice.
    if (!body.isEmpty())
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

Client::Client(quint16 port, const QHostAddress &from)
{
    QObject::connect(&m_socket, &QIODevice::bytesWritten, [this](qint64 n) { m_written += n; });
    QObject::connect(&m_socket, &QAbstractSocket::disconnected, [this] { m_closed = true; });
    // A refused connection reports an error without `disconnected`, and this makes waitConnected()
    // give up at once.
    QObject::connect(&m_socket, &QAbstractSocket::errorOccurred, [this] { m_closed = true; });
    // The local address has to be bound before the connection is begun.
    if (!from.isNull())
        m_socket.bind(from);
    m_socket.connectToHost(QHostAddress::LocalHost, port);
}

Client::Client(quint16 port, const QByteArray &certificate)
{
    // This counts encrypted bytes, so m_written grows by more than the length of what send() was
    // given.
    QObject::connect(&m_socket, &QSslSocket::encryptedBytesWritten,
                     [this](qint64 n) { m_written += n; });
    QObject::connect(&m_socket, &QAbstractSocket::disconnected, [this] { m_closed = true; });
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // This replaces the system's authorities, so the server's certificate is checked against the
    // given one alone, and it must be valid for 127.0.0.1.
    configuration.setCaCertificates(QSslCertificate::fromData(certificate));
    m_socket.setSslConfiguration(configuration);
    m_socket.connectToHostEncrypted(u"127.0.0.1"_s, port);
}

bool Client::waitConnected(int milliseconds)
{
    // With TLS the socket is connected before the handshake is done, so encryption is awaited too.
    // A close also ends the wait, and the last condition turns that into false.
    return QTest::qWaitFor(
               [this] {
                   return m_closed || (m_socket.state() == QAbstractSocket::ConnectedState &&
                                       (m_socket.mode() == QSslSocket::UnencryptedMode ||
                                        m_socket.isEncrypted()));
               },
               milliseconds) &&
           !m_closed;
}

void Client::send(const QByteArray &bytes)
{
    // A request's first piece begins with its request line; later pieces of it do not.
    static const QRegularExpression requestLine(u"^([A-Z]+) (\\S+) HTTP/"_s);
    // Only the first line is looked at, so each request needs a send() of its own to be noted,
    // with its request line in one piece. "GET /healthz HTTP/1.1" is kept as "GET /healthz".
    const QString start = QString::fromLatin1(bytes.left(bytes.indexOf('\n')));
    if (const auto match = requestLine.match(start); match.hasMatch())
        m_requestLines.append(match.captured(1).toLatin1() + ' ' + match.captured(2).toLatin1());
    m_socket.write(bytes);
}

void Client::record(const Reply &reply)
{
    const QString folder = qEnvironmentVariable("VK37_TEST_ANSWERS_DIR");
    // Taken even when nothing is written, so that the list stays in step with the answers. Replies
    // on one connection come in the order of their requests, so the first entry belongs to this
    // one.
    const QByteArray request = m_requestLines.isEmpty() ? QByteArray() : m_requestLines.takeFirst();
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // The process ID in the name keeps test programs that run at the same time out of each other's
    // files.
    QFile file(QDir(folder).filePath(u"%1-%2.jsonl"_s.arg(QCoreApplication::applicationName())
                                         .arg(QCoreApplication::applicationPid())));
    if (!file.open(QIODevice::Append))
        qFatal("cannot write the answers to %s", qPrintable(file.fileName()));
    const qsizetype space = request.indexOf(' ');
    QJsonObject line{
        {u"test"_s, QString::fromUtf8(QTest::currentTestFunction()
                                          ? QTest::currentTestFunction()
                                          : "")},
        {u"method"_s, space > 0 ? QString::fromLatin1(request.left(space)) : QString()},
        {u"target"_s, space > 0 ? QString::fromLatin1(request.mid(space + 1)) : QString()},
        {u"status"_s, reply.status},
        {u"content_type"_s, QString::fromLatin1(reply.header("Content-Type"))},
        {u"body_hex"_s, QString::fromLatin1(reply.body.toHex())}};
    QJsonObject headers;
    // Names are lowercased and a repeated header keeps its last value here, while Reply::header()
    // gives the first.
    for (const auto &[name, value] : reply.headers)
        headers.insert(QString::fromLatin1(name).toLower(), QString::fromLatin1(value));
    line.insert(u"headers"_s, headers);
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

bool Client::isOpen() const
{
    // A close by the other side shows only once the event loop has run.
    return !m_closed && m_socket.state() == QAbstractSocket::ConnectedState;
}

std::optional<Reply> Client::takeReply()
{
    // Until a whole reply is there, m_buffer stays untouched and the next call parses it again
    // from the start.
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    Reply reply;
    const QList<QByteArray> statusLine = lines[0].trimmed().split(' ');
    if (statusLine.size() < 2)
        return std::nullopt;
    reply.status = statusLine[1].toInt();
    // For "HTTP/1.1 404 Not Found" this skips 8 + 3 + 2 = 13 characters, which leaves "Not Found".
    reply.reason = lines[0].trimmed().mid(statusLine[0].size() + statusLine[1].size() + 2);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            reply.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // Without a Content-Length this is 0, and the body is empty.
    const qsizetype length = reply.header("Content-Length").toLongLong();
    if (m_buffer.size() < end + 4 + length)
        return std::nullopt;
    reply.body = m_buffer.mid(end + 4, length);
    // What follows the body is the beginning of the next reply and stays in the buffer.
    m_buffer.remove(0, end + 4 + length);
    record(reply);
    return reply;
}

std::optional<Reply> Client::reply(int milliseconds)
{
    std::optional<Reply> reply;
    (void)QTest::qWaitFor(
        [&] {
            if (m_socket.isOpen())
                m_buffer += m_socket.readAll();
            reply = takeReply();
            // The wait ends with the first reply taken, so a second one in the buffer is left for
            // the next call.
            return reply.has_value() || m_closed;
        },
        milliseconds);
    if (!reply && m_socket.isOpen()) {
        m_buffer += m_socket.readAll();
        reply = takeReply();
    }
    return reply;
}

std::optional<Reply> Client::exchange(QByteArrayView method, QByteArrayView target,
                                      const QList<std::pair<QByteArray, QByteArray>> &headers,
                                      const QByteArray &body)
{
    // Replies still unread from earlier requests must be taken first, or the oldest of them is
    // returned here.
    send(requestBytes(method, target, headers, body));
    return reply();
}

bool Client::waitClosed(int milliseconds)
{
    return QTest::qWaitFor(
        [this] {
            // Reading goes on during the wait, so an answer sent before the close can still be
            // taken with reply().
            if (m_socket.isOpen())
                m_buffer += m_socket.readAll();
            return m_closed;
        },
        milliseconds);
}

} // namespace test_http
