// The metering IC in the real ioboard-sim: its start-up as the IC model took it, and the mains
// values set through the control interface read back as floats in holding registers 40041..40070.
#include "modbus_master.h"
#include "sim/plant/ade7878_plant.h"
#include "tests/support/sim_process.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <modbus/modbus.h>

namespace {

using nlohmann::json;

// The fifteen published floats: voltages, currents, active and reactive powers, power factors of
// phases A, B, C. Each float lies low word first in its pair of holding registers.
struct Published {
    float values[15];
    float volts(int k) const { return values[k]; }
    float amps(int k) const { return values[3 + k]; }
    float kilowatts(int k) const { return values[6 + k]; }
    float kilovars(int k) const { return values[9 + k]; }
    float power_factor(int k) const { return values[12 + k]; }
};

bool read_published(modbus_t *master, Published &out) {
    uint16_t words[30];
    if (modbus_read_registers(master, 40041 - 40001, 30, words) != 30) return false;
    for (int i = 0; i < 15; ++i)
        out.values[i] = std::bit_cast<float>(static_cast<uint32_t>(words[2 * i] | words[2 * i + 1] << 16));
    return true;
}

struct Phase {
    double volts, amps, lag; // lag: degrees by which the current follows the voltage
};

// Whether the published values are those of the plant, within the rounding of the IC's registers.
bool matches(const Published &p, const Phase (&phases)[3], std::string &why) {
    char text[160];
    for (int k = 0; k < 3; ++k) {
        const Phase &m = phases[k];
        const double lag = m.lag * M_PI / 180.0, kva = m.volts * m.amps / 1000.0;
        const double expected[] = {m.volts, m.amps, kva * std::cos(lag), kva * std::sin(lag),
                                   m.amps > 0 ? std::cos(lag) : 0.0};
        const double got[] = {p.volts(k), p.amps(k), p.kilowatts(k), p.kilovars(k), p.power_factor(k)};
        // Half a count of the IC's register and the board's single-precision rounding; the power
        // factor, a ratio of two such values, to 1e-4.
        const double per_count[] = {sim_meter_volts_per_count(), sim_meter_amps_per_count(),
                                    sim_meter_watts_per_count() / 1000, sim_meter_watts_per_count() / 1000};
        double tolerance[5];
        for (int i = 0; i < 4; ++i)
            tolerance[i] = per_count[i] / 2 + 2 * FLT_EPSILON * std::fabs(expected[i]);
        tolerance[4] = 1e-4;
        const char *names[] = {"voltage", "current", "active power", "reactive power", "power factor"};
        for (int i = 0; i < 5; ++i) {
            if (std::fabs(got[i] - expected[i]) > tolerance[i]) {
                snprintf(text, sizeof text, "phase %c %s: published %.7g, plant %.7g", 'A' + k, names[i],
                         got[i], expected[i]);
                why = text;
                return false;
            }
        }
    }
    return true;
}

json phase_json(const Phase &m, double voltage_angle) {
    return {{"voltage", m.volts},
            {"current", m.amps},
            {"voltage_angle", voltage_angle},
            {"current_angle", voltage_angle - m.lag}};
}

// Needs the I/O scan to run the metering step once per pass.
TEST(Metering, MainsValuesAppearAsFloatsInTheHoldingRegisters) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    Published p{};
    std::string why;
    const Phase balanced[3] = {{230, 5, 0}, {230, 5, 0}, {230, 5, 0}};
    EXPECT_TRUE(eventually([&] { return read_published(master.get(), p) && matches(p, balanced, why); }, 10s))
        << why;
    EXPECT_TRUE(sim->wait_for_line("UA:230.00, UB:230.00, U:230.00", 5s));
    EXPECT_TRUE(sim->wait_for_line("IA:5.00, IB:5.00, IC:5.00", 5s));

    const Phase changed[3] = {{120, 7.5, 36.87}, {240, 1.25, -60}, {0, 0, 0}};
    sim->put("/api/mains", {{"frequency", 60.0},
                            {"phases",
                             {{"a", phase_json(changed[0], 0)},
                              {"b", phase_json(changed[1], 120)},
                              {"c", phase_json(changed[2], 240)}}}});
    EXPECT_TRUE(eventually([&] { return read_published(master.get(), p) && matches(p, changed, why); }, 10s))
        << why;
    EXPECT_NEAR(p.power_factor(0), 0.8, 1e-4);
    EXPECT_LT(p.kilovars(1), 0.0f) << "a leading current draws negative reactive power";
    EXPECT_EQ(p.power_factor(2), 0.0f) << "no apparent power on phase C";
    EXPECT_TRUE(sim->wait_for_line("UA:120.00, UB:240.00, U:0.00", 5s));
}

// Needs the I/O scan to run the metering step once per pass.
TEST(Metering, AFailingBusPublishesZerosUntilItWorksAgain) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path(), {"--mains-voltage", "100", "--mains-current", "1"});
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    Published p{};
    std::string why;
    const Phase plant[3] = {{100, 1, 0}, {100, 1, 0}, {100, 1, 0}};
    ASSERT_TRUE(eventually([&] { return read_published(master.get(), p) && matches(p, plant, why); }, 10s))
        << why;
    sim->put("/api/metering", {{"failing", true}});
    const Phase nothing[3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_TRUE(eventually([&] { return read_published(master.get(), p) && matches(p, nothing, why); }, 10s))
        << "a failed read yields 0: " << why;
    EXPECT_TRUE(sim->wait_for_line("UA:0.00, UB:0.00, U:0.00", 5s));
    sim->put("/api/metering", {{"failing", false}});
    EXPECT_TRUE(eventually([&] { return read_published(master.get(), p) && matches(p, plant, why); }, 10s))
        << why;
}

TEST(Metering, StartUpAsTheIcTookIt) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    EXPECT_TRUE(sim->wait_for_line("run state:1", 5s));
    EXPECT_TRUE(sim->wait_for_line("read crc=55045, crc cal:0", 5s)) << "a fresh FRAM holds no calibration";
    const json metering = sim->get(std::string("/api/metering?") + WHOLE_LOG);
    EXPECT_EQ(metering["running"], true);
    EXPECT_EQ(metering["held_in_reset"], false);
    EXPECT_EQ(metering["resets"]["hardware"], 1) << "the reset pulse on control line 2/2";
    EXPECT_EQ(metering["device"]["mode"], 3);
    EXPECT_EQ(metering["device"]["bits_per_word"], 8);
    EXPECT_EQ(metering["device"]["max_speed_hz"], 800000);
    EXPECT_EQ(metering["faults"]["total"], 0) << metering["faults"].dump();
    const json &writes = metering["writes"]["recent"];
    ASSERT_GE(writes.size(), 56u);
    EXPECT_EQ(writes[0]["name"], "CONFIG2");
    EXPECT_EQ(writes[55]["name"], "Run");
    EXPECT_EQ(writes[55]["value"], 1);
    EXPECT_EQ(sim->get("/api/metering/registers/WTHR0")["value"], 1626123);
    EXPECT_EQ(sim->get("/api/metering/registers/AIGAIN")["value"], 0xFFC1E2E2u);
}

} // namespace
