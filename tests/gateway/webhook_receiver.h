#pragma once

// A webhook receiver of the tests' own on 127.0.0.1: plain HTTP or TLS with a certificate the
// test made, reading each request whole (Content-Length) and answering as the test says, one
// way per request in turn, then `otherwise`. It records every request with the connection it
// came on. stop() closes it (the port is kept, so that listen() takes it again).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

struct ReceivedRequest {
    QByteArray method;
    QByteArray target;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    int connection = 0; // 1 for the first connection accepted

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

class WebhookReceiver : public QObject
{
    Q_OBJECT

public:
    enum class Way {
        Ok,        // 200
        Status,    // the status given (Retry-After: 1 with 429 and 503)
        Hang,      // never answers
        Trickle,   // 200 with its head and then one byte every 100 ms, for ever
        Huge,      // 200 with a body of 1 GB (sent while read)
        Reset,     // the connection reset, no answer
        Redirect,  // 302 to another path of its own
    };
    struct Answer {
        Way way = Way::Ok;
        int status = 200;
    };

    // TLS when certificate and key are given.
    explicit WebhookReceiver(QSslCertificate certificate = QSslCertificate(), QSslKey key = QSslKey());
    ~WebhookReceiver() override;

    bool listen();
    void stop(); // closes the server and every connection
    quint16 port() const { return m_port; }
    QByteArray url(const QByteArray &path = "/hook") const;

    void answerNext(QList<Answer> answers) { m_next += answers; }
    void setOtherwise(Answer answer) { m_otherwise = answer; }

    const QList<ReceivedRequest> &requests() const { return m_requests; }
    bool waitForRequests(qsizetype count, int timeoutMs = 15000);
    int connections() const { return m_connections; }

private:
    void accepted(QTcpSocket *socket);
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Answer &answer);

    QSslCertificate m_certificate;
    QSslKey m_key;
    std::unique_ptr<QTcpServer> m_server;
    quint16 m_port = 0;
    QList<Answer> m_next;
    Answer m_otherwise;
    QList<ReceivedRequest> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QTcpSocket *, int> m_numbers;
    QList<QPointer<QTcpSocket>> m_sockets;
    int m_connections = 0;
};

// The Standard Webhooks signatures of `requests` checked by a small Python script of the tests'
// (hmac, apart from the gateway's code) against the secret file: the number of requests each of
// whose signatures verifies with one of the file's secrets (-1 when the script did not run).
int verifiedBySeparateCheck(const QList<ReceivedRequest> &requests, const QString &secretFile,
                            bool everySignature = false);
