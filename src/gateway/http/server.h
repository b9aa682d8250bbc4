#pragma once

// The HTTP server: libmicrohttpd run on the Qt event loop, with no thread of its own. Its epoll
// descriptor sits under a QSocketNotifier and MHD_get_timeout() sets a timer; either one runs
// MHD_run(). Requests go through admit() and finish() (dispatch.h) to the router's handlers;
// an answer that is not given before the handler returns suspends the connection until it is.
//
// The limits (dispatch.h, Limits):
// - the request line and header fields: 16 KiB (431);
// - a body: the route's limit, 16 KiB unless it says more (413 before a byte of the body is
//   read when Content-Length announces more; the connection is closed after it). A chunked
//   body that grows past it is cut off: the connection is closed without an answer, since MHD
//   takes no answer while a body arrives. Nothing beyond the limit is ever buffered;
// - 256 connections served; 64 more are answered 503 (Retry-After, connection closed) on their
//   first request; beyond those, new connections wait in the listen backlog until one closes;
// - 64 connections from one address (overflow included): the next one is closed at accept;
// - a whole request (head and body) within 30 s of the connection's start or of the previous
//   answer, else the connection is closed; MHD's own idle timeout is the same;
// - every second, a connection is checked for a client that went away: one waiting for its
//   answer ends its exchange, one that never sent a whole request is closed.
// The server accepts the connections itself (acceptor.h): on plain HTTP, MHD gets one only once
// the head of its first request was looked at, and the heads MHD would answer in its own form
// are answered there with the contract's JSON.

#include "http/acceptor.h"
#include "http/dispatch.h"
#include "http/listen_address.h"
#include "http/responder.h"
#include "http/router.h"

#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <list>
#include <memory>
#include <sys/socket.h>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace gateway::base {
class Log;
}

namespace gateway::http {

struct ServerOptions {
    ListenAddress listen;
    // PEM; both given for HTTPS, neither for plain HTTP.
    QByteArray tlsCertificate;
    QByteArray tlsKey;
    Limits limits;
};

struct ServerStatistics {
    int connections = 0;         // open now, those answered 503 included
    int waiting = 0;             // requests suspended until their answer
    qint64 bodyBytesRead = 0;    // body bytes MHD handed over, every request together
    qint64 overflowAnswered = 0; // connections answered 503 past the limit
    qint64 timedOut = 0;         // connections closed for not sending a whole request in time
    qint64 clientsGone = 0;      // waiting requests whose client went away
    qint64 peersLeft = 0;        // connections closed by their client before a whole request
    qint64 bodiesCutOff = 0;     // chunked bodies closed past their limit
    qint64 headsRefused = 0;     // connections whose first head was refused before MHD saw it
};

class Server : public QObject
{
    Q_OBJECT

public:
    // The router must outlive the server; its routes and tokens may change between requests.
    explicit Server(Router &router, QObject *parent = nullptr);
    ~Server() override;

    // Starts listening; false with errorString() when it cannot (address in use, bad TLS key).
    // Refuses nothing by address: listenRefusal() is the caller's rule.
    bool listen(const ServerOptions &options);
    // Ends every exchange (their ended() is emitted), closes every connection, stops listening.
    // Called from a handler, it does so once the handler has returned. The destructor closes
    // too, and must not run inside a handler.
    void close();

    bool isListening() const { return m_daemon != nullptr; }
    quint16 port() const { return m_port; }
    bool isTls() const { return m_tls; }
    QString errorString() const { return m_error; }
    ServerStatistics statistics() const;

    // Where its lines go (listening, libmicrohttpd's messages, refused connections); none
    // before this is called. The log must outlive the server.
    void setLog(base::Log *log) { m_log = log; }

    // Whether this libmicrohttpd was built with TLS.
    static bool tlsAvailable();

signals:
    // An answer went out whole (for the responses' counters).
    void responded(int status);

private:
    using Clock = Acceptor::Clock;
    struct Connection;
    struct Pending;

    // MHD's callbacks, with the signatures MHD wants; they run on this thread inside MHD_run().
    struct Callbacks;

    int request(MHD_Connection *connection, const char *method, const char *version,
                const char *data, size_t *size, void **context);
    bool startRequest(Connection &connection, Pending &pending, const char *method,
                      const char *version);
    int respond(MHD_Connection *connection, Pending &pending);
    void suspend(Pending &pending);
    void answered(Pending &pending);

    void mhdMessage(const QString &line);
    int closeConnection();
    void run();
    void scheduleRun();
    void armTimer();

    bool listenSocket(const sockaddr *address, socklen_t length, bool tls);
    bool adopt(int fd, const sockaddr *address, socklen_t length,
               Clock::time_point accepted);
    void adoptDeferred();

    void startDeadline(Connection &connection, Clock::time_point from = Clock::now());
    void clearDeadline(Connection &connection);
    void expireDeadlines();
    void checkPeers();

    Router &m_router;
    base::Log *m_log = nullptr;
    Limits m_limits;
    std::unique_ptr<Acceptor> m_acceptor;
    // Connections accepted while MHD ran (a handler that spun an event loop): added after it.
    struct Deferred {
        int fd;
        sockaddr_storage address;
        socklen_t length;
        Clock::time_point accepted;
    };
    std::vector<Deferred> m_deferred;
    QHash<int, Clock::time_point> m_acceptedAt; // by descriptor, until MHD tells it started
    MHD_Daemon *m_daemon = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_runTimer;      // MHD's timeout, or at once after a resume
    QTimer m_deadlineTimer; // the first request deadline
    QTimer m_watchTimer;    // the check for clients gone, every second while any is connected
    bool m_running = false; // inside MHD_run(): never entered twice
    bool m_starting = false;
    bool m_closingOnPurpose = false;
    bool m_closedDuringRun = false;
    quint16 m_port = 0;
    bool m_tls = false;
    QString m_error;
    QByteArray m_certificate; // kept while MHD may read them
    QByteArray m_key;
    QByteArray m_priorities;

    int m_served = 0;                    // connections within the limit
    std::list<Connection *> m_deadlines; // in the order their deadlines were set
    QSet<Pending *> m_pending;           // every request presented to a handler, not yet over
    QSet<Pending *> m_waiting;           // those suspended
    ServerStatistics m_statistics;
};

} // namespace gateway::http
