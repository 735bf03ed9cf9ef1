// The secure port's server context and the role in a master's certificate.
#include "modbus/tls_context.h"

#include "core/log.h"
#include "modbus/tls_resumption.h"
#include "modbus/tls_role.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// TLS 1.2 suites: forward secrecy and authenticated encryption only. TLS 1.3 keeps its own.
constexpr const char *TLS12_CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// The suites roles.conf may add after them, for masters that offer nothing else (mandatory-suites):
// AES-128-CBC with HMAC-SHA256 after ECDHE for a P-256 board key, after RSA key transport for an RSA
// one; then the latter without encryption (null-suite), last in the board's order of preference.
constexpr const char *MANDATORY_CIPHERS = ":ECDHE-ECDSA-AES128-SHA256:AES128-SHA256";
constexpr const char *NULL_CIPHER = ":NULL-SHA256";
constexpr uint16_t NULL_CIPHER_ID = 0x003B;
constexpr const unsigned char SESSION_CONTEXT[] = "ioboard-modbus-tls";
// Sessions kept for resumption by TLS 1.2 masters that resume by session ID, each some hundred bytes;
// tickets (TLS 1.3, and TLS 1.2 masters that ask for them) are stateless.
constexpr long SESSION_CACHE_SIZE = 512;
constexpr int VERIFY_DEPTH = 4;

// The last OpenSSL error as text, or `fallback`.
void openssl_reason(char *error, size_t error_size, const char *what, const char *path) {
    const unsigned long code = ERR_peek_last_error();
    char text[160] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    snprintf(error, error_size, "%s %s%s%s", what, path, code != 0 ? ": " : "", text);
}

using SecurityCallback = int (*)(const SSL *, const SSL_CTX *, int op, int bits, int nid, void *other,
                                 void *extra);

// OpenSSL's own security check, which the null-suite gate asks about everything else.
struct NullSuiteGate {
    SecurityCallback standard;
};

// OpenSSL refuses a suite without encryption at every security level but 0, and level 0 would also
// take short keys and weak signatures from any master. With null-suite on, this lets that one suite
// through and leaves every other check at the configured level.
int allow_null_suite(const SSL *ssl, const SSL_CTX *context, int op, int bits, int nid, void *other,
                     void *extra) {
    const auto *gate = static_cast<const NullSuiteGate *>(extra);
    const unsigned kind = static_cast<unsigned>(op) & SSL_SECOP_OTHER_TYPE;
    if (kind == static_cast<unsigned>(SSL_SECOP_OTHER_CIPHER) && other != nullptr &&
        SSL_CIPHER_get_protocol_id(static_cast<const SSL_CIPHER *>(other)) == NULL_CIPHER_ID)
        return 1;
    return gate->standard(ssl, context, op, bits, nid, other, extra);
}

// The suites of the settings, in the board's order. False with the reason when OpenSSL takes none.
bool set_suites(SSL_CTX *context, const TlsRoles &settings, char *error, size_t error_size) {
    char ciphers[384];
    snprintf(ciphers, sizeof ciphers, "%s%s%s", TLS12_CIPHERS,
             settings.mandatory_suites ? MANDATORY_CIPHERS : "", settings.null_suite ? NULL_CIPHER : "");
    if (settings.null_suite) {
        static const NullSuiteGate gate = {SSL_CTX_get_security_callback(context)};
        SSL_CTX_set0_security_ex_data(context, const_cast<NullSuiteGate *>(&gate));
        SSL_CTX_set_security_callback(context, allow_null_suite);
    }
    if (SSL_CTX_set_cipher_list(context, ciphers) != 1) {
        openssl_reason(error, error_size, "cipher suites", "");
        return false;
    }
    return true;
}

// What the settings mean for this board's key, said in the log at every start and reload.
void warn_of_suites(SSL_CTX *context, const TlsRoles &settings) {
    if (!settings.mandatory_suites) return;
    EVP_PKEY *key = SSL_CTX_get0_privatekey(context);
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA"))
        log_line("Modbus TCP Security: mandatory-suites = on, but the board's key is not RSA: only "
                 "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256 (0xC023) is added; TLS_RSA_WITH_AES_128_CBC_SHA256 "
                 "(0x003C) and TLS_RSA_WITH_NULL_SHA256 (0x003B) need an RSA board certificate");
    if (settings.null_suite)
        log_line("Modbus TCP Security: WARNING: null-suite = on: a master that offers only "
                 "TLS_RSA_WITH_NULL_SHA256 (0x003B) is served and its traffic is NOT encrypted");
}

bool readable(const char *path, char *error, size_t error_size) {
    if (access(path, R_OK) == 0) return true;
    snprintf(error, error_size, "%s: %s", path, strerror(errno));
    return false;
}

// roles.conf: the defaults when there is none; false with the reason when it cannot be read or
// parsed.
bool load_roles(const char *path, TlsRoles *roles, char *error, size_t error_size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            snprintf(error, error_size, "%s: %s", path, strerror(errno));
            return false;
        }
        *roles = tls_roles_defaults();
        return true;
    }
    char text[TLS_ROLES_FILE_MAX + 1];
    size_t length = 0;
    ssize_t got;
    while ((got = read(fd, text + length, sizeof text - length)) > 0)
        length += static_cast<size_t>(got);
    close(fd);
    if (got < 0 || length > TLS_ROLES_FILE_MAX) {
        snprintf(error, error_size, "%s: %s", path, got < 0 ? strerror(errno) : "too long");
        return false;
    }
    char fault[128];
    if (!tls_roles_parse(text, length, roles, fault, sizeof fault)) {
        snprintf(error, error_size, "%s %s", path, fault);
        return false;
    }
    return true;
}

} // namespace

SSL_CTX *tls_context_load(const BoardTlsFiles &files, TlsRoles *roles, char *error, size_t error_size) {
    if (!readable(files.ca, error, error_size) || !readable(files.certificate, error, error_size) ||
        !readable(files.key, error, error_size))
        return nullptr;
    struct stat key_status;
    if (stat(files.key, &key_status) == 0 && (key_status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        snprintf(error, error_size, "%s: readable by others than its owner", files.key);
        return nullptr;
    }
    TlsRoles loaded;
    if (!load_roles(files.roles, &loaded, error, error_size)) return nullptr;
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        openssl_reason(error, error_size, "cannot make a TLS context", "");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // A master that closes its socket without a close_notify (most do) ends its session in no
    // alert, which would keep it from resuming: an ADU cut short is seen by its MBAP length, so
    // the close is taken as a close.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    // Whole records and what follows them in one read: one system call per request, not two.
    SSL_CTX_set_read_ahead(context, 1);
    bool ok = set_suites(context, loaded, error, error_size);
    if (ok && SSL_CTX_use_certificate_chain_file(context, files.certificate) != 1) {
        openssl_reason(error, error_size, "cannot use the certificate", files.certificate);
        ok = false;
    }
    if (ok && SSL_CTX_use_PrivateKey_file(context, files.key, SSL_FILETYPE_PEM) != 1) {
        openssl_reason(error, error_size, "cannot use the key", files.key);
        ok = false;
    }
    if (ok && SSL_CTX_check_private_key(context) != 1) {
        openssl_reason(error, error_size, "the key does not match the certificate", files.certificate);
        ok = false;
    }
    if (ok && SSL_CTX_load_verify_locations(context, files.ca, nullptr) != 1) {
        openssl_reason(error, error_size, "cannot use the CA", files.ca);
        ok = false;
    }
    STACK_OF(X509_NAME) *client_cas = ok ? SSL_load_client_CA_file(files.ca) : nullptr;
    if (ok && client_cas == nullptr) {
        openssl_reason(error, error_size, "no CA certificate in", files.ca);
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_client_CA_list(context, client_cas);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(context, VERIFY_DEPTH);
    SSL_CTX_set_session_id_context(context, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(context, SESSION_CACHE_SIZE);
    SSL_CTX_set_num_tickets(context, 1);
    // A session ended by a fatal alert never resumes: OpenSSL drops it from the cache, and its
    // tickets are refused (modbus/tls_resumption.h).
    tls_resumption_install(context);
    warn_of_suites(context, loaded);
    *roles = loaded;
    return context;
}

void tls_peer_role(SSL *ssl, char *role) {
    tls_certificate_role(SSL_get0_peer_certificate(ssl), role);
}

void tls_certificate_role(X509 *certificate, char *role) {
    role[0] = '\0';
    if (certificate == nullptr) return;
    ASN1_OBJECT *oid = OBJ_txt2obj(TLS_ROLE_OID, 1);
    if (oid == nullptr) return;
    const int at = X509_get_ext_by_OBJ(certificate, oid, -1);
    const bool twice = at >= 0 && X509_get_ext_by_OBJ(certificate, oid, at) >= 0;
    ASN1_OBJECT_free(oid);
    if (at < 0 || twice) return;
    const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(X509_get_ext(certificate, at));
    if (value == nullptr) return;
    tls_role_from_der(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)), role);
}
