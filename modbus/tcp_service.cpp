// The Modbus TCP service: the listening socket, the clients' non-blocking sockets and their output
// queues, served by one thread through one epoll set.
#include "modbus/tcp_service.h"

#include "core/log.h"
#include "core/monotonic.h"
#include "core/stop.h"
#include "modbus/tcp_socket.h"
#include "modbus/tcp_stream.h"
#include "platform/board.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MAX_EVENTS = 32;
// Accepts per readiness of the listening socket, so a burst of connections cannot starve the clients.
constexpr int ACCEPTS_PER_EVENT = 32;
// How long accepting rests after a failure that the reserve descriptor cannot help.
constexpr int ACCEPT_RETRY_MS = 100;
// Replies a client may leave unread, in the service's queue and the kernel's send buffer together;
// one more byte closes it.
constexpr size_t PENDING_CAPACITY = 65536;
// The kernel refuses part of a send before its own share passes the bound, and the bound is checked
// then.
static_assert(2 * TCP_CONNECTION_SEND_BUFFER < PENDING_CAPACITY);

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
    TcpLink activity; // in active (the least recently heard from first) or in newcomers (the oldest first)
    TcpLink waiting;  // connections with an incomplete ADU or a last flush, the oldest first
    bool in_waiting;
    int64_t waiting_since_ms;
    int fd;        // -1 once closed, until the connection is freed after its batch of events
    bool proven;   // it has sent a whole ADU: in active, no longer in newcomers
    bool writing;  // EPOLLOUT is armed while pending holds replies
    bool draining; // the stream cannot go on: the pending replies go out, then it closes
    uint8_t *pending;
    size_t pending_start;
    size_t pending_length;
    TcpStream stream;
};

struct TcpSettings {
    int max_connections;
    int max_newcomers;
    int64_t incomplete_timeout_ms;
    int bind_retry_ms;
};

// What the setters ask of the next service thread, which takes it when it starts.
struct TcpRequestedSettings {
    std::atomic<int> max_connections{TCP_MAX_CONNECTIONS};
    std::atomic<int> incomplete_timeout_ms{TCP_INCOMPLETE_ADU_TIMEOUT_MS};
    std::atomic<int> bind_retry_ms{TCP_BIND_RETRY_MS};
};
TcpRequestedSettings requested;

// Where the service stands and what it counted: written by the service thread, read by the status
// calls from any thread.
struct TcpServiceStatus {
    std::atomic<TcpServiceState> state{TcpServiceState::STARTING};
    std::atomic<int> bind_error{0};
    std::atomic<uint16_t> port{0};
    std::atomic<int> open{0};
    std::atomic<int> limit{TCP_MAX_CONNECTIONS}; // the running thread's max_connections
    std::atomic<uint64_t> evicted{0};
    std::atomic<uint64_t> newcomers_evicted{0};
    std::atomic<uint64_t> timed_out{0};
    std::atomic<uint64_t> refused{0};
};
TcpServiceStatus status;

// The running service, on its thread's stack: the settings it took, its descriptors, its
// connections and the replies to the receive being served.
struct TcpService {
    TcpSettings settings;
    int epoll_fd;
    int listen_fd;
    // A descriptor held back, so that a client can still be accepted when the process has no other.
    int reserve_fd;
    TcpList active;    // connections that have sent a whole ADU
    TcpList newcomers; // connections that have not yet
    int proven;        // in active
    int new_count;     // in newcomers
    TcpList waiting;
    // Closed in the current batch of events; freed once no event of the batch can point at them.
    TcpConnection *closed_in_batch;
    // The event data that marks the listening socket, and the stop request.
    char listening_marker;
    char stop_marker;
    uint8_t tx[TCP_REPLY_CAPACITY];
};

void set_state(TcpServiceState state) {
    status.state.store(state);
    status.state.notify_all();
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
void waiting_restart(TcpService &service, TcpConnection *connection) {
    if (connection->in_waiting) list_remove(service.waiting, &TcpConnection::waiting, connection);
    list_append(service.waiting, &TcpConnection::waiting, connection);
    connection->in_waiting = true;
    connection->waiting_since_ms = monotonic_ms();
}

void waiting_end(TcpService &service, TcpConnection *connection) {
    if (!connection->in_waiting) return;
    list_remove(service.waiting, &TcpConnection::waiting, connection);
    connection->in_waiting = false;
}

void watch(TcpService &service, TcpConnection *connection, bool writing) {
    struct epoll_event event = {};
    event.events = (connection->draining ? 0u : EPOLLIN) | (writing ? EPOLLOUT : 0u);
    event.data.ptr = connection;
    epoll_ctl(service.epoll_fd, EPOLL_CTL_MOD, connection->fd, &event);
    connection->writing = writing;
}

// Closes the connection now; its memory is freed after the current batch of events.
void connection_close(TcpService &service, TcpConnection *connection) {
    if (connection->fd < 0) return;
    if (connection->proven) {
        list_remove(service.active, &TcpConnection::activity, connection);
        --service.proven;
    } else {
        list_remove(service.newcomers, &TcpConnection::activity, connection);
        --service.new_count;
    }
    waiting_end(service, connection);
    epoll_ctl(service.epoll_fd, EPOLL_CTL_DEL, connection->fd, nullptr);
    close(connection->fd);
    connection->fd = -1;
    free(connection->pending);
    connection->pending = nullptr;
    connection->activity.next = service.closed_in_batch;
    service.closed_in_batch = connection;
    status.open.fetch_sub(1, std::memory_order_relaxed);
}

// Makes the coming close of a client that does not read reset the connection: the kernel drops
// the replies it still holds at once, instead of keeping them for a peer that may never take them.
void reset_on_close(int fd) {
    const struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void free_closed(TcpService &service) {
    while (service.closed_in_batch != nullptr) {
        TcpConnection *next = service.closed_in_batch->activity.next;
        free(service.closed_in_batch);
        service.closed_in_batch = next;
    }
}

// Closes the connection that has sent a whole ADU and was heard from the longest time ago, for one
// that has just sent its first. False when there is none.
bool evict_idlest(TcpService &service) {
    if (service.active.head == nullptr) return false;
    connection_close(service, service.active.head);
    status.evicted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Closes the oldest connection that has not sent a whole ADU yet, for a new client: newcomers make
// room among themselves only. False when there is none.
bool evict_oldest_newcomer(TcpService &service) {
    if (service.newcomers.head == nullptr) return false;
    connection_close(service, service.newcomers.head);
    status.newcomers_evicted.fetch_add(1, std::memory_order_relaxed);
    status.evicted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void reserve_open(TcpService &service) {
    if (service.reserve_fd < 0) service.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The connection has sent its first whole ADU: past the limit, or holding the reserve's descriptor,
// it takes the place of the connection idle the longest.
void promote(TcpService &service, TcpConnection *connection) {
    list_remove(service.newcomers, &TcpConnection::activity, connection);
    --service.new_count;
    if (service.proven >= service.settings.max_connections || service.reserve_fd < 0) {
        evict_idlest(service);
        reserve_open(service);
    }
    connection->proven = true;
    list_append(service.active, &TcpConnection::activity, connection);
    ++service.proven;
}

// Queues what the socket did not take. False when the client would then leave more than
// PENDING_CAPACITY unread, counting what the kernel still holds of earlier replies.
bool queue_replies(TcpService &service, TcpConnection *connection, const uint8_t *bytes, size_t count) {
    if (tcp_unacknowledged(connection->fd) + connection->pending_length + count > PENDING_CAPACITY) {
        reset_on_close(connection->fd);
        return false;
    }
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
    if (!connection->writing) watch(service, connection, true);
    return true;
}

// Sends the replies of one receive in one send, behind any replies still queued. False when the
// connection is to be closed.
bool send_replies(TcpService &service, TcpConnection *connection, const uint8_t *bytes, size_t count) {
    if (connection->pending_length == 0) {
        const ssize_t sent = send(connection->fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0 && !would_block(errno)) return false;
        if (sent > 0) {
            bytes += sent;
            count -= static_cast<size_t>(sent);
        }
        if (count == 0) return true;
    }
    return queue_replies(service, connection, bytes, count);
}

bool flush_replies(TcpService &service, TcpConnection *connection) {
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
    watch(service, connection, false);
    return true;
}

// One receive, its walk and its send. False when the connection is to be closed now: the peer
// closed it, it failed, or it leaves too many replies unread. A length no ADU can have ends the
// stream: the replies before it still go out, then the connection closes.
bool serve_receive(TcpService &service, TcpConnection *connection) {
    TcpStream &stream = connection->stream;
    const ssize_t received = recv(connection->fd, stream.rx + stream.rx_length, tcp_stream_room(stream), 0);
    if (received == 0) return false;
    if (received < 0) return would_block(errno);
    if (connection->proven) {
        list_remove(service.active, &TcpConnection::activity, connection);
        list_append(service.active, &TcpConnection::activity, connection);
    }
    const uint16_t held_before = stream.rx_length;
    // The walk moves the rest of the receive over the ADUs it answers: a trace keeps them first.
    const bool tracing = board_trace_on();
    uint8_t traced[TCP_RX_BUFFER_SIZE];
    if (tracing) std::memcpy(traced, stream.rx, held_before + static_cast<size_t>(received));
    const TcpWalk walk = tcp_stream_receive(&stream, static_cast<uint16_t>(received), service.tx);
    if (tracing) board_trace_modbus_tcp(connection->fd, traced, walk.consumed, service.tx, walk.reply_length);
    if (!connection->proven && walk.consumed > 0) promote(service, connection);
    if (walk.reply_length > 0 && !send_replies(service, connection, service.tx, walk.reply_length))
        return false;
    if (walk.bad_length) {
        if (connection->pending_length == 0) return false;
        connection->draining = true;
        watch(service, connection, true);
        waiting_restart(service, connection);
        return true;
    }
    // The time-out runs from the first byte of the ADU that is still incomplete.
    if (stream.rx_length == 0)
        waiting_end(service, connection);
    else if (!connection->in_waiting || walk.consumed > held_before)
        waiting_restart(service, connection);
    return true;
}

// Serves a new client; at the newcomers' own limit the oldest of them makes room. False when the
// client could not be taken in (it is closed).
bool admit(TcpService &service, int fd) {
    tcp_client_options(fd);
    if (service.new_count >= service.settings.max_newcomers) evict_oldest_newcomer(service);
    auto *connection = static_cast<TcpConnection *>(calloc(1, sizeof(TcpConnection)));
    if (connection == nullptr) {
        close(fd);
        return false;
    }
    connection->fd = fd;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = connection;
    if (epoll_ctl(service.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        free(connection);
        return false;
    }
    list_append(service.newcomers, &TcpConnection::activity, connection);
    ++service.new_count;
    status.open.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Out of descriptors: the reserve makes room for the waiting client. It takes the place of the oldest
// newcomer; with none, it takes the reserve's own descriptor, and the connection idle the longest
// makes room only once the client has sent a whole ADU (promote); with no connection at all, it is
// closed at once, so that it never hangs in the backlog. False when nothing could be accepted this
// way.
bool accept_with_reserve(TcpService &service) {
    // The reserve is still spent on a client that never sent a whole ADU (or another thread took the
    // descriptor it gave back): the oldest newcomer makes room for it, or no client could ever be
    // accepted again.
    if (service.reserve_fd < 0 && evict_oldest_newcomer(service)) reserve_open(service);
    if (service.reserve_fd < 0) return false;
    close(service.reserve_fd);
    service.reserve_fd = -1;
    const int fd = accept4(service.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        reserve_open(service);
        return would_block(errno) || errno == ECONNABORTED;
    }
    if (evict_oldest_newcomer(service)) {
        reserve_open(service);
    } else if (service.proven == 0) {
        close(fd);
        status.refused.fetch_add(1, std::memory_order_relaxed);
        reserve_open(service);
        return true;
    }
    admit(service, fd);
    return true;
}

// Accepts the waiting clients. Returns false when accepting failed for want of resources that the
// reserve cannot give, so that the caller rests before trying again instead of spinning on a
// listening socket that stays ready.
bool accept_clients(TcpService &service) {
    reserve_open(service);
    for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
        const int fd = accept4(service.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (!admit(service, fd)) return false;
            continue;
        }
        if (would_block(errno)) return true;
        if (errno == ECONNABORTED) continue;
        // Out of descriptors, accept fails whether a client waits or not: only the first accept of a
        // readiness knows that one does. The others wait for the next readiness.
        if ((errno == EMFILE || errno == ENFILE) && i > 0) return true;
        if ((errno == EMFILE || errno == ENFILE) && accept_with_reserve(service)) continue;
        return false;
    }
    return true;
}

void serve_client(TcpService &service, TcpConnection *connection, uint32_t events) {
    if (connection->fd < 0) return; // closed earlier in this batch
    if (connection->draining) {
        if (!flush_replies(service, connection) || connection->pending_length == 0)
            connection_close(service, connection);
        return;
    }
    if ((events & EPOLLOUT) && !flush_replies(service, connection))
        return connection_close(service, connection);
    // An error or hang-up is read too: the receive reports it, and the connection closes.
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !serve_receive(service, connection))
        connection_close(service, connection);
}

// Closes the connections whose wait has run out. Returns the milliseconds until the next one runs
// out, or -1 when none waits.
int close_timed_out(TcpService &service) {
    const int64_t now = monotonic_ms();
    while (service.waiting.head != nullptr) {
        const int64_t left =
            service.waiting.head->waiting_since_ms + service.settings.incomplete_timeout_ms - now;
        if (left > 0) return static_cast<int>(left);
        connection_close(service, service.waiting.head);
        status.timed_out.fetch_add(1, std::memory_order_relaxed);
    }
    return -1;
}

// Takes the listening socket into the set or out of it; out of it, not even an error wakes the wait.
void listening_watch(TcpService &service, bool on) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = &service.listening_marker;
    epoll_ctl(service.epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, service.listen_fd, &event);
}

// Binds the port, trying again every retry interval while it fails. Returns the listening socket,
// or -1 once a stop is requested.
int listening_socket_retrying(const TcpService &service) {
    int reported = 0;
    for (;;) {
        int error = 0;
        uint16_t bound = 0;
        const int fd = tcp_listening_socket(board_modbus_tcp_port(), reported, &error, &bound);
        if (fd >= 0) {
            status.port.store(bound);
            return fd;
        }
        status.bind_error.store(error);
        reported = error;
        set_state(TcpServiceState::BIND_FAILED);
        if (stop_wait_us(static_cast<long>(service.settings.bind_retry_ms) * 1000)) return -1;
    }
}

int smaller_timeout(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

// Serves until a stop is requested, then closes every client.
void serve(TcpService &service) {
    int64_t accept_resume_ms = -1; // while accepting rests: when it starts again
    struct epoll_event events[MAX_EVENTS];
    while (!stop_requested()) {
        int timeout = close_timed_out(service);
        if (accept_resume_ms >= 0) {
            const int64_t left = accept_resume_ms - monotonic_ms();
            if (left <= 0) {
                listening_watch(service, true);
                accept_resume_ms = -1;
            } else {
                timeout = smaller_timeout(timeout, static_cast<int>(left));
            }
        }
        const int ready = epoll_wait(service.epoll_fd, events, MAX_EVENTS, timeout);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == &service.stop_marker) continue;
            if (events[i].data.ptr == &service.listening_marker) {
                if (!accept_clients(service)) {
                    listening_watch(service, false);
                    accept_resume_ms = monotonic_ms() + ACCEPT_RETRY_MS;
                }
                continue;
            }
            serve_client(service, static_cast<TcpConnection *>(events[i].data.ptr), events[i].events);
        }
        free_closed(service);
    }
    while (service.active.head != nullptr)
        connection_close(service, service.active.head);
    while (service.newcomers.head != nullptr)
        connection_close(service, service.newcomers.head);
    free_closed(service);
}

} // namespace

TcpServiceState tcp_service_state() {
    return status.state.load();
}

int tcp_service_bind_error() {
    return status.bind_error.load();
}

uint16_t tcp_service_port() {
    return status.port.load();
}

TcpServiceState tcp_service_wait_change(TcpServiceState from) {
    status.state.wait(from);
    return status.state.load();
}

void tcp_service_set_max_connections(int limit) {
    requested.max_connections.store(limit < 1 ? 1 : limit);
}

void tcp_service_set_incomplete_timeout_ms(int milliseconds) {
    requested.incomplete_timeout_ms.store(milliseconds);
}

void tcp_service_set_bind_retry_ms(int milliseconds) {
    requested.bind_retry_ms.store(milliseconds);
}

TcpServiceCounters tcp_service_counters() {
    const auto relaxed = std::memory_order_relaxed;
    return {status.open.load(relaxed),      status.limit.load(relaxed),
            status.evicted.load(relaxed),   status.newcomers_evicted.load(relaxed),
            status.timed_out.load(relaxed), status.refused.load(relaxed)};
}

void *tcp_service_thread(void *) {
    TcpService service = {};
    const int limit = requested.max_connections.load();
    service.settings = {limit, tcp_newcomer_limit(limit), requested.incomplete_timeout_ms.load(),
                        requested.bind_retry_ms.load()};
    service.reserve_fd = -1;
    status.limit.store(service.settings.max_connections);
    status.evicted.store(0);
    status.newcomers_evicted.store(0);
    status.timed_out.store(0);
    status.refused.store(0);
    status.bind_error.store(0);
    status.port.store(0);
    service.listen_fd = listening_socket_retrying(service);
    if (service.listen_fd < 0) {
        set_state(TcpServiceState::ENDED);
        return nullptr;
    }
    service.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (service.epoll_fd < 0) {
        log_line("create epoll err.");
        close(service.listen_fd);
        set_state(TcpServiceState::ENDED);
        return nullptr;
    }
    listening_watch(service, true);
    struct epoll_event stop_event = {};
    stop_event.events = EPOLLIN;
    stop_event.data.ptr = &service.stop_marker;
    if (stop_fd() >= 0) epoll_ctl(service.epoll_fd, EPOLL_CTL_ADD, stop_fd(), &stop_event);
    reserve_open(service);
    set_state(TcpServiceState::LISTENING);

    serve(service);

    if (service.reserve_fd >= 0) close(service.reserve_fd);
    close(service.listen_fd);
    close(service.epoll_fd);
    set_state(TcpServiceState::ENDED);
    return nullptr;
}
