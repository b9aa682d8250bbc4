/*
 * Plays an HTTP/1.1 server on loopback that records each whole request and then answers it in a
 * chosen way, good or broken, and has recorded signatures checked by a Python script. Accepted
 * sockets feed a buffer per connection; once a buffer holds headers and body, the request is
 * stored and the next queued answer is used, or the standing one when the queue is empty.
 * Everything runs on the event loop of the thread that owns the receiver, so a caller must let
 * that loop run while it waits.
 */
#include "webhook_receiver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryFile>
#include <QTest>

using namespace Qt::StringLiterals;

WebhookReceiver::WebhookReceiver(QSslCertificate certificate, QSslKey key)
    : m_certificate(std::move(certificate)), m_key(std::move(key))
{}

WebhookReceiver::~WebhookReceiver()
{
    stop();
}

// Can be called again after stop(): the port bound the first time is kept in m_port and asked for
// again, so a URL handed out earlier stays valid. Returns false if the port can't be bound.
bool WebhookReceiver::listen()
{
    if (!m_certificate.isNull()) {
        auto *server = new QSslServer;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(m_certificate);
        tls.setPrivateKey(m_key);
        // The server asks the client for no certificate; whether the client accepts this one is up
        // to the client.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(tls);
        m_server.reset(server);
        // A handshake that fails is only the client's refusal: nothing to record.
        connect(server, &QSslServer::sslErrors, server, [](QSslSocket *, const QList<QSslError> &) {});
    } else {
        m_server = std::make_unique<QTcpServer>();
    }
    // This signal comes once a connection is in the pending queue, which for TLS is after the
    // handshake; newConnection could fire before that.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            accepted(socket);
    });
    if (!m_server->listen(QHostAddress::LocalHost, m_port))
        return false;
    m_port = m_server->serverPort();
    return true;
}

// Cuts open connections without flushing unsent data. Recorded requests, queued answers and the
// connection count are kept, so they carry on after the next listen().
void WebhookReceiver::stop()
{
    if (m_server)
        m_server->close();
    for (const QPointer<QTcpSocket> &socket : m_sockets) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
    m_sockets.clear();
    m_server.reset();
}

QByteArray WebhookReceiver::url(const QByteArray &path) const
{
    return (m_certificate.isNull() ? "http" : "https") + "://127.0.0.1:"_ba +
           QByteArray::number(m_port) + path;
}

void WebhookReceiver::accepted(QTcpSocket *socket)
{
    // Pending sockets are children of the server and would be deleted with it; the receiver takes
    // them over.
    socket->setParent(this);
    m_sockets.append(socket);
    m_numbers.insert(socket, ++m_connections);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The pointer serves only as a key here. Dropping the entries keeps a later socket at the same
    // address from inheriting old bytes.
    connect(socket, &QObject::destroyed, this, [this, socket] {
        m_buffers.remove(socket);
        m_numbers.remove(socket);
    });
}

void WebhookReceiver::readFrom(QTcpSocket *socket)
{
    // This reference stays valid through the loop even if answer() aborts the socket, because
    // deletion, and with it the entry's removal, is deferred.
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.first(end).split('\n');
        ReceivedRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].first(colon).trimmed().toLower(),
                                       lines[i].sliced(colon + 1).trimmed());
        }
        // Without a Content-Length the length is 0 and the body is empty. An incomplete body stays
        // in the buffer, and the headers are parsed again when more arrives.
        const qsizetype length = request.headers.value("content-length").toLongLong();
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        request.connection = m_numbers.value(socket);
        m_requests.append(request);
        answer(socket, m_next.isEmpty() ? m_otherwise : m_next.takeFirst());
    }
}

void WebhookReceiver::answer(QTcpSocket *socket, const Answer &answer)
{
    switch (answer.way) {
    case Way::Ok:
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return;
    case Way::Status: {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Status\r\n";
        if (answer.status == 429 || answer.status == 503)
            head += "Retry-After: 1\r\n";
        socket->write(head + "Content-Length: 0\r\n\r\n");
        return;
    }
    case Way::Hang:
        return;
    // One byte every 100 ms towards 100000 would take nearly three hours, and the connection is
    // never idle for long, so only a limit on the whole exchange ends it early.
    case Way::Trickle: {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x"); });
        timer->start(100);
        return;
    }
    case Way::Huge: {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
        // Each bytesWritten signal queues another 64 KiB while under 256 KiB is waiting, so memory
        // stays below 320 KiB however slowly the client reads.
        const auto more = [socket] {
            if (socket->bytesToWrite() < 256 * 1024)
                socket->write(QByteArray(64 * 1024, 'x'));
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
        return;
    }
    case Way::Reset:
        socket->abort();
        return;
    case Way::Redirect:
        socket->write("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
        return;
    }
}

// True also when more than count requests have come; a caller that needs an exact number must
// compare it itself.
bool WebhookReceiver::waitForRequests(qsizetype count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_requests.size() >= count; }, timeoutMs);
}

int verifiedBySeparateCheck(const QList<ReceivedRequest> &requests, const QString &secretFile,
                            bool everySignature)
{
    QJsonArray items;
    for (const ReceivedRequest &r : requests)
        items.append(QJsonObject{
            {u"id"_s, QString::fromLatin1(r.header("webhook-id"))},
            {u"timestamp"_s, QString::fromLatin1(r.header("webhook-timestamp"))},
            {u"signature"_s, QString::fromLatin1(r.header("webhook-signature"))},
            {u"body"_s, QString::fromLatin1(r.body.toBase64())},
        });
    QTemporaryFile file;
    if (!file.open())
        return -1;
    file.write(QJsonDocument(items).toJson());
    // The script opens the file by name, so buffered data has to be written out first.
    file.flush();
    QProcess python;
    QStringList arguments{QStringLiteral(VK37_WEBHOOK_VERIFY), secretFile, file.fileName()};
    if (everySignature)
        arguments << u"--every"_s;
    python.start(u"/usr/bin/python3"_s, arguments);
    if (!python.waitForFinished(20000) || python.exitStatus() != QProcess::NormalExit)
        return -1;
    bool ok = false;
    const int verified = python.readAllStandardOutput().trimmed().toInt(&ok);
    if (!ok)
        qWarning("%s", python.readAllStandardError().constData());
    return ok ? verified : -1;
}
