// Fuzzes reading a master's role: the input as a whole certificate (DER) whose role extension is
// read, and as the extension's value itself. A role read is empty or a valid name, never longer than
// a name may be.
#include "modbus/tls_context.h"
#include "modbus/tls_role.h"

#include <cstdlib>
#include <cstring>
#include <openssl/x509.h>

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void check_role(const char *role) {
    const size_t length = strnlen(role, TLS_ROLE_NAME_MAX + 1);
    check(length <= TLS_ROLE_NAME_MAX);
    for (size_t i = 0; i < length; ++i) {
        const char c = role[i];
        check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char role[TLS_ROLE_NAME_MAX + 1];
    const bool read = tls_role_from_der(data, size, role);
    check_role(role);
    check(read == (role[0] != '\0'));

    const unsigned char *at = data;
    X509 *certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
    if (certificate != nullptr) {
        std::memset(role, 'x', sizeof role);
        tls_certificate_role(certificate, role);
        check_role(role);
        X509_free(certificate);
    }
    return 0;
}
