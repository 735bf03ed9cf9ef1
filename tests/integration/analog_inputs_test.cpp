// The analog inputs in the real ioboard-sim: counts set in the converter model published raw in
// 30011..30018 and scaled in 30001..30008 with the calibration the board loaded at start; loop
// currents through the model's input stage, with and without a channel's own error, read by a
// Modbus master.
#include "modbus_master.h"
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using nlohmann::json;

bool published(SimProcess &sim, const std::vector<uint16_t> &raw, const std::vector<uint16_t> &scaled) {
    for (uint16_t c = 0; c < 8; ++c)
        if (sim.read_register(30011 + c) != raw[c] || sim.read_register(30001 + c) != scaled[c]) return false;
    return true;
}

TEST(AnalogInputs, ConverterCountsArePublishedRawAndScaled) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // A fresh FRAM holds no valid block: the board scales with the defaults, in memory only.
    EXPECT_TRUE(sim->wait_for_line("n0=0, n1=0", 10s));
    EXPECT_TRUE(sim->wait_for_line("crc:(", 10s));
    EXPECT_TRUE(eventually(
        [&] { return published(*sim, std::vector<uint16_t>(8, 10800), std::vector<uint16_t>(8, 10000)); },
        10s));
    EXPECT_EQ(sim->read_register(42305), 0) << "the defaults are not saved by themselves";

    const std::vector<uint16_t> counts = {10800, 32424, 54048, 65535, 96, 97, 0, 43248};
    const json adc = sim->put("/api/adc", {{"counts", counts}});
    EXPECT_EQ(adc_counts(adc), json(counts));
    EXPECT_TRUE(eventually(
        [&] {
            return published(*sim, counts, {10000, 30000, 50000, 60624, 0, 100, 0, 40011});
        },
        10s));
    EXPECT_TRUE(sim->get("/api/adc")["faults"]["recent"].empty()) << sim->get("/api/adc")["faults"];

    // One channel changed on its own; a failing converter publishes zero counts.
    sim->put("/api/adc", {{"channel", 4}, {"count", 20000}});
    EXPECT_TRUE(eventually(
        [&] { return sim->read_register(30014) == 20000 && sim->read_register(30004) == 18509; }, 10s));
    sim->put("/api/adc", {{"failing", true}});
    EXPECT_TRUE(eventually(
        [&] { return published(*sim, std::vector<uint16_t>(8, 0), std::vector<uint16_t>(8, 0)); }, 10s));
}

// The scaled values 30001..30008 and raw counts 30011..30018 as a Modbus TCP master reads them.
bool read_inputs(modbus_t *master, uint16_t scaled[8], uint16_t raw[8]) {
    return modbus_read_input_registers(master, 0, 8, scaled) == 8 &&
           modbus_read_input_registers(master, 10, 8, raw) == 8;
}

TEST(AnalogInputs, LoopCurrentsReadTheirMilliampsUnderTheDefaultCalibration) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    uint16_t scaled[8] = {}, raw[8] = {};
    // At start every input converts the --analog-count default: 4 mA, in the API and in 30001.
    const json adc = sim->get("/api/adc");
    for (const json &channel : adc["channels"])
        EXPECT_EQ(channel["milliamps"], 4.0) << channel;
    EXPECT_TRUE(
        eventually([&] { return read_inputs(master.get(), scaled, raw) && scaled[0] == 10000; }, 10s));

    // 2500 per mA: 4, 12 and 20 mA publish exactly 10000, 30000 and 50000.
    const struct {
        int channel;
        double milliamps;
        uint16_t raw, scaled;
    } cases[] = {{1, 4.0, 10800, 10000}, {2, 12.0, 32424, 30000}, {3, 20.0, 54048, 50000}};
    for (const auto &c : cases)
        sim->put("/api/adc", {{"channel", c.channel}, {"milliamps", c.milliamps}});
    // Each pass publishes the raw counts before the scaled values: wait for both.
    for (const auto &c : cases) {
        const int i = c.channel - 1;
        EXPECT_TRUE(eventually(
            [&] {
                return read_inputs(master.get(), scaled, raw) && scaled[i] == c.scaled && raw[i] == c.raw;
            },
            10s))
            << c.milliamps << " mA: " << raw[i] << " counts, " << scaled[i];
    }

    // A channel's own error: the same 20 mA reads high with 1 % of gain, and 4 mA with 2 mV of
    // offset, until the error is taken away (what ai-cal calibrates out).
    json changed = sim->put("/api/adc", {{"channel", 3}, {"gain_error_percent", 1.0}});
    EXPECT_EQ(changed["channels"][2]["milliamps"], 20.0) << "the loop current stays";
    EXPECT_EQ(changed["channels"][2]["gain_error_percent"], 1.0);
    changed = sim->put("/api/adc", {{"channel", 1}, {"milliamps", 4.0}, {"offset_error_millivolts", 2.0}});
    EXPECT_EQ(changed["channels"][0]["offset_error_millivolts"], 2.0);
    // 54589 counts scale to 50500 (20.2 mA); 10832 counts to 10029 (4.012 mA).
    EXPECT_TRUE(eventually(
        [&] {
            return read_inputs(master.get(), scaled, raw) && raw[2] == 54589 && raw[0] == 10832 &&
                   scaled[2] == 50500 && scaled[0] == 10029;
        },
        10s))
        << raw[2] << " counts, " << scaled[2] << "; " << raw[0] << " counts, " << scaled[0];
    EXPECT_EQ(scaled[1], 30000) << "other channels keep their own";
    sim->put("/api/adc", {{"channel", 3}, {"gain_error_percent", 0}});
    EXPECT_TRUE(
        eventually([&] { return read_inputs(master.get(), scaled, raw) && scaled[2] == 50000; }, 10s));

    // Errors beyond what a channel can have, or without a channel, are refused.
    httplib::Client client("127.0.0.1", sim->control_port());
    for (const char *body : {R"({"channel":1,"gain_error_percent":25})",
                             R"({"channel":1,"offset_error_millivolts":-101})", R"({"gain_error_percent":1})",
                             R"({"counts":[0,0,0,0,0,0,0,0],"channel":1,"gain_error_percent":1})"}) {
        const auto reply = client.Put("/api/adc", body, "application/json");
        ASSERT_TRUE(reply) << body;
        EXPECT_EQ(reply->status, 400) << body;
    }
}

} // namespace
