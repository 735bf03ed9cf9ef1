// Which sessions may resume on the secure port. Tickets are stateless, so each carries the number
// of the session it continues; a fatal alert sent or received on a connection revokes its session's
// number, and a ticket of a revoked session gets a full handshake instead. The list of revoked
// numbers is bounded: when it is full, every ticket issued until then is refused instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/types.h>

constexpr size_t TLS_REVOKED_MAX = 1024;

// The revoked sessions: numbers below `refuse_below` and those listed.
struct TlsRevocations {
    uint64_t refuse_below;
    uint64_t revoked[TLS_REVOKED_MAX];
    size_t count;
};

// Revokes session `number`; `next_number` is the number the next new session will get. When the
// list is full, it is emptied and every number below next_number refused.
void tls_revocations_add(TlsRevocations &revocations, uint64_t number, uint64_t next_number);
bool tls_revocations_refuse(const TlsRevocations &revocations, uint64_t number);

// Numbers each new session's tickets, refuses those of revoked sessions and revokes a session on
// a fatal alert, for every connection of the context. Safe from any thread.
void tls_resumption_install(SSL_CTX *context);
