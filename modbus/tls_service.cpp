// The Modbus TCP Security service: the TLS transport (handshake with the master's role and rights,
// the record layer, decrypted bytes held), the rights gate, the reload of its files, and its thread.
#include "modbus/tls_service.h"

#include "core/log.h"
#include "core/stop.h"
#include "modbus/refusal_log.h"
#include "modbus/tcp_socket.h"
#include "modbus/tls_context.h"
#include "modbus/tls_rights.h"
#include "platform/board.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int REASON_SIZE = 256;
// Connections closed before the heap's free memory is handed back.
constexpr int64_t TRIM_AFTER_CLOSES = 64;
// The most one SSL_write is given: one record's worth.
constexpr size_t RECORD_MAX = 16384;

// A connection's TLS state and who its master is.
struct TlsSession {
    SSL *ssl;
    char role[TLS_ROLE_NAME_MAX + 1];
    char peer[TCP_PEER_ADDRESS_SIZE];
    uint8_t rights; // set on the service's thread, read by the workers: through std::atomic_ref
};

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

// What the secure port adds to the layer's status: written by the service thread, read from any.
struct TlsServiceStatus {
    ConnectionStatus connections{TLS_SETTINGS};
    std::atomic<bool> plain_port{true};
    std::atomic<uint64_t> full_handshakes{0};
    std::atomic<uint64_t> resumed{0};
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

// The port's own state, on its thread's stack: its files and what its hooks keep.
struct TlsService {
    SSL_CTX *context;
    TlsRoles roles;
    std::mutex refusal_log_mutex; // the gate runs on the workers too
    RefusalLog refusal_log;
    int64_t closed_since_trim;
};

// Workers for the record layer beside the service's thread: one fewer than the cores, so that a
// board with one core serves every connection on the thread alone.
int worker_count() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores <= 1) return 0;
    return cores - 1 < CONNECTION_WORKERS_MAX ? static_cast<int>(cores - 1) : CONNECTION_WORKERS_MAX;
}

uint8_t rights_of(const TlsSession *session) {
    return std::atomic_ref(const_cast<uint8_t &>(session->rights)).load(std::memory_order_relaxed);
}

void set_rights(TlsSession *session, uint8_t rights) {
    std::atomic_ref(session->rights).store(rights, std::memory_order_relaxed);
}

void set_state(TlsServiceState state) {
    connection_status_set_state(status.connections, state);
}

void set_reason(const char *reason) {
    std::lock_guard lock(status.reason_mutex);
    snprintf(status.reason, sizeof status.reason, "%s", reason);
}

TlsSession *session_of(const ConnectionIo *io) {
    return static_cast<TlsSession *>(io->session);
}

bool tls_open(void *port, ConnectionIo *io) {
    const auto *service = static_cast<TlsService *>(port);
    auto *session = static_cast<TlsSession *>(calloc(1, sizeof(TlsSession)));
    if (session == nullptr) return false;
    session->ssl = SSL_new(service->context);
    if (session->ssl == nullptr || SSL_set_fd(session->ssl, io->fd) != 1) {
        SSL_free(session->ssl);
        free(session);
        return false;
    }
    tcp_peer_address(io->fd, session->peer, sizeof session->peer);
    io->session = session;
    return true;
}

HandshakeStep tls_handshake(void *, ConnectionIo *io) {
    SSL *ssl = session_of(io)->ssl;
    const int result = SSL_accept(ssl);
    if (result == 1) return HandshakeStep::DONE;
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ) return HandshakeStep::AGAIN;
    if (error == SSL_ERROR_WANT_WRITE) {
        io->want_write = true;
        return HandshakeStep::AGAIN;
    }
    ERR_clear_error();
    return HandshakeStep::FAILED;
}

int tls_read(ConnectionIo *io, uint8_t *buffer, int size) {
    SSL *ssl = session_of(io)->ssl;
    const int n = SSL_read(ssl, buffer, size);
    if (n > 0) return n;
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_WANT_READ) return 0;
    if (error == SSL_ERROR_WANT_WRITE) {
        io->want_write = true;
        return 0;
    }
    ERR_clear_error();
    // The master's own close_notify is answered with the board's; anything else was fatal.
    io->failed = error != SSL_ERROR_ZERO_RETURN;
    return -1;
}

// Writes through the TLS layer until it takes no more. A write it could not finish is retried later
// with the same bytes first, as the layer requires.
ssize_t tls_write(ConnectionIo *io, const uint8_t *bytes, size_t count) {
    SSL *ssl = session_of(io)->ssl;
    size_t written = 0;
    while (written < count) {
        const int chunk = static_cast<int>(count - written < RECORD_MAX ? count - written : RECORD_MAX);
        const int n = SSL_write(ssl, bytes + written, chunk);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_WRITE) {
            io->want_write = true;
            break;
        }
        if (error == SSL_ERROR_WANT_READ) break;
        ERR_clear_error();
        io->failed = true;
        return -1;
    }
    return static_cast<ssize_t>(written);
}

bool tls_pending(const ConnectionIo *io) {
    const SSL *ssl = session_of(io)->ssl;
    return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1;
}

void tls_close(void *port, ConnectionIo *io, bool orderly) {
    TlsSession *session = session_of(io);
    if (session == nullptr) return;
    // A close of the board's own choosing (a bad header, a time-out, an eviction, the stop) says so
    // with a close_notify, so that the master can tell it from a cut connection. Never waited for.
    if (orderly) {
        SSL_shutdown(session->ssl);
        ERR_clear_error();
    }
    SSL_free(session->ssl);
    free(session);
    io->session = nullptr;
    ++static_cast<TlsService *>(port)->closed_since_trim;
}

constexpr ConnectionTransport TLS_TRANSPORT = {tls_open,  tls_handshake, tls_read,
                                               tls_write, tls_pending,   tls_close};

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

// The gate of every request on this port: what the request needs against what the role grants.
// Every refusal is counted; the lines are bounded per role and peer (modbus/refusal_log.h).
uint8_t check_rights(void *port, const ConnectionIo *io, const uint8_t *request, uint16_t length) {
    auto *service = static_cast<TlsService *>(port);
    const TlsSession *session = session_of(io);
    board_trace_modbus_role(session->role);
    const uint8_t needed = tls_request_rights(request, length);
    if ((needed & ~rights_of(session)) == 0) return 0;
    count_refusal(session->role);
    std::lock_guard lock(service->refusal_log_mutex);
    refusal_log_note(service->refusal_log, session->role, session->peer, request[1], connection_now_ms(),
                     log_refusal_line, nullptr);
    return TLS_REFUSAL_EXCEPTION;
}

// The handshake is done: the master's role and its rights.
void authenticated(void *port, ConnectionIo *io) {
    const auto *service = static_cast<TlsService *>(port);
    TlsSession *session = session_of(io);
    tls_peer_role(session->ssl, session->role);
    set_rights(session, tls_roles_rights(service->roles, session->role));
    std::atomic<uint64_t> &outcome =
        SSL_session_reused(session->ssl) == 1 ? status.resumed : status.full_handshakes;
    outcome.fetch_add(1, std::memory_order_relaxed);
}

void rights_again(void *port, ConnectionIo *io) {
    TlsSession *session = session_of(io);
    set_rights(session, tls_roles_rights(static_cast<TlsService *>(port)->roles, session->role));
}

void drain_reload_request() {
    uint64_t requests;
    const int fd = reload_fd.load();
    if (fd >= 0 && read(fd, &requests, sizeof requests) < 0) return;
}

// Reads the files into the service; the old context stays with the connections made with it, and
// the masters served (when the server runs) take the rights of the new roles.
bool load_files(TlsService &service, ConnectionServer *server, char *reason, size_t reason_size) {
    TlsRoles roles;
    SSL_CTX *context = tls_context_load(board_tls_files(), &roles, reason, reason_size);
    if (context == nullptr) return false;
    SSL_CTX_free(service.context);
    service.context = context;
    service.roles = roles;
    if (server != nullptr) connection_server_each_proven(server, rights_again, &service);
    return true;
}

void reload(void *port, ConnectionServer *server) {
    drain_reload_request();
    char reason[REASON_SIZE];
    if (!load_files(*static_cast<TlsService *>(port), server, reason, sizeof reason)) {
        log_out("Modbus TCP Security: reload refused, the files in use stay: %s\n", reason);
        set_reason(reason);
        return;
    }
    set_reason("");
    status.reloads.fetch_add(1, std::memory_order_relaxed);
    log_line("Modbus TCP Security: certificates and roles reloaded");
}

// The refusal lines that are due, and the heap trimmed after a wave of closes: closed TLS states
// leave the heap in pieces that glibc keeps, and after a handshake flood, or once the last connection
// has closed, the free memory goes back to the system, so that the board's size returns to its level.
int housekeeping(void *port, const ConnectionServer *server) {
    auto *service = static_cast<TlsService *>(port);
    const bool wave_over =
        service->closed_since_trim >= TRIM_AFTER_CLOSES &&
        connection_server_newcomers(server) <= connection_server_newcomer_limit(server) / 2;
    const bool all_closed = service->closed_since_trim > 0 && status.connections.open.load() == 0;
    if (wave_over || all_closed) {
        service->closed_since_trim = 0;
        malloc_trim(0);
    }
    std::lock_guard lock(service->refusal_log_mutex);
    return static_cast<int>(
        refusal_log_flush(service->refusal_log, connection_now_ms(), log_refusal_line, nullptr));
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
    while (!load_files(service, nullptr, reason, sizeof reason)) {
        log_out("Modbus TCP Security: port %u not started: %s\n", board_modbus_tls_port(), reason);
        set_reason(reason);
        status.plain_port.store(true);
        set_state(TlsServiceState::OFF);
        if (!wait_reload_or_stop()) return false;
    }
    set_reason("");
    return true;
}

} // namespace

TlsServiceState tls_service_state() {
    return status.connections.state.load();
}

TlsServiceState tls_service_wait_change(TlsServiceState from) {
    return connection_status_wait_change(status.connections, from);
}

uint16_t tls_service_port() {
    return status.connections.port.load();
}

int tls_service_bind_error() {
    return status.connections.bind_error.load();
}

bool tls_service_plain_port_wanted() {
    return tls_service_state() != TlsServiceState::LISTENING || status.plain_port.load();
}

void tls_service_reason(char *text, int size) {
    std::lock_guard lock(status.reason_mutex);
    snprintf(text, static_cast<size_t>(size), "%s", status.reason);
}

void tls_service_set_settings(const ConnectionSettings &settings) {
    connection_settings_request(status.connections, settings);
}

void tls_service_request_reload() {
    const int fd = reload_fd.load();
    const uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) return; // a request already pending is enough
}

TlsServiceCounters tls_service_counters() {
    const auto relaxed = std::memory_order_relaxed;
    const ConnectionStatus &c = status.connections;
    return {c.open.load(relaxed),
            c.limit.load(relaxed),
            c.evicted.load(relaxed),
            c.newcomers_evicted.load(relaxed),
            c.timed_out.load(relaxed),
            c.handshake_timed_out.load(relaxed),
            c.handshake_failed.load(relaxed),
            status.full_handshakes.load(relaxed),
            status.resumed.load(relaxed),
            c.refused.load(relaxed),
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
    const ConnectionSettings settings = connection_status_start(status.connections);
    status.full_handshakes.store(0);
    status.resumed.store(0);
    status.reloads.store(0);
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
    const ConnectionPort port = {&TLS_TRANSPORT,
                                 &service,
                                 &status.connections,
                                 board_modbus_tls_port,
                                 "Modbus TCP Security: create epoll err.",
                                 check_rights,
                                 authenticated,
                                 reload_fd.load(),
                                 reload,
                                 housekeeping,
                                 worker_count(),
                                 "tls-worker"};
    connection_port_run(port, settings);
    SSL_CTX_free(service.context);
    set_state(TlsServiceState::ENDED);
    return nullptr;
}
