// The secure port's rights: roles.conf read into the table, what each request needs, what each
// default role may do, and the gate that answers a refusal with illegal function.
#include "modbus/tcp_stream.h"
#include "modbus/tls_rights.h"
#include "regmap_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TlsRoles parse_ok(const std::string &text) {
    TlsRoles roles = {};
    char error[128] = "";
    EXPECT_TRUE(tls_roles_parse(text.data(), text.size(), &roles, error, sizeof error))
        << text << ": " << error;
    return roles;
}

TEST(TlsRolesFile, ReadsRolesRightsAndThePlainPortSetting) {
    const TlsRoles roles = parse_ok("# the plant's roles\n"
                                    "monitor = read\n"
                                    "\n"
                                    "  operator=read write   # no commands\n"
                                    "engineer = all\r\n"
                                    "auditor = none\n"
                                    "calibrator = read calibration\n"
                                    "plain-port = off");
    EXPECT_EQ(roles.count, 5u);
    EXPECT_EQ(tls_roles_rights(roles, "monitor"), TLS_RIGHT_READ);
    EXPECT_EQ(tls_roles_rights(roles, "operator"), TLS_RIGHT_READ | TLS_RIGHT_WRITE);
    EXPECT_EQ(tls_roles_rights(roles, "engineer"), TLS_RIGHTS_ALL);
    EXPECT_EQ(tls_roles_rights(roles, "auditor"), 0);
    EXPECT_EQ(tls_roles_rights(roles, "calibrator"), TLS_RIGHT_READ | TLS_RIGHT_CALIBRATION);
    EXPECT_FALSE(roles.plain_port);
    // Names are exact: another case or an unlisted role has no rights, nor has no role.
    EXPECT_EQ(tls_roles_rights(roles, "Monitor"), 0);
    EXPECT_EQ(tls_roles_rights(roles, "guest"), 0);
    EXPECT_EQ(tls_roles_rights(roles, ""), 0);
    EXPECT_EQ(tls_roles_rights(roles, nullptr), 0);
}

TEST(TlsRolesFile, AnEmptyFileGrantsNothingKeepsThePlainPortAndServesNoMandatedSuite) {
    const TlsRoles roles = parse_ok("# nobody\n");
    EXPECT_EQ(roles.count, 0u);
    EXPECT_EQ(tls_roles_rights(roles, "engineer"), 0);
    EXPECT_TRUE(roles.plain_port);
    EXPECT_FALSE(roles.mandatory_suites);
    EXPECT_FALSE(roles.null_suite);
    const TlsRoles defaults = tls_roles_defaults();
    EXPECT_FALSE(defaults.mandatory_suites);
    EXPECT_FALSE(defaults.null_suite);
}

TEST(TlsRolesFile, TheMandatedSuitesComeOnlyWhenAskedAndTheUnencryptedOneOnlyWithThem) {
    const TlsRoles rsa = parse_ok("monitor = read\nmandatory-suites = on\n");
    EXPECT_TRUE(rsa.mandatory_suites);
    EXPECT_FALSE(rsa.null_suite);
    // The order of the lines does not matter; the last word on a setting holds.
    const TlsRoles both = parse_ok("null-suite = on\nmandatory-suites = off\nmandatory-suites = on\n");
    EXPECT_TRUE(both.mandatory_suites);
    EXPECT_TRUE(both.null_suite);
    EXPECT_FALSE(parse_ok("mandatory-suites = on\nnull-suite = on\nnull-suite = off\n").null_suite);
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"null-suite = on\n", "line 1: null-suite = on needs mandatory-suites = on"},
        {"monitor = read\nnull-suite = on\nmandatory-suites = off\n",
         "line 2: null-suite = on needs mandatory-suites = on"},
        {"mandatory-suites = yes\n", "line 1: mandatory-suites takes on or off"},
        {"null-suite =\n", "line 1: null-suite takes on or off"},
    };
    for (const auto &c : cases) {
        TlsRoles roles = tls_roles_defaults();
        char error[128] = "";
        EXPECT_FALSE(tls_roles_parse(c.text.data(), c.text.size(), &roles, error, sizeof error)) << c.text;
        EXPECT_EQ(std::string(error), c.error) << c.text;
        EXPECT_FALSE(roles.null_suite) << c.text;
    }
}

TEST(TlsRolesFile, TheDefaultsAreTheDocumentedOnes) {
    const TlsRoles roles = tls_roles_defaults();
    EXPECT_EQ(tls_roles_rights(roles, "monitor"), TLS_RIGHT_READ);
    EXPECT_EQ(tls_roles_rights(roles, "operator"), TLS_RIGHT_READ | TLS_RIGHT_WRITE);
    EXPECT_EQ(tls_roles_rights(roles, "engineer"), TLS_RIGHTS_ALL);
    EXPECT_TRUE(roles.plain_port);
}

TEST(TlsRolesFile, ABadLineIsRefusedWithItsNumberAndTheTableStaysAsItWas) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"monitor = read\noperator = read steer\n", "line 2: unknown right 'steer'"},
        {"monitor read\n", "line 1: expected KEY = VALUE"},
        {"= read\n", "line 1: expected KEY = VALUE"},
        {"mon itor = read\n", "line 1: expected KEY = VALUE"},
        {"mon/itor = read\n", "line 1: a role name has letters, digits, '-', '_' and '.' only"},
        {std::string(33, 'a') + " = read\n", "line 1: a role name has at most 32 characters"},
        {"monitor = read\nmonitor = all\n", "line 2: role 'monitor' is listed twice"},
        {"plain-port = maybe\n", "line 1: plain-port takes on or off"},
        {"plain-port = on off\n", "line 1: plain-port takes on or off"},
        {"monitor = read\n" + std::string(300, ' ') + "\n", "line 2: longer than 256 characters"},
        {std::string("monitor = read\0", 15), "line 1: holds a zero byte"},
    };
    for (const auto &c : cases) {
        TlsRoles roles = tls_roles_defaults();
        char error[128] = "";
        EXPECT_FALSE(tls_roles_parse(c.text.data(), c.text.size(), &roles, error, sizeof error)) << c.text;
        EXPECT_EQ(std::string(error), c.error) << c.text;
        EXPECT_EQ(tls_roles_rights(roles, "engineer"), TLS_RIGHTS_ALL) << "the table changed for " << c.text;
    }
}

TEST(TlsRolesFile, MoreRolesThanTheTableHoldsAreRefused) {
    std::string text;
    for (size_t i = 0; i <= TLS_ROLES_MAX; ++i)
        text += "role" + std::to_string(i) + " = read\n";
    TlsRoles roles = {};
    char error[128] = "";
    EXPECT_FALSE(tls_roles_parse(text.data(), text.size(), &roles, error, sizeof error));
    EXPECT_EQ(std::string(error), "line 33: more than 32 roles");
}

// Unit 0xFF and the PDU. (Vectors here are sized at once: GCC 12 misreads one grown in place at -O3.)
Bytes request(const Bytes &pdu) {
    Bytes out(1 + pdu.size(), 0xFF);
    std::copy(pdu.begin(), pdu.end(), out.begin() + 1);
    return out;
}

uint8_t needs(const Bytes &pdu) {
    const Bytes r = request(pdu);
    return tls_request_rights(r.data(), static_cast<uint16_t>(r.size()));
}

// A write of registers from a reference (one-based), as the wire addresses it.
Bytes write_registers(uint16_t reference, uint16_t count) {
    const auto address = static_cast<uint16_t>(reference - 40001);
    Bytes pdu(6 + 2 * size_t{count}, 0);
    const uint8_t head[] = {0x10,
                            static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address),
                            static_cast<uint8_t>(count >> 8),
                            static_cast<uint8_t>(count),
                            static_cast<uint8_t>(2 * count)};
    std::copy(std::begin(head), std::end(head), pdu.begin());
    return pdu;
}

Bytes write_register(uint16_t reference, uint16_t value) {
    const auto address = static_cast<uint16_t>(reference - 40001);
    return {0x06, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

TEST(TlsRequestRights, EachRequestNeedsWhatItTouches) {
    const uint8_t write = TLS_RIGHT_WRITE;
    const uint8_t command = TLS_RIGHT_WRITE | TLS_RIGHT_COMMAND;
    const uint8_t calibration = TLS_RIGHT_WRITE | TLS_RIGHT_CALIBRATION;
    const uint8_t any_write = TLS_RIGHT_WRITE | TLS_RIGHT_COMMAND | TLS_RIGHT_CALIBRATION;
    const struct {
        const char *what;
        Bytes pdu;
        uint8_t needed;
    } cases[] = {
        {"read coils", {0x01, 0, 0, 0, 10}, TLS_RIGHT_READ},
        {"read discrete inputs", {0x02, 0, 0, 0, 4}, TLS_RIGHT_READ},
        {"read holding registers, the command registers too", {0x03, 0, 99, 0, 1}, TLS_RIGHT_READ},
        {"read input registers", {0x04, 0, 0, 0, 8}, TLS_RIGHT_READ},
        {"write a coil", {0x05, 0, 0, 0xFF, 0}, write},
        {"write coils", {0x0F, 0, 0, 0, 10, 2, 0xFF, 0x03}, write},
        {"write a plain holding register", write_register(40121, 9600), write},
        {"write 40099, beside clear-all", write_register(40099, 1), write},
        {"write clear-all", write_register(40100, 165), command},
        {"write a line trigger", write_register(40150, 1), command},
        {"write the clock trigger", write_register(40170, 1), command},
        {"write the voice prompt", write_register(40201, 1), command},
        {"write the clock fields only", write_registers(40171, 7), write},
        {"write registers over clear-all", write_registers(40090, 20), command},
        {"write registers ending at 40099", write_registers(40090, 10), write},
        {"write the first analog calibration word", write_register(42305, 0), calibration},
        {"write the last metering calibration word", write_register(42516, 0), calibration},
        {"write just past the metering image", write_register(42517, 0), write},
        {"write registers ending just before the analog image", write_registers(42300, 5), write},
        {"write registers into the analog image", write_registers(42300, 6), calibration},
        {"a register write too short to name its register", {0x06, 0}, any_write},
        {"registers write too short to name its range", {0x10, 0, 1, 0}, any_write},
        {"another function", {0x08, 0, 0, 0, 0}, TLS_RIGHTS_ALL},
        {"the calibration service function", {0x89, 1, 2}, TLS_RIGHTS_ALL},
        {"a lone function code", {0x2B}, TLS_RIGHTS_ALL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(needs(c.pdu), c.needed) << c.what;
    const uint8_t unit_only = 0xFF;
    EXPECT_EQ(tls_request_rights(&unit_only, 1), TLS_RIGHTS_ALL);
}

TEST(TlsRequestRights, TheDefaultRolesGetWhatTheyAreDocumentedToGet) {
    const TlsRoles roles = tls_roles_defaults();
    const struct {
        Bytes pdu;
        bool monitor, operator_, engineer;
    } cases[] = {
        {{0x03, 0, 0, 0, 10}, true, true, true},           {{0x05, 0, 0, 0xFF, 0}, false, true, true},
        {write_register(40121, 9600), false, true, true},  {write_register(40100, 165), false, false, true},
        {write_registers(42305, 128), false, false, true}, {{0x08, 0, 0, 0, 0}, false, false, true},
    };
    for (const auto &c : cases) {
        const uint8_t needed = needs(c.pdu);
        EXPECT_EQ((needed & ~tls_roles_rights(roles, "monitor")) == 0, c.monitor) << int{c.pdu[0]};
        EXPECT_EQ((needed & ~tls_roles_rights(roles, "operator")) == 0, c.operator_) << int{c.pdu[0]};
        EXPECT_EQ((needed & ~tls_roles_rights(roles, "engineer")) == 0, c.engineer) << int{c.pdu[0]};
        EXPECT_NE(needed & ~tls_roles_rights(roles, "stranger"), 0) << "an unknown role may do nothing";
    }
}

// The walk with a gate: a refused request gets illegal function and never reaches the map; the
// others in the same receive are served as without a gate.
class TlsGateTest : public RegmapTest {};

uint8_t refuse_writes(const void *, const uint8_t *request, uint16_t length) {
    return (tls_request_rights(request, length) & ~TLS_RIGHT_READ) != 0 ? TLS_REFUSAL_EXCEPTION : 0;
}

TEST_F(TlsGateTest, ARefusedRequestIsAnsweredWithIllegalFunctionAndLeavesTheMap) {
    ref_write(40001, 7);
    const Bytes received = {
        0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11, 0x06, 0x00, 0x00, 0x00, 0x2A, // write 40001 = 42
        0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x00, 0x00, 0x01, // read 40001
    };
    uint8_t reply[TCP_REPLY_CAPACITY];
    const TcpRequestGate gate = {refuse_writes, nullptr};
    const TcpWalk walk =
        tcp_respond(received.data(), reply, static_cast<uint16_t>(received.size()), sizeof reply, &gate);
    const Bytes expected = {
        0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x11, 0x86, 0x01,             // illegal function
        0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x11, 0x03, 0x02, 0x00, 0x07, // the value stayed
    };
    EXPECT_EQ(walk.consumed, received.size());
    EXPECT_EQ(Bytes(reply, reply + walk.reply_length), expected);
    EXPECT_EQ(ref_read(40001), 7);
}

} // namespace
