// The role of a Modbus TCP Security master, as its certificate names it: the extension
// 1.3.6.1.4.1.50316.802.1, whose value is one DER string.
#pragma once

#include "modbus/tls_rights.h"

#include <cstddef>
#include <cstdint>

// The role extension's object identifier, dotted.
constexpr const char *TLS_ROLE_OID = "1.3.6.1.4.1.50316.802.1";

// Reads the role from the extension's value (length bytes of DER): one UTF8String holding a valid
// role name, and nothing after it. Writes the name with its terminating zero into role
// (TLS_ROLE_NAME_MAX + 1 bytes) and returns true; false for anything else (another string type such
// as a PrintableString included), role empty: the master then has no role.
bool tls_role_from_der(const uint8_t *der, size_t length, char *role);
