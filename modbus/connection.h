// The connection layer under every Modbus TCP port: the listening socket (bound again while it
// fails), the connection table with its lists and limits, eviction, the reserve descriptor, accept,
// the time-outs, the reply queues with their unread bound, the serve loop and the counters. A port
// brings its transport (how bytes cross a connection: plain sockets, TLS) and a few hooks, and runs
// the layer on its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Where a port stands: STARTING until its listening socket is set up (a port with files reads them
// first), then LISTENING, or BIND_FAILED while the port cannot be bound or listened on (tried again
// every bind retry interval, LISTENING once it succeeds); OFF while a port's files are missing or
// invalid; ENDED once its thread has returned.
enum class PortState { STARTING, LISTENING, BIND_FAILED, OFF, ENDED };

constexpr int CONNECTION_INCOMPLETE_ADU_TIMEOUT_MS = 5000;
constexpr int CONNECTION_HANDSHAKE_TIMEOUT_MS = 10000;
constexpr int CONNECTION_BIND_RETRY_MS = 5000;

// A port's settings, taken when its thread starts. Proven connections (a whole ADU sent on a port
// without a handshake, the handshake done on one with) are served up to max_connections at once; past
// it one that proves itself takes the place of the one heard from the longest time ago. Connections
// not proven yet have their own, smaller limit (tcp_newcomer_limit): at it a new client closes the
// oldest of them, so that silent clients never close a master.
struct ConnectionSettings {
    int max_connections;                                              // at least 1
    int incomplete_timeout_ms = CONNECTION_INCOMPLETE_ADU_TIMEOUT_MS; // an ADU started and not finished
    int handshake_timeout_ms = CONNECTION_HANDSHAKE_TIMEOUT_MS;       // from accept to the handshake's end
    int bind_retry_ms = CONNECTION_BIND_RETRY_MS;                     // between bind attempts
};

// Where a port stands and what it counted: written by its thread, read from any thread.
struct ConnectionStatus {
    explicit ConnectionStatus(const ConnectionSettings &defaults);
    std::atomic<PortState> state{PortState::STARTING};
    std::atomic<int> bind_error{0};             // the errno of the last failed bind or listen; 0 before any
    std::atomic<uint16_t> port{0};              // the port bound once LISTENING (the system's choice for 0)
    std::atomic<int> open{0};                   // connections now served, newcomers included
    std::atomic<int> limit;                     // the running thread's max_connections
    std::atomic<uint64_t> evicted{0};           // closed to make room, newcomers included
    std::atomic<uint64_t> newcomers_evicted{0}; // of them: the oldest newcomer, for a new client
    std::atomic<uint64_t> timed_out{0};         // an ADU incomplete (or replies unsent) too long
    std::atomic<uint64_t> handshake_timed_out{0};
    std::atomic<uint64_t> handshake_failed{0};
    std::atomic<uint64_t> refused{0}; // accepted without descriptors to spare and none to evict
    // What the setter asks of the next thread.
    std::atomic<int> max_connections, incomplete_timeout_ms, handshake_timeout_ms, bind_retry_ms;
};

void connection_status_set_state(ConnectionStatus &status, PortState state);
// Blocks until the state is other than `from` and returns it.
PortState connection_status_wait_change(ConnectionStatus &status, PortState from);
void connection_settings_request(ConnectionStatus &status, const ConnectionSettings &settings);
// The requested settings, and the counters, port and bind error cleared: a thread's start.
ConnectionSettings connection_status_start(ConnectionStatus &status);

// What a transport sees of a connection.
struct ConnectionIo {
    int fd;
    void *session;   // the transport's own state of the connection, made by its open
    bool want_write; // the transport waits for the socket to take more before it can go on
    bool failed;     // a fatal error or a reset: no orderly close
};

enum class HandshakeStep { DONE, AGAIN, FAILED };

// How bytes cross a connection. `port` is the port's context (ConnectionPort::context).
struct ConnectionTransport {
    // Makes io->session for a new client; false refuses it. Null: nothing to make.
    bool (*open)(void *port, ConnectionIo *io);
    // Steps the handshake. Null: the transport has none, and a connection proves itself by its
    // first whole ADU.
    HandshakeStep (*handshake)(void *port, ConnectionIo *io);
    // Reads at most size bytes: how many, 0 when none are there yet, -1 when the connection ended
    // (io->failed set unless the peer closed it in order).
    int (*read)(ConnectionIo *io, uint8_t *buffer, int size);
    // Writes: how many bytes it took (0 when the socket takes none now), -1 when it failed.
    ssize_t (*write)(ConnectionIo *io, const uint8_t *bytes, size_t count);
    // Whether bytes can be read without the socket becoming ready (decrypted or read ahead).
    bool (*pending)(const ConnectionIo *io);
    // Ends the session before the socket is closed; `orderly` for an established connection closed
    // by the board's own choice. Null: nothing to end.
    void (*close)(void *port, ConnectionIo *io, bool orderly);
};

struct ConnectionServer; // the running layer, on its thread's stack

// A port: its transport, its status record and the hooks it needs (each may be null).
struct ConnectionPort {
    const ConnectionTransport *transport;
    void *context;
    ConnectionStatus *status;
    uint16_t (*port_number)();    // read at each bind attempt
    const char *epoll_error_line; // logged when the epoll set cannot be made
    // The gate of every request: 0 serves it, anything else is the exception code answered instead.
    uint8_t (*check)(void *context, const ConnectionIo *io, const uint8_t *request, uint16_t length);
    // The handshake is done and the connection is served as proven.
    void (*authenticated)(void *context, ConnectionIo *io);
    // A descriptor watched beside the sockets (-1 for none), and what its readiness calls.
    int wake_fd;
    void (*woken)(void *context, ConnectionServer *server);
    // Once a pass, before the wait: the milliseconds until it wants calling again, or -1.
    int (*housekeeping)(void *context, const ConnectionServer *server);
};

// Runs the port with these settings until a stop is requested (core/stop.h), then closes its
// clients and its sockets; or returns at once when the epoll set cannot be made. The caller sets
// ENDED when it has freed its own.
void connection_port_run(const ConnectionPort &port, const ConnectionSettings &settings);

// For the hooks: the newcomers served and their limit, and each proven connection in turn.
int connection_server_newcomers(const ConnectionServer *server);
int connection_server_newcomer_limit(const ConnectionServer *server);
void connection_server_each_proven(ConnectionServer *server, void (*visit)(void *context, ConnectionIo *io),
                                   void *context);

// The monotonic clock in milliseconds, the one the layer runs its time-outs on.
int64_t connection_now_ms();
