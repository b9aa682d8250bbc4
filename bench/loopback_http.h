#pragma once

// HTTP/1.1 clients for the benchmarks, over plain sockets on loopback: a load of keep-alive
// clients on one epoll loop, and a blocking connection for requests one at a time. Neither uses
// Qt, so that what they measure is the server's, not the client's event loop.

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench_http {

using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port from `from`; a blocking one gives up after
// `timeoutSeconds` (a full listen backlog leaves connect() waiting otherwise), for the connect
// and every read. -1 when it cannot connect.
int connectTo(std::uint16_t port, in_addr_t from = htonl(INADDR_LOOPBACK), bool blocking = false,
              int timeoutSeconds = 10);

// The length of the first whole response in `in` (its head and a Content-Length body), or 0.
std::size_t responseLength(const std::string &in);
// The status code of the response at the start of `in`, or 0.
int statusOf(const std::string &in);

// A request's bytes: "METHOD TARGET HTTP/1.1", Host, the given header lines ("Name: value",
// without CR LF), and the body with its Content-Length when there is one.
std::string requestBytes(const std::string &method, const std::string &target,
                         const std::vector<std::string> &headers = {},
                         const std::string &body = {});

struct LoadResult {
    long long responses = 0;
    double seconds = 0;
    std::vector<double> latencies;     // milliseconds, every response, sorted
    std::map<int, long long> statuses; // responses by status code
    long errors = 0;

    double perSecond() const { return seconds > 0 ? responses / seconds : 0; }
    long long count(int status) const
    {
        const auto found = statuses.find(status);
        return found == statuses.end() ? 0 : found->second;
    }
};

// `clients` keep-alive connections, each sending a request again when the answer to its last
// one is in, for `seconds`, and at most `maxRequests` requests in all (-1: no bound). The n-th
// request sent is requests[n % requests.size()].
LoadResult load(std::uint16_t port, int clients, double seconds,
                const std::vector<std::string> &requests, long long maxRequests = -1);

// The value at fraction p (0 to 1) of sorted samples; 0 when there are none.
double percentile(const std::vector<double> &sorted, double p);

// One keep-alive connection, a request at a time.
class Connection
{
public:
    explicit Connection(std::uint16_t port, int timeoutSeconds = 10);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    struct Reply {
        int status = 0; // 0: no answer (the connection failed or the time ran out)
        std::string body;
        Clock::time_point sent;    // the request's last byte handed to the socket
        Clock::time_point arrived; // the response's last byte read
    };
    Reply request(const std::string &bytes);

private:
    int m_fd = -1;
    std::string m_in;
};

} // namespace bench_http
