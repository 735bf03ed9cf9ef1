// Loopback TCP helpers: each wait is a poll on the socket bounded by one deadline.
#include "tests/support/raw_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Milliseconds left until `deadline`, never negative.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// Waits for the socket to become readable before `deadline`: 1 readable, 0 time-out, -1 error.
int wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        const int rc = poll(&ready, 1, left_ms(deadline));
        if (rc < 0 && errno == EINTR) continue;
        return rc < 0 ? -1 : rc;
    }
}

} // namespace

int raw_connect(uint16_t port, int receive_buffer, bool no_delay) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!raw_connect_socket(fd, port)) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    const int one = 1;
    if (no_delay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool raw_connect_socket(int fd, uint16_t port) {
    const sockaddr_in address = loopback(port);
    return connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

bool raw_send_all(int fd, const void *bytes, size_t size) {
    const auto *at = static_cast<const uint8_t *>(bytes);
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = send(fd, at + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool raw_send_all(int fd, const std::vector<uint8_t> &bytes) {
    return raw_send_all(fd, bytes.data(), bytes.size());
}

bool raw_send_all(int fd, std::string_view text) {
    return raw_send_all(fd, text.data(), text.size());
}

RawReceive raw_receive_into(int fd, uint8_t *into, size_t count, std::chrono::milliseconds timeout,
                            size_t *got) {
    const auto deadline = Clock::now() + timeout;
    size_t have = 0;
    RawReceive end = RawReceive::COMPLETE;
    while (have < count) {
        const int ready = wait_readable(fd, deadline);
        if (ready == 0) {
            end = RawReceive::TIMED_OUT;
            break;
        }
        const ssize_t n = ready < 0 ? -1 : recv(fd, into + have, count - have, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            end = RawReceive::CLOSED;
            break;
        }
        have += static_cast<size_t>(n);
    }
    if (got != nullptr) *got = have;
    return end;
}

std::vector<uint8_t> raw_receive(int fd, size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> bytes(count);
    size_t got = 0;
    raw_receive_into(fd, bytes.data(), count, timeout, &got);
    bytes.resize(got);
    return bytes;
}

std::vector<uint8_t> raw_receive_some(int fd, std::chrono::milliseconds timeout) {
    if (wait_readable(fd, Clock::now() + timeout) != 1) return {};
    uint8_t buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>{};
}

bool raw_closed_by_peer(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (wait_readable(fd, deadline) != 1) return false;
        uint8_t buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
}

bool raw_open_and_quiet(int fd) {
    pollfd ready = {fd, POLLIN | POLLRDHUP, 0};
    return poll(&ready, 1, 0) == 0;
}

uint16_t raw_free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}
