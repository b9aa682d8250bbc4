#include "http/server.h"

#include "base/log.h"

#include <microhttpd.h>

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace gateway::http {

using Clock = std::chrono::steady_clock;

namespace {

// What MHD takes of a connection's memory for one header field or query item (its record of
// six words and a kind, aligned).
constexpr qsizetype FieldRecord = 64;

// A chunked body found over its limit is read on and dropped, up to this much, so that its 413
// can go out once it is in (MHD takes no answer while a body arrives); beyond it the connection
// is closed without one.
constexpr qint64 DrainLimit = 8 * 1024 * 1024;

// MHD's own checks of a request, which answer in its form (HTML, and its 400 of a missing Host
// with its head twice): at 0 the Host is checked here instead, by admit(), with the
// contract's JSON (a blank in a field's name too).
constexpr int StrictForClient = 0;

// How often the connections are checked for a client gone away.
constexpr std::chrono::seconds PeerCheck{1};

// TLS 1.2 and 1.3 only, GnuTLS's normal choice of ciphers within them.
constexpr char TlsPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// MHD's messages go to the log, at most Burst of them in a Window; the rest are counted and
// told in the next line that goes out, so a flood of bad clients cannot flood the log.
class LogThrottle
{
public:
    void write(base::Log *log, const QString &line)
    {
        if (!log)
            return;
        const Clock::time_point now = Clock::now();
        if (now - m_windowStart > Window) {
            m_windowStart = now;
            m_lines = 0;
        }
        if (m_lines >= Burst) {
            ++m_suppressed;
            return;
        }
        ++m_lines;
        const QString leftOut =
            m_suppressed > 0 ? u" (%1 similar lines left out before this one)"_s.arg(m_suppressed)
                             : QString();
        m_suppressed = 0;
        // libmicrohttpd's own words, or this server's about a connection: addresses and sizes.
        log->warning(u"http: %1%2", base::SystemText{line}, base::SystemText{leftOut});
    }

private:
    static constexpr std::chrono::seconds Window{10};
    static constexpr int Burst = 20;
    Clock::time_point m_windowStart{};
    int m_lines = 0;
    qint64 m_suppressed = 0;
};

LogThrottle &mhdLog()
{
    static LogThrottle throttle;
    return throttle;
}

} // namespace

struct Server::Connection {
    MHD_Connection *mhd = nullptr;
    int fd = -1;
    bool overflow = false; // beyond the limit: answered 503
    QByteArray target;     // of the request whose head is arriving
    bool hasDeadline = false;
    Clock::time_point deadline;
    std::list<Connection *>::iterator deadlineEntry;
};

struct Server::Pending {
    enum class Stage { Receiving, Handling, Waiting, Resumed };

    Connection *connection = nullptr;
    MHD_Connection *mhd = nullptr;
    Stage stage = Stage::Receiving;
    Admission admission;
    std::optional<Response>
        answer;         // decided at the head or by the route: sent once the request is in
    qint64 drained = 0; // bytes of a body over its limit, dropped
    Exchange *exchange = nullptr;
    int status = 0;
};

struct Server::Callbacks {
    static MHD_Result request(void *cls, MHD_Connection *connection, const char *,
                              const char *method, const char *version, const char *data,
                              size_t *size, void **context)
    {
        return static_cast<Server *>(cls)->request(connection, method, version, data, size,
                                                   context) == MHD_YES
                   ? MHD_YES
                   : MHD_NO;
    }

    static void completed(void *cls, MHD_Connection *, void **context,
                          MHD_RequestTerminationCode why)
    {
        auto *server = static_cast<Server *>(cls);
        auto *pending = static_cast<Pending *>(*context);
        *context = nullptr;
        if (!pending)
            return;
        server->m_pending.remove(pending);
        server->m_waiting.remove(pending);
        if (pending->exchange) {
            pending->exchange->end();
            delete pending->exchange;
        }
        Connection *connection = pending->connection;
        const int status = pending->status;
        delete pending;
        if (why == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
            // The connection stays open for the next request, which has its time again.
            if (connection)
                server->startDeadline(*connection);
            if (status != 0)
                emit server->responded(status);
        }
    }

    static void connection(void *cls, MHD_Connection *connection, void **socketContext,
                           MHD_ConnectionNotificationCode what)
    {
        auto *server = static_cast<Server *>(cls);
        if (what == MHD_CONNECTION_NOTIFY_STARTED) {
            auto *c = new Connection;
            c->mhd = connection;
            if (const MHD_ConnectionInfo *info =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
                c->fd = info->connect_fd;
            c->overflow = server->m_served >= server->m_limits.connections;
            if (!c->overflow)
                ++server->m_served;
            ++server->m_statistics.connections;
            const auto accepted = server->m_acceptedAt.constFind(c->fd);
            server->startDeadline(*c, accepted != server->m_acceptedAt.cend() ? *accepted
                                                                              : Clock::now());
            server->m_acceptedAt.remove(c->fd);
            if (!server->m_watchTimer.isActive())
                server->m_watchTimer.start();
            *socketContext = c;
            return;
        }
        auto *c = static_cast<Connection *>(*socketContext);
        *socketContext = nullptr;
        if (!c)
            return;
        server->clearDeadline(*c);
        server->m_closedDuringRun = true;
        if (server->m_acceptor)
            server->m_acceptor->released(c->fd);
        if (!c->overflow)
            --server->m_served;
        --server->m_statistics.connections;
        for (Pending *pending : std::as_const(server->m_pending))
            if (pending->connection == c)
                pending->connection = nullptr;
        delete c;
    }

    static void *uri(void *, const char *uri, MHD_Connection *connection)
    {
        // The target as sent, before MHD splits and decodes it; kept with the connection, not
        // the request, since a request MHD refuses itself is never presented and never ends.
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info && info->socket_context)
            static_cast<Connection *>(info->socket_context)->target = QByteArray(uri);
        return nullptr;
    }

    static void log(void *cls, const char *format, va_list arguments)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        static_cast<Server *>(cls)->mhdMessage(QString::fromLocal8Bit(text).trimmed());
    }

    static MHD_Result header(void *cls, MHD_ValueKind, const char *key, size_t keySize,
                             const char *value, size_t valueSize)
    {
        static_cast<Headers *>(cls)->add(QByteArray(key, static_cast<qsizetype>(keySize)),
                                         QByteArray(value, static_cast<qsizetype>(valueSize)));
        return MHD_YES;
    }
};

Server::Server(Router &router, QObject *parent) : QObject(parent), m_router(router)
{
    m_runTimer.setSingleShot(true);
    m_runTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_runTimer, &QTimer::timeout, this, &Server::run);
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &Server::expireDeadlines);
    m_watchTimer.setInterval(PeerCheck);
    connect(&m_watchTimer, &QTimer::timeout, this, &Server::checkPeers);
}

Server::~Server()
{
    close();
}

bool Server::tlsAvailable()
{
    return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES;
}

ServerStatistics Server::statistics() const
{
    ServerStatistics statistics = m_statistics;
    statistics.waiting = static_cast<int>(m_waiting.size());
    if (m_acceptor) {
        statistics.connections += m_acceptor->held();
        statistics.timedOut += m_acceptor->timedOut();
        statistics.peersLeft += m_acceptor->peersLeft();
        statistics.headsRefused = m_acceptor->refused();
    }
    return statistics;
}

bool Server::listen(const ServerOptions &options)
{
    close();
    m_error.clear();
    m_limits = options.limits;
    const bool tls = !options.tlsCertificate.isEmpty() || !options.tlsKey.isEmpty();
    if (tls && (options.tlsCertificate.isEmpty() || options.tlsKey.isEmpty())) {
        m_error = u"TLS needs both a certificate and a key"_s;
        return false;
    }
    if (tls && !tlsAvailable()) {
        m_error = u"this libmicrohttpd was built without TLS"_s;
        return false;
    }

    sockaddr_storage address{};
    const bool v6 = options.listen.address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(options.listen.port);
        const Q_IPV6ADDR bytes = options.listen.address.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), in6->sin6_addr.s6_addr);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(options.listen.port);
        in4->sin_addr.s_addr = htonl(options.listen.address.toIPv4Address());
    }

    unsigned int flags =
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET;
    if (v6)
        flags |= MHD_USE_IPv6;
    if (tls)
        flags |= MHD_USE_TLS;
    m_certificate = options.tlsCertificate;
    m_key = options.tlsKey;
    m_priorities = TlsPriorities;

    // The time for a whole request is this server's (MHD's own timeout restarts at every
    // byte); MHD's, a second longer, still ends a connection whose answer stalls.
    const auto seconds = static_cast<unsigned int>(m_limits.requestTimeout.count() + 1);
    // MHD keeps the head in this memory, and a record for every field and query item beside it:
    // room for the most a head within the limit can hold (one every two bytes, "a&"), so that
    // it reaches this server's own answer however it is made up.
    const auto memory =
        static_cast<size_t>(2 * m_limits.headerBytes + m_limits.headerBytes / 2 * FieldRecord);
    const auto connections =
        static_cast<unsigned int>(m_limits.connections + m_limits.overflowConnections);
    const auto perAddress = static_cast<unsigned int>(m_limits.connectionsPerAddress);

    if (!listenSocket(reinterpret_cast<const sockaddr *>(&address),
                      v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), tls)) {
        m_error = u"cannot listen on %1: %2"_s.arg(options.listen.toString(), m_error);
        return false;
    }

    m_starting = true;
    MHD_OptionItem tlsOptions[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(m_certificate.constData())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(m_key.constData())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(m_priorities.constData())},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_OptionItem noOptions[] = {{MHD_OPTION_END, 0, nullptr}};
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::request, this, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        memory, MHD_OPTION_CONNECTION_LIMIT, connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        perAddress, MHD_OPTION_CONNECTION_TIMEOUT, seconds, MHD_OPTION_NOTIFY_COMPLETED,
        &Callbacks::completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::connection, this,
        MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::uri, this, MHD_OPTION_EXTERNAL_LOGGER,
        &Callbacks::log, this, MHD_OPTION_STRICT_FOR_CLIENT, StrictForClient, MHD_OPTION_ARRAY,
        tls ? tlsOptions : noOptions, MHD_OPTION_END);
    m_starting = false;
    if (!m_daemon) {
        m_acceptor.reset();
        m_error = u"cannot listen on %1: %2"_s.arg(
            options.listen.toString(),
            m_error.isEmpty() ? u"libmicrohttpd refused to start"_s : m_error);
        return false;
    }

    const MHD_DaemonInfo *epoll = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (!epoll || epoll->epoll_fd < 0) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
        m_acceptor.reset();
        m_error = u"libmicrohttpd gave no epoll descriptor"_s;
        return false;
    }
    m_port = m_acceptor->port();
    m_tls = tls;
    m_notifier = std::make_unique<QSocketNotifier>(epoll->epoll_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &Server::run);
    if (m_log) {
        if (MHD_is_feature_supported(MHD_FEATURE_AUTOSUPPRESS_SIGPIPE) != MHD_YES)
            m_log->warning(u"http: this libmicrohttpd does not suppress SIGPIPE");
        m_log->info(u"http: listening on %1%2",
                    base::SystemText{ListenAddress{options.listen.address, m_port}.toString()},
                    base::SystemText{tls ? u" (HTTPS)"_s : QString()});
    }
    armTimer();
    return true;
}

void Server::close()
{
    if (!m_daemon)
        return;
    if (m_running) { // from a handler, inside MHD_run(): MHD cannot stop there
        QMetaObject::invokeMethod(this, &Server::close, Qt::QueuedConnection);
        return;
    }
    // Every exchange ends first, so that nobody answers into a stopping server; the requests
    // that wait are resumed, since MHD stops only when none is suspended.
    const QList<Pending *> pending = m_pending.values();
    for (Pending *p : pending) {
        if (p->exchange)
            p->exchange->end();
        if (p->stage == Pending::Stage::Waiting) {
            p->stage = Pending::Stage::Resumed;
            MHD_resume_connection(p->mhd);
        }
    }
    m_waiting.clear();
    m_watchTimer.stop();
    m_running = true;
    MHD_run(m_daemon);
    m_running = false;
    m_notifier.reset();
    MHD_stop_daemon(m_daemon); // calls back for every request and connection still there
    m_daemon = nullptr;
    for (const Deferred &deferred : m_deferred)
        ::close(deferred.fd);
    m_deferred.clear();
    m_acceptedAt.clear();
    m_acceptor.reset(); // closes the connections not passed on yet, and the listening socket
    m_runTimer.stop();
    m_deadlineTimer.stop();
    m_deadlines.clear();
    m_served = 0;
    m_port = 0;
    if (m_log)
        m_log->info(u"http: stopped listening");
}

bool Server::listenSocket(const sockaddr *address, socklen_t length, bool tls)
{
    m_acceptor = std::make_unique<Acceptor>(
        [this](int fd, const sockaddr *peer, socklen_t peerLength, Clock::time_point accepted) {
            return adopt(fd, peer, peerLength, accepted);
        },
        [this](const QString &line) { mhdLog().write(m_log, line); });
    Acceptor::Options options;
    options.checkHeads = !tls; // the head of a TLS connection is not readable before MHD's
    options.headLimit = m_limits.headerBytes;
    options.total = m_limits.connections + m_limits.overflowConnections;
    options.perAddress = m_limits.connectionsPerAddress;
    options.requestTimeout = m_limits.requestTimeout;
    if (!m_acceptor->listen(address, length, options, &m_error)) {
        m_acceptor.reset();
        return false;
    }
    return true;
}

bool Server::adopt(int fd, const sockaddr *address, socklen_t length, Clock::time_point accepted)
{
    if (!m_daemon || m_running) { // MHD takes no connection inside its run: after it
        Deferred deferred{fd, {}, length, accepted};
        std::memcpy(&deferred.address, address, std::min<size_t>(length, sizeof deferred.address));
        m_deferred.push_back(deferred);
        scheduleRun();
        return true;
    }
    m_acceptedAt.insert(fd, accepted);
    // MHD closes the descriptor when it refuses it (its own limits, which are this server's:
    // a backstop).
    if (MHD_add_connection(m_daemon, fd, address, length) != MHD_YES) {
        m_acceptedAt.remove(fd);
        mhdLog().write(m_log, u"libmicrohttpd did not take a connection"_s);
        return false;
    }
    scheduleRun();
    return true;
}

void Server::adoptDeferred()
{
    const std::vector<Deferred> deferred = std::exchange(m_deferred, {});
    for (const Deferred &d : deferred)
        if (!adopt(d.fd, reinterpret_cast<const sockaddr *>(&d.address), d.length, d.accepted))
            m_acceptor->released(d.fd);
}

void Server::mhdMessage(const QString &line)
{
    if (m_starting) {
        m_error = line; // the reason a start fails, when it does
        return;
    }
    // MHD tells of every connection a handler closes; those this server closes on purpose
    // (a client gone, a body cut off) are logged by it already, or need no line.
    if (m_closingOnPurpose && line.startsWith(u"Application reported internal"_s)) {
        m_closingOnPurpose = false;
        return;
    }
    mhdLog().write(m_log, line);
}

int Server::closeConnection()
{
    m_closingOnPurpose = true;
    return MHD_NO;
}

void Server::run()
{
    if (!m_daemon)
        return;
    if (m_running) { // called back from a handler that spun an event loop
        m_runTimer.start(0);
        return;
    }
    m_running = true;
    m_closedDuringRun = false;
    MHD_run(m_daemon);
    m_running = false;
    adoptDeferred();
    // A connection closed: MHD cleans up after it in its next run.
    if (m_closedDuringRun)
        scheduleRun();
    else
        armTimer();
}

void Server::scheduleRun()
{
    m_runTimer.start(0);
}

void Server::armTimer()
{
    if (!m_daemon || (m_runTimer.isActive() && m_runTimer.remainingTime() == 0))
        return;
    MHD_UNSIGNED_LONG_LONG milliseconds = 0;
    if (MHD_get_timeout(m_daemon, &milliseconds) == MHD_YES)
        m_runTimer.start(
            static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(milliseconds, 3'600'000)));
    else
        m_runTimer.stop();
}

int Server::request(MHD_Connection *mhd, const char *method, const char *version, const char *data,
                    size_t *size, void **context)
{
    auto *pending = static_cast<Pending *>(*context);
    if (!pending) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto *connection = info ? static_cast<Connection *>(info->socket_context) : nullptr;
        if (!connection)
            return MHD_NO;
        pending = new Pending;
        pending->connection = connection;
        pending->mhd = mhd;
        *context = pending;
        m_pending.insert(pending);
        if (!startRequest(*connection, *pending, method, version))
            return respond(mhd, *pending); // before the body: MHD closes after the answer
        return MHD_YES;
    }

    if (*size != 0) {
        m_statistics.bodyBytesRead += static_cast<qint64>(*size);
        QByteArray &body = pending->admission.request.body;
        if (pending->answer) { // already refused: dropped, up to a bound
            pending->drained += static_cast<qint64>(*size);
            *size = 0;
            if (pending->drained > DrainLimit) {
                mhdLog().write(m_log, u"a body refused from %1 goes on past %2 bytes: connection "
                                      "closed"_s.arg(pending->admission.request.peer.toString())
                                          .arg(DrainLimit));
                return closeConnection();
            }
            return MHD_YES;
        }
        if (static_cast<size_t>(pending->admission.bodyLimit - body.size()) < *size) {
            ++m_statistics.bodiesCutOff;
            mhdLog().write(m_log, u"a chunked body over %1 bytes from %2: answered 413"_s
                                      .arg(pending->admission.bodyLimit)
                                      .arg(pending->admission.request.peer.toString()));
            pending->answer =
                bodyTooLarge(pending->admission.bodyLimit).withHeader("Connection", "close");
            pending->drained = static_cast<qint64>(*size);
            body.clear();
            body.squeeze();
            *size = 0;
            return MHD_YES;
        }
        body.append(data, static_cast<qsizetype>(*size));
        *size = 0;
        return MHD_YES;
    }

    switch (pending->stage) {
    case Pending::Stage::Receiving:
        break;
    case Pending::Stage::Handling:
    case Pending::Stage::Waiting:
        return MHD_YES;
    case Pending::Stage::Resumed:
        if (pending->exchange && pending->exchange->answer()) {
            pending->answer = pending->exchange->answer();
            return respond(mhd, *pending);
        }
        return closeConnection(); // its client went away, or the server stops
    }

    // The whole request is in.
    if (pending->connection)
        clearDeadline(*pending->connection);
    if (pending->answer)
        return respond(mhd, *pending);
    const Route &route = *pending->admission.route;
    Request &request = pending->admission.request;
    if (auto refusal = finish(route, request)) {
        pending->answer = std::move(refusal);
        return respond(mhd, *pending);
    }
    pending->stage = Pending::Stage::Handling;
    pending->exchange = new Exchange;
    pending->exchange->m_answered = [this, pending] { answered(*pending); };
    route.handler(request, Responder(pending->exchange));
    if (pending->exchange->answer()) {
        pending->answer = pending->exchange->answer();
        return respond(mhd, *pending);
    }
    suspend(*pending);
    return MHD_YES;
}

bool Server::startRequest(Connection &connection, Pending &pending, const char *method,
                          const char *version)
{
    MHD_Connection *mhd = pending.mhd;
    RequestHead head;
    head.method = method;
    head.version = version;
    head.target = std::exchange(connection.target, {});
    MHD_get_connection_values_n(mhd, MHD_HEADER_KIND, &Callbacks::header, &head.headers);
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE))
        head.headerBytes = static_cast<qsizetype>(info->header_size);
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        head.peer = QHostAddress(info->client_addr);
        if (info->client_addr->sa_family == AF_INET)
            head.peerPort =
                ntohs(reinterpret_cast<const sockaddr_in *>(info->client_addr)->sin_port);
        else if (info->client_addr->sa_family == AF_INET6)
            head.peerPort =
                ntohs(reinterpret_cast<const sockaddr_in6 *>(info->client_addr)->sin6_port);
    }

    if (connection.overflow) {
        ++m_statistics.overflowAnswered;
        mhdLog().write(m_log, u"%1 connections open: a connection from %2 answered 503"_s
                                  .arg(m_limits.connections)
                                  .arg(head.peer.toString()));
        pending.answer = Response::error(503, u"too many connections"_s)
                             .withHeader("Retry-After", "1")
                             .withHeader("Connection", "close");
        pending.admission.bodyFollows =
            head.headers.contains("Content-Length") || head.headers.contains("Transfer-Encoding");
    } else {
        pending.admission = admit(m_router, m_limits, std::move(head));
        pending.answer = std::move(pending.admission.answer);
        pending.admission.answer.reset();
    }
    // A refusal with a body on its way goes out now, before the body is read; without a body
    // it waits for the end of the request, and the connection stays open.
    return !(pending.answer && pending.admission.bodyFollows);
}

int Server::respond(MHD_Connection *mhd, Pending &pending)
{
    Response &response = *pending.answer;
    MHD_Response *out = MHD_create_response_from_buffer(
        static_cast<size_t>(response.body.size()), const_cast<char *>(response.body.constData()),
        MHD_RESPMEM_MUST_COPY);
    if (!out)
        return MHD_NO;
    for (const auto &[name, value] : response.headers.fields()) {
        if (MHD_add_response_header(out, name.constData(), value.constData()) != MHD_YES)
            mhdLog().write(
                m_log, u"the header %1 was refused by libmicrohttpd"_s.arg(base::printable(name)));
    }
    const MHD_Result queued =
        MHD_queue_response(mhd, static_cast<unsigned int>(response.status), out);
    MHD_destroy_response(out);
    if (queued == MHD_YES)
        pending.status = response.status;
    return queued;
}

void Server::suspend(Pending &pending)
{
    pending.stage = Pending::Stage::Waiting;
    MHD_suspend_connection(pending.mhd);
    m_waiting.insert(&pending);
}

void Server::answered(Pending &pending)
{
    if (pending.stage != Pending::Stage::Waiting)
        return; // answered inside its handler: sent when the handler returns
    pending.stage = Pending::Stage::Resumed;
    m_waiting.remove(&pending);
    MHD_resume_connection(pending.mhd);
    scheduleRun();
}

void Server::checkPeers()
{
    if (m_statistics.connections == 0) {
        m_watchTimer.stop();
        return;
    }
    const auto peerLeft = [](int fd) {
        pollfd watched{fd, POLLRDHUP, 0};
        return fd >= 0 && ::poll(&watched, 1, 0) > 0 &&
               (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };

    // A connection whose client closed its side before sending a whole request can never
    // send one. MHD does not always notice: when the request's bytes and the end of the
    // stream were both there before it accepted the connection, its edge-triggered epoll
    // reports them once and it reads only the bytes, so the connection would hold its place
    // until its time runs out. A shutdown wakes MHD, which closes it.
    bool closed = false;
    for (Connection *connection : m_deadlines) {
        if (peerLeft(connection->fd)) {
            ::shutdown(connection->fd, SHUT_RDWR);
            ++m_statistics.peersLeft;
            closed = true;
        }
    }

    // A client that closed its side, or reset the connection, while its request waits for an
    // answer is gone: MHD does not watch a suspended connection, so this does, and ends its
    // exchange at once.
    QList<Pending *> gone;
    for (Pending *pending : std::as_const(m_waiting))
        if (pending->connection && peerLeft(pending->connection->fd))
            gone.append(pending);
    for (Pending *pending : gone) {
        if (!m_waiting.remove(pending))
            continue; // answered meanwhile, by a slot of an exchange ended before it
        ++m_statistics.clientsGone;
        pending->stage = Pending::Stage::Resumed;
        MHD_resume_connection(pending->mhd);
        if (pending->exchange)
            pending->exchange->end();
    }
    if (closed || !gone.isEmpty())
        scheduleRun();
}

void Server::startDeadline(Connection &connection, Clock::time_point from)
{
    clearDeadline(connection);
    connection.hasDeadline = true;
    connection.deadline = from + m_limits.requestTimeout;
    // In the order of the deadlines: one from an earlier accept may come before the last ones.
    auto at = m_deadlines.end();
    while (at != m_deadlines.begin() && (*std::prev(at))->deadline > connection.deadline)
        --at;
    connection.deadlineEntry = m_deadlines.insert(at, &connection);
    if (!m_deadlineTimer.isActive() || connection.deadlineEntry == m_deadlines.begin()) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - Clock::now());
        m_deadlineTimer.start(std::max(wait, std::chrono::milliseconds(1)));
    }
}

void Server::clearDeadline(Connection &connection)
{
    if (!connection.hasDeadline)
        return;
    m_deadlines.erase(connection.deadlineEntry);
    connection.hasDeadline = false;
}

void Server::expireDeadlines()
{
    const Clock::time_point now = Clock::now();
    bool closed = false;
    while (!m_deadlines.empty() && m_deadlines.front()->deadline <= now) {
        Connection *connection = m_deadlines.front();
        clearDeadline(*connection);
        // MHD has no call to close a connection; a shutdown makes its next read end, and MHD
        // closes it then, as it would for a client that left.
        if (connection->fd >= 0)
            ::shutdown(connection->fd, SHUT_RDWR);
        ++m_statistics.timedOut;
        closed = true;
    }
    if (!m_deadlines.empty()) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(m_deadlines.front()->deadline - now);
        m_deadlineTimer.start(std::max(wait, std::chrono::milliseconds(1)));
    }
    if (closed)
        scheduleRun();
}

} // namespace gateway::http
