// The connection layer: one thread serves a port's listening socket and every client through one
// epoll set, each client's bytes through the port's transport.
#include "modbus/connection.h"

#include "core/log.h"
#include "core/monotonic.h"
#include "core/stop.h"
#include "modbus/tcp_socket.h"
#include "modbus/tcp_stream.h"
#include "platform/board.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MAX_EVENTS = 32;
// Accepts per readiness of the listening socket, so a burst of connections cannot starve the clients.
constexpr int ACCEPTS_PER_EVENT = 32;
// How long accepting rests after a failure that the reserve descriptor cannot help.
constexpr int ACCEPT_RETRY_MS = 100;
// Reads for one connection per event while its transport holds more, so that one busy master cannot
// starve the others; a connection with bytes left is served again on the next turn.
constexpr int READS_PER_EVENT = 16;
// Replies a client may leave unread, in the layer's queue and the kernel's send buffer together;
// one more byte closes it.
constexpr size_t PENDING_CAPACITY = 65536;
// The kernel refuses part of a send before its own share passes the bound, and the bound is checked
// then.
static_assert(2 * TCP_CONNECTION_SEND_BUFFER < PENDING_CAPACITY);

struct Connection;

// An intrusive list link and a list. Each connection sits in the activity list of its kind (proven
// or newcomer) and, while a time-out runs for it, in a waiting list (its handshake's or the ADU's).
struct Link {
    Connection *previous, *next;
};
struct List {
    Connection *head, *tail;
};

enum class WaitChange : uint8_t { NONE, END, RESTART };

// What serving a connection's bytes asks of the connection table, applied by the port's thread once
// the serving is done (at once, or when a worker hands the connection back).
struct ServeOutcome {
    bool keep;             // false: close it
    bool heard;            // bytes came: it is the most recently heard from
    bool in_waiting;       // the waiting list's membership as the serving saw it
    WaitChange wait;       // the last change of its wait
    int64_t wait_since_ms; // for RESTART
    bool more;             // the transport holds bytes still to be read: the backlog
};

struct Connection {
    ConnectionIo io;
    Link activity; // in active (the least recently heard from first) or in newcomers (the oldest first)
    Link waiting;  // in handshake_waits or waiting, the oldest first
    bool in_waiting;
    int64_t waiting_since_ms;
    Connection *backlog_next; // in the backlog: bytes the transport holds still to be read
    bool in_backlog;
    bool handshaking; // its transport's handshake is not done
    bool proven;      // in active, no longer in newcomers
    bool draining;    // the stream cannot go on: the pending replies go out, then it closes
    bool closed;      // out of the table; its socket is closed once no worker holds it
    bool busy;        // a worker serves it: nothing but the table's links is touched meanwhile
    Connection *work_next;
    uint32_t watched; // the events the epoll set waits for
    ServeOutcome outcome;
    uint8_t *pending;
    size_t pending_start;
    size_t pending_length;
    TcpStream stream;
};

// The workers a port may have serve its proven connections' bytes (reads, transport, engine,
// writes) while the port's thread keeps the table: one queue of connections to serve, one of
// connections served, and an eventfd that says the second is no longer empty.
struct WorkerPool {
    std::mutex mutex;
    std::condition_variable wake;
    Connection *queue_head, *queue_tail;
    Connection *done;
    bool stopping;
    int done_fd;
    int count;
    pthread_t threads[CONNECTION_WORKERS_MAX];
};

} // namespace

struct ConnectionServer {
    const ConnectionPort *port;
    ConnectionStatus *status;
    int max_connections;
    int max_newcomers;
    int64_t incomplete_timeout_ms;
    int64_t handshake_timeout_ms;
    int bind_retry_ms;
    int epoll_fd;
    int listen_fd;
    // A descriptor held back, so that a client can still be accepted when the process has no other.
    int reserve_fd;
    List active;    // proven connections
    List newcomers; // connections not proven yet
    int proven;     // in active
    int new_count;  // in newcomers
    List handshake_waits;
    List waiting; // an incomplete ADU or a last flush
    Connection *backlog;
    int busy; // connections a worker holds
    WorkerPool *pool;
    // Closed in the current batch of events; freed once no event of the batch can point at them.
    Connection *closed_in_batch;
    // The event data that marks the listening socket, the stop request and the port's own descriptor.
    char listening_marker;
    char stop_marker;
    char wake_marker;
    char done_marker;
    uint8_t tx[TCP_REPLY_CAPACITY];
};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void list_remove(List &list, Link Connection::*link, Connection *connection) {
    Link &l = connection->*link;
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

void list_append(List &list, Link Connection::*link, Connection *connection) {
    connection->*link = {list.tail, nullptr};
    if (list.tail != nullptr)
        (list.tail->*link).next = connection;
    else
        list.head = connection;
    list.tail = connection;
}

// The list the connection's wait belongs to: its handshake's, or the ADU's.
List &wait_list(ConnectionServer &server, const Connection *connection) {
    return connection->handshaking ? server.handshake_waits : server.waiting;
}

// Starts the connection's wait (again) from now: for its handshake, the rest of an ADU, or its last
// flush.
void waiting_restart(ConnectionServer &server, Connection *connection) {
    List &list = wait_list(server, connection);
    if (connection->in_waiting) list_remove(list, &Connection::waiting, connection);
    list_append(list, &Connection::waiting, connection);
    connection->in_waiting = true;
    connection->waiting_since_ms = connection_now_ms();
}

void waiting_end(ConnectionServer &server, Connection *connection) {
    if (!connection->in_waiting) return;
    list_remove(wait_list(server, connection), &Connection::waiting, connection);
    connection->in_waiting = false;
}

// Waits for what the connection needs now: input unless it drains, the socket's room while replies
// wait or the transport waits to write. A connection the workers serve is watched for one event at a
// time (EPOLLONESHOT), so that nothing wakes the port's thread for it while a worker holds it, and
// armed again each time; one served here stays armed, with no call unless what it waits for changes.
void watch(ConnectionServer &server, Connection *connection, bool oneshot) {
    const bool writing = connection->io.want_write || connection->pending_length > 0;
    const uint32_t events = (connection->draining ? 0u : EPOLLIN) | (writing ? EPOLLOUT : 0u) |
                            (oneshot ? static_cast<uint32_t>(EPOLLONESHOT) : 0u);
    if (events == connection->watched && !oneshot) return;
    struct epoll_event event = {};
    event.events = events;
    event.data.ptr = connection;
    epoll_ctl(server.epoll_fd, EPOLL_CTL_MOD, connection->io.fd, &event);
    connection->watched = events;
}

// Closes the socket and ends the session; the memory is freed after the current batch of events.
void connection_release(ConnectionServer &server, Connection *connection) {
    const ConnectionTransport &transport = *server.port->transport;
    if (transport.close != nullptr)
        transport.close(server.port->context, &connection->io,
                        !connection->handshaking && !connection->io.failed);
    close(connection->io.fd);
    connection->io.fd = -1;
    free(connection->pending);
    connection->pending = nullptr;
    connection->activity.next = server.closed_in_batch;
    server.closed_in_batch = connection;
}

// Takes the connection out of the table now; its socket closes now too, or when the worker that
// holds it hands it back.
void connection_close(ConnectionServer &server, Connection *connection) {
    if (connection->closed) return;
    connection->closed = true;
    if (connection->proven) {
        list_remove(server.active, &Connection::activity, connection);
        --server.proven;
    } else {
        list_remove(server.newcomers, &Connection::activity, connection);
        --server.new_count;
    }
    waiting_end(server, connection);
    epoll_ctl(server.epoll_fd, EPOLL_CTL_DEL, connection->io.fd, nullptr);
    server.status->open.fetch_sub(1, relaxed);
    if (!connection->busy) connection_release(server, connection);
}

// Makes the coming close of a client that does not read reset the connection: the kernel drops
// the replies it still holds at once, instead of keeping them for a peer that may never take them.
void reset_on_close(int fd) {
    const struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void free_closed(ConnectionServer &server) {
    while (server.closed_in_batch != nullptr) {
        Connection *next = server.closed_in_batch->activity.next;
        free(server.closed_in_batch);
        server.closed_in_batch = next;
    }
}

// Closes the proven connection heard from the longest time ago, for one that has just proven
// itself. False when there is none.
bool evict_idlest(ConnectionServer &server) {
    if (server.active.head == nullptr) return false;
    // Counted first: whoever sees the close sees it counted.
    server.status->evicted.fetch_add(1, relaxed);
    connection_close(server, server.active.head);
    return true;
}

// Closes the oldest connection not proven yet, for a new client: newcomers make room among
// themselves only. False when there is none.
bool evict_oldest_newcomer(ConnectionServer &server) {
    if (server.newcomers.head == nullptr) return false;
    server.status->newcomers_evicted.fetch_add(1, relaxed);
    server.status->evicted.fetch_add(1, relaxed);
    connection_close(server, server.newcomers.head);
    return true;
}

void reserve_open(ConnectionServer &server) {
    if (server.reserve_fd < 0) server.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The connection has proven itself: past the limit, or holding the reserve's descriptor, it takes the
// place of the connection idle the longest.
void promote(ConnectionServer &server, Connection *connection) {
    list_remove(server.newcomers, &Connection::activity, connection);
    --server.new_count;
    if (server.proven >= server.max_connections || server.reserve_fd < 0) {
        evict_idlest(server);
        reserve_open(server);
    }
    connection->proven = true;
    list_append(server.active, &Connection::activity, connection);
    ++server.proven;
}

// Queues what the transport did not take. False when the client would then leave more than
// PENDING_CAPACITY unread, counting what the kernel still holds of earlier replies.
bool queue_replies(Connection *connection, const uint8_t *bytes, size_t count) {
    if (tcp_unacknowledged(connection->io.fd) + connection->pending_length + count > PENDING_CAPACITY) {
        reset_on_close(connection->io.fd);
        connection->io.failed = true;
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

// Sends the replies of one receive behind any replies still queued. False when the connection is to
// be closed.
bool send_replies(const ConnectionTransport &transport, Connection *connection, const uint8_t *bytes,
                  size_t count) {
    if (connection->pending_length == 0) {
        const ssize_t written = transport.write(&connection->io, bytes, count);
        if (written < 0) return false;
        bytes += written;
        count -= static_cast<size_t>(written);
        if (count == 0) return true;
    }
    return queue_replies(connection, bytes, count);
}

bool flush_replies(const ConnectionTransport &transport, Connection *connection) {
    if (connection->pending_length == 0) return true;
    const ssize_t written = transport.write(&connection->io, connection->pending + connection->pending_start,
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

struct GateContext {
    const ConnectionPort *port;
    const ConnectionIo *io;
};

uint8_t gate_check(const void *context, const uint8_t *request, uint16_t length) {
    const auto *gate = static_cast<const GateContext *>(context);
    return gate->port->check(gate->port->context, gate->io, request, length);
}

// The serving's view of the connection's wait, applied to the waiting list when it is settled.
void outcome_wait_restart(Connection *connection) {
    connection->outcome.in_waiting = true;
    connection->outcome.wait = WaitChange::RESTART;
    connection->outcome.wait_since_ms = connection_now_ms();
}

void outcome_wait_end(Connection *connection) {
    connection->outcome.in_waiting = false;
    connection->outcome.wait = WaitChange::END;
}

// Answers the count bytes just read into the stream, with the replies built in tx. False when the
// connection is to be closed now: it leaves too many replies unread, or a length no ADU can have
// ends the stream with no reply left to send (with replies left, they go out first).
bool serve_received(const ConnectionServer &server, ConnectionServer *table, Connection *connection,
                    uint16_t count, uint8_t *tx) {
    // Idle means not heard from: only received bytes refresh a proven connection.
    connection->outcome.heard = true;
    TcpStream &stream = connection->stream;
    const uint16_t held_before = stream.rx_length;
    // The walk moves the rest of the receive over the ADUs it answers: a trace keeps them first.
    const bool tracing = board_trace_on();
    uint8_t traced[TCP_RX_BUFFER_SIZE];
    if (tracing) std::memcpy(traced, stream.rx, held_before + static_cast<size_t>(count));
    const GateContext gate_context = {server.port, &connection->io};
    const TcpRequestGate gate = {gate_check, &gate_context};
    const TcpWalk walk =
        tcp_stream_receive(&stream, count, tx, server.port->check != nullptr ? &gate : nullptr);
    if (tracing) board_trace_modbus_tcp(connection->io.fd, traced, walk.consumed, tx, walk.reply_length);
    // Only proven connections go to the workers: a first whole ADU is served on the port's thread,
    // which gives it its place before its replies go out.
    if (!connection->proven && walk.consumed > 0 && table != nullptr) promote(*table, connection);
    if (walk.reply_length > 0 && !send_replies(*server.port->transport, connection, tx, walk.reply_length))
        return false;
    if (walk.bad_length) {
        if (connection->pending_length == 0) return false;
        connection->draining = true;
        outcome_wait_restart(connection);
        return true;
    }
    // The time-out runs from the first byte of the ADU that is still incomplete.
    if (stream.rx_length == 0)
        outcome_wait_end(connection);
    else if (!connection->outcome.in_waiting || walk.consumed > held_before)
        outcome_wait_restart(connection);
    return true;
}

// Reads and answers what the transport has, up to READS_PER_EVENT reads. False when the connection
// is to be closed now.
bool serve_reads(const ConnectionServer &server, ConnectionServer *table, Connection *connection,
                 uint8_t *tx) {
    const ConnectionTransport &transport = *server.port->transport;
    for (int i = 0; i < READS_PER_EVENT; ++i) {
        TcpStream &stream = connection->stream;
        const int n = transport.read(&connection->io, stream.rx + stream.rx_length, tcp_stream_room(stream));
        if (n < 0) return false;
        if (n == 0) return true;
        if (!serve_received(server, table, connection, static_cast<uint16_t>(n), tx)) return false;
        if (connection->draining) return true;
        // Nothing is held beyond the socket: its readiness says when more comes, without a read that
        // would only find it empty.
        if (!transport.pending(&connection->io)) return true;
    }
    connection->outcome.more = transport.pending(&connection->io);
    return true;
}

// Serves an established connection's bytes: its queued replies, then what it sent. Touches the
// connection and its socket alone, so that a worker may run it (table is null there; on the port's
// thread a first whole ADU takes its place in it at once); the table learns the rest of the outcome
// when the connection is settled.
bool serve_bytes(const ConnectionServer &server, ConnectionServer *table, Connection *connection,
                 uint8_t *tx) {
    if (!flush_replies(*server.port->transport, connection)) return false;
    if (connection->draining) return connection->pending_length > 0;
    return serve_reads(server, table, connection, tx);
}

void outcome_start(Connection *connection) {
    connection->io.want_write = false;
    connection->outcome = {true, false, connection->in_waiting, WaitChange::NONE, 0, false};
}

void backlog_add(ConnectionServer &server, Connection *connection) {
    if (connection->in_backlog) return;
    connection->in_backlog = true;
    connection->backlog_next = server.backlog;
    server.backlog = connection;
}

// Applies what serving the connection asked of the table, and watches it again.
void settle(ConnectionServer &server, Connection *connection, bool by_worker) {
    const ServeOutcome &outcome = connection->outcome;
    if (connection->closed) return connection_release(server, connection); // closed while a worker held it
    if (!outcome.keep) return connection_close(server, connection);
    if (outcome.heard && connection->proven) {
        list_remove(server.active, &Connection::activity, connection);
        list_append(server.active, &Connection::activity, connection);
    }
    if (outcome.wait == WaitChange::END) {
        waiting_end(server, connection);
    } else if (outcome.wait == WaitChange::RESTART) {
        waiting_restart(server, connection);
        connection->waiting_since_ms = outcome.wait_since_ms;
    }
    if (outcome.more) backlog_add(server, connection);
    watch(server, connection, by_worker);
}

// The handshake is done: the connection is proven, and the port learns who it is.
void handshake_done(ConnectionServer &server, Connection *connection) {
    waiting_end(server, connection);
    connection->handshaking = false;
    promote(server, connection);
    if (server.port->authenticated != nullptr)
        server.port->authenticated(server.port->context, &connection->io);
}

// One step of the handshake. False when it failed and the connection is to be closed.
bool serve_handshake(ConnectionServer &server, Connection *connection) {
    connection->io.want_write = false;
    const HandshakeStep step = server.port->transport->handshake(server.port->context, &connection->io);
    if (step == HandshakeStep::FAILED) {
        server.status->handshake_failed.fetch_add(1, relaxed);
        return false;
    }
    if (step == HandshakeStep::DONE) handshake_done(server, connection);
    return true;
}

// Gives a proven connection to the workers; the port's thread settles it when it comes back.
void hand_off(ConnectionServer &server, Connection *connection) {
    outcome_start(connection);
    // Armed for nothing while the worker holds it (an error or hang-up may still fire once, and is
    // passed over); once served, it is armed again for what it waits for.
    if ((connection->watched & EPOLLONESHOT) == 0) {
        struct epoll_event event = {};
        event.events = EPOLLONESHOT;
        event.data.ptr = connection;
        epoll_ctl(server.epoll_fd, EPOLL_CTL_MOD, connection->io.fd, &event);
        connection->watched = EPOLLONESHOT;
    }
    connection->busy = true;
    ++server.busy;
    WorkerPool &pool = *server.pool;
    {
        std::lock_guard lock(pool.mutex);
        connection->work_next = nullptr;
        if (pool.queue_tail != nullptr)
            pool.queue_tail->work_next = connection;
        else
            pool.queue_head = connection;
        pool.queue_tail = connection;
    }
    pool.wake.notify_one();
}

// Serves one connection's readiness, or its turn in the backlog: a handshake step here, its bytes
// here or, with hand_off, on a worker.
void serve_client(ConnectionServer &server, Connection *connection, bool may_hand_off) {
    if (connection->closed || connection->busy) return; // closed earlier in this batch, or on a worker
    if (connection->handshaking) {
        if (!serve_handshake(server, connection)) return connection_close(server, connection);
        if (connection->handshaking) return watch(server, connection, false);
    }
    if (may_hand_off && connection->proven) return hand_off(server, connection);
    outcome_start(connection);
    connection->outcome.keep = serve_bytes(server, &server, connection, server.tx);
    settle(server, connection, false);
}

void *worker_main(void *argument) {
    ConnectionServer &server = *static_cast<ConnectionServer *>(argument);
    WorkerPool &pool = *server.pool;
    uint8_t tx[TCP_REPLY_CAPACITY];
    for (;;) {
        Connection *connection;
        {
            std::unique_lock lock(pool.mutex);
            pool.wake.wait(lock, [&] { return pool.queue_head != nullptr || pool.stopping; });
            if (pool.queue_head == nullptr) return nullptr; // stopping, and nothing left to serve
            connection = pool.queue_head;
            pool.queue_head = connection->work_next;
            if (pool.queue_head == nullptr) pool.queue_tail = nullptr;
        }
        connection->outcome.keep = serve_bytes(server, nullptr, connection, tx);
        bool was_empty;
        {
            std::lock_guard lock(pool.mutex);
            was_empty = pool.done == nullptr;
            connection->work_next = pool.done;
            pool.done = connection;
        }
        const uint64_t one = 1;
        if (was_empty && write(pool.done_fd, &one, sizeof one) < 0) continue; // a wake already pending
    }
}

// Settles the connections the workers have served.
void collect_served(ConnectionServer &server) {
    WorkerPool &pool = *server.pool;
    uint64_t count;
    if (read(pool.done_fd, &count, sizeof count) < 0) count = 0; // nothing signalled: look anyway
    Connection *served;
    {
        std::lock_guard lock(pool.mutex);
        served = pool.done;
        pool.done = nullptr;
    }
    while (served != nullptr) {
        Connection *next = served->work_next;
        served->busy = false;
        --server.busy;
        settle(server, served, true);
        served = next;
    }
}

// Starts up to `count` workers; with none started, the port's thread serves every byte itself.
void pool_start(ConnectionServer &server, int count, const char *name) {
    if (count <= 0) return;
    auto *pool = new WorkerPool{};
    pool->done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pool->done_fd < 0) {
        delete pool;
        return;
    }
    server.pool = pool;
    for (int i = 0; i < count && i < CONNECTION_WORKERS_MAX; ++i) {
        if (pthread_create(&pool->threads[i], nullptr, worker_main, &server) != 0) break;
        if (name != nullptr) pthread_setname_np(pool->threads[i], name);
        ++pool->count;
    }
    if (pool->count == 0) {
        close(pool->done_fd);
        delete pool;
        server.pool = nullptr;
        return;
    }
}

// Lets the workers finish what they hold, settles it, and ends them.
void pool_stop(ConnectionServer &server) {
    WorkerPool *pool = server.pool;
    if (pool == nullptr) return;
    {
        std::lock_guard lock(pool->mutex);
        pool->stopping = true;
    }
    pool->wake.notify_all();
    for (int i = 0; i < pool->count; ++i)
        pthread_join(pool->threads[i], nullptr);
    collect_served(server);
    close(pool->done_fd);
    delete pool;
    server.pool = nullptr;
}

// Serves a new client; at the newcomers' own limit the oldest of them makes room. False when the
// client could not be taken in (it is closed).
bool admit(ConnectionServer &server, int fd) {
    tcp_client_options(fd);
    if (server.new_count >= server.max_newcomers) evict_oldest_newcomer(server);
    auto *connection = static_cast<Connection *>(calloc(1, sizeof(Connection)));
    if (connection == nullptr) {
        close(fd);
        return false;
    }
    connection->io.fd = fd;
    const ConnectionTransport &transport = *server.port->transport;
    if (transport.open != nullptr && !transport.open(server.port->context, &connection->io)) {
        close(fd);
        free(connection);
        return false;
    }
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = connection;
    if (epoll_ctl(server.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (transport.close != nullptr) transport.close(server.port->context, &connection->io, false);
        close(fd);
        free(connection);
        return false;
    }
    connection->watched = event.events;
    list_append(server.newcomers, &Connection::activity, connection);
    ++server.new_count;
    if (transport.handshake != nullptr) {
        connection->handshaking = true;
        waiting_restart(server, connection);
    }
    server.status->open.fetch_add(1, relaxed);
    return true;
}

// Out of descriptors: the reserve makes room for the waiting client. It takes the place of the oldest
// newcomer; with none, it takes the reserve's own descriptor, and the connection idle the longest
// makes room only once the client has proven itself (promote); with no connection at all, it is
// closed at once, so that it never hangs in the backlog. False when nothing could be accepted this
// way.
bool accept_with_reserve(ConnectionServer &server) {
    // The reserve is still spent on a client that never proved itself (or another thread took the
    // descriptor it gave back): the oldest newcomer makes room for it, or no client could ever be
    // accepted again.
    if (server.reserve_fd < 0 && evict_oldest_newcomer(server)) reserve_open(server);
    if (server.reserve_fd < 0) return false;
    close(server.reserve_fd);
    server.reserve_fd = -1;
    const int fd = accept4(server.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        reserve_open(server);
        return would_block(errno) || errno == ECONNABORTED;
    }
    if (evict_oldest_newcomer(server)) {
        reserve_open(server);
    } else if (server.proven == 0) {
        close(fd);
        server.status->refused.fetch_add(1, relaxed);
        reserve_open(server);
        return true;
    }
    admit(server, fd);
    return true;
}

// Accepts the waiting clients. Returns false when accepting failed for want of resources that the
// reserve cannot give, so that the caller rests before trying again instead of spinning on a
// listening socket that stays ready.
bool accept_clients(ConnectionServer &server) {
    reserve_open(server);
    for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
        const int fd = accept4(server.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (!admit(server, fd)) return false;
            continue;
        }
        if (would_block(errno)) return true;
        if (errno == ECONNABORTED) continue;
        // Out of descriptors, accept fails whether a client waits or not: only the first accept of a
        // readiness knows that one does. The others wait for the next readiness.
        if ((errno == EMFILE || errno == ENFILE) && i > 0) return true;
        if ((errno == EMFILE || errno == ENFILE) && accept_with_reserve(server)) continue;
        return false;
    }
    return true;
}

// Closes the connections of one waiting list whose wait has run out. Returns the milliseconds until
// the next one runs out, or -1 when none waits.
int close_timed_out(ConnectionServer &server, List &list, int64_t timeout_ms, std::atomic<uint64_t> &counter,
                    int64_t now) {
    while (list.head != nullptr) {
        const int64_t left = list.head->waiting_since_ms + timeout_ms - now;
        if (left > 0) return static_cast<int>(left);
        counter.fetch_add(1, relaxed);
        connection_close(server, list.head);
    }
    return -1;
}

int smaller_timeout(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

// Takes the listening socket into the set or out of it; out of it, not even an error wakes the wait.
void listening_watch(ConnectionServer &server, bool on) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = &server.listening_marker;
    epoll_ctl(server.epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, server.listen_fd, &event);
}

void watch_marker(ConnectionServer &server, int fd, char *marker) {
    if (fd < 0) return;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = marker;
    epoll_ctl(server.epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

// Binds the port, trying again every retry interval while it fails. Returns the listening socket,
// or -1 once a stop is requested.
int listening_socket_retrying(const ConnectionServer &server) {
    int reported = 0;
    for (;;) {
        int error = 0;
        uint16_t bound = 0;
        const int fd = tcp_listening_socket(server.port->port_number(), reported, &error, &bound);
        if (fd >= 0) {
            server.status->port.store(bound);
            return fd;
        }
        server.status->bind_error.store(error);
        reported = error;
        connection_status_set_state(*server.status, PortState::BIND_FAILED);
        if (stop_wait_us(static_cast<long>(server.bind_retry_ms) * 1000)) return -1;
    }
}

void serve_backlog(ConnectionServer &server, bool may_hand_off) {
    Connection *list = server.backlog;
    server.backlog = nullptr;
    while (list != nullptr) {
        Connection *next = list->backlog_next;
        list->in_backlog = false;
        serve_client(server, list, may_hand_off);
        list = next;
    }
}

// Serves until a stop is requested, then closes every client.
void serve(ConnectionServer &server) {
    const ConnectionPort &port = *server.port;
    ConnectionStatus &status = *server.status;
    int64_t accept_resume_ms = -1; // while accepting rests: when it starts again
    struct epoll_event events[MAX_EVENTS];
    while (!stop_requested()) {
        const int64_t now = connection_now_ms();
        int timeout = smaller_timeout(
            close_timed_out(server, server.handshake_waits, server.handshake_timeout_ms,
                            status.handshake_timed_out, now),
            close_timed_out(server, server.waiting, server.incomplete_timeout_ms, status.timed_out, now));
        if (accept_resume_ms >= 0) {
            const int64_t left = accept_resume_ms - now;
            if (left <= 0) {
                listening_watch(server, true);
                accept_resume_ms = -1;
            } else {
                timeout = smaller_timeout(timeout, static_cast<int>(left));
            }
        }
        if (port.housekeeping != nullptr)
            timeout = smaller_timeout(timeout, port.housekeeping(port.context, &server));
        if (server.backlog != nullptr) timeout = 0;
        const int ready = board_epoll_wait(server.epoll_fd, events, MAX_EVENTS, timeout);
        // One client alone is served here, without the hand-over's two thread switches; with more,
        // or with workers busy, the workers take the proven ones.
        const bool may_hand_off = server.pool != nullptr && (ready > 1 || server.busy > 0);
        for (int i = 0; i < ready; ++i) {
            void *marker = events[i].data.ptr;
            if (marker == &server.stop_marker) continue;
            if (marker == &server.done_marker) {
                collect_served(server);
                continue;
            }
            if (marker == &server.wake_marker) {
                port.woken(port.context, &server);
                continue;
            }
            if (marker == &server.listening_marker) {
                if (!accept_clients(server)) {
                    listening_watch(server, false);
                    accept_resume_ms = connection_now_ms() + ACCEPT_RETRY_MS;
                }
                continue;
            }
            auto *connection = static_cast<Connection *>(marker);
            if (!connection->in_backlog) serve_client(server, connection, may_hand_off);
        }
        serve_backlog(server, may_hand_off);
        // The backlog never holds a closed connection past its batch.
        free_closed(server);
    }
    pool_stop(server);
    while (server.active.head != nullptr)
        connection_close(server, server.active.head);
    while (server.newcomers.head != nullptr)
        connection_close(server, server.newcomers.head);
    free_closed(server);
}

} // namespace

ConnectionStatus::ConnectionStatus(const ConnectionSettings &defaults)
    : limit(defaults.max_connections), max_connections(defaults.max_connections),
      incomplete_timeout_ms(defaults.incomplete_timeout_ms),
      handshake_timeout_ms(defaults.handshake_timeout_ms), bind_retry_ms(defaults.bind_retry_ms) {}

void connection_status_set_state(ConnectionStatus &status, PortState state) {
    status.state.store(state);
    status.state.notify_all();
}

PortState connection_status_wait_change(ConnectionStatus &status, PortState from) {
    status.state.wait(from);
    return status.state.load();
}

void connection_settings_request(ConnectionStatus &status, const ConnectionSettings &settings) {
    status.max_connections.store(settings.max_connections < 1 ? 1 : settings.max_connections);
    status.incomplete_timeout_ms.store(settings.incomplete_timeout_ms);
    status.handshake_timeout_ms.store(settings.handshake_timeout_ms);
    status.bind_retry_ms.store(settings.bind_retry_ms);
}

ConnectionSettings connection_status_start(ConnectionStatus &status) {
    const ConnectionSettings settings = {status.max_connections.load(), status.incomplete_timeout_ms.load(),
                                         status.handshake_timeout_ms.load(), status.bind_retry_ms.load()};
    status.limit.store(settings.max_connections);
    status.bind_error.store(0);
    status.port.store(0);
    for (std::atomic<uint64_t> *counter :
         {&status.evicted, &status.newcomers_evicted, &status.timed_out, &status.handshake_timed_out,
          &status.handshake_failed, &status.refused})
        counter->store(0);
    return settings;
}

void connection_port_run(const ConnectionPort &port, const ConnectionSettings &settings) {
    ConnectionServer server = {};
    server.port = &port;
    server.status = port.status;
    server.max_connections = settings.max_connections;
    server.max_newcomers = tcp_newcomer_limit(settings.max_connections);
    server.incomplete_timeout_ms = settings.incomplete_timeout_ms;
    server.handshake_timeout_ms = settings.handshake_timeout_ms;
    server.bind_retry_ms = settings.bind_retry_ms;
    server.reserve_fd = -1;
    server.listen_fd = listening_socket_retrying(server);
    if (server.listen_fd < 0) return;
    server.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (server.epoll_fd < 0) {
        log_line(port.epoll_error_line);
        close(server.listen_fd);
        return;
    }
    listening_watch(server, true);
    watch_marker(server, stop_fd(), &server.stop_marker);
    if (port.woken != nullptr) watch_marker(server, port.wake_fd, &server.wake_marker);
    pool_start(server, port.workers, port.worker_name);
    if (server.pool != nullptr) watch_marker(server, server.pool->done_fd, &server.done_marker);
    reserve_open(server);
    connection_status_set_state(*port.status, PortState::LISTENING);

    serve(server);

    if (server.reserve_fd >= 0) close(server.reserve_fd);
    close(server.listen_fd);
    close(server.epoll_fd);
}

int connection_server_newcomers(const ConnectionServer *server) {
    return server->new_count;
}

int connection_server_newcomer_limit(const ConnectionServer *server) {
    return server->max_newcomers;
}

void connection_server_each_proven(ConnectionServer *server, void (*visit)(void *context, ConnectionIo *io),
                                   void *context) {
    for (Connection *c = server->active.head; c != nullptr; c = c->activity.next)
        visit(context, &c->io);
}

int64_t connection_now_ms() {
    return monotonic_ns() / 1'000'000;
}
