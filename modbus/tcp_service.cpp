// The Modbus TCP service: the listening socket, the clients' non-blocking sockets and their output
// queues, served by one thread through one epoll set.
#include "modbus/tcp_service.h"

#include "core/log.h"
#include "core/monotonic.h"
#include "core/stop.h"
#include "modbus/tcp_stream.h"
#include "platform/board.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_BACKLOG = SOMAXCONN;
constexpr int MAX_EVENTS = 32;
// Accepts per readiness of the listening socket, so a burst of connections cannot starve the clients.
constexpr int ACCEPTS_PER_EVENT = 32;
// How long accepting rests after a failure that the reserve descriptor cannot help.
constexpr int ACCEPT_RETRY_MS = 100;
// Replies a client may leave unread beyond what its socket holds; one more byte closes it.
constexpr size_t PENDING_CAPACITY = 65536;

struct TcpConnection;

// An intrusive list link and a list; each connection sits in the activity list and, while it waits
// for the rest of an ADU or for its last replies to go out, in the waiting list.
struct TcpLink {
    TcpConnection *previous, *next;
};
struct TcpList {
    TcpConnection *head, *tail;
};

struct TcpConnection {
    TcpLink activity; // every open connection, the least recently heard from first
    TcpLink waiting;  // connections with an incomplete ADU or a last flush, the oldest first
    bool in_waiting;
    int64_t waiting_since_ms;
    int fd;        // -1 once closed, until the connection is freed after its batch of events
    bool writing;  // EPOLLOUT is armed while pending holds replies
    bool draining; // the stream cannot go on: the pending replies go out, then it closes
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

// The service thread's open connections, and the ones closed in the current batch of events,
// freed once no event of the batch can point at them.
TcpList active = {nullptr, nullptr};
TcpList waiting = {nullptr, nullptr};
TcpConnection *closed_in_batch = nullptr;

// A descriptor held back, so that a client can still be accepted when the process has no other.
int reserve_fd = -1;

std::atomic<TcpServiceState> service_state{TcpServiceState::STARTING};
std::atomic<int> bind_error{0};
std::atomic<uint16_t> bound_port{0};

std::atomic<int> configured_limit{TCP_MAX_CONNECTIONS};
std::atomic<int> configured_timeout_ms{TCP_INCOMPLETE_ADU_TIMEOUT_MS};
std::atomic<int> configured_retry_ms{TCP_BIND_RETRY_MS};

// The settings of the running thread.
int connection_limit = TCP_MAX_CONNECTIONS;
int64_t incomplete_timeout_ms = TCP_INCOMPLETE_ADU_TIMEOUT_MS;

std::atomic<int> open_count{0};
std::atomic<int> limit_in_force{TCP_MAX_CONNECTIONS};
std::atomic<uint64_t> evicted_count{0};
std::atomic<uint64_t> timed_out_count{0};
std::atomic<uint64_t> refused_count{0};

void set_state(TcpServiceState state) {
    service_state.store(state);
    service_state.notify_all();
}

int64_t monotonic_ms() {
    return monotonic_ns() / 1'000'000;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void list_remove(TcpList &list, TcpLink TcpConnection::*link, TcpConnection *connection) {
    TcpLink &l = connection->*link;
    if (l.previous != nullptr)
        (l.previous->*link).next = l.next;
    else
        list.head = l.next;
    if (l.next != nullptr)
        (l.next->*link).previous = l.previous;
    else
        list.tail = l.previous;
    l = {nullptr, nullptr};
}

void list_append(TcpList &list, TcpLink TcpConnection::*link, TcpConnection *connection) {
    connection->*link = {list.tail, nullptr};
    if (list.tail != nullptr)
        (list.tail->*link).next = connection;
    else
        list.head = connection;
    list.tail = connection;
}

// Starts the connection's wait (again) from now: for the rest of an ADU, or for its last flush.
void waiting_restart(TcpConnection *connection) {
    if (connection->in_waiting) list_remove(waiting, &TcpConnection::waiting, connection);
    list_append(waiting, &TcpConnection::waiting, connection);
    connection->in_waiting = true;
    connection->waiting_since_ms = monotonic_ms();
}

void waiting_end(TcpConnection *connection) {
    if (!connection->in_waiting) return;
    list_remove(waiting, &TcpConnection::waiting, connection);
    connection->in_waiting = false;
}

// An IPv6 socket on the any-address (IPv4 clients come in mapped where the system allows it); an
// IPv4 one where the kernel has no IPv6. Returns the descriptor, or -1 with the errno in
// bind_error; the report is printed when the errno differs from `reported`.
int listening_socket(uint16_t port, int reported) {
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
        const int error = errno;
        bind_error.store(error);
        if (error != reported) log_errno("err:");
        if (fd >= 0) close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        const int error = errno;
        bind_error.store(error);
        if (error != reported) log_line("create socket err.");
        close(fd);
        return -1;
    }
    // Port 0 leaves the choice to the system: the port is the one it bound.
    address_length = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &address_length) == 0)
        bound_port.store(ntohs(address.ss_family == AF_INET6
                                   ? reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port
                                   : reinterpret_cast<struct sockaddr_in *>(&address)->sin_port));
    return fd;
}

void watch(int epoll_fd, TcpConnection *connection, bool writing) {
    struct epoll_event event = {};
    event.events = (connection->draining ? 0u : EPOLLIN) | (writing ? EPOLLOUT : 0u);
    event.data.ptr = connection;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, connection->fd, &event);
    connection->writing = writing;
}

// Closes the connection now; its memory is freed after the current batch of events.
void connection_close(int epoll_fd, TcpConnection *connection) {
    if (connection->fd < 0) return;
    list_remove(active, &TcpConnection::activity, connection);
    waiting_end(connection);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, connection->fd, nullptr);
    close(connection->fd);
    connection->fd = -1;
    free(connection->pending);
    connection->pending = nullptr;
    connection->activity.next = closed_in_batch;
    closed_in_batch = connection;
    open_count.fetch_sub(1, std::memory_order_relaxed);
}

void free_closed() {
    while (closed_in_batch != nullptr) {
        TcpConnection *next = closed_in_batch->activity.next;
        free(closed_in_batch);
        closed_in_batch = next;
    }
}

// Closes the connection heard from the longest time ago, for a new client. False when there is none.
bool evict_idlest(int epoll_fd) {
    if (active.head == nullptr) return false;
    connection_close(epoll_fd, active.head);
    evicted_count.fetch_add(1, std::memory_order_relaxed);
    return true;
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

// One receive, its walk and its send. False when the connection is to be closed now: the peer
// closed it, it failed, or it leaves too many replies unread. A length no ADU can have ends the
// stream: the replies before it still go out, then the connection closes.
bool serve_receive(int epoll_fd, TcpConnection *connection) {
    TcpStream &stream = connection->stream;
    const ssize_t received = recv(connection->fd, stream.rx + stream.rx_length, tcp_stream_room(stream), 0);
    if (received == 0) return false;
    if (received < 0) return would_block(errno);
    list_remove(active, &TcpConnection::activity, connection);
    list_append(active, &TcpConnection::activity, connection);
    const uint16_t held_before = stream.rx_length;
    const TcpWalk walk = tcp_stream_receive(&stream, static_cast<uint16_t>(received), tcp_tx_buffer);
    if (walk.reply_length > 0 && !send_replies(epoll_fd, connection, tcp_tx_buffer, walk.reply_length))
        return false;
    if (walk.bad_length) {
        if (connection->pending_length == 0) return false;
        connection->draining = true;
        watch(epoll_fd, connection, true);
        waiting_restart(connection);
        return true;
    }
    // The time-out runs from the first byte of the ADU that is still incomplete.
    if (stream.rx_length == 0)
        waiting_end(connection);
    else if (!connection->in_waiting || walk.consumed > held_before)
        waiting_restart(connection);
    return true;
}

// Serves a new client; at the limit the connection idle the longest makes room. False when the
// client could not be taken in (it is closed).
bool admit(int epoll_fd, int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = TCP_KEEPALIVE_IDLE_S, interval = TCP_KEEPALIVE_INTERVAL_S, probes = TCP_KEEPALIVE_PROBES;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    if (open_count.load(std::memory_order_relaxed) >= connection_limit) evict_idlest(epoll_fd);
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
    list_append(active, &TcpConnection::activity, connection);
    open_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void reserve_open() {
    if (reserve_fd < 0) reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Out of descriptors: the reserve makes room for the waiting client, which is then served in place
// of the connection idle the longest, or closed at once when there is none, so that it never hangs
// in the backlog. False when nothing could be accepted this way.
bool accept_with_reserve(int epoll_fd, int listen_fd) {
    // Another thread may have taken the descriptor the reserve gave back last time: the connection
    // idle the longest makes room for the reserve, or no client could ever be accepted again.
    if (reserve_fd < 0 && evict_idlest(epoll_fd)) reserve_open();
    if (reserve_fd < 0) return false;
    close(reserve_fd);
    reserve_fd = -1;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        reserve_open();
        return would_block(errno) || errno == ECONNABORTED;
    }
    if (!evict_idlest(epoll_fd)) {
        close(fd);
        refused_count.fetch_add(1, std::memory_order_relaxed);
        reserve_open();
        return true;
    }
    reserve_open();
    admit(epoll_fd, fd);
    return true;
}

// Accepts the waiting clients. Returns false when accepting failed for want of resources that the
// reserve cannot give, so that the caller rests before trying again instead of spinning on a
// listening socket that stays ready.
bool accept_clients(int epoll_fd, int listen_fd) {
    reserve_open();
    for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (!admit(epoll_fd, fd)) return false;
            continue;
        }
        if (would_block(errno)) return true;
        if (errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && accept_with_reserve(epoll_fd, listen_fd)) continue;
        return false;
    }
    return true;
}

void serve_client(int epoll_fd, TcpConnection *connection, uint32_t events) {
    if (connection->fd < 0) return; // closed earlier in this batch
    if (connection->draining) {
        if (!flush_replies(epoll_fd, connection) || connection->pending_length == 0)
            connection_close(epoll_fd, connection);
        return;
    }
    if ((events & EPOLLOUT) && !flush_replies(epoll_fd, connection))
        return connection_close(epoll_fd, connection);
    // An error or hang-up is read too: the receive reports it, and the connection closes.
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !serve_receive(epoll_fd, connection))
        connection_close(epoll_fd, connection);
}

// Closes the connections whose wait has run out. Returns the milliseconds until the next one runs
// out, or -1 when none waits.
int close_timed_out(int epoll_fd) {
    const int64_t now = monotonic_ms();
    while (waiting.head != nullptr) {
        const int64_t left = waiting.head->waiting_since_ms + incomplete_timeout_ms - now;
        if (left > 0) return static_cast<int>(left);
        connection_close(epoll_fd, waiting.head);
        timed_out_count.fetch_add(1, std::memory_order_relaxed);
    }
    return -1;
}

// Takes the listening socket into the set or out of it; out of it, not even an error wakes the wait.
void listening_watch(int epoll_fd, int listen_fd, bool on) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = &listening_marker;
    epoll_ctl(epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd, &event);
}

// Binds the port, trying again every retry interval while it fails. Returns the listening socket,
// or -1 once a stop is requested.
int listening_socket_retrying() {
    int reported = 0;
    for (;;) {
        const int fd = listening_socket(board_modbus_tcp_port(), reported);
        if (fd >= 0) return fd;
        reported = bind_error.load();
        set_state(TcpServiceState::BIND_FAILED);
        if (stop_wait_us(static_cast<long>(configured_retry_ms.load()) * 1000)) return -1;
    }
}

int smaller_timeout(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

} // namespace

TcpServiceState tcp_service_state() {
    return service_state.load();
}

int tcp_service_bind_error() {
    return bind_error.load();
}

uint16_t tcp_service_port() {
    return bound_port.load();
}

TcpServiceState tcp_service_wait_change(TcpServiceState from) {
    service_state.wait(from);
    return service_state.load();
}

void tcp_service_set_max_connections(int limit) {
    configured_limit.store(limit < 1 ? 1 : limit);
}

void tcp_service_set_incomplete_timeout_ms(int milliseconds) {
    configured_timeout_ms.store(milliseconds);
}

void tcp_service_set_bind_retry_ms(int milliseconds) {
    configured_retry_ms.store(milliseconds);
}

TcpServiceCounters tcp_service_counters() {
    return {open_count.load(std::memory_order_relaxed), limit_in_force.load(std::memory_order_relaxed),
            evicted_count.load(std::memory_order_relaxed), timed_out_count.load(std::memory_order_relaxed),
            refused_count.load(std::memory_order_relaxed)};
}

void *tcp_service_thread(void *) {
    connection_limit = configured_limit.load();
    incomplete_timeout_ms = configured_timeout_ms.load();
    limit_in_force.store(connection_limit);
    evicted_count.store(0);
    timed_out_count.store(0);
    refused_count.store(0);
    bind_error.store(0);
    bound_port.store(0);
    const int listen_fd = listening_socket_retrying();
    if (listen_fd < 0) {
        set_state(TcpServiceState::ENDED);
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
    reserve_open();
    set_state(TcpServiceState::LISTENING);

    int64_t accept_resume_ms = -1; // while accepting rests: when it starts again
    struct epoll_event events[MAX_EVENTS];
    while (!stop_requested()) {
        int timeout = close_timed_out(epoll_fd);
        if (accept_resume_ms >= 0) {
            const int64_t left = accept_resume_ms - monotonic_ms();
            if (left <= 0) {
                listening_watch(epoll_fd, listen_fd, true);
                accept_resume_ms = -1;
            } else {
                timeout = smaller_timeout(timeout, static_cast<int>(left));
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
        free_closed();
    }
    while (active.head != nullptr)
        connection_close(epoll_fd, active.head);
    free_closed();
    if (reserve_fd >= 0) close(reserve_fd);
    reserve_fd = -1;
    close(listen_fd);
    close(epoll_fd);
    set_state(TcpServiceState::ENDED);
    return nullptr;
}
