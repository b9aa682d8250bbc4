/*
 * Accepts connections without blocking and, when heads are to be checked, holds each one until its
 * request head can be judged from a peek. A good head goes to the hand-over callback with its
 * bytes still unread; a bad one is answered here and its connection lingers before closing. Held
 * connections sit in m_held and handed-over ones in m_passed, both counting towards the total and
 * the limit per address. Whoever takes a connection must report its end through released(), or its
 * place stays occupied. One timer serves the deadlines of all held connections.
 */
#include "http/acceptor.h"

#include "http/head_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace gateway::http {

namespace {

// After a refusal, what the client still sends is read and dropped for this long, or up to this
// much, before the connection closes: closing with bytes unread would reset it, and a reset can
// take the answer with it before the client reads it.
constexpr std::chrono::seconds LingerTime{2};
constexpr qint64 LingerBytes = 1024 * 1024;

// After the system refused an accept (no descriptor, no memory), the next try.
constexpr std::chrono::milliseconds RetryAccept{100};

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// A connection still owned here, either waiting for its whole head or lingering after a refusal.
// m_held owns it by descriptor; pass(), drop() and close() delete it, so a reference to it must
// not be used after calling them. The deadline first limits the wait for the head and is set anew
// when lingering begins.
struct Acceptor::Held {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    QHostAddress peer;
    Clock::time_point accepted;
    Clock::time_point deadline;
    bool lingering = false; // refused and answered: what comes is dropped until it closes
    qint64 drained = 0;
};

Acceptor::Acceptor(HandOver handOver, std::function<void(const QString &)> log, QObject *parent)
    : QObject(parent), m_handOver(std::move(handOver)), m_log(std::move(log))
{
    m_expiry.setSingleShot(true);
    connect(&m_expiry, &QTimer::timeout, this, &Acceptor::expire);
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryAccept);
    connect(&m_retry, &QTimer::timeout, this, &Acceptor::updateListening);
}

Acceptor::~Acceptor()
{
    close();
}

bool Acceptor::listen(const sockaddr *address, socklen_t length, const Options &options,
                      QString *error)
{
    close();
    m_options = options;
    const auto fail = [&] {
        *error = systemError();
        close();
        return false;
    };
    m_listenFd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail();
    const int on = 1;
    if (::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail();
    // An IPv6 socket takes IPv6 only, so an IPv4 socket can listen on the same port beside it.
    if (address->sa_family == AF_INET6 &&
        ::setsockopt(m_listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return fail();
    if (::bind(m_listenFd, address, length) != 0 || ::listen(m_listenFd, SOMAXCONN) != 0)
        return fail();
    // The port is read back from the socket because a requested port 0 lets the system choose one.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0)
        return fail();
    m_port = bound.ss_family == AF_INET6
                 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port)
                 : ntohs(reinterpret_cast<const sockaddr_in *>(&bound)->sin_port);
    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epollFd < 0)
        return fail();
    // One byte beyond the limit lets a head that is too long be told from one that just fits: with
    // a limit of 100, up to 101 bytes are seen.
    m_peek.resize(m_options.headLimit + 1);

    m_listenNotifier = std::make_unique<QSocketNotifier>(m_listenFd, QSocketNotifier::Read);
    connect(m_listenNotifier.get(), &QSocketNotifier::activated, this, &Acceptor::acceptAll);
    m_epollNotifier = std::make_unique<QSocketNotifier>(m_epollFd, QSocketNotifier::Read);
    connect(m_epollNotifier.get(), &QSocketNotifier::activated, this, &Acceptor::events);
    return true;
}

void Acceptor::close()
{
    // The notifiers go before their descriptors are closed, so that none watches a closed or
    // reused number. Connections already handed over are not closed here, only forgotten.
    m_listenNotifier.reset();
    m_epollNotifier.reset();
    m_expiry.stop();
    m_retry.stop();
    for (Held *held : std::as_const(m_held)) {
        ::close(held->fd);
        delete held;
    }
    m_held.clear();
    m_passed.clear();
    m_perAddress.clear();
    if (m_epollFd >= 0)
        ::close(m_epollFd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_epollFd = -1;
    m_listenFd = -1;
    m_port = 0;
}

void Acceptor::released(int fd)
{
    // A descriptor not listed, such as one reported after close(), changes no counts.
    const auto found = m_passed.constFind(fd);
    if (found == m_passed.cend())
        return;
    const QHostAddress peer = *found;
    m_passed.erase(found);
    forget(peer);
    updateListening();
}

void Acceptor::acceptAll()
{
    // The descriptor is checked each round because the hand-over callback may call close().
    while (m_listenFd >= 0 && m_held.size() + m_passed.size() < m_options.total) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The call was interrupted, or this client left while queued; others may still be
            // waiting.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m_log(u"cannot accept a connection: %1"_s.arg(systemError()));
                // The connection stays in the queue, so an enabled notifier would fire without
                // pause. While this timer runs, updateListening() keeps it off.
                m_retry.start();
            }
            break;
        }
        const QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
        int &count = m_perAddress[peer];
        if (count >= m_options.perAddress) {
            ::close(fd);
            continue;
        }
        ++count;
        const Clock::time_point accepted = Clock::now();
        if (!m_options.checkHeads) {
            // Entered before the hand-over, so that a released() called from within it finds the
            // descriptor.
            m_passed.insert(fd, peer);
            if (!m_handOver(fd, reinterpret_cast<const sockaddr *>(&address), length,
                            accepted)) {
                m_passed.remove(fd);
                forget(peer);
            }
            continue;
        }
        auto *held = new Held;
        held->fd = fd;
        held->address = address;
        held->length = length;
        held->peer = peer;
        held->accepted = accepted;
        held->deadline = accepted + m_options.requestTimeout;
        epoll_event event{};
        // Peeking leaves the bytes in the socket, so a level-triggered watch would report them
        // again and again. Edge triggering wakes only when something new arrives.
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.fd = fd;
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            m_log(u"cannot watch a connection: %1"_s.arg(systemError()));
            ::close(fd);
            forget(peer);
            delete held;
            continue;
        }
        m_held.insert(fd, held);
        // A running timer is already early enough: the deadlines before this one were set from an
        // earlier time with the same or a shorter wait.
        if (!m_expiry.isActive())
            armExpiry();
    }
    updateListening();
}

void Acceptor::events()
{
    epoll_event events[64];
    int count = 0;
    do {
        // A timeout of 0 keeps the event loop from blocking. A full batch of 64 may mean that more
        // are ready, so it asks again.
        count = ::epoll_wait(m_epollFd, events, std::size(events), 0);
        for (int i = 0; i < count; ++i) {
            // The connection may have gone while this batch was being handled, for example through
            // a close() from the hand-over.
            Held *held = m_held.value(events[i].data.fd);
            if (!held)
                continue;
            if (held->lingering)
                drain(*held, events[i].events);
            else
                look(*held, events[i].events);
        }
    } while (count == static_cast<int>(std::size(events)) && m_epollFd >= 0);
}

void Acceptor::look(Held &held, unsigned int events)
{
    const bool ended = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    // MSG_PEEK leaves the head in place, so whoever takes the connection reads the request from
    // its first byte.
    const ssize_t size = ::recv(held.fd, m_peek.data(), static_cast<size_t>(m_peek.size()),
                                MSG_PEEK);
    if (size <= 0) {
        if (size == 0 || ended || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ++m_peersLeft;
            drop(held.fd);
        }
        return;
    }
    // The head is judged before `ended` matters: a client that sent a whole head and then shut its
    // sending side is still passed on.
    const HeadCheck check =
        checkHead(QByteArrayView(m_peek.constData(), size), m_options.headLimit);
    switch (check.verdict) {
    case HeadCheck::Verdict::Pass:
        pass(held);
        return;
    case HeadCheck::Verdict::Refuse:
        m_log(u"a malformed request head from %1: answered %2 (%3)"_s
                  .arg(held.peer.toString())
                  .arg(check.refusal->status)
                  .arg(QString::fromUtf8(check.refusal->body)));
        refuse(held, closingAnswer(*check.refusal));
        return;
    case HeadCheck::Verdict::Incomplete:
        if (ended) { // a client that left before its head was whole
            ++m_peersLeft;
            drop(held.fd);
        }
        return;
    }
}

void Acceptor::refuse(Held &held, const QByteArray &answer)
{
    ++m_refused;
    // A fresh connection's send buffer takes a short answer whole.
    (void)::send(held.fd, answer.constData(), static_cast<size_t>(answer.size()),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(held.fd, SHUT_WR);
    // From here events go to drain(). The wait is the shorter of the two: a request timeout of 30
    // s gives 2 s, one of 1 s gives 1 s. The timer is armed again because this deadline may come
    // before the one it was set for.
    held.lingering = true;
    held.deadline = Clock::now() + std::min(LingerTime, m_options.requestTimeout);
    armExpiry();
    // The refused head is still unread and will cause no new event, so draining starts at once. It
    // may delete `held`, so it has to come last.
    drain(held, 0);
}

// Reads until the socket is empty, as edge triggering would not report leftovers. The peek buffer
// is reused and its content ignored.
void Acceptor::drain(Held &held, unsigned int)
{
    for (;;) {
        const ssize_t size =
            ::recv(held.fd, m_peek.data(), static_cast<size_t>(m_peek.size()), 0);
        if (size > 0) {
            held.drained += size;
            if (held.drained <= LingerBytes)
                continue;
        } else if (size < 0 && errno == EINTR) {
            continue;
        } else if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        drop(held.fd); // the client closed its side, or sends on past the bound
        return;
    }
}

void Acceptor::pass(Held &held)
{
    const int fd = held.fd;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    // Taken out of m_held first, so that a close() from within the hand-over neither closes this
    // descriptor nor deletes `held`, which is still in use.
    m_held.remove(fd);
    m_passed.insert(fd, held.peer);
    if (!m_handOver(fd, reinterpret_cast<const sockaddr *>(&held.address), held.length,
                    held.accepted)) {
        m_passed.remove(fd);
        forget(held.peer);
    }
    delete &held;
    updateListening();
}

void Acceptor::drop(int fd)
{
    Held *held = m_held.take(fd);
    if (!held)
        return;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    forget(held->peer);
    delete held;
    updateListening();
}

void Acceptor::expire()
{
    const Clock::time_point now = Clock::now();
    // Collected first, because drop() removes from m_held and would disturb the loop over it.
    QList<int> due;
    for (const Held *held : std::as_const(m_held))
        if (held->deadline <= now)
            due.append(held->fd);
    for (const int fd : due) {
        // A lingering connection was already counted as refused, so its end is no timeout.
        if (!m_held.value(fd)->lingering)
            ++m_timedOut;
        drop(fd);
    }
    armExpiry();
}

void Acceptor::armExpiry()
{
    if (m_held.isEmpty()) {
        m_expiry.stop();
        return;
    }
    Clock::time_point first = Clock::time_point::max();
    for (const Held *held : std::as_const(m_held))
        first = std::min(first, held->deadline);
    // Rounded up so that the timer does not fire just before the deadline: 12.3 ms left gives 13.
    // A deadline already past gives 1 ms. Should it fire early all the same, expire() finds
    // nothing due and arms it again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
    m_expiry.start(std::max(wait, std::chrono::milliseconds(1)));
}

void Acceptor::forget(const QHostAddress &address)
{
    const auto found = m_perAddress.find(address);
    // An address whose count reaches zero is erased, so the map does not keep growing with past
    // clients.
    if (found != m_perAddress.end() && --*found <= 0)
        m_perAddress.erase(found);
}

void Acceptor::updateListening()
{
    // At the total, new connections wait in the system's queue until a place is free. The retry
    // timer ends here too, which turns the notifier back on.
    if (m_listenNotifier)
        m_listenNotifier->setEnabled(!m_retry.isActive() &&
                                     m_held.size() + m_passed.size() < m_options.total);
}

} // namespace gateway::http
