// The Modbus TCP service on the board's TCP port: plain sockets under the connection layer
// (modbus/connection.h), on its own thread.
#pragma once

#include "modbus/connection.h"

#include <cstdint>

// Connections that have sent a whole ADU served at once (see ConnectionSettings for the rest).
// About 1 KiB each while their replies are taken; one whose client stops reading holds at most
// about 130 KiB, kernel buffers included, before it is closed.
constexpr int TCP_MAX_CONNECTIONS = 1024;
constexpr ConnectionSettings TCP_SETTINGS = {TCP_MAX_CONNECTIONS};

// The port's state (never OFF: the plain port has no files).
using TcpServiceState = PortState;

TcpServiceState tcp_service_state();

// The errno of the last failed bind or listen; 0 before any failure.
int tcp_service_bind_error();

// The port the service listens on once LISTENING: the board's port, or the one the system chose
// when the board's port is 0; 0 before.
uint16_t tcp_service_port();

// Blocks until the state is other than `from` and returns it.
TcpServiceState tcp_service_wait_change(TcpServiceState from);

// The settings the next thread takes when it starts (default TCP_SETTINGS; tests shorten the times).
void tcp_service_set_settings(const ConnectionSettings &settings);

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
