// The Modbus TCP service on the board's TCP port: one thread accepts every client and serves them
// all through one epoll set.
#pragma once

// Where the service stands: STARTING until its listening socket is set up, then LISTENING, or
// BIND_FAILED when the port cannot be bound or listened on; ENDED once the thread has returned
// (its set-up failed otherwise, or a stop was requested).
enum class TcpServiceState { STARTING, LISTENING, BIND_FAILED, ENDED };

TcpServiceState tcp_service_state();

// The errno of the failed bind or listen behind BIND_FAILED; 0 before any failure.
int tcp_service_bind_error();

// Blocks until the state is other than `from` and returns it.
TcpServiceState tcp_service_wait_change(TcpServiceState from);

// Thread entry; returns a null pointer when its set-up fails or once a stop is requested (core/stop.h),
// after closing its clients and its listening socket.
void *tcp_service_thread(void *);
