// Modbus TCP under resource pressure from one host, on loopback: a new master beside many idle
// connections, a burst of masters connecting at once, and connections that trickle one byte at a
// time beside a normal master. Prints the figures; every wait is bounded.
//
// Usage: modbus_tcp_limits --port P --label L idle N        time for a new master beside N idle ones
//        modbus_tcp_limits --port P --label L burst N       N masters connecting at once
//        modbus_tcp_limits --port P --label L trickle N S   N trickling connections, a master for S s
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int port = 0;
std::string label = "server";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

sockaddr_in server_address() {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A non-blocking connect under way (or done): the socket, or -1.
int connect_start() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = server_address();
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
        errno == EINPROGRESS)
        return fd;
    close(fd);
    return -1;
}

// Waits up to timeout_ms for one connect to finish; true when it succeeded.
bool connect_finish(int fd, int timeout_ms) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

const uint8_t READ_ONE[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};

// Sends one read of a register and waits up to timeout_ms for its 11-byte reply.
bool request(int fd, int timeout_ms) {
    if (send(fd, READ_ONE, sizeof READ_ONE, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof READ_ONE))
        return false;
    uint8_t reply[64];
    size_t have = 0;
    const Clock::time_point start = Clock::now();
    while (have < 11) {
        const int left = timeout_ms - static_cast<int>(ms_since(start));
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) return false;
        const ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

// Connects started at once, waited for together up to timeout_ms: the sockets (-1 where the
// connect failed or did not finish) and each one's time to connect.
struct Connects {
    std::vector<int> fds;
    std::vector<double> took_ms; // -1: failed
    int failed;
    double slowest_ms;
};
Connects connect_many(int count, int timeout_ms) {
    Connects c = {std::vector<int>(static_cast<size_t>(count), -1),
                  std::vector<double>(static_cast<size_t>(count), -1), 0, 0};
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point start = Clock::now();
    int pending = 0;
    for (size_t i = 0; i < c.fds.size(); ++i) {
        c.fds[i] = connect_start();
        if (c.fds[i] < 0) continue;
        epoll_event event = {};
        event.events = EPOLLOUT;
        event.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fds[i], &event);
        ++pending;
    }
    epoll_event events[256];
    while (pending > 0 && ms_since(start) < timeout_ms) {
        const int ready = epoll_wait(epoll_fd, events, 256, 100);
        for (int k = 0; k < ready; ++k) {
            const size_t i = events[k].data.u32;
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(c.fds[i], SOL_SOCKET, SO_ERROR, &error, &length);
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fds[i], nullptr);
            --pending;
            if (error == 0) c.took_ms[i] = ms_since(start);
        }
    }
    close(epoll_fd);
    for (size_t i = 0; i < c.fds.size(); ++i) {
        if (c.took_ms[i] >= 0) {
            c.slowest_ms = std::max(c.slowest_ms, c.took_ms[i]);
            continue;
        }
        ++c.failed;
        if (c.fds[i] >= 0) close(c.fds[i]);
        c.fds[i] = -1;
    }
    return c;
}

// N idle connections (connected, none speaking), then a new master: connect and one request.
int run_idle(int count) {
    Connects idle = connect_many(count, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the server takes in what it can
    const Clock::time_point start = Clock::now();
    const int fd = connect_start();
    const bool served = fd >= 0 && connect_finish(fd, 10000) && request(fd, 10000);
    const double took = ms_since(start);
    if (served)
        printf("%-12s %d idle connections (%d not connected within 5 s): new master served in %.1f ms\n",
               label.c_str(), count, idle.failed, took);
    else
        printf("%-12s %d idle connections (%d not connected within 5 s): new master NOT served within 10 s\n",
               label.c_str(), count, idle.failed);
    if (fd >= 0) close(fd);
    for (int i : idle.fds)
        if (i >= 0) close(i);
    return 0;
}

// N connects started at once: how many failed (refused, or not done within 10 s), the slowest,
// then one request on each.
int run_burst(int count) {
    Connects burst = connect_many(count, 10000);
    int answered = 0;
    for (int fd : burst.fds)
        if (fd >= 0 && request(fd, 5000)) ++answered;
    printf("%-12s %d masters connecting at once: %d failed connects (refused or not within 10 s), slowest "
           "connect %.1f ms, %d answered a request\n",
           label.c_str(), count, burst.failed, burst.slowest_ms, answered);
    for (int fd : burst.fds)
        if (fd >= 0) close(fd);
    return 0;
}

// A normal master's back-to-back requests for `seconds`: requests per second and the largest
// latency; `stop` ends it early.
struct MasterFigures {
    double rate;
    double max_ms;
    int failures;
};
MasterFigures run_master(double seconds) {
    MasterFigures figures = {0, 0, 0};
    const int fd = connect_start();
    if (fd < 0 || !connect_finish(fd, 5000)) return {0, 0, 1};
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const Clock::time_point start = Clock::now();
    long done = 0;
    while (ms_since(start) < seconds * 1000) {
        const Clock::time_point sent = Clock::now();
        if (!request(fd, 5000)) {
            ++figures.failures;
            break;
        }
        figures.max_ms = std::max(figures.max_ms, ms_since(sent));
        ++done;
    }
    figures.rate = static_cast<double>(done) / (ms_since(start) / 1000);
    close(fd);
    return figures;
}

// N connections each sending one byte of a read request every 500 ms, beside a master; how long
// until the server has closed every one of them (bounded at 30 s).
int run_trickle(int count, double seconds) {
    const MasterFigures alone = run_master(seconds);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_start();
        if (fd >= 0 && connect_finish(fd, 5000))
            fds.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    const int connected = static_cast<int>(fds.size());
    std::atomic<bool> trickling{true};
    std::atomic<int> open{connected};
    double all_closed_ms = -1;
    const Clock::time_point start = Clock::now();
    std::thread trickler([&] {
        std::vector<bool> closed(fds.size(), false);
        size_t at = 0;
        while (trickling && open > 0 && ms_since(start) < 30000) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (closed[i]) continue;
                uint8_t buf[64];
                const ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN) ||
                    send(fds[i], &READ_ONE[at % sizeof READ_ONE], 1, MSG_NOSIGNAL) != 1) {
                    closed[i] = true;
                    if (--open == 0) all_closed_ms = ms_since(start);
                }
            }
            ++at;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    const MasterFigures beside = run_master(seconds);
    trickler.join();
    trickling = false;
    if (all_closed_ms >= 0)
        printf("%-12s %d trickling connections: all closed after %.0f ms\n", label.c_str(), connected,
               all_closed_ms);
    else
        printf("%-12s %d trickling connections: %d still open after 30 s\n", label.c_str(), connected,
               open.load());
    printf(
        "%-12s master alone: %.0f requests/s, max latency %.2f ms; beside the trickle: %.0f requests/s, max "
        "latency %.2f ms%s\n",
        label.c_str(), alone.rate, alone.max_ms, beside.rate, beside.max_ms,
        alone.failures + beside.failures ? " (a request failed)" : "");
    for (int fd : fds)
        close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "--port") == 0)
            port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--label") == 0)
            label = argv[i + 1];
    }
    // Thousands of connections from this one process.
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const std::string mode = i < argc ? argv[i] : "";
    const int count = i + 1 < argc ? atoi(argv[i + 1]) : 0;
    if (port <= 0 || count <= 0 || count > 20000) {
        fprintf(stderr, "usage: %s --port P [--label L] idle N | burst N | trickle N SECONDS\n", argv[0]);
        return 2;
    }
    if (mode == "idle") return run_idle(count);
    if (mode == "burst") return run_burst(count);
    if (mode == "trickle" && i + 2 < argc) return run_trickle(count, atof(argv[i + 2]));
    fprintf(stderr, "usage: %s --port P [--label L] idle N | burst N | trickle N SECONDS\n", argv[0]);
    return 2;
}
