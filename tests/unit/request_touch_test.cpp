// What a request touches: the addresses the engine reads and writes, with its 16-bit wrap and its
// cuts, and the rights the secure port asks for them, over every served function code at the
// boundaries of the address space and of the command and calibration ranges.
#include "core/regmap.h"
#include "modbus/engine.h"
#include "modbus/request_touch.h"
#include "modbus/tcp_stream.h"
#include "modbus/tls_rights.h"
#include "regmap_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Holding registers a master's write makes the board act on, and the two calibration images, as
// wire addresses: written out here, apart from the register table the gate reads.
const std::set<uint32_t> &command_addresses() {
    static const std::set<uint32_t> addresses = {99, 119, 129, 139, 149, 159, 169, 200};
    return addresses;
}
bool in_calibration_image(uint32_t address) {
    return address >= 42305 - 40001 && address <= 42516 - 40001;
}

// A request for unit 0x11 with the data its quantity claims (bits all set, registers 0xA5A5). Sized
// at once: GCC 12 misreads a vector grown in place at -O3.
Bytes request(uint8_t function, uint16_t start, uint16_t quantity) {
    size_t data = 0;
    if (function == FC_WRITE_MULTIPLE_COILS) data = (size_t{quantity} + 7) / 8;
    if (function == FC_WRITE_MULTIPLE_REGISTERS) data = 2 * size_t{quantity};
    const bool multiple = function == FC_WRITE_MULTIPLE_COILS || function == FC_WRITE_MULTIPLE_REGISTERS;
    Bytes out(multiple ? 7 + data : 6, function == FC_WRITE_MULTIPLE_COILS ? 0xFF : 0xA5);
    const uint8_t head[] = {0x11,
                            function,
                            static_cast<uint8_t>(start >> 8),
                            static_cast<uint8_t>(start),
                            static_cast<uint8_t>(quantity >> 8),
                            static_cast<uint8_t>(quantity)};
    std::copy(std::begin(head), std::end(head), out.begin());
    if (multiple) out[6] = static_cast<uint8_t>(data);
    return out;
}

// The addresses a request of `function` from start for quantity must reach: the quantity cut as
// the engine cuts reads, each address modulo 65536.
std::set<uint32_t> expected_addresses(uint8_t function, uint16_t start, uint16_t quantity) {
    uint32_t count = quantity;
    if (function == FC_READ_COILS || function == FC_READ_DISCRETE_INPUTS)
        count = std::min<uint32_t>(count, 2040);
    if (function == FC_READ_HOLDING_REGISTERS || function == FC_READ_INPUT_REGISTERS)
        count = std::min<uint32_t>(count, 127);
    if (function == FC_WRITE_SINGLE_COIL || function == FC_WRITE_SINGLE_REGISTER) count = 1;
    std::set<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i)
        out.insert((uint32_t{start} + i) % 65536);
    return out;
}

uint8_t expected_rights(uint8_t function, const std::set<uint32_t> &addresses) {
    if (function <= FC_READ_INPUT_REGISTERS) return TLS_RIGHT_READ;
    if (function == FC_WRITE_SINGLE_COIL || function == FC_WRITE_MULTIPLE_COILS) return TLS_RIGHT_WRITE;
    uint8_t rights = TLS_RIGHT_WRITE;
    for (uint32_t a : addresses) {
        if (command_addresses().count(a) != 0) rights |= TLS_RIGHT_COMMAND;
        if (in_calibration_image(a)) rights |= TLS_RIGHT_CALIBRATION;
    }
    return rights;
}

constexpr uint8_t served_functions[] = {
    FC_READ_COILS,        FC_READ_DISCRETE_INPUTS,  FC_READ_HOLDING_REGISTERS, FC_READ_INPUT_REGISTERS,
    FC_WRITE_SINGLE_COIL, FC_WRITE_SINGLE_REGISTER, FC_WRITE_MULTIPLE_COILS,   FC_WRITE_MULTIPLE_REGISTERS};
// Starts at the ends of the address space and at the edges of the command and calibration ranges.
constexpr uint16_t starts[] = {0,    1,    98,   99,    100,   118,   119,   160,   169,
                               170,  199,  200,  201,   2303,  2304,  2431,  2432,  2515,
                               2516, 9998, 9999, 65000, 65434, 65435, 65436, 65534, 65535};
// Counts that stop short, reach or pass the wrap from 65535 to 0, and the longest of each kind.
constexpr uint16_t quantities[] = {0, 1, 2, 100, 101, 102, 121, 122, 123, 125, 126, 127, 128, 2040, 2041};

TEST(RequestTouch, EveryServedCodeTouchesTheEnginesWrappedAndCutAddressesAndNeedsTheirRights) {
    for (const uint8_t function : served_functions)
        for (const uint16_t start : starts)
            for (const uint16_t quantity : quantities) {
                const Bytes r = request(function, start, quantity);
                const std::string what = "function " + std::to_string(function) + " at " +
                                         std::to_string(start) + " for " + std::to_string(quantity);
                const ModbusTouch touch = modbus_request_touch(r.data(), static_cast<uint16_t>(r.size()));
                const std::set<uint32_t> wanted = expected_addresses(function, start, quantity);
                // A single coil write carries its value in the quantity field: only 0 and 0xFF00 serve.
                const bool served = function != FC_WRITE_SINGLE_COIL || quantity == 0;
                ASSERT_EQ(touch.served, served) << what;
                if (!served) continue;
                std::set<uint32_t> touched;
                for (uint32_t i = 0; i < touch.count; ++i)
                    touched.insert(modbus_touch_address(touch, i));
                EXPECT_EQ(touched, wanted) << what;
                EXPECT_EQ(touch.writes, function >= FC_WRITE_SINGLE_COIL) << what;
                EXPECT_EQ(tls_request_rights(r.data(), static_cast<uint16_t>(r.size())),
                          expected_rights(function, wanted))
                    << what;
            }
}

TEST(RequestTouch, RangeChecksMeetBothPartsOfAWrappedRange) {
    const Bytes r = request(FC_WRITE_MULTIPLE_REGISTERS, 65535, 101);
    const ModbusTouch touch = modbus_request_touch(r.data(), static_cast<uint16_t>(r.size()));
    const struct {
        uint32_t first, length;
        bool meets;
    } cases[] = {
        {65535, 1, true},  {0, 1, true},   {99, 1, true},     {100, 1, false}, {65534, 1, false},
        {100, 900, false}, {50, 10, true}, {65536, 5, false}, {0, 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(modbus_touch_meets(touch, c.first, c.length), c.meets) << c.first << "+" << c.length;
}

TEST(RequestTouch, RequestsTheEngineDoesNotServeTouchNothing) {
    const struct {
        const char *what;
        Bytes request;
    } cases[] = {
        {"no function", {0x11}},
        {"a header cut short", {0x11, 0x03, 0, 0, 0}},
        {"an unknown function", {0x11, 0x08, 0, 0, 0, 0}},
        {"the calibration service function", {0x11, 0x89, 0, 0, 0, 0}},
        {"a coil value other than on or off", {0x11, 0x05, 0, 0, 0x12, 0x34}},
        {"registers without all their data", {0x11, 0x10, 0xFF, 0xFF, 0, 101, 202, 0, 1}},
        {"coils without all their data", {0x11, 0x0F, 0, 0, 0, 17, 3, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        const ModbusTouch touch =
            modbus_request_touch(c.request.data(), static_cast<uint16_t>(c.request.size()));
        EXPECT_FALSE(touch.served) << c.what;
        EXPECT_EQ(touch.count, 0) << c.what;
    }
    EXPECT_FALSE(modbus_request_touch(nullptr, 6).served);
    // Every other function code: nothing touched, and on the secure port it needs every right.
    for (unsigned function = 0; function < 256; ++function) {
        if (std::find(std::begin(served_functions), std::end(served_functions), function) !=
            std::end(served_functions))
            continue;
        const Bytes r = request(static_cast<uint8_t>(function), 0, 1);
        EXPECT_FALSE(modbus_request_touch(r.data(), static_cast<uint16_t>(r.size())).served) << function;
        EXPECT_EQ(tls_request_rights(r.data(), static_cast<uint16_t>(r.size())), TLS_RIGHTS_ALL) << function;
    }
}

// The engine writes exactly the addresses of the touch, and the gate that judges the touch
// refuses the wrapping write that reaches clear-all before any of it lands.
class RequestTouchEngineTest : public RegmapTest {};

TEST_F(RequestTouchEngineTest, TheEngineWritesTheTouchedAddressesAndNoOther) {
    for (const uint16_t start : {uint16_t{0}, uint16_t{9950}, uint16_t{65435}, uint16_t{65535}})
        for (const uint16_t quantity : {uint16_t{1}, uint16_t{101}, uint16_t{123}}) {
            for (uint32_t i = 0; i < HOLDING_COUNT; ++i)
                holding_put(static_cast<uint16_t>(i), 0x5A5A, INDEX);
            const Bytes r = request(FC_WRITE_MULTIPLE_REGISTERS, start, quantity);
            uint8_t response[MODBUS_RESPONSE_MAX];
            ASSERT_EQ(modbus_respond(r.data(), response, static_cast<uint16_t>(r.size())), 6);
            const std::set<uint32_t> wanted =
                expected_addresses(FC_WRITE_MULTIPLE_REGISTERS, start, quantity);
            for (uint32_t i = 0; i < HOLDING_COUNT; ++i)
                EXPECT_EQ(holding_get(static_cast<uint16_t>(i), INDEX),
                          wanted.count(i) != 0 ? 0xA5A5 : 0x5A5A)
                    << start << " x " << quantity << " at " << i;
        }
}

uint8_t operator_gate(const void *, const uint8_t *request, uint16_t length) {
    const uint8_t operator_rights = TLS_RIGHT_READ | TLS_RIGHT_WRITE;
    return (tls_request_rights(request, length) & ~operator_rights) != 0 ? TLS_REFUSAL_EXCEPTION : 0;
}

TEST_F(RequestTouchEngineTest, AWrappingWriteIntoACommandOrImageIsRefusedWholeAndTheMapStays) {
    const struct {
        const char *what;
        uint16_t start, quantity;
        bool refused;
    } cases[] = {
        {"65535 for 100 ends at 40099", 65535, 100, false},
        {"65535 for 101 reaches clear-all", 65535, 101, true},
        {"65535 for 121 reaches the first line trigger", 65535, 121, true},
        {"65512 for 123 ends at 40099", 65512, 123, false},
        {"65513 for 123 reaches clear-all", 65513, 123, true},
        {"2304 for 1 is the analog image", 2304, 1, true},
        {"2516 for 1 is past the metering image", 2516, 1, false},
    };
    for (const auto &c : cases) {
        for (uint32_t i = 0; i < HOLDING_COUNT; ++i)
            holding_put(static_cast<uint16_t>(i), 7, INDEX);
        const Bytes r = request(FC_WRITE_MULTIPLE_REGISTERS, c.start, c.quantity);
        Bytes adu(6 + r.size(), 0);
        adu[1] = 0x01;
        adu[4] = static_cast<uint8_t>(r.size() >> 8);
        adu[5] = static_cast<uint8_t>(r.size());
        std::copy(r.begin(), r.end(), adu.begin() + 6);
        uint8_t reply[TCP_REPLY_CAPACITY];
        const TcpRequestGate gate = {operator_gate, nullptr};
        const TcpWalk walk =
            tcp_respond(adu.data(), reply, static_cast<uint16_t>(adu.size()), sizeof reply, &gate);
        ASSERT_EQ(walk.consumed, adu.size()) << c.what;
        const Bytes got(reply + 6, reply + walk.reply_length);
        if (c.refused) {
            EXPECT_EQ(got, (Bytes{0x11, 0x90, 0x01})) << c.what;
            for (uint32_t i = 0; i < HOLDING_COUNT; ++i)
                ASSERT_EQ(holding_get(static_cast<uint16_t>(i), INDEX), 7) << c.what << ": " << i;
        } else {
            EXPECT_EQ(got, Bytes(r.begin(), r.begin() + 6)) << c.what;
        }
    }
}

} // namespace
