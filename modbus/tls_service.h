// The Modbus TCP Security service on the board's secure port: the same ADUs as the plain port,
// carried in TLS with mutual authentication, each master's requests checked against its role's
// rights. The TLS transport under the connection layer (modbus/connection.h), on its own thread.
#pragma once

#include "modbus/connection.h"

#include <cstdint>

// Authenticated masters served at once; connections still in their handshake have the newcomers'
// own, smaller limit, so no client without a certificate ever closes a master (ConnectionSettings
// gives the rest, the handshake time-out among them). Each holds its TLS state, about 40 KiB while
// it has data in flight.
constexpr int TLS_MAX_CONNECTIONS = 256;
constexpr ConnectionSettings TLS_SETTINGS = {TLS_MAX_CONNECTIONS};

// The port's state: OFF while its files are missing or invalid (the reason is logged in one line,
// and tls_service_reason gives it).
using TlsServiceState = PortState;

TlsServiceState tls_service_state();
// Blocks until the state is other than `from` and returns it.
TlsServiceState tls_service_wait_change(TlsServiceState from);
// The port it listens on once LISTENING; 0 before.
uint16_t tls_service_port();
// The errno of the last failed bind or listen; 0 before any failure.
int tls_service_bind_error();
// Whether plain Modbus TCP is to be served beside it: the plain-port setting of roles.conf while
// the secure port is LISTENING, true otherwise.
bool tls_service_plain_port_wanted();
// Why the service is OFF, or why the last reload kept the files it had; "" otherwise. Copied into
// text (size bytes).
void tls_service_reason(char *text, int size);

// The settings the next thread takes when it starts (default TLS_SETTINGS).
void tls_service_set_settings(const ConnectionSettings &settings);

// Asks the service to read its files again: new handshakes use them, connected masters stay. Safe
// from a signal handler.
void tls_service_request_reload();

struct TlsServiceCounters {
    int open;                     // connections now served, handshakes included
    int limit;                    // the limit of authenticated masters in force
    uint64_t evicted;             // closed to make room, handshakes included
    uint64_t handshakes_evicted;  // of them: handshakes begun the longest ago, closed for a new client
    uint64_t timed_out;           // closed with an ADU incomplete (or replies unsent) for the time-out
    uint64_t handshake_timed_out; // closed for the handshake time-out
    uint64_t handshake_failed;    // refused in the handshake: no certificate, a bad one, a bad protocol
    uint64_t full_handshakes;     // handshakes that authenticated a master in a full exchange
    uint64_t resumed;             // handshakes that resumed a session
    uint64_t refused;             // accepted without descriptors to spare and none to evict
    uint64_t reloads;             // reloads that took new files
};
TlsServiceCounters tls_service_counters();
// Requests refused for want of rights since the thread started, by the role of the master that made
// them ("" for a certificate without a role).
uint64_t tls_service_refusals(const char *role);

// For a start-up whose thread could not be made: the state goes to ENDED, so that nothing waits for
// the service.
void tls_service_not_started();

// Thread entry; returns a null pointer once a stop is requested (core/stop.h), after closing its
// clients and its listening socket, or at once when the service is OFF.
void *tls_service_thread(void *);
