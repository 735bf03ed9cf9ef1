// The Modbus TCP service: the listening socket, the clients' non-blocking sockets and their output
// queues, served by one thread through one epoll set.
#include "modbus/tcp_service.h"

#include "core/log.h"
#include "core/stop.h"
#include "modbus/tcp_stream.h"
#include "platform/board.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_BACKLOG = 10;
constexpr int MAX_EVENTS = 32;
// Accepts per readiness of the listening socket, so a burst of connections cannot starve the clients.
constexpr int ACCEPTS_PER_EVENT = 32;
// How long accepting rests after a failure such as running out of descriptors.
constexpr int ACCEPT_RETRY_MS = 100;
// Replies a client may leave unread beyond what its socket holds; one more byte closes it.
constexpr size_t PENDING_CAPACITY = 65536;

struct TcpConnection {
    TcpConnection *previous, *next; // every open connection, for the stop to close
    int fd;
    bool writing; // EPOLLOUT is armed while pending holds replies
    uint8_t *pending;
    size_t pending_start;
    size_t pending_length;
    TcpStream stream;
};

// The replies to one receive; the thread serves one receive at a time.
uint8_t tcp_tx_buffer[TCP_REPLY_CAPACITY];

// The event data that marks the listening socket, and the stop request.
char listening_marker;
char stop_marker;

// The service thread's open connections.
TcpConnection *connections = nullptr;

std::atomic<TcpServiceState> service_state{TcpServiceState::STARTING};
std::atomic<int> bind_error{0};

void set_state(TcpServiceState state) {
    service_state.store(state);
    service_state.notify_all();
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// An IPv6 socket on the any-address (IPv4 clients come in mapped where the system allows it); an
// IPv4 one where the kernel has no IPv6. Returns the descriptor, or -1 after reporting.
int listening_socket(uint16_t port) {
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
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), address_length) != 0) {
        bind_error.store(errno);
        log_errno("err:");
        if (fd >= 0) close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        bind_error.store(errno);
        log_line("create socket err.");
        close(fd);
        return -1;
    }
    return fd;
}

void watch(int epoll_fd, TcpConnection *connection, bool writing) {
    struct epoll_event event = {};
    event.events = EPOLLIN | (writing ? EPOLLOUT : 0u);
    event.data.ptr = connection;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, connection->fd, &event);
    connection->writing = writing;
}

void connection_close(int epoll_fd, TcpConnection *connection) {
    if (connection->previous != nullptr) connection->previous->next = connection->next;
    if (connection->next != nullptr) connection->next->previous = connection->previous;
    if (connections == connection) connections = connection->next;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, connection->fd, nullptr);
    close(connection->fd);
    free(connection->pending);
    free(connection);
}

// Queues what the socket did not take. False when the queue would overflow.
bool queue_replies(int epoll_fd, TcpConnection *connection, const uint8_t *bytes, size_t count) {
    if (connection->pending_length + count > PENDING_CAPACITY) return false;
    if (connection->pending == nullptr) {
        connection->pending = static_cast<uint8_t *>(malloc(PENDING_CAPACITY));
        if (connection->pending == nullptr) return false;
        connection->pending_start = 0;
    }
    if (connection->pending_start + connection->pending_length + count > PENDING_CAPACITY) {
        std::memmove(connection->pending, connection->pending + connection->pending_start,
                     connection->pending_length);
        connection->pending_start = 0;
    }
    std::memcpy(connection->pending + connection->pending_start + connection->pending_length, bytes, count);
    connection->pending_length += count;
    if (!connection->writing) watch(epoll_fd, connection, true);
    return true;
}

// Sends the replies of one receive in one send, behind any replies still queued. False when the
// connection is to be closed.
bool send_replies(int epoll_fd, TcpConnection *connection, const uint8_t *bytes, size_t count) {
    if (connection->pending_length == 0) {
        const ssize_t sent = send(connection->fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0 && !would_block(errno)) return false;
        if (sent > 0) {
            bytes += sent;
            count -= static_cast<size_t>(sent);
        }
        if (count == 0) return true;
    }
    return queue_replies(epoll_fd, connection, bytes, count);
}

bool flush_replies(int epoll_fd, TcpConnection *connection) {
    if (connection->pending_length > 0) {
        const ssize_t sent = send(connection->fd, connection->pending + connection->pending_start,
                                  connection->pending_length, MSG_NOSIGNAL);
        if (sent < 0) return would_block(errno);
        connection->pending_start += static_cast<size_t>(sent);
        connection->pending_length -= static_cast<size_t>(sent);
        if (connection->pending_length > 0) return true;
    }
    free(connection->pending);
    connection->pending = nullptr;
    connection->pending_start = 0;
    watch(epoll_fd, connection, false);
    return true;
}

// One receive, its walk and its send. False when the connection is to be closed: the peer closed it,
// it failed, it carries a length no ADU can have, or it leaves too many replies unread.
bool serve_receive(int epoll_fd, TcpConnection *connection) {
    TcpStream &stream = connection->stream;
    const ssize_t received = recv(connection->fd, stream.rx + stream.rx_length, tcp_stream_room(stream), 0);
    if (received == 0) return false;
    if (received < 0) return would_block(errno);
    const TcpWalk walk = tcp_stream_receive(&stream, static_cast<uint16_t>(received), tcp_tx_buffer);
    if (walk.reply_length > 0 && !send_replies(epoll_fd, connection, tcp_tx_buffer, walk.reply_length))
        return false;
    return !walk.bad_length;
}

// Accepts the waiting clients. Returns false when accepting failed for want of resources, so that
// the caller rests before trying again instead of spinning on a listening socket that stays ready.
bool accept_clients(int epoll_fd, int listen_fd) {
    for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (would_block(errno)) return true;
            if (errno == ECONNABORTED) continue;
            return false;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto *connection = static_cast<TcpConnection *>(calloc(1, sizeof(TcpConnection)));
        if (connection == nullptr) {
            close(fd);
            return false;
        }
        connection->fd = fd;
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.ptr = connection;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            free(connection);
            return false;
        }
        connection->next = connections;
        if (connections != nullptr) connections->previous = connection;
        connections = connection;
    }
    return true;
}

void serve_client(int epoll_fd, TcpConnection *connection, uint32_t events) {
    if ((events & EPOLLOUT) && !flush_replies(epoll_fd, connection))
        return connection_close(epoll_fd, connection);
    // An error or hang-up is read too: the receive reports it, and the connection closes.
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !serve_receive(epoll_fd, connection))
        connection_close(epoll_fd, connection);
}

// Takes the listening socket into the set or out of it; out of it, not even an error wakes the wait.
void listening_watch(int epoll_fd, int listen_fd, bool on) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = &listening_marker;
    epoll_ctl(epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd, &event);
}

} // namespace

TcpServiceState tcp_service_state() {
    return service_state.load();
}

int tcp_service_bind_error() {
    return bind_error.load();
}

TcpServiceState tcp_service_wait_change(TcpServiceState from) {
    service_state.wait(from);
    return service_state.load();
}

void *tcp_service_thread(void *) {
    const int listen_fd = listening_socket(board_modbus_tcp_port());
    if (listen_fd < 0) {
        set_state(TcpServiceState::BIND_FAILED);
        return nullptr;
    }
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd <= 0) {
        log_line("create epoll err.");
        close(listen_fd);
        set_state(TcpServiceState::ENDED);
        return nullptr;
    }
    listening_watch(epoll_fd, listen_fd, true);
    struct epoll_event stop_event = {};
    stop_event.events = EPOLLIN;
    stop_event.data.ptr = &stop_marker;
    if (stop_fd() >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd(), &stop_event);
    set_state(TcpServiceState::LISTENING);

    int64_t accept_resume_ms = -1; // while accepting rests: when it starts again
    struct epoll_event events[MAX_EVENTS];
    while (!stop_requested()) {
        int timeout = -1;
        if (accept_resume_ms >= 0) {
            const int64_t left = accept_resume_ms - monotonic_ms();
            if (left <= 0) {
                listening_watch(epoll_fd, listen_fd, true);
                accept_resume_ms = -1;
            } else {
                timeout = static_cast<int>(left);
            }
        }
        const int ready = epoll_wait(epoll_fd, events, MAX_EVENTS, timeout);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == &stop_marker) continue;
            if (events[i].data.ptr == &listening_marker) {
                if (!accept_clients(epoll_fd, listen_fd)) {
                    listening_watch(epoll_fd, listen_fd, false);
                    accept_resume_ms = monotonic_ms() + ACCEPT_RETRY_MS;
                }
                continue;
            }
            serve_client(epoll_fd, static_cast<TcpConnection *>(events[i].data.ptr), events[i].events);
        }
    }
    while (connections != nullptr)
        connection_close(epoll_fd, connections);
    close(listen_fd);
    close(epoll_fd);
    set_state(TcpServiceState::ENDED);
    return nullptr;
}
