// The role extension's value: one DER string holding a role name.
#include "modbus/tls_role.h"

namespace {

constexpr uint8_t DER_UTF8_STRING = 0x0C;
constexpr uint8_t DER_PRINTABLE_STRING = 0x13;
constexpr uint8_t DER_IA5_STRING = 0x16;

bool is_name_char(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

} // namespace

bool tls_role_from_der(const uint8_t *der, size_t length, char *role) {
    role[0] = '\0';
    if (length < 2) return false;
    const uint8_t tag = der[0];
    if (tag != DER_UTF8_STRING && tag != DER_PRINTABLE_STRING && tag != DER_IA5_STRING) return false;
    // DER's shortest length form: one byte below 128, else 0x81 and one byte of 128 or more (a
    // role name never needs more).
    size_t content_length;
    size_t header;
    if (der[1] < 0x80) {
        content_length = der[1];
        header = 2;
    } else if (der[1] == 0x81 && length >= 3 && der[2] >= 0x80) {
        content_length = der[2];
        header = 3;
    } else {
        return false;
    }
    if (content_length == 0 || content_length > TLS_ROLE_NAME_MAX || length - header != content_length)
        return false;
    for (size_t i = 0; i < content_length; ++i) {
        if (!is_name_char(der[header + i])) return false;
        role[i] = static_cast<char>(der[header + i]);
    }
    role[content_length] = '\0';
    return true;
}
