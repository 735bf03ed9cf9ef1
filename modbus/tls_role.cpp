// The role extension's value: one UTF8String holding a role name.
#include "modbus/tls_role.h"

namespace {

// The one encoding a role may have. A PrintableString or IA5String holding the same letters names
// no role: a certificate made another way than the plant's CA was told to make it gets no rights.
constexpr uint8_t DER_UTF8_STRING = 0x0C;

bool is_name_char(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

} // namespace

bool tls_role_from_der(const uint8_t *der, size_t length, char *role) {
    role[0] = '\0';
    if (length < 2 || der[0] != DER_UTF8_STRING) return false;
    // A role name is shorter than 128 bytes, so DER gives its length in one short-form byte.
    const size_t content_length = der[1];
    constexpr size_t header = 2;
    if (content_length == 0 || content_length > TLS_ROLE_NAME_MAX || length - header != content_length)
        return false;
    for (size_t i = 0; i < content_length; ++i)
        if (!is_name_char(der[header + i])) return false;
    for (size_t i = 0; i < content_length; ++i)
        role[i] = static_cast<char>(der[header + i]);
    role[content_length] = '\0';
    return true;
}
