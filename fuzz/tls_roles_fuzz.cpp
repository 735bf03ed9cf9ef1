// Fuzzes roles.conf: any text is read or refused with a reason; a table read has valid, distinct
// names, and each role's rights are what a lookup by its name gives.
#include "modbus/tls_rights.h"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition) {
    if (!condition) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    TlsRoles roles = tls_roles_defaults();
    char error[128];
    error[0] = '\0';
    const bool read =
        tls_roles_parse(reinterpret_cast<const char *>(data), size, &roles, error, sizeof error);
    if (!read) {
        check(error[0] != '\0' && strnlen(error, sizeof error) < sizeof error);
        check(tls_roles_rights(roles, "engineer") == TLS_RIGHTS_ALL); // left as it was
        return 0;
    }
    check(roles.count <= TLS_ROLES_MAX);
    for (size_t i = 0; i < roles.count; ++i) {
        const size_t length = strnlen(roles.roles[i].name, sizeof roles.roles[i].name);
        check(length >= 1 && length <= TLS_ROLE_NAME_MAX);
        check((roles.roles[i].rights & ~TLS_RIGHTS_ALL) == 0);
        check(tls_roles_rights(roles, roles.roles[i].name) == roles.roles[i].rights);
        for (size_t j = 0; j < i; ++j)
            check(strcmp(roles.roles[i].name, roles.roles[j].name) != 0);
    }
    return 0;
}
