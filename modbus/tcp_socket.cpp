// The listening socket and client options of the Modbus TCP ports.
#include "modbus/tcp_socket.h"

#include "core/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_BACKLOG = SOMAXCONN;

} // namespace

int tcp_listening_socket(uint16_t port, int reported, int *error, uint16_t *bound_port) {
    struct sockaddr_storage address = {};
    socklen_t address_length;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_any;
        address_length = sizeof *in6;
    } else {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        auto *in4 = reinterpret_cast<struct sockaddr_in *>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(INADDR_ANY);
        address_length = sizeof *in4;
    }
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Before listen, so that the handshake of every accepted socket already works with them.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &TCP_CONNECTION_SEND_BUFFER, sizeof TCP_CONNECTION_SEND_BUFFER);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &TCP_CONNECTION_RECEIVE_BUFFER,
               sizeof TCP_CONNECTION_RECEIVE_BUFFER);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), address_length) != 0) {
        *error = errno;
        if (*error != reported) log_errno("err:");
        if (fd >= 0) close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        *error = errno;
        if (*error != reported) log_line("create socket err.");
        close(fd);
        return -1;
    }
    // Port 0 leaves the choice to the system: the port is the one it bound.
    address_length = sizeof address;
    *bound_port = 0;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &address_length) == 0)
        *bound_port =
            ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port
                                                : reinterpret_cast<struct sockaddr_in *>(&address)->sin_port);
    return fd;
}

void tcp_client_options(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = TCP_KEEPALIVE_IDLE_S, interval = TCP_KEEPALIVE_INTERVAL_S, probes = TCP_KEEPALIVE_PROBES;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

size_t tcp_unacknowledged(int fd) {
    int bytes = 0;
    if (ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<size_t>(bytes);
}

void tcp_peer_address(int fd, char *text, size_t size) {
    struct sockaddr_storage address = {};
    socklen_t length = sizeof address;
    const char *written = nullptr;
    if (size == 0) return;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&address), &length) == 0) {
        if (address.ss_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&address);
            // An IPv4 client on the dual-stack socket is named as IPv4.
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
                written = inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, static_cast<socklen_t>(size));
            else
                written = inet_ntop(AF_INET6, &in6->sin6_addr, text, static_cast<socklen_t>(size));
        } else if (address.ss_family == AF_INET) {
            written = inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&address)->sin_addr,
                                text, static_cast<socklen_t>(size));
        }
    }
    if (written == nullptr) snprintf(text, size, "?");
}
