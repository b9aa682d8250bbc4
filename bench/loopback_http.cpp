/*
 * Small loopback clients that speak just enough HTTP/1.1 to drive a keep-alive server and time its
 * answers. The load generator runs many connections from one epoll loop, where a complete response
 * triggers that client's next request; Connection instead exchanges one request at a time with
 * blocking calls. Both collect received bytes in a string, ask responseLength whether a whole
 * response is there, and then erase exactly that many bytes, so anything beyond stays for the next
 * one.
 */
#include "loopback_http.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench_http {

// The caller owns the returned descriptor; -1 means failure. A non-blocking socket may come back
// with its connect still in progress.
int connectTo(std::uint16_t port, in_addr_t from, bool blocking, int timeoutSeconds)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    // These limits apply to each blocking call separately and have no effect on a non-blocking
    // socket.
    const timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The port stays 0, so the kernel picks one; binding serves to choose the source address the
    // server sees.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = from;
    ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, which would distort the latencies.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t responseLength(const std::string &in)
{
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    const std::size_t field = in.find("Content-Length: ");
    // A match past the head belongs to a body or a later response. The search is case-sensitive,
    // and a response without the field counts as incomplete.
    if (field == std::string::npos || field > end)
        return 0;
    const std::size_t length = std::strtoul(in.c_str() + field + 16, nullptr, 10);
    return in.size() >= end + 4 + length ? end + 4 + length : 0;
}

int statusOf(const std::string &in)
{
    // Twelve characters are the least that holds a status, as in "HTTP/1.1 200"; 0 stands for no
    // readable status.
    if (in.size() < 12 || in.compare(0, 5, "HTTP/") != 0)
        return 0;
    const std::size_t blank = in.find(' ');
    return blank == std::string::npos ? 0 : std::atoi(in.c_str() + blank + 1);
}

// Headers are passed without line ends, and Content-Length is added just for a non-empty body.
std::string requestBytes(const std::string &method, const std::string &target,
                         const std::vector<std::string> &headers, const std::string &body)
{
    std::string bytes = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string &header : headers)
        bytes += header + "\r\n";
    if (!body.empty())
        bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

// Each client has at most one request in flight, so latency limits the rate: 64 clients at 2 ms an
// answer reach at most 32,000 requests per second. A negative maxRequests means no cap, and
// requests must not be empty because it is indexed modulo its size.
LoadResult load(std::uint16_t port, int clients, double seconds,
                const std::vector<std::string> &requests, long long maxRequests)
{
    LoadResult result;
    const int poller = ::epoll_create1(0);
    struct Client {
        int fd;
        std::string in;
        Clock::time_point sent;
        bool waiting = false;
    };
    std::vector<Client> all(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        // Blocking connects finish before the clock starts; reads in the loop pass MSG_DONTWAIT
        // instead.
        all[i].fd = connectTo(port, htonl(INADDR_LOOPBACK), true);
        epoll_event event{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
        ::epoll_ctl(poller, EPOLL_CTL_ADD, all[i].fd, &event);
    }
    long long sent = 0;
    const auto send = [&](Client &c) {
        if (maxRequests >= 0 && sent >= maxRequests)
            return;
        // The shared counter hands out the requests in turn across all clients, not per client.
        const std::string &request = requests[std::size_t(sent) % requests.size()];
        c.sent = Clock::now();
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            ++result.errors;
            return;
        }
        c.waiting = true;
        ++sent;
    };
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (Client &c : all)
        send(c);
    epoll_event events[128];
    char buffer[65536];
    // With a cap, the run also ends once every request sent has been answered. The 100 ms wait
    // below keeps the deadline from being missed for long on a silent server.
    while (Clock::now() < end && (maxRequests < 0 || result.responses < sent)) {
        const int n = ::epoll_wait(poller, events, 128, 100);
        for (int i = 0; i < n; ++i) {
            Client &c = all[events[i].data.u32];
            const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) {
                // The socket must leave the poller, as a closed one stays readable and would wake
                // the loop again and again. Its descriptor is closed with the others at the end.
                ++result.errors;
                ::epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            c.in.append(buffer, static_cast<std::size_t>(got));
            while (const std::size_t length = responseLength(c.in)) {
                ++result.statuses[statusOf(c.in)];
                c.in.erase(0, length);
                c.waiting = false;
                ++result.responses;
                // The latency must be taken before send(c), which overwrites c.sent.
                result.latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count());
                send(c);
            }
        }
    }
    // The time actually spent, which can exceed the requested one, is what rates are divided by.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Client &c : all)
        ::close(c.fd);
    ::close(poller);
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    // For five values, p = 0.5 gives index 2, the middle one; p = 1 would give 5 and is held to 4.
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

Connection::Connection(std::uint16_t port, int timeoutSeconds)
    : m_fd(connectTo(port, htonl(INADDR_LOOPBACK), true, timeoutSeconds))
{}

Connection::~Connection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Any failure closes the socket and sets m_fd to -1, so later calls return a default reply at once
// and the destructor does not close it twice.
Connection::Reply Connection::request(const std::string &bytes)
{
    Reply reply;
    if (m_fd < 0)
        return reply;
    if (::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
        ::close(m_fd);
        m_fd = -1;
        return reply;
    }
    reply.sent = Clock::now();
    char buffer[65536];
    std::size_t length;
    while (!(length = responseLength(m_in))) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(m_fd);
            m_fd = -1;
            return reply;
        }
        m_in.append(buffer, static_cast<std::size_t>(got));
    }
    reply.arrived = Clock::now();
    reply.status = statusOf(m_in);
    // Skips the head and its blank line: with a length of 40 and the blank line at 34, two bytes
    // remain.
    reply.body = m_in.substr(m_in.find("\r\n\r\n") + 4, length - m_in.find("\r\n\r\n") - 4);
    m_in.erase(0, length);
    return reply;
}

} // namespace bench_http
