// The Modbus TCP service on the board's TCP port: one thread accepts every client and serves them
// all through one epoll set.
#pragma once

#include <cstdint>

// Connections that have sent a whole ADU served at once; past the limit one that sends its first
// takes the place of the one idle the longest. Connections that have not yet have their own, smaller
// limit (tcp_newcomer_limit): at it a new client closes the oldest of them, so silent clients never
// close a master.
// About 1 KiB each while their replies are taken; one whose client stops reading holds at most
// about 130 KiB, kernel buffers included, before it is closed.
constexpr int TCP_MAX_CONNECTIONS = 1024;
// A connection whose started ADU stays incomplete this long is closed.
constexpr int TCP_INCOMPLETE_ADU_TIMEOUT_MS = 5000;
// How long the service waits before it tries a failed bind again.
constexpr int TCP_BIND_RETRY_MS = 5000;

// Where the service stands: STARTING until its listening socket is set up, then LISTENING, or
// BIND_FAILED while the port cannot be bound or listened on (the service tries again every
// TCP_BIND_RETRY_MS, and is LISTENING once it succeeds); ENDED once the thread has returned (its
// epoll set could not be made, or a stop was requested).
enum class TcpServiceState { STARTING, LISTENING, BIND_FAILED, ENDED };

TcpServiceState tcp_service_state();

// The errno of the last failed bind or listen; 0 before any failure.
int tcp_service_bind_error();

// The port the service listens on once LISTENING: the board's port, or the one the system chose
// when the board's port is 0; 0 before.
uint16_t tcp_service_port();

// Blocks until the state is other than `from` and returns it.
TcpServiceState tcp_service_wait_change(TcpServiceState from);

// Settings taken when the thread starts: the connection limit (at least 1; default
// TCP_MAX_CONNECTIONS), the incomplete-ADU time-out and the bind retry interval in milliseconds
// (defaults above; tests shorten them).
void tcp_service_set_max_connections(int limit);
void tcp_service_set_incomplete_timeout_ms(int milliseconds);
void tcp_service_set_bind_retry_ms(int milliseconds);

// What the service holds and what it closed on its own since its thread started. Safe from any
// thread.
struct TcpServiceCounters {
    int open;                   // connections now served, newcomers included
    int limit;                  // the connection limit in force
    uint64_t evicted;           // closed to make room, newcomers included
    uint64_t newcomers_evicted; // of them: the oldest without a whole ADU, closed for a new client
    uint64_t timed_out;         // closed with an ADU incomplete (or replies unsent) for the time-out
    uint64_t refused;           // accepted without descriptors to spare and none to evict: closed at once
};
TcpServiceCounters tcp_service_counters();

// Thread entry; returns a null pointer once a stop is requested (core/stop.h), after closing its
// clients and its listening socket, or when its epoll set cannot be made.
void *tcp_service_thread(void *);
