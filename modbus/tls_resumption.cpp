// Resumption on the secure port: session numbers in the tickets, revoked on a fatal alert.
#include "modbus/tls_resumption.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <openssl/ssl.h>

namespace {

// Numbers start at 1: a session without one was never ticketed.
std::atomic<uint64_t> next_session_number{1};

struct SharedRevocations {
    std::mutex mutex;
    TlsRevocations list;
};
SharedRevocations shared;

// The session number a session's tickets carry; 0 when it has none.
uint64_t session_number(SSL_SESSION *session) {
    void *data = nullptr;
    size_t length = 0;
    uint64_t number = 0;
    if (session != nullptr && SSL_SESSION_get0_ticket_appdata(session, &data, &length) == 1 &&
        length == sizeof number)
        memcpy(&number, data, sizeof number);
    return number;
}

// A new session gets its number; a resumed one keeps the number of the session it continues.
int number_ticket(SSL *ssl, void *) {
    SSL_SESSION *session = SSL_get_session(ssl);
    if (session == nullptr) return 0;
    if (session_number(session) != 0) return 1;
    const uint64_t number = next_session_number.fetch_add(1);
    return SSL_SESSION_set1_ticket_appdata(session, &number, sizeof number);
}

SSL_TICKET_RETURN check_ticket(SSL *, SSL_SESSION *session, const unsigned char *, size_t,
                               SSL_TICKET_STATUS status, void *) {
    switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: {
        const uint64_t number = session_number(session);
        std::lock_guard lock(shared.mutex);
        if (number == 0 || tls_revocations_refuse(shared.list, number)) return SSL_TICKET_RETURN_IGNORE_RENEW;
        return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
    }
    case SSL_TICKET_FATAL_ERR_MALLOC:
    case SSL_TICKET_FATAL_ERR_OTHER:
        return SSL_TICKET_RETURN_ABORT;
    default: // no ticket, an empty one, or one the board cannot decrypt: a full handshake
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
}

void revoke_on_fatal_alert(const SSL *ssl, int where, int value) {
    if ((where & SSL_CB_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
    const uint64_t number = session_number(SSL_get_session(ssl));
    if (number == 0) return;
    std::lock_guard lock(shared.mutex);
    tls_revocations_add(shared.list, number, next_session_number.load());
}

} // namespace

void tls_revocations_add(TlsRevocations &revocations, uint64_t number, uint64_t next_number) {
    if (tls_revocations_refuse(revocations, number)) return;
    if (revocations.count == TLS_REVOKED_MAX) {
        revocations.refuse_below = next_number;
        revocations.count = 0;
        return;
    }
    revocations.revoked[revocations.count++] = number;
}

bool tls_revocations_refuse(const TlsRevocations &revocations, uint64_t number) {
    if (number < revocations.refuse_below) return true;
    for (size_t i = 0; i < revocations.count; ++i)
        if (revocations.revoked[i] == number) return true;
    return false;
}

void tls_resumption_install(SSL_CTX *context) {
    SSL_CTX_set_session_ticket_cb(context, number_ticket, check_ticket, nullptr);
    SSL_CTX_set_info_callback(context, revoke_on_fatal_alert);
}
