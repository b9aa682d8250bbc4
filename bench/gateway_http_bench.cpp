// The gateway's HTTP server under load, over loopback: requests per second of a trivial JSON
// route with 64 keep-alive clients (without a token and with one, whose check costs a SHA-256),
// and the server's resident memory under a flood of hostile half-requests, with the time a
// well-formed request waits meanwhile. The server runs on an event loop of its own thread; the
// clients are plain non-blocking sockets on another, so that neither measures the other's Qt.
//
// Run: build/<preset>/bench/vk37-gateway-http-bench [--seconds S] [--clients N]
// Nothing is asserted; it prints figures, the reference for the gateway's figures later.

#include "http/json.h"
#include "http/server.h"
#include "loopback_http.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

using namespace gateway::http;
using namespace bench_http;

namespace {

// The same value goes into the server's token table and into the Authorization header that main
// sends, so both sides must keep using this constant.
const QByteArray Token = QByteArray(64, 'f');

// The figure covers the whole process, so the client sockets and buffers of the benchmark count
// along with the server. A result of -1 means that no VmRSS line could be read.
long residentKiB()
{
    // The six characters of "VmRSS:" are cut off, then stol skips the blanks and stops at the
    // unit: "VmRSS:   51200 kB" gives 51200.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The server on a thread of its own, with its event loop.
class ServerThread
{
public:
    // Returns once the server listens and its event loop object exists, or once listening has
    // failed, which leaves port() at 0. Callers must check for that before they connect.
    explicit ServerThread(Limits limits)
    {
        // The thread uses this promise by reference although it lives on the constructor's stack.
        // That works because the constructor waits for the value below before it returns.
        std::promise<quint16> port;
        auto started = port.get_future();
        m_thread.reset(QThread::create([this, limits, &port] {
            Router router;
            // The token carries the scope that the /v1/status route asks for below; /v1/ping asks
            // for none and so answers without a token.
            router.setTokens(*TokenTable::parse(Token + " send,read\n", nullptr));
            router.add("GET", "/v1/ping", {}, [](const Request &, Responder out) {
                out.send(Response::json(200, json::Object().add(u"ok", true).bytes()));
            });
            router.add("GET", "/v1/status", {Scope::Read}, [](const Request &, Responder out) {
                out.send(Response::json(200, json::Object().add(u"link", "up").bytes()));
            });
            // Router, server and loop are locals of the thread function, so they are created, used
            // and destroyed on the one thread. The server goes before the router it was built on.
            Server server(router);
            ServerOptions options;
            // Port 0 lets the kernel pick a free port, which server.port() reports afterwards.
            options.listen = {QHostAddress(QHostAddress::LocalHost), 0};
            options.limits = limits;
            if (!server.listen(options)) {
                // On this path m_loop stays null and m_ready stays false, so the constructor must
                // not spin and the destructor has no loop to stop.
                port.set_value(0);
                return;
            }
            // The port is known before the loop exists, hence the second signal, m_ready, further
            // down.
            port.set_value(server.port());
            QEventLoop loop;
            // The pointer has to be written before m_ready is set: the atomic store is what makes
            // this plain write visible to the thread that later runs the destructor.
            m_loop = &loop;
            m_ready.store(true);
            loop.exec();
        }));
        m_thread->start();
        m_port = started.get();
        while (m_port != 0 && !m_ready.load())
            std::this_thread::yield();
    }
    ~ServerThread()
    {
        // The loop belongs to the other thread, so the call is queued and runs inside exec(). Even
        // if exec() has not been entered yet, the queued quit is delivered once it starts, whereas
        // a direct quit() at that moment would be lost.
        if (m_loop)
            QMetaObject::invokeMethod(m_loop, &QEventLoop::quit);
        // The thread must have finished before the unique_ptr deletes its QThread, and the routes
        // and server are gone once this returns.
        m_thread->wait();
    }
    quint16 port() const { return m_port; }

private:
    std::unique_ptr<QThread> m_thread;
    // Points at a local of the thread function, valid while that loop runs; null if the server did
    // not start.
    QEventLoop *m_loop = nullptr;
    std::atomic<bool> m_ready{false};
    quint16 m_port = 0;
};

// Relies on the latencies being in ascending order, as load() leaves them: the percentiles index
// into them and the last one is taken as the maximum.
void printLoad(const char *what, const LoadResult &r)
{
    std::printf("  %-34s %9.0f requests/s   latency p50 %.3f ms, p99 %.3f ms, max %.3f ms"
                "   (%lld in %.1f s, %ld errors)\n",
                what, r.responses / r.seconds, percentile(r.latencies, 0.5),
                percentile(r.latencies, 0.99), r.latencies.empty() ? 0 : r.latencies.back(),
                r.responses, r.seconds, r.errors);
}

// One well-formed request on a new connection, and how long its answer took (-1: none).
double wellFormedRequestMs(quint16 port, double timeoutSeconds)
{
    // The clock starts before the connect, so time spent waiting for the connection is part of the
    // result.
    const Clock::time_point start = Clock::now();
    const int fd = connectTo(port, htonl(0x7F000001), true, static_cast<int>(timeoutSeconds));
    if (fd < 0)
        return -1;
    const std::string request = "GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char buffer[4096];
    while (!responseLength(in)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed the connection, a negative value an error or an expired
        // timeout; both count as no answer.
        if (got <= 0) {
            ::close(fd);
            return -1;
        }
        in.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Hostile clients from many loopback addresses, `connections` in all, for `seconds`: each
// sends one kind of half-request and never finishes it.
void flood(quint16 port, int connections, double seconds, int kind, long *peakKiB,
           double *wellFormedMs)
{
    std::vector<int> fds;
    // No blank line ends this head, so the bytes trickled in later just lengthen the X-Slow value.
    const std::string halfHead = "POST /v1/status HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    // The head is complete here, but 60,000 of the 100,000,000 announced bytes are sent, so the
    // body stays unfinished.
    const std::string bigBody = "POST /v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000"
                                "\r\n\r\n" +
                                std::string(60000, 'b');
    const std::string bigHead =
        "GET /v1/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'h');
    // The deadline is set before connecting, so the connects and the well-formed request use up
    // part of the same time.
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    for (int i = 0; i < connections && Clock::now() < end; ++i) {
        const in_addr_t from = htonl(0x7F000000u | (10u << 16) | static_cast<unsigned>(i / 50 + 1));
        const int fd = connectTo(port, from);
        if (fd < 0)
            continue;
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the connects complete
    const std::string &bytes = kind == 0 ? halfHead : kind == 1 ? bigBody : bigHead;
    // What the socket buffer cannot take at once is dropped, not retried. MSG_NOSIGNAL matters
    // because the server may already have closed the connection, and SIGPIPE would end the whole
    // benchmark.
    for (int fd : fds)
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    *wellFormedMs = wellFormedRequestMs(port, 20);
    while (Clock::now() < end) {
        for (int fd : fds)
            ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT); // keep trickling
        *peakKiB = std::max(*peakKiB, residentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds)
        ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Line buffering shows each result as soon as its run ends, even when the output goes to a
    // pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double seconds = 5;
    int clients = 64;
    const QStringList arguments = app.arguments();
    // Stopping one short of the end guarantees that a value follows; an option given last without
    // one is ignored.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--seconds")
            seconds = arguments[i + 1].toDouble();
        else if (arguments[i] == "--clients")
            clients = arguments[i + 1].toInt();
    }
    std::printf("vk37-smsd HTTP server on a Qt event loop, loopback, %u cores; %d keep-alive "
                "clients, %.0f s a run\n",
                std::thread::hardware_concurrency(), clients, seconds);

    {
        // The enclosing block ends this server before the next one starts, so their memory and
        // connections do not overlap.
        ServerThread server{Limits{}};
        if (server.port() == 0) {
            std::fprintf(stderr, "the server did not start\n");
            return 1;
        }
        std::printf("Throughput (GET, a small JSON answer):\n");
        printLoad(
            "trivial JSON route, no token",
            load(server.port(), clients, seconds, {"GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"}));
        printLoad("route with a Bearer token",
                  load(server.port(), clients, seconds,
                       {"GET /v1/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        Token.toStdString() + "\r\n\r\n"}));

        std::printf("Resident memory under floods of hostile half-requests (2000 connections "
                    "from 40 loopback addresses, %.0f s each; the server keeps 256 + 64):\n",
                    seconds);
        // The order must match the kinds in flood(): 0 is the unfinished head, 1 the body, 2 the
        // big head.
        const char *kinds[] = {"heads never finished, a byte every 100 ms",
                               "100 MB bodies announced, 60 KB pushed", "200 KB heads"};
        for (int kind = 0; kind < 3; ++kind) {
            // Taken anew for each flood, since one server serves all three and memory kept from an
            // earlier flood belongs to the new starting point.
            const long before = residentKiB();
            long peak = before;
            double wellFormed = -1;
            flood(server.port(), 2000, seconds, kind, &peak, &wellFormed);
            // Gives the server time to notice the closed connections before the "after" figure is
            // read.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::printf("  %-44s resident %6.1f MiB before, %6.1f MiB at the peak, %6.1f MiB "
                        "after; a well-formed request meanwhile: %s\n",
                        kinds[kind], before / 1024.0, peak / 1024.0, residentKiB() / 1024.0,
                        wellFormed < 0
                            ? "no answer within 20 s"
                            : qPrintable(u"answered in %1 ms"_s.arg(wellFormed, 0, 'f', 1)));
        }
    }
    {
        // The places held by unfinished heads come back when their time runs out.
        Limits limits;
        limits.requestTimeout = std::chrono::seconds(2);
        ServerThread server{limits};
        long peak = residentKiB();
        double wellFormed = -1;
        // At least 6 s, so that even with --seconds 1 the flood outlasts the 2 s limit.
        flood(server.port(), 2000, std::max(seconds, 6.0), 0, &peak, &wellFormed);
        std::printf("  the same unfinished heads, 2 s for a request: a well-formed request %s\n",
                    wellFormed < 0 ? "had no answer within 20 s"
                                   : qPrintable(u"answered in %1 ms"_s.arg(wellFormed, 0, 'f', 1)));
    }
    return 0;
}
