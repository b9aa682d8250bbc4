#pragma once

// A raw HTTP/1.1 client for the server's tests: exact bytes out, responses read back as they
// come, on the test's own event loop (the server under test runs on it too, so every wait
// spins it).
//
// With VK37_TEST_ANSWERS_DIR set, every response read is also written there, with the request
// it answers (one JSON object a line, a file per process), for the check of every answer
// against the API's description (check_openapi_answers.py).

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslSocket>

#include <optional>
#include <utility>

namespace test_http {

struct Reply {
    int status = 0;
    QByteArray reason;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first value of a header, any case; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
};

// A request's bytes: "METHOD TARGET HTTP/1.1", Host, the headers given, Content-Length when
// there is a body.
QByteArray requestBytes(QByteArrayView method, QByteArrayView target,
                        const QList<std::pair<QByteArray, QByteArray>> &headers = {},
                        const QByteArray &body = {});

class Client
{
public:
    // Connects to 127.0.0.1:port, from `from` when given (another loopback address).
    explicit Client(quint16 port, const QHostAddress &from = {});
    // The same over TLS, trusting `certificate` (PEM) for 127.0.0.1.
    Client(quint16 port, const QByteArray &certificate);

    bool waitConnected(int milliseconds = 5000);
    void send(const QByteArray &bytes);
    // One whole response, or nullopt when the connection closed (or nothing came in time)
    // first.
    std::optional<Reply> reply(int milliseconds = 5000);
    // A request and its response.
    std::optional<Reply> exchange(QByteArrayView method, QByteArrayView target,
                                  const QList<std::pair<QByteArray, QByteArray>> &headers = {},
                                  const QByteArray &body = {});
    // Whether the server closed (or reset) the connection within the time.
    bool waitClosed(int milliseconds = 5000);
    bool isOpen() const;

    // The bytes the system took from this client so far.
    qint64 written() const { return m_written; }
    QSslSocket &socket() { return m_socket; }
    const QByteArray &unread() const { return m_buffer; }

private:
    std::optional<Reply> takeReply();

    void record(const Reply &reply);

    QSslSocket m_socket;
    QByteArray m_buffer;
    QList<QByteArray> m_requestLines; // "METHOD TARGET" of the requests sent, not yet answered
    bool m_closed = false;
    qint64 m_written = 0;
};

} // namespace test_http
