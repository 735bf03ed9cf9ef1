// The rights table of the secure port: roles.conf, and what each request needs.
#include "modbus/tls_rights.h"

#include "core/register_table.h"
#include "modbus/request_touch.h"

#include <cstdio>
#include <cstring>

namespace {

struct RightWord {
    const char *word;
    uint8_t rights;
};
constexpr RightWord right_words[] = {
    {"read", TLS_RIGHT_READ},       {"write", TLS_RIGHT_WRITE},
    {"command", TLS_RIGHT_COMMAND}, {"calibration", TLS_RIGHT_CALIBRATION},
    {"all", TLS_RIGHTS_ALL},        {"none", 0},
};

constexpr size_t LINE_MAX = 256;

// The settings that take on or off, beside the roles.
struct OnOffSetting {
    const char *key;
    bool TlsRoles::*value;
};
constexpr OnOffSetting on_off_settings[] = {
    {"plain-port", &TlsRoles::plain_port},
    {"mandatory-suites", &TlsRoles::mandatory_suites},
    {"null-suite", &TlsRoles::null_suite},
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// The next word of [*at, end): its start and length; 0 at the end.
size_t next_word(const char *&at, const char *end, const char *&word) {
    while (at < end && is_blank(*at))
        ++at;
    word = at;
    while (at < end && !is_blank(*at) && *at != '=')
        ++at;
    if (at == word && at < end && *at == '=') ++at; // '=' is a word of its own
    return static_cast<size_t>(at - word);
}

bool word_is(const char *word, size_t length, const char *text) {
    return strlen(text) == length && memcmp(word, text, length) == 0;
}

bool take_line(const char *at, const char *end, TlsRoles &roles, char *fault, size_t fault_size) {
    const char *hash = static_cast<const char *>(memchr(at, '#', static_cast<size_t>(end - at)));
    if (hash != nullptr) end = hash;
    const char *key;
    const size_t key_length = next_word(at, end, key);
    if (key_length == 0) return true; // blank or comment
    const char *equals;
    if (next_word(at, end, equals) != 1 || *equals != '=') {
        snprintf(fault, fault_size, "expected KEY = VALUE");
        return false;
    }
    for (const OnOffSetting &setting : on_off_settings) {
        if (!word_is(key, key_length, setting.key)) continue;
        const char *value;
        const size_t value_length = next_word(at, end, value);
        const char *extra;
        if (next_word(at, end, extra) != 0 ||
            !(word_is(value, value_length, "on") || word_is(value, value_length, "off"))) {
            snprintf(fault, fault_size, "%s takes on or off", setting.key);
            return false;
        }
        roles.*setting.value = word_is(value, value_length, "on");
        return true;
    }
    if (key_length > TLS_ROLE_NAME_MAX) {
        snprintf(fault, fault_size, "a role name has at most %zu characters", TLS_ROLE_NAME_MAX);
        return false;
    }
    for (size_t i = 0; i < key_length; ++i)
        if (!is_name_char(key[i])) {
            snprintf(fault, fault_size, "a role name has letters, digits, '-', '_' and '.' only");
            return false;
        }
    uint8_t rights = 0;
    const char *word;
    size_t word_length;
    while ((word_length = next_word(at, end, word)) != 0) {
        bool known = false;
        for (const RightWord &right : right_words)
            if (word_is(word, word_length, right.word)) {
                rights |= right.rights;
                known = true;
            }
        if (!known) {
            snprintf(fault, fault_size, "unknown right '%.*s'",
                     static_cast<int>(word_length < 32 ? word_length : 32), word);
            return false;
        }
    }
    for (size_t i = 0; i < roles.count; ++i)
        if (word_is(key, key_length, roles.roles[i].name)) {
            snprintf(fault, fault_size, "role '%.*s' is listed twice", static_cast<int>(key_length), key);
            return false;
        }
    if (roles.count == TLS_ROLES_MAX) {
        snprintf(fault, fault_size, "more than %zu roles", TLS_ROLES_MAX);
        return false;
    }
    TlsRole &role = roles.roles[roles.count++];
    memcpy(role.name, key, key_length);
    role.name[key_length] = '\0';
    role.rights = rights;
    return true;
}

// The rights a write of holding registers needs: COMMAND for any touched address in a command
// register, CALIBRATION for any in a stored calibration image.
uint8_t holding_write_rights(const ModbusTouch &touch) {
    uint8_t rights = TLS_RIGHT_WRITE;
    for (const RegisterRow &row : register_table) {
        if (register_table_of(row.reference) != RegisterTable::holding_register) continue;
        const bool image = row.reference == REF_AI_CAL_IMAGE || row.reference == REF_METER_CAL_IMAGE;
        if (!image && row.access != RegisterAccess::command) continue;
        for (uint16_t k = 0; k < register_row_tags(row); ++k)
            if (modbus_touch_meets(touch, uint32_t{register_row_reference(row, k)} - REF_HOLDING_FIRST,
                                   register_row_count(row)))
                rights |= image ? TLS_RIGHT_CALIBRATION : TLS_RIGHT_COMMAND;
    }
    return rights;
}

} // namespace

TlsRoles tls_roles_defaults() {
    TlsRoles roles = {};
    roles.roles[0] = {"monitor", TLS_RIGHT_READ};
    roles.roles[1] = {"operator", TLS_RIGHT_READ | TLS_RIGHT_WRITE};
    roles.roles[2] = {"engineer", TLS_RIGHTS_ALL};
    roles.count = 3;
    roles.plain_port = true;
    return roles;
}

bool tls_roles_parse(const char *text, size_t length, TlsRoles *roles, char *error, size_t error_size) {
    TlsRoles parsed = {};
    parsed.plain_port = true;
    char fault[96];
    const char *end = text + length;
    int line = 1;
    int null_suite_line = 0;
    for (const char *at = text; at < end; ++line) {
        const char *line_end = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
        if (line_end == nullptr) line_end = end;
        fault[0] = '\0';
        const bool null_suite_before = parsed.null_suite;
        bool taken = false;
        if (static_cast<size_t>(line_end - at) > LINE_MAX)
            snprintf(fault, sizeof fault, "longer than %zu characters", LINE_MAX);
        else if (memchr(at, '\0', static_cast<size_t>(line_end - at)) != nullptr)
            snprintf(fault, sizeof fault, "holds a zero byte");
        else
            taken = take_line(at, line_end, parsed, fault, sizeof fault);
        if (!taken) {
            snprintf(error, error_size, "line %d: %s", line, fault);
            return false;
        }
        if (parsed.null_suite && !null_suite_before) null_suite_line = line;
        at = line_end + 1;
    }
    // Traffic in the clear only when asked for twice: the unencrypted suite comes with the others.
    if (parsed.null_suite && !parsed.mandatory_suites) {
        snprintf(error, error_size, "line %d: null-suite = on needs mandatory-suites = on", null_suite_line);
        return false;
    }
    *roles = parsed;
    return true;
}

uint8_t tls_roles_rights(const TlsRoles &roles, const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    for (size_t i = 0; i < roles.count; ++i)
        if (strcmp(roles.roles[i].name, name) == 0) return roles.roles[i].rights;
    return 0;
}

uint8_t tls_request_rights(const uint8_t *request, uint16_t length) {
    const ModbusTouch touch = modbus_request_touch(request, length);
    switch (touch.table) {
    case ModbusTable::none:
        return TLS_RIGHTS_ALL;
    case ModbusTable::holding_registers:
        if (!touch.writes) return TLS_RIGHT_READ;
        // A write the engine would not serve names no range to judge: it needs every right a
        // register write can need.
        if (!touch.served) return TLS_RIGHT_WRITE | TLS_RIGHT_COMMAND | TLS_RIGHT_CALIBRATION;
        return holding_write_rights(touch);
    default:
        return touch.writes ? TLS_RIGHT_WRITE : TLS_RIGHT_READ;
    }
}
