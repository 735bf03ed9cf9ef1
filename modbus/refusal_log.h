// The secure port's refusal lines, bounded per source: the first refusal of a role from a peer
// address is logged at once; the ones after it are counted and said in one line per interval, so
// that no client, however often it reconnects, can push the board's history out.
#pragma once

#include "modbus/tcp_socket.h"
#include "modbus/tls_rights.h"

#include <cstddef>
#include <cstdint>

constexpr int64_t REFUSAL_LOG_INTERVAL_MS = 60000;
// Sources tracked at once; refusals from further ones are counted together, in one line per interval.
constexpr size_t REFUSAL_LOG_SOURCES = 64;

struct RefusalSource {
    bool used;
    char role[TLS_ROLE_NAME_MAX + 1];
    char peer[TCP_PEER_ADDRESS_SIZE];
    int64_t since_ms;    // the start of the source's interval
    uint64_t unreported; // refusals of the interval not logged yet
};

struct RefusalLog {
    RefusalSource sources[REFUSAL_LOG_SOURCES];
    int64_t others_since_ms;
    uint64_t others; // refusals of sources beyond the table, not logged yet
};

// Where the lines go: the board log, or a test's list.
using RefusalLine = void (*)(void *context, const char *line);

// Notes one refusal of function `function` by `role` ("" for none) from `peer`, at now_ms.
void refusal_log_note(RefusalLog &log, const char *role, const char *peer, uint8_t function, int64_t now_ms,
                      RefusalLine line, void *context);

// Says the counts of every interval that has passed by now_ms, and frees the sources that were quiet
// in theirs. Returns the milliseconds until the next interval ends, or -1 when none is running.
int64_t refusal_log_flush(RefusalLog &log, int64_t now_ms, RefusalLine line, void *context);
