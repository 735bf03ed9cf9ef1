// The secure port's TLS settings: a server context made from the board's files (TLS 1.2 and 1.3,
// masters' certificates required and checked against the CA, the board's whole chain sent,
// resumption but never of a session ended by a fatal alert, the suites roles.conf adds), and the
// role a connected master's certificate names. Failures come back as a reason; warnings about the
// suites go to the log.
#pragma once

#include "modbus/tls_rights.h"
#include "platform/board.h"

#include <cstddef>
#include <openssl/types.h>

// Reads the files into a new context and the rights table (roles.conf missing: the defaults).
// Returns the context, or a null pointer with a one-line reason in `error` (error_size bytes).
SSL_CTX *tls_context_load(const BoardTlsFiles &files, TlsRoles *roles, char *error, size_t error_size);

// The role a certificate names, into role (TLS_ROLE_NAME_MAX + 1 bytes); empty (no role) when it
// names none, has the extension twice, or names it otherwise than as one UTF8String (tls_role.h).
void tls_certificate_role(X509 *certificate, char *role);
// The same for the master's certificate on a finished handshake.
void tls_peer_role(SSL *ssl, char *role);
