// A load generator for the secure port beside the plain one, with the same client code for both:
// requests per second on N connections (one request in flight each), full handshakes per second,
// the memory a server process holds per open TLS connection, and its memory before, during and after
// a flood of ClientHellos that never go on.
//
// Usage: modbus_tls_load --port P [--tls DIR] [--connections N] [--seconds S] [--label L]
//        modbus_tls_load --port P --tls DIR --handshakes [--seconds S]
//        modbus_tls_load --port P --tls DIR --memory PID [--connections N]
//        modbus_tls_load --port P --tls DIR --hello-flood PID [--connections N]
// DIR holds ca.pem and the master's engineer.pem and engineer.key (as ioboard-sim makes them).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string tls_dir; // empty: plain Modbus TCP
    int connections = 1;
    double seconds = 3;
    std::string label = "server";
    bool handshakes = false;
    int memory_pid = 0;
    int flood_pid = 0;
};

// Reads of 10 holding and 10 input registers, a write of one holding register, 64 coils.
const uint8_t request_mix[][6] = {
    {1, 3, 0, 0, 0, 10},
    {1, 4, 0, 0, 0, 10},
    {1, 6, 0, 120, 0x25, 0x80},
    {1, 1, 0, 0, 0, 64},
};
constexpr size_t MIX_SIZE = sizeof request_mix / sizeof request_mix[0];

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "modbus_tls_load: %s\n", what);
    ERR_print_errors_fp(stderr);
    exit(1);
}

int connect_tcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0)
        fail("cannot connect");
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

SSL_CTX *client_context(const std::string &folder, bool resume) {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) fail("no TLS context");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(context, (folder + "/ca.pem").c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, (folder + "/engineer.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, (folder + "/engineer.key").c_str(), SSL_FILETYPE_PEM) != 1)
        fail("cannot read the master's certificate, key or CA");
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A reply's record in one read, as the board reads requests.
    SSL_CTX_set_read_ahead(context, 1);
    if (!resume) SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return context;
}

// One master's connection: a socket, over TLS or not.
struct Link {
    int fd = -1;
    SSL *ssl = nullptr;
};

Link open_link(const Options &options, SSL_CTX *context) {
    Link link;
    link.fd = connect_tcp(options.port);
    if (context != nullptr) {
        link.ssl = SSL_new(context);
        SSL_set_fd(link.ssl, link.fd);
        SSL_set_tlsext_host_name(link.ssl, "localhost");
        if (SSL_connect(link.ssl) != 1) fail("handshake refused");
    }
    return link;
}

void close_link(Link &link) {
    if (link.ssl != nullptr) SSL_free(link.ssl);
    close(link.fd);
    link = {};
}

bool send_all(Link &link, const uint8_t *bytes, size_t count) {
    if (link.ssl != nullptr)
        return SSL_write(link.ssl, bytes, static_cast<int>(count)) == static_cast<int>(count);
    while (count > 0) {
        const ssize_t n = send(link.fd, bytes, count, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool receive_all(Link &link, uint8_t *bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = link.ssl != nullptr ? SSL_read(link.ssl, bytes, static_cast<int>(count))
                                              : recv(link.fd, bytes, count, 0);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// One request and its reply; false when the connection failed.
bool transact(Link &link, uint16_t transaction, const uint8_t *pdu) {
    uint8_t adu[12] = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0, 0, 6};
    memcpy(adu + 6, pdu, 6);
    if (!send_all(link, adu, sizeof adu)) return false;
    uint8_t header[6];
    if (!receive_all(link, header, sizeof header)) return false;
    const size_t length = static_cast<size_t>(header[4] << 8 | header[5]);
    uint8_t body[260];
    if (length == 0 || length > sizeof body || !receive_all(link, body, length)) return false;
    return (body[1] & 0x80) == 0; // an exception would measure the refusal, not the service
}

void requests_per_second(const Options &options) {
    SSL_CTX *context = options.tls_dir.empty() ? nullptr : client_context(options.tls_dir, true);
    std::vector<Link> links;
    for (int i = 0; i < options.connections; ++i)
        links.push_back(open_link(options, context));
    std::atomic<uint64_t> total{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < options.connections; ++i)
        threads.emplace_back([&, i] {
            uint64_t done = 0;
            for (uint16_t t = 0; Clock::now() < end; ++t, ++done)
                if (!transact(links[static_cast<size_t>(i)], t, request_mix[t % MIX_SIZE])) {
                    failed = true;
                    break;
                }
            total += done;
        });
    for (auto &thread : threads)
        thread.join();
    if (failed) fail("a request failed");
    printf("%-10s %2d connection(s): %9.0f requests/s\n", options.label.c_str(), options.connections,
           static_cast<double>(total.load()) / options.seconds);
    for (auto &link : links)
        close_link(link);
    SSL_CTX_free(context);
}

void handshakes_per_second(const Options &options) {
    SSL_CTX *context = client_context(options.tls_dir, false);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(options.seconds);
    uint64_t done = 0;
    for (; Clock::now() < end; ++done) {
        Link link = open_link(options, context);
        if (!transact(link, 1, request_mix[0])) fail("no reply after the handshake");
        close_link(link);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    printf("full handshakes (a request each, one at a time): %.0f /s\n", static_cast<double>(done) / elapsed);
    SSL_CTX_free(context);
}

long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    fail("cannot read the server's VmRSS");
}

// The server's lowest resident memory within five seconds, starting from `from`: what it gives back
// once its clients have closed.
long lowest_resident_kib(int pid, long from) {
    long lowest = from;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lowest = std::min(lowest, resident_kib(pid));
    }
    return lowest;
}

// Opens the connections, each with a request answered (buffers in use once), and compares the
// server's resident memory before, with them open and after they closed.
void memory_per_connection(const Options &options) {
    SSL_CTX *context = client_context(options.tls_dir, false);
    std::vector<Link> links;
    // A first connection, so that the server's one-time allocations are not counted.
    links.push_back(open_link(options, context));
    transact(links.back(), 1, request_mix[0]);
    const long before = resident_kib(options.memory_pid);
    for (int i = 0; i < options.connections; ++i) {
        links.push_back(open_link(options, context));
        if (!transact(links.back(), 1, request_mix[0])) fail("no reply");
    }
    const long open = resident_kib(options.memory_pid);
    for (auto &link : links)
        close_link(link);
    const long after = lowest_resident_kib(options.memory_pid, open);
    printf("server memory per open TLS connection (%d connections): %.1f KiB; before %ld KiB, open %ld KiB, "
           "after they closed %ld KiB (%+ld KiB)\n",
           options.connections, static_cast<double>(open - before) / options.connections, before, open, after,
           after - before);
    SSL_CTX_free(context);
}

// N clients each send a ClientHello and then nothing (the server closes the oldest as its handshake
// slots fill); then every client closes. The server's resident memory before, at its highest while
// the hellos come, and the lowest within five seconds after the last one closed.
void hello_flood(const Options &options) {
    SSL_CTX *context = client_context(options.tls_dir, false);
    Link warm = open_link(options, context); // the server's one-time allocations come first
    if (!transact(warm, 1, request_mix[0])) fail("no reply");
    close_link(warm);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = resident_kib(options.flood_pid);
    long peak = before;
    std::vector<Link> hellos;
    for (int i = 0; i < options.connections; ++i) {
        Link link;
        link.fd = connect_tcp(options.port);
        link.ssl = SSL_new(context);
        SSL_set_fd(link.ssl, link.fd);
        SSL_set_tlsext_host_name(link.ssl, "localhost");
        // Non-blocking, the first step sends the ClientHello and stops for the server's answer.
        const int flags = 1;
        ioctl(link.fd, FIONBIO, &flags);
        SSL_connect(link.ssl);
        hellos.push_back(link);
        if (i % 50 == 0) peak = std::max(peak, resident_kib(options.flood_pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peak = std::max(peak, resident_kib(options.flood_pid));
    for (auto &link : hellos)
        close_link(link);
    const long after = lowest_resident_kib(options.flood_pid, peak);
    printf("server memory, %d ClientHellos then silence: before %ld KiB, highest %ld KiB, after %ld KiB "
           "(%+ld KiB)\n",
           options.connections, before, peak, after, after - before);
    SSL_CTX_free(context);
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (name == "--handshakes") {
            options.handshakes = true;
            continue;
        }
        if (value == nullptr) fail("an option without its value");
        ++i;
        if (name == "--port")
            options.port = atoi(value);
        else if (name == "--tls")
            options.tls_dir = value;
        else if (name == "--connections")
            options.connections = atoi(value);
        else if (name == "--seconds")
            options.seconds = atof(value);
        else if (name == "--label")
            options.label = value;
        else if (name == "--memory")
            options.memory_pid = atoi(value);
        else if (name == "--hello-flood")
            options.flood_pid = atoi(value);
        else
            fail("unknown option");
    }
    if (options.port <= 0 || options.connections < 1 || options.seconds <= 0) fail("bad options");
    signal(SIGPIPE, SIG_IGN);
    if (options.flood_pid > 0)
        hello_flood(options);
    else if (options.memory_pid > 0)
        memory_per_connection(options);
    else if (options.handshakes)
        handshakes_per_second(options);
    else
        requests_per_second(options);
    return 0;
}
