// The write log's records as the control interface shows them: what each write reached, with the
// engine's own wrap and cut, its values and why it did not reach the map.
#include "sim/control/state/writes.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

SimWrite request_of(std::vector<uint8_t> bytes, bool answered = true, uint8_t refusal = 0,
                    std::string role = "") {
    SimWrite w;
    w.port = "tcp";
    w.request = std::move(bytes);
    w.answered = answered;
    w.refusal = refusal;
    w.role = std::move(role);
    return w;
}

TEST(SimControlWrites, EachWriteReadsAsWhatItReached) {
    const struct {
        const char *what;
        SimWrite write;
        json table, ref, values, result;
        uint32_t count;
        bool has_reason;
    } cases[] = {
        {"single register",
         request_of({1, 6, 0x00, 0x78, 0x00, 0x05}),
         "holding_registers",
         40121,
         {5},
         "written",
         1,
         false},
        {"registers",
         request_of({1, 16, 0x01, 0x2B, 0, 2, 4, 0, 7, 0xFF, 0xFF}),
         "holding_registers",
         40300,
         {7, 65535},
         "written",
         2,
         false},
        {"single coil", request_of({3, 5, 0, 9, 0xFF, 0}), "coils", 10, {1}, "written", 1, false},
        {"coils, low bit first",
         request_of({1, 15, 0, 99, 0, 10, 2, 0b00001101, 0b10}),
         "coils",
         100,
         {1, 0, 1, 1, 0, 0, 0, 0, 0, 1},
         "written",
         10,
         false},
        {"past the table's end",
         request_of({1, 16, 0x27, 0x0E, 0, 3, 6, 0, 1, 0, 2, 0, 3}),
         "holding_registers",
         49999,
         {1, 2, 3},
         "written",
         3,
         true},
        {"a coil value that is none", request_of({1, 5, 0, 9, 0x12, 0x34}, false), "coils", 10, json::array(),
         "ignored", 1, true},
        {"data missing",
         request_of({1, 16, 0, 0, 0, 4, 8, 0, 1}, false),
         "holding_registers",
         40001,
         {1},
         "ignored",
         4,
         true},
        {"refused",
         request_of({1, 6, 0, 99, 0, 1}, false, 1, "operator"),
         "holding_registers",
         40100,
         {1},
         "refused",
         1,
         true},
    };
    for (const auto &c : cases) {
        const json shown = state_write_json(c.write);
        EXPECT_EQ(shown["table"], c.table) << c.what;
        EXPECT_EQ(shown["ref"], c.ref) << c.what;
        EXPECT_EQ(shown["values"], c.values) << c.what;
        EXPECT_EQ(shown["result"], c.result) << c.what;
        EXPECT_EQ(shown["count"], c.count) << c.what;
        EXPECT_EQ(shown["reason"].is_string(), c.has_reason) << c.what << ": " << shown["reason"];
        EXPECT_EQ(shown["unit"], c.write.request[0]) << c.what;
    }
    const json refused = state_write_json(cases[7].write);
    EXPECT_EQ(refused["role"], "operator");
    EXPECT_NE(refused["reason"].get<std::string>().find("'operator'"), std::string::npos);
    EXPECT_NE(state_write_json(cases[4].write)["reason"].get<std::string>().find("2 of the 3"),
              std::string::npos);
}

TEST(SimControlWrites, ARegisterIsReachedAcrossTheWrapAt65535AndOnlyInItsTable) {
    // Registers from wire address 65535: 65535, then 0 (holding 40001).
    const SimWrite wrapped = request_of({1, 16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2});
    EXPECT_TRUE(state_write_touches(wrapped, 40001));
    EXPECT_FALSE(state_write_touches(wrapped, 40002));
    EXPECT_FALSE(state_write_touches(wrapped, 1)) << "coil 1 is another table";
    const SimWrite coils = request_of({1, 15, 0, 99, 0, 10, 2, 0, 0});
    EXPECT_TRUE(state_write_touches(coils, 100));
    EXPECT_TRUE(state_write_touches(coils, 109));
    EXPECT_FALSE(state_write_touches(coils, 110));
    EXPECT_FALSE(state_write_touches(coils, 40100));
    EXPECT_FALSE(state_write_touches(request_of({1, 6}, false), 40001))
        << "a request too short reaches nothing";
}

TEST(SimControlWrites, ControlWritesAndCalibrationCommandsShowTheirReach) {
    SimWrite control;
    control.port = "scenario";
    control.ref = 30001;
    control.values = {30000, 2};
    const json shown = state_write_json(control);
    EXPECT_EQ(shown["table"], "input_registers");
    EXPECT_EQ(shown["values"], json({30000, 2}));
    EXPECT_TRUE(shown["unit"].is_null() && shown["function"].is_null());
    EXPECT_TRUE(state_write_touches(control, 30002));
    EXPECT_FALSE(state_write_touches(control, 30003));

    // The metering calibration's twenty 32-bit fields, little-endian: -2, then 0x01020304, then 0s.
    std::vector<uint8_t> meter = {1, 0x89, 0x5A, 0xF0, 4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1};
    meter.resize(8 + 80, 0);
    const json calibration = state_write_json(request_of(meter));
    EXPECT_EQ(calibration["ref"], 42433);
    EXPECT_EQ(calibration["count"], 84);
    EXPECT_EQ(calibration["values"].size(), 20u);
    EXPECT_EQ(calibration["values"][0], -2);
    EXPECT_EQ(calibration["values"][1], 0x01020304);
    EXPECT_EQ(calibration["group"], 0xF0);
    const json reload = state_write_json(request_of({1, 0x89, 0, 0xF0, 5, 0, 0, 0}));
    EXPECT_TRUE(reload["ref"].is_null()) << "reloading the IC rewrites no image";
}

} // namespace
