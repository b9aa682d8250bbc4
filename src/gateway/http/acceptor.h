#pragma once

// The listening socket, and each connection from its accept until libmicrohttpd takes it.
//
// libmicrohttpd answers some malformed heads itself, in its own form, before the server sees the
// request. So on plain HTTP a connection is held here until the head of its first request is in
// (peeked, never read): checkHead() (head_check.h) passes it on or refuses it, and a refusal is
// answered here with the contract's JSON and the connection closed (what the client still sends
// is read and dropped for a short while, so that the answer is not lost to a reset). With TLS
// the head is encrypted: a connection is passed on at once.
//
// The limits on connections are kept here, counting those held and those passed on alike:
// beyond `total` open, nothing more is accepted (new connections wait in the listen backlog
// until one closes); beyond `perAddress` from one address, a new one is closed at once. A held
// connection has the request's time from its accept; the server goes on with the same deadline.

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <sys/socket.h>

namespace gateway::http {

class Acceptor : public QObject
{
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        bool checkHeads = true;   // false with TLS
        qsizetype headLimit = 0;  // the request line and header fields, as sent
        int total = 0;            // open at once
        int perAddress = 0;       // open at once from one address
        std::chrono::seconds requestTimeout{30};
    };

    // A connection for the server: `fd` is its from now on. It returns false when it could not
    // take it (and closed it).
    using HandOver = std::function<bool(int fd, const sockaddr *address, socklen_t length,
                                        Clock::time_point accepted)>;

    Acceptor(HandOver handOver, std::function<void(const QString &)> log,
             QObject *parent = nullptr);
    ~Acceptor() override;

    // Binds and listens; false with the system's reason in `error`.
    bool listen(const sockaddr *address, socklen_t length, const Options &options,
                QString *error);
    quint16 port() const { return m_port; }
    // Closes every connection held here and the listening socket.
    void close();
    // A connection passed on has closed (its descriptor as it was passed).
    void released(int fd);

    int held() const { return static_cast<int>(m_held.size()); }
    qint64 timedOut() const { return m_timedOut; }
    qint64 peersLeft() const { return m_peersLeft; }
    qint64 refused() const { return m_refused; }

private:
    struct Held;

    void acceptAll();
    void events();
    void look(Held &held, unsigned int events);
    void drain(Held &held, unsigned int events);
    void refuse(Held &held, const QByteArray &answer);
    void pass(Held &held);
    void drop(int fd);
    void expire();
    void armExpiry();
    void forget(const QHostAddress &address);
    void updateListening();

    HandOver m_handOver;
    std::function<void(const QString &)> m_log;
    Options m_options;
    int m_listenFd = -1;
    int m_epollFd = -1;
    quint16 m_port = 0;
    std::unique_ptr<QSocketNotifier> m_listenNotifier;
    std::unique_ptr<QSocketNotifier> m_epollNotifier;
    QTimer m_expiry;
    QTimer m_retry; // after the system refused an accept (out of descriptors)
    QByteArray m_peek; // one buffer for every look at a head: headLimit + 1

    QHash<int, Held *> m_held;
    QHash<int, QHostAddress> m_passed; // descriptor: address, of those passed on
    QHash<QHostAddress, int> m_perAddress;
    qint64 m_timedOut = 0;
    qint64 m_peersLeft = 0;
    qint64 m_refused = 0;
};

} // namespace gateway::http
