// What each role of a Modbus TCP Security master may do: the rights table read from roles.conf, and
// the check of one request against a role's rights. Failures are returned, never thrown or logged.
#pragma once

#include <cstddef>
#include <cstdint>

// The rights a role may hold. A request needs READ for functions 1 to 4; WRITE for writes of coils
// and holding registers; COMMAND as well for a write that reaches a command register, CALIBRATION
// for one that reaches a stored calibration image. Any other function needs every right.
constexpr uint8_t TLS_RIGHT_READ = 1;
constexpr uint8_t TLS_RIGHT_WRITE = 2;
constexpr uint8_t TLS_RIGHT_COMMAND = 4;
constexpr uint8_t TLS_RIGHT_CALIBRATION = 8;
constexpr uint8_t TLS_RIGHTS_ALL =
    TLS_RIGHT_READ | TLS_RIGHT_WRITE | TLS_RIGHT_COMMAND | TLS_RIGHT_CALIBRATION;

// The exception a request outside its role's rights is answered with: illegal function.
constexpr uint8_t TLS_REFUSAL_EXCEPTION = 0x01;

// A role's name: 1 to TLS_ROLE_NAME_MAX letters, digits, '-', '_' or '.'.
constexpr size_t TLS_ROLE_NAME_MAX = 32;
constexpr size_t TLS_ROLES_MAX = 32;
constexpr size_t TLS_ROLES_FILE_MAX = 16384;

struct TlsRole {
    char name[TLS_ROLE_NAME_MAX + 1];
    uint8_t rights;
};

// The rights table and the settings that roles.conf holds.
struct TlsRoles {
    TlsRole roles[TLS_ROLES_MAX];
    size_t count;
    bool plain_port;       // plain Modbus TCP stays served while the secure port runs
    bool mandatory_suites; // TLS_RSA_WITH_AES_128_CBC_SHA256 (0x003C) served too, for masters that offer
                           // nothing better (RSA key transport: no forward secrecy)
    bool null_suite;       // TLS_RSA_WITH_NULL_SHA256 (0x003B) served too: authenticated, NOT encrypted
};

// What applies without a roles.conf: monitor reads; operator also writes coils and holding
// registers but no command register and no calibration image; engineer may do everything; the plain
// port stays on.
TlsRoles tls_roles_defaults();

// Reads roles.conf's text (length bytes) into roles. One setting a line; '#' starts a comment:
//   ROLE = RIGHT...            rights among read, write, command, calibration; "all" or "none"
//   plain-port = on | off      (on when not given)
//   mandatory-suites = on | off (off when not given)
//   null-suite = on | off      (off when not given; on needs mandatory-suites = on)
// Every role not listed may do nothing. False on the first bad line, with its number and the fault
// in `error` (room for error_size bytes); roles is then left as it was.
bool tls_roles_parse(const char *text, size_t length, TlsRoles *roles, char *error, size_t error_size);

// The rights of a role by name; 0 for a role not in the table, or no role (a null or empty name).
uint8_t tls_roles_rights(const TlsRoles &roles, const char *name);

// The rights that a request (unit identifier, then the PDU; length bytes) needs, judged on every
// register the engine will touch (modbus/request_touch.h): a write that wraps past 65535 into
// clear-all needs COMMAND like a write to clear-all itself.
uint8_t tls_request_rights(const uint8_t *request, uint16_t length);
