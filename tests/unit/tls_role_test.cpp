// The role in a certificate's role extension: one DER string holding a valid role name.
#include "modbus/tls_role.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A DER string: tag, one length byte and the text, with `extra` bytes of zero after it. (Sized at
// once: GCC 12 misreads a vector grown in place at -O3.)
Bytes der_string(uint8_t tag, const std::string &text, size_t extra = 0) {
    Bytes out(2 + text.size() + extra, 0);
    out[0] = tag;
    out[1] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), out.begin() + 2);
    return out;
}

TEST(TlsRole, ReadsTheRoleFromAUtf8String) {
    const Bytes der = der_string(0x0C, "operator");
    char role[TLS_ROLE_NAME_MAX + 1];
    ASSERT_TRUE(tls_role_from_der(der.data(), der.size(), role));
    EXPECT_STREQ(role, "operator");
    const Bytes longest = der_string(0x0C, std::string(TLS_ROLE_NAME_MAX, 'e'));
    ASSERT_TRUE(tls_role_from_der(longest.data(), longest.size(), role));
    EXPECT_EQ(std::string(role), std::string(TLS_ROLE_NAME_MAX, 'e'));
}

TEST(TlsRole, MalformedValuesAndOtherStringTypesNameNoRole) {
    const Bytes trailing = der_string(0x0C, "monitor", 1);
    Bytes short_content = der_string(0x0C, "monitor");
    short_content[1] = 8; // one byte more than there is
    const struct {
        const char *what;
        Bytes der;
    } cases[] = {
        {"nothing", {}},
        {"a tag alone", {0x0C}},
        {"an empty string", {0x0C, 0x00}},
        {"a sequence", {0x30, 0x03, 0x0C, 0x01, 'a'}},
        {"two roles in a sequence", {0x30, 0x06, 0x0C, 0x01, 'a', 0x0C, 0x01, 'b'}},
        {"a PrintableString", der_string(0x13, "operator")},
        {"an IA5String", der_string(0x16, "operator")},
        {"two roles in one string", der_string(0x0C, "operator,engineer")},
        {"a BMPString", {0x1E, 0x04, 0x00, 'o', 0x00, 'p'}},
        {"a long-form length", {0x0C, 0x81, 0x01, 'a'}},
        {"an indefinite length", {0x0C, 0x80, 'a', 0x00, 0x00}},
        {"bytes after the string", trailing},
        {"content shorter than its length", short_content},
        {"a name too long", der_string(0x0C, std::string(TLS_ROLE_NAME_MAX + 1, 'e'))},
        {"a blank in the name", der_string(0x0C, "op erator")},
        {"a zero byte in the name", der_string(0x0C, std::string("op\0rator", 8))},
        {"a non-ASCII name", der_string(0x0C, "op\xC3\xA9rator")},
    };
    for (const auto &c : cases) {
        char role[TLS_ROLE_NAME_MAX + 1] = "stale";
        EXPECT_FALSE(tls_role_from_der(c.der.data(), c.der.size(), role)) << c.what;
        EXPECT_STREQ(role, "") << c.what;
    }
}

} // namespace
