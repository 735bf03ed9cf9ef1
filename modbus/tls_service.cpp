// The Modbus TCP Security service: the listening socket, the clients' non-blocking sockets with
// their TLS state and output queues, served by one thread through one epoll set.
#include "modbus/tls_service.h"

#include "core/log.h"
#include "core/monotonic.h"
#include "core/stop.h"
#include "modbus/refusal_log.h"
#include "modbus/tcp_socket.h"
#include "modbus/tcp_stream.h"
#include "modbus/tls_context.h"
#include "modbus/tls_rights.h"
#include "platform/board.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MAX_EVENTS = 32;
constexpr int ACCEPTS_PER_EVENT = 32;
constexpr int ACCEPT_RETRY_MS = 100;
// Records read for one connection per event, so that one busy master cannot starve the others;
// a connection with decrypted bytes left is served again on the next turn.
constexpr int READS_PER_EVENT = 16;
// Replies a client may leave unread, in the service's queue and the kernel's send buffer together.
constexpr size_t PENDING_CAPACITY = 65536;
static_assert(2 * TCP_CONNECTION_SEND_BUFFER < PENDING_CAPACITY);
constexpr int REASON_SIZE = 256;
// Connections closed before the heap's free memory is handed back.
constexpr int64_t TRIM_AFTER_CLOSES = 64;

struct TlsConnection;

struct TlsLink {
    TlsConnection *previous, *next;
};
struct TlsList {
    TlsConnection *head, *tail;
};

struct TlsConnection {
    TlsLink activity; // authenticated masters, the least recently heard from first
    TlsLink waiting;  // in its handshake, or with an incomplete ADU or a last flush: the oldest first
    bool in_waiting;
    int64_t waiting_since_ms;
    TlsConnection *backlog_next; // in the backlog: decrypted bytes still to be read
    bool in_backlog;
    int fd; // -1 once closed, until the connection is freed after its batch of events
    SSL *ssl;
    bool handshaking;
    bool want_write; // the TLS layer waits for the socket to take more
    bool writing;    // EPOLLOUT is armed
    bool draining;   // the stream cannot go on: the pending replies go out, then it closes
    bool failed;     // a fatal TLS error or a reset: it closes without a close_notify
    char role[TLS_ROLE_NAME_MAX + 1];
    char peer[TCP_PEER_ADDRESS_SIZE];
    uint8_t rights;
    uint8_t *pending;
    size_t pending_start;
    size_t pending_length;
    TcpStream stream;
};

struct TlsSettings {
    int max_connections;
    int max_handshakes;
    int64_t handshake_timeout_ms;
    int64_t incomplete_timeout_ms;
};

struct TlsRequestedSettings {
    std::atomic<int> max_connections{TLS_MAX_CONNECTIONS};
};
TlsRequestedSettings requested;

// Refusals by role: a small table, written on refusals only, which are rare.
struct RoleRefusals {
    char role[TLS_ROLE_NAME_MAX + 1];
    uint64_t count;
};
struct RefusalTable {
    std::mutex mutex;
    RoleRefusals rows[TLS_ROLES_MAX + 1];
    size_t count;
    uint64_t others; // roles beyond the table's room
};
RefusalTable refusals;

struct TlsServiceStatus {
    std::atomic<TlsServiceState> state{TlsServiceState::STARTING};
    std::atomic<uint16_t> port{0};
    std::atomic<bool> plain_port{true};
    std::atomic<int> open{0};
    std::atomic<int> limit{TLS_MAX_CONNECTIONS};
    std::atomic<uint64_t> evicted{0};
    std::atomic<uint64_t> handshakes_evicted{0};
    std::atomic<uint64_t> timed_out{0};
    std::atomic<uint64_t> handshake_timed_out{0};
    std::atomic<uint64_t> handshake_failed{0};
    std::atomic<uint64_t> resumed{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> reloads{0};
    std::mutex reason_mutex;
    char reason[REASON_SIZE];
};
TlsServiceStatus status;

// The reload request: an eventfd the service watches, made once and never closed, so that a signal
// handler may write to it at any time.
std::atomic<int> reload_fd{-1};

int reload_descriptor() {
    int fd = reload_fd.load();
    if (fd >= 0) return fd;
    const int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) return -1;
    if (!reload_fd.compare_exchange_strong(fd, made)) {
        close(made);
        return fd;
    }
    return made;
}

struct TlsService {
    TlsSettings settings;
    SSL_CTX *context;
    TlsRoles roles;
    int epoll_fd;
    int listen_fd;
    int reserve_fd;
    TlsList active;     // authenticated masters, the least recently heard from first
    TlsList handshakes; // connections in their handshake, the oldest first
    int masters;        // in active
    int handshaking;    // in handshakes
    int64_t closed_since_trim;
    TlsList waiting; // connections with an incomplete ADU or a last flush, the oldest first
    TlsConnection *backlog;
    TlsConnection *closed_in_batch;
    RefusalLog refusal_log;
    char listening_marker;
    char stop_marker;
    char reload_marker;
    uint8_t tx[TCP_REPLY_CAPACITY];
};

void set_state(TlsServiceState state) {
    status.state.store(state);
    status.state.notify_all();
}

void set_reason(const char *reason) {
    std::lock_guard lock(status.reason_mutex);
    snprintf(status.reason, sizeof status.reason, "%s", reason);
}

int64_t monotonic_ms() {
    return monotonic_ns() / 1'000'000;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void list_remove(TlsList &list, TlsLink TlsConnection::*link, TlsConnection *connection) {
    TlsLink &l = connection->*link;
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

void list_append(TlsList &list, TlsLink TlsConnection::*link, TlsConnection *connection) {
    connection->*link = {list.tail, nullptr};
    if (list.tail != nullptr)
        (list.tail->*link).next = connection;
    else
        list.head = connection;
    list.tail = connection;
}

// The list the connection's wait belongs to: its handshake's, or the ADU's.
TlsList &wait_list(TlsService &service, TlsConnection *connection) {
    return connection->handshaking ? service.handshakes : service.waiting;
}

void waiting_restart(TlsService &service, TlsConnection *connection) {
    TlsList &list = wait_list(service, connection);
    if (connection->in_waiting) list_remove(list, &TlsConnection::waiting, connection);
    list_append(list, &TlsConnection::waiting, connection);
    connection->in_waiting = true;
    connection->waiting_since_ms = monotonic_ms();
}

void waiting_end(TlsService &service, TlsConnection *connection) {
    if (!connection->in_waiting) return;
    list_remove(wait_list(service, connection), &TlsConnection::waiting, connection);
    connection->in_waiting = false;
}

void watch(TlsService &service, TlsConnection *connection) {
    const bool writing = connection->want_write || connection->pending_length > 0;
    struct epoll_event event = {};
    event.events = (connection->draining ? 0u : EPOLLIN) | (writing ? EPOLLOUT : 0u);
    event.data.ptr = connection;
    epoll_ctl(service.epoll_fd, EPOLL_CTL_MOD, connection->fd, &event);
    connection->writing = writing;
}

void connection_close(TlsService &service, TlsConnection *connection) {
    if (connection->fd < 0) return;
    if (connection->handshaking) {
        --service.handshaking;
    } else {
        list_remove(service.active, &TlsConnection::activity, connection);
        --service.masters;
    }
    waiting_end(service, connection);
    epoll_ctl(service.epoll_fd, EPOLL_CTL_DEL, connection->fd, nullptr);
    // A close of the board's own choosing (a bad header, a time-out, an eviction, the stop) says so
    // with a close_notify, so that the master can tell it from a cut connection. Never waited for.
    if (!connection->handshaking && !connection->failed) {
        SSL_shutdown(connection->ssl);
        ERR_clear_error();
    }
    SSL_free(connection->ssl);
    connection->ssl = nullptr;
    close(connection->fd);
    connection->fd = -1;
    free(connection->pending);
    connection->pending = nullptr;
    connection->activity.next = service.closed_in_batch;
    service.closed_in_batch = connection;
    ++service.closed_since_trim;
    status.open.fetch_sub(1, std::memory_order_relaxed);
}

void reset_on_close(int fd) {
    const struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void free_closed(TlsService &service) {
    while (service.closed_in_batch != nullptr) {
        TlsConnection *next = service.closed_in_batch->activity.next;
        free(service.closed_in_batch);
        service.closed_in_batch = next;
    }
}

void reserve_open(TlsService &service) {
    if (service.reserve_fd < 0) service.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Closes the authenticated master heard from the longest time ago, for a master that has just
// authenticated. False when there is none.
bool evict_idlest(TlsService &service) {
    if (service.active.head == nullptr) return false;
    connection_close(service, service.active.head);
    status.evicted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Closes the connection the longest in its handshake, for a new client: handshakes make room
// among themselves only. False when there is none.
bool evict_oldest_handshake(TlsService &service) {
    if (service.handshakes.head == nullptr) return false;
    connection_close(service, service.handshakes.head);
    status.handshakes_evicted.fetch_add(1, std::memory_order_relaxed);
    status.evicted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void count_refusal(const char *role) {
    std::lock_guard lock(refusals.mutex);
    for (size_t i = 0; i < refusals.count; ++i)
        if (strcmp(refusals.rows[i].role, role) == 0) {
            ++refusals.rows[i].count;
            return;
        }
    if (refusals.count == std::size(refusals.rows)) {
        ++refusals.others;
        return;
    }
    RoleRefusals &row = refusals.rows[refusals.count++];
    snprintf(row.role, sizeof row.role, "%s", role);
    row.count = 1;
}

void log_refusal_line(void *, const char *line) {
    log_line(line);
}

struct RightsGate {
    TlsService *service;
    TlsConnection *connection;
};

// The gate of every request on this port: what the request needs against what the role grants.
// Every refusal is counted; the lines are bounded per role and peer (modbus/refusal_log.h).
uint8_t check_rights(const void *context, const uint8_t *request, uint16_t length) {
    const auto *gate = static_cast<const RightsGate *>(context);
    TlsConnection *connection = gate->connection;
    const uint8_t needed = tls_request_rights(request, length);
    if ((needed & ~connection->rights) == 0) return 0;
    count_refusal(connection->role);
    refusal_log_note(gate->service->refusal_log, connection->role, connection->peer, request[1],
                     monotonic_ms(), log_refusal_line, nullptr);
    return TLS_REFUSAL_EXCEPTION;
}

// Queues what the TLS layer did not take. False when the client would then leave more than
// PENDING_CAPACITY unread, counting what the kernel still holds.
bool queue_replies(TlsConnection *connection, const uint8_t *bytes, size_t count) {
    if (tcp_unacknowledged(connection->fd) + connection->pending_length + count > PENDING_CAPACITY) {
        reset_on_close(connection->fd);
        connection->failed = true;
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
    return true;
}

// Writes bytes through the TLS layer until it takes no more. Returns how many it took, or -1 when
// the connection failed. A write it could not finish is retried later with the same bytes first,
// as the layer requires.
ssize_t tls_write_some(TlsConnection *connection, const uint8_t *bytes, size_t count) {
    size_t written = 0;
    while (written < count) {
        const int chunk = static_cast<int>(count - written < 16384 ? count - written : 16384);
        const int n = SSL_write(connection->ssl, bytes + written, chunk);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        const int error = SSL_get_error(connection->ssl, n);
        if (error == SSL_ERROR_WANT_WRITE) {
            connection->want_write = true;
            break;
        }
        if (error == SSL_ERROR_WANT_READ) break;
        ERR_clear_error();
        connection->failed = true;
        return -1;
    }
    return static_cast<ssize_t>(written);
}

bool send_replies(TlsConnection *connection, const uint8_t *bytes, size_t count) {
    if (connection->pending_length == 0) {
        const ssize_t written = tls_write_some(connection, bytes, count);
        if (written < 0) return false;
        bytes += written;
        count -= static_cast<size_t>(written);
        if (count == 0) return true;
    }
    return queue_replies(connection, bytes, count);
}

bool flush_replies(TlsConnection *connection) {
    if (connection->pending_length == 0) return true;
    const ssize_t written = tls_write_some(connection, connection->pending + connection->pending_start,
                                           connection->pending_length);
    if (written < 0) return false;
    connection->pending_start += static_cast<size_t>(written);
    connection->pending_length -= static_cast<size_t>(written);
    if (connection->pending_length == 0) {
        free(connection->pending);
        connection->pending = nullptr;
        connection->pending_start = 0;
    }
    return true;
}

// Answers the count bytes just decrypted into the stream. False when the connection is to be
// closed now.
bool serve_received(TlsService &service, TlsConnection *connection, uint16_t count) {
    // Idle means not heard from, as on the plain port: only received bytes refresh the master.
    list_remove(service.active, &TlsConnection::activity, connection);
    list_append(service.active, &TlsConnection::activity, connection);
    TcpStream &stream = connection->stream;
    const uint16_t held_before = stream.rx_length;
    const bool tracing = board_trace_on();
    uint8_t traced[TCP_RX_BUFFER_SIZE];
    if (tracing) std::memcpy(traced, stream.rx, held_before + static_cast<size_t>(count));
    const RightsGate rights_gate = {&service, connection};
    const TcpRequestGate gate = {check_rights, &rights_gate};
    const TcpWalk walk = tcp_stream_receive(&stream, count, service.tx, &gate);
    if (tracing) board_trace_modbus_tcp(connection->fd, traced, walk.consumed, service.tx, walk.reply_length);
    if (walk.reply_length > 0 && !send_replies(connection, service.tx, walk.reply_length)) return false;
    if (walk.bad_length) {
        if (connection->pending_length == 0) return false;
        connection->draining = true;
        waiting_restart(service, connection);
        return true;
    }
    if (stream.rx_length == 0)
        waiting_end(service, connection);
    else if (!connection->in_waiting || walk.consumed > held_before)
        waiting_restart(service, connection);
    return true;
}

void backlog_add(TlsService &service, TlsConnection *connection) {
    if (connection->in_backlog) return;
    connection->in_backlog = true;
    connection->backlog_next = service.backlog;
    service.backlog = connection;
}

// Reads and answers what the TLS layer has, up to READS_PER_EVENT records. False when the
// connection is to be closed now.
bool serve_reads(TlsService &service, TlsConnection *connection) {
    for (int i = 0; i < READS_PER_EVENT; ++i) {
        TcpStream &stream = connection->stream;
        const int n = SSL_read(connection->ssl, stream.rx + stream.rx_length, tcp_stream_room(stream));
        if (n > 0) {
            if (!serve_received(service, connection, static_cast<uint16_t>(n))) return false;
            if (connection->draining) return true;
            // Nothing decrypted or read ahead is left: the socket's readiness says when more comes,
            // without a read that would only find it empty.
            if (SSL_pending(connection->ssl) == 0 && SSL_has_pending(connection->ssl) == 0) return true;
            continue;
        }
        const int error = SSL_get_error(connection->ssl, n);
        if (error == SSL_ERROR_WANT_READ) return true;
        if (error == SSL_ERROR_WANT_WRITE) {
            connection->want_write = true;
            return true;
        }
        ERR_clear_error();
        // The master's own close_notify is answered with the board's; anything else was fatal.
        connection->failed = error != SSL_ERROR_ZERO_RETURN;
        return false;
    }
    if (SSL_pending(connection->ssl) > 0 || SSL_has_pending(connection->ssl) == 1)
        backlog_add(service, connection);
    return true;
}

// The handshake is done: the master's role and rights. Past the limit of masters, it takes the place
// of the one idle the longest.
void handshake_done(TlsService &service, TlsConnection *connection) {
    waiting_end(service, connection);
    connection->handshaking = false;
    --service.handshaking;
    if (service.masters >= service.settings.max_connections || service.reserve_fd < 0) {
        evict_idlest(service);
        reserve_open(service);
    }
    list_append(service.active, &TlsConnection::activity, connection);
    ++service.masters;
    tls_peer_role(connection->ssl, connection->role);
    connection->rights = tls_roles_rights(service.roles, connection->role);
    if (SSL_session_reused(connection->ssl) == 1) status.resumed.fetch_add(1, std::memory_order_relaxed);
}

// One step of the handshake. False when it failed and the connection is to be closed.
bool step_handshake(TlsService &service, TlsConnection *connection) {
    const int result = SSL_accept(connection->ssl);
    if (result == 1) {
        handshake_done(service, connection);
        return true;
    }
    const int error = SSL_get_error(connection->ssl, result);
    if (error == SSL_ERROR_WANT_READ) return true;
    if (error == SSL_ERROR_WANT_WRITE) {
        connection->want_write = true;
        return true;
    }
    ERR_clear_error();
    status.handshake_failed.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Serves one connection's readiness, or its turn in the backlog. False when it is to be closed.
bool serve_connection(TlsService &service, TlsConnection *connection) {
    connection->want_write = false;
    if (connection->handshaking) {
        if (!step_handshake(service, connection)) return false;
        if (connection->handshaking) return true;
    }
    if (!flush_replies(connection)) return false;
    if (connection->draining) return connection->pending_length > 0;
    return serve_reads(service, connection);
}

void serve_client(TlsService &service, TlsConnection *connection) {
    if (connection->fd < 0) return; // closed earlier in this batch
    if (!serve_connection(service, connection)) return connection_close(service, connection);
    const bool writing = connection->want_write || connection->pending_length > 0;
    if (writing != connection->writing || connection->draining) watch(service, connection);
}

// Serves a new client in its handshake; at the handshakes' own limit the oldest of them makes room.
bool admit(TlsService &service, int fd) {
    tcp_client_options(fd);
    if (service.handshaking >= service.settings.max_handshakes) evict_oldest_handshake(service);
    auto *connection = static_cast<TlsConnection *>(calloc(1, sizeof(TlsConnection)));
    SSL *ssl = connection != nullptr ? SSL_new(service.context) : nullptr;
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        free(connection);
        close(fd);
        return false;
    }
    connection->fd = fd;
    connection->ssl = ssl;
    connection->handshaking = true;
    tcp_peer_address(fd, connection->peer, sizeof connection->peer);
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = connection;
    if (epoll_ctl(service.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        SSL_free(ssl);
        close(fd);
        free(connection);
        return false;
    }
    waiting_restart(service, connection);
    ++service.handshaking;
    status.open.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Out of descriptors: as on the plain port, the reserve makes room for the waiting client. It takes
// the place of the oldest handshake; with none, it takes the reserve's own descriptor, and a master
// makes room only once it has authenticated (handshake_done); with no connection at all, it is
// closed at once, so that it never hangs in the backlog.
bool accept_with_reserve(TlsService &service) {
    if (service.reserve_fd < 0 && evict_oldest_handshake(service)) reserve_open(service);
    if (service.reserve_fd < 0) return false;
    close(service.reserve_fd);
    service.reserve_fd = -1;
    const int fd = accept4(service.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        reserve_open(service);
        return would_block(errno) || errno == ECONNABORTED;
    }
    if (evict_oldest_handshake(service)) {
        reserve_open(service);
    } else if (service.masters == 0) {
        close(fd);
        status.refused.fetch_add(1, std::memory_order_relaxed);
        reserve_open(service);
        return true;
    }
    admit(service, fd);
    return true;
}

bool accept_clients(TlsService &service) {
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

// Closes the connections of one list whose wait has run out. Returns the milliseconds until the
// next one runs out, or -1 when none waits.
int close_timed_out(TlsService &service, TlsList &list, int64_t timeout_ms, std::atomic<uint64_t> &counter) {
    const int64_t now = monotonic_ms();
    while (list.head != nullptr) {
        const int64_t left = list.head->waiting_since_ms + timeout_ms - now;
        if (left > 0) return static_cast<int>(left);
        connection_close(service, list.head);
        counter.fetch_add(1, std::memory_order_relaxed);
    }
    return -1;
}

int smaller_timeout(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

void listening_watch(TlsService &service, bool on) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = &service.listening_marker;
    epoll_ctl(service.epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, service.listen_fd, &event);
}

void drain_reload_request() {
    uint64_t requests;
    const int fd = reload_fd.load();
    if (fd >= 0 && read(fd, &requests, sizeof requests) < 0) return;
}

// Reads the files into the service; the old context stays with the connections made with it.
bool load_files(TlsService &service, char *reason, size_t reason_size) {
    TlsRoles roles;
    SSL_CTX *context = tls_context_load(board_tls_files(), &roles, reason, reason_size);
    if (context == nullptr) return false;
    SSL_CTX_free(service.context);
    service.context = context;
    service.roles = roles;
    for (TlsConnection *c = service.active.head; c != nullptr; c = c->activity.next)
        if (!c->handshaking) c->rights = tls_roles_rights(roles, c->role);
    return true;
}

void reload(TlsService &service) {
    drain_reload_request();
    char reason[REASON_SIZE];
    if (!load_files(service, reason, sizeof reason)) {
        log_out("Modbus TCP Security: reload refused, the files in use stay: %s\n", reason);
        set_reason(reason);
        return;
    }
    set_reason("");
    status.reloads.fetch_add(1, std::memory_order_relaxed);
    log_line("Modbus TCP Security: certificates and roles reloaded");
}

// Closed TLS states leave the heap in pieces that glibc keeps: after a wave of closes (a handshake
// flood), the free memory goes back to the system, so that the board's size returns to its level.
void trim_after_closes(TlsService &service) {
    if (service.closed_since_trim < TRIM_AFTER_CLOSES ||
        service.handshaking > service.settings.max_handshakes / 2)
        return;
    service.closed_since_trim = 0;
    malloc_trim(0);
}

void serve_backlog(TlsService &service) {
    TlsConnection *list = service.backlog;
    service.backlog = nullptr;
    while (list != nullptr) {
        TlsConnection *next = list->backlog_next;
        list->in_backlog = false;
        serve_client(service, list);
        list = next;
    }
}

void serve(TlsService &service) {
    int64_t accept_resume_ms = -1;
    struct epoll_event events[MAX_EVENTS];
    while (!stop_requested()) {
        int timeout = smaller_timeout(
            close_timed_out(service, service.handshakes, service.settings.handshake_timeout_ms,
                            status.handshake_timed_out),
            close_timed_out(service, service.waiting, service.settings.incomplete_timeout_ms,
                            status.timed_out));
        if (accept_resume_ms >= 0) {
            const int64_t left = accept_resume_ms - monotonic_ms();
            if (left <= 0) {
                listening_watch(service, true);
                accept_resume_ms = -1;
            } else {
                timeout = smaller_timeout(timeout, static_cast<int>(left));
            }
        }
        timeout =
            smaller_timeout(timeout, static_cast<int>(refusal_log_flush(service.refusal_log, monotonic_ms(),
                                                                        log_refusal_line, nullptr)));
        if (service.backlog != nullptr) timeout = 0;
        const int ready = epoll_wait(service.epoll_fd, events, MAX_EVENTS, timeout);
        for (int i = 0; i < ready; ++i) {
            void *marker = events[i].data.ptr;
            if (marker == &service.stop_marker) continue;
            if (marker == &service.reload_marker) {
                reload(service);
                continue;
            }
            if (marker == &service.listening_marker) {
                if (!accept_clients(service)) {
                    listening_watch(service, false);
                    accept_resume_ms = monotonic_ms() + ACCEPT_RETRY_MS;
                }
                continue;
            }
            auto *connection = static_cast<TlsConnection *>(marker);
            if (!connection->in_backlog) serve_client(service, connection);
        }
        serve_backlog(service);
        // The backlog never holds a closed connection past its batch.
        free_closed(service);
        trim_after_closes(service);
    }
    while (service.active.head != nullptr)
        connection_close(service, service.active.head);
    while (service.handshakes.head != nullptr)
        connection_close(service, service.handshakes.head);
    free_closed(service);
}

// Waits for a reload request or the stop; true for a reload.
bool wait_reload_or_stop() {
    const int fd = reload_descriptor();
    for (;;) {
        if (stop_requested()) return false;
        const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0) return false;
        struct epoll_event event = {};
        event.events = EPOLLIN;
        if (fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
        if (stop_fd() >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd(), &event);
        struct epoll_event got;
        const int ready = epoll_wait(epoll_fd, &got, 1, -1);
        close(epoll_fd);
        if (stop_requested()) return false;
        if (ready > 0) {
            drain_reload_request();
            return true;
        }
    }
}

// Reads the files until they are valid; false once a stop is requested.
bool load_until_valid(TlsService &service) {
    char reason[REASON_SIZE];
    while (!load_files(service, reason, sizeof reason)) {
        log_out("Modbus TCP Security: port %u not started: %s\n", board_modbus_tls_port(), reason);
        set_reason(reason);
        status.plain_port.store(true);
        set_state(TlsServiceState::OFF);
        if (!wait_reload_or_stop()) return false;
    }
    set_reason("");
    return true;
}

// Binds the port, trying again every retry interval while it fails; -1 once a stop is requested.
int listening_socket_retrying() {
    int reported = 0;
    for (;;) {
        int error = 0;
        uint16_t bound = 0;
        const int fd = tcp_listening_socket(board_modbus_tls_port(), reported, &error, &bound);
        if (fd >= 0) {
            status.port.store(bound);
            return fd;
        }
        reported = error;
        set_state(TlsServiceState::BIND_FAILED);
        if (stop_wait_us(static_cast<long>(TLS_BIND_RETRY_MS) * 1000)) return -1;
    }
}

} // namespace

TlsServiceState tls_service_state() {
    return status.state.load();
}

TlsServiceState tls_service_wait_change(TlsServiceState from) {
    status.state.wait(from);
    return status.state.load();
}

uint16_t tls_service_port() {
    return status.port.load();
}

bool tls_service_plain_port_wanted() {
    return status.state.load() != TlsServiceState::LISTENING || status.plain_port.load();
}

void tls_service_reason(char *text, int size) {
    std::lock_guard lock(status.reason_mutex);
    snprintf(text, static_cast<size_t>(size), "%s", status.reason);
}

void tls_service_set_max_connections(int limit) {
    requested.max_connections.store(limit < 1 ? 1 : limit);
}

void tls_service_request_reload() {
    const int fd = reload_fd.load();
    const uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) return; // a request already pending is enough
}

TlsServiceCounters tls_service_counters() {
    const auto relaxed = std::memory_order_relaxed;
    return {status.open.load(relaxed),
            status.limit.load(relaxed),
            status.evicted.load(relaxed),
            status.handshakes_evicted.load(relaxed),
            status.timed_out.load(relaxed),
            status.handshake_timed_out.load(relaxed),
            status.handshake_failed.load(relaxed),
            status.resumed.load(relaxed),
            status.refused.load(relaxed),
            status.reloads.load(relaxed)};
}

uint64_t tls_service_refusals(const char *role) {
    std::lock_guard lock(refusals.mutex);
    for (size_t i = 0; i < refusals.count; ++i)
        if (strcmp(refusals.rows[i].role, role) == 0) return refusals.rows[i].count;
    return 0;
}

void tls_service_not_started() {
    set_state(TlsServiceState::ENDED);
}

void *tls_service_thread(void *) {
    TlsService service = {};
    const int limit = requested.max_connections.load();
    service.settings = {limit, tcp_newcomer_limit(limit), TLS_HANDSHAKE_TIMEOUT_MS,
                        TLS_INCOMPLETE_ADU_TIMEOUT_MS};
    service.reserve_fd = -1;
    status.limit.store(service.settings.max_connections);
    status.port.store(0);
    {
        std::lock_guard lock(refusals.mutex);
        refusals.count = 0;
        refusals.others = 0;
    }
    reload_descriptor();
    if (!load_until_valid(service)) {
        set_state(TlsServiceState::ENDED);
        return nullptr;
    }
    status.plain_port.store(service.roles.plain_port);
    service.listen_fd = listening_socket_retrying();
    if (service.listen_fd < 0) {
        SSL_CTX_free(service.context);
        set_state(TlsServiceState::ENDED);
        return nullptr;
    }
    service.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (service.epoll_fd < 0) {
        log_line("Modbus TCP Security: create epoll err.");
        close(service.listen_fd);
        SSL_CTX_free(service.context);
        set_state(TlsServiceState::ENDED);
        return nullptr;
    }
    listening_watch(service, true);
    struct epoll_event marker_event = {};
    marker_event.events = EPOLLIN;
    marker_event.data.ptr = &service.stop_marker;
    if (stop_fd() >= 0) epoll_ctl(service.epoll_fd, EPOLL_CTL_ADD, stop_fd(), &marker_event);
    marker_event.data.ptr = &service.reload_marker;
    if (reload_fd.load() >= 0) epoll_ctl(service.epoll_fd, EPOLL_CTL_ADD, reload_fd.load(), &marker_event);
    reserve_open(service);
    set_state(TlsServiceState::LISTENING);

    serve(service);

    if (service.reserve_fd >= 0) close(service.reserve_fd);
    close(service.listen_fd);
    close(service.epoll_fd);
    SSL_CTX_free(service.context);
    set_state(TlsServiceState::ENDED);
    return nullptr;
}
