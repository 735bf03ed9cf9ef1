// The calibration client on a serial terminal of the real ioboard-sim: metering and analog-input
// calibrations read, written, applied, saved and reset through the service function, what survives
// a restart, and calibration in engineering units against a reference.
#include "modbus_master.h"
#include "tests/support/sim_process.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdlib.h>
#include <unistd.h>

namespace {

using nlohmann::json;

std::string terminal(const TempDir &root) {
    return root.path() + "/serial/rs485-1";
}

// Runs the client with `args`; its exit status, its standard output in `out` and its standard
// error in `err`.
int client(const std::vector<std::string> &args, std::vector<std::string> *out = nullptr,
           std::vector<std::string> *err = nullptr) {
    SimProcess run(IOBOARD_CAL_PROGRAM, args);
    const std::optional<int> status = run.wait_exit(30s);
    if (!status) {
        run.kill_and_wait(SIGKILL);
        return -1;
    }
    if (out != nullptr) *out = run.stdout_lines();
    if (err != nullptr) *err = run.stderr_lines();
    return *status;
}

bool has(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<uint8_t> fram_bytes(const TempDir &root, size_t offset, size_t count) {
    std::ifstream file(root.path() + "/dev/fram", std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (all.size() < offset + count) return {};
    return std::vector<uint8_t>(all.begin() + static_cast<long>(offset),
                                all.begin() + static_cast<long>(offset + count));
}

// Whether the IC took `value` into register `name` at a write numbered `since` or later.
bool ic_written(SimProcess &sim, const char *name, int64_t value, uint64_t since) {
    const json metering = sim.get("/api/metering?since=" + std::to_string(since) + "&limit=100000");
    for (const json &w : metering["writes"]["recent"])
        if (w["name"] == name && static_cast<int32_t>(w["value"].get<uint32_t>()) == value) return true;
    return false;
}

TEST(CalibrationClient, MeteringCalibrationWrittenAppliedSavedAndCleared) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const std::string line = terminal(root);
    std::vector<std::string> out;
    ASSERT_EQ(client({line, "meter-read"}, &out), 0);
    EXPECT_TRUE(has(out, "voltage_gain_a=307254"));
    EXPECT_TRUE(has(out, "current_gain_n=-4070686"));
    EXPECT_TRUE(has(out, "active_power_offset_c=0"));

    const uint64_t since = sim->get("/api/metering")["writes"]["total"].get<uint64_t>();
    ASSERT_EQ(client({line, "meter-write", "voltage_gain_a=300000", "current_gain_b=-4000000",
                      "active_power_offset_c=-12"}),
              0);
    ASSERT_EQ(client({line, "meter-read"}, &out), 0);
    EXPECT_TRUE(has(out, "voltage_gain_a=300000"));
    EXPECT_TRUE(has(out, "current_gain_b=-4000000"));
    EXPECT_TRUE(has(out, "active_power_offset_c=-12"));
    EXPECT_TRUE(has(out, "voltage_gain_b=307254")) << "untouched words stay";
    EXPECT_TRUE(sim->wait_for_line("cfg write flash.", 5s));
    // The next scan loads the calibration into the IC.
    EXPECT_TRUE(eventually([&] { return ic_written(*sim, "AVGAIN", 300000, since); }, 10s));
    EXPECT_TRUE(ic_written(*sim, "BIGAIN", -4000000, since));
    EXPECT_TRUE(ic_written(*sim, "CWATTOS", -12, since));

    // Saved: still there after a restart.
    sim->kill_and_wait(SIGTERM);
    sim = SimProcess::start_sim(root.path());
    ASSERT_EQ(client({line, "meter-read"}, &out), 0);
    EXPECT_TRUE(has(out, "voltage_gain_a=300000"));
    EXPECT_TRUE(has(out, "active_power_offset_c=-12"));

    // A clear reaches the IC but, unsaved, is forgotten at the next start.
    const uint64_t before_clear = sim->get("/api/metering")["writes"]["total"].get<uint64_t>();
    ASSERT_EQ(client({line, "meter-clear"}), 0);
    ASSERT_EQ(client({line, "meter-read"}, &out), 0);
    EXPECT_TRUE(has(out, "voltage_gain_a=0"));
    EXPECT_TRUE(has(out, "current_gain_b=0"));
    EXPECT_TRUE(eventually([&] { return ic_written(*sim, "AVGAIN", 0, before_clear); }, 10s));
    sim->kill_and_wait(SIGTERM);
    sim = SimProcess::start_sim(root.path());
    ASSERT_EQ(client({line, "meter-read"}, &out), 0);
    EXPECT_TRUE(has(out, "voltage_gain_a=300000"));
    EXPECT_TRUE(has(out, "current_gain_b=-4000000"));
}

TEST(CalibrationClient, MeasurementsAndRawReadings) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    std::vector<std::string> out;
    ASSERT_TRUE(eventually(
        [&] {
            return client({terminal(root), "values"}, &out) == 0 && has(out, "voltage_a=230.00 V");
        },
        15s));
    EXPECT_TRUE(has(out, "current_b=5.00 A"));
    EXPECT_TRUE(has(out, "power_factor_c=1.00 "));
    // 40053 holds 1.1499998 kW: rounded to the hundredth, not cut.
    EXPECT_TRUE(has(out, "active_power_a=1.15 kW")) << ::testing::PrintToString(out);
    // The apparent power, 1.1499998 kVA too, is never shown below the active power it contains.
    EXPECT_TRUE(has(out, "apparent_power_a=1.15 kVA")) << ::testing::PrintToString(out);

    // A current 36.87 degrees off its voltage (power factor 0.8): 1.15 kVA of which 0.92 kW is active.
    sim->put("/api/mains", {{"phases", {{"b", {{"current_angle", 156.8699}}}}}});
    ASSERT_TRUE(eventually(
        [&] {
            return client({terminal(root), "values"}, &out) == 0 && has(out, "power_factor_b=0.80 ");
        },
        15s))
        << ::testing::PrintToString(out);
    EXPECT_TRUE(has(out, "active_power_b=0.92 kW")) << ::testing::PrintToString(out);
    EXPECT_TRUE(has(out, "apparent_power_b=1.15 kVA")) << ::testing::PrintToString(out);
    EXPECT_TRUE(has(out, "apparent_power_a=1.15 kVA")) << ::testing::PrintToString(out);

    ASSERT_EQ(client({terminal(root), "meter-raw"}, &out), 0);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[0].rfind("AVRMS=0x", 0), 0u);
    EXPECT_NE(out[0], "AVRMS=0x00000000");
}

TEST(CalibrationClient, AnalogCalibrationDefaultsSaveAndChannelPoints) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const std::string line = terminal(root);
    std::vector<std::string> out;
    ASSERT_EQ(client({line, "ai-read"}, &out), 0);
    EXPECT_TRUE(has(out, "crc=0x0000")) << "defaults in memory, not yet saved";
    EXPECT_TRUE(has(out, "channel 8: low_raw=10800 low_scaled=10000 high_raw=54048 high_scaled=50000 "
                         "low_physical=4 high_physical=20 aux=20"));
    EXPECT_EQ(fram_bytes(root, 7680, 20), std::vector<uint8_t>(20, 0));

    ASSERT_EQ(client({line, "ai-reset"}), 0);
    const std::vector<uint8_t> expected = {0xF7, 0xC7, 0x14, 0x00, 0x10, 0x27, 0x50, 0xC3, 0x30, 0x2A,
                                           0x20, 0xD3, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0xA0, 0x41};
    EXPECT_TRUE(eventually([&] { return fram_bytes(root, 7680, 20) == expected; }, 5s));
    EXPECT_EQ(fram_bytes(root, 7700, 12), std::vector<uint8_t>(12, 0));
    EXPECT_EQ(sim->read_register(42305), 0xC7F7);
    EXPECT_EQ(sim->read_register(42306), 20);

    sim->put("/api/adc", {{"counts", {10800, 10800, 30000, 10800, 10800, 10800, 10800, 10800}}});
    ASSERT_TRUE(eventually(
        [&] {
            return client({line, "ai-raw"}, &out) == 0 && has(out, "channel 3: 30000");
        },
        10s));
    EXPECT_TRUE(has(out, "channel 1: 10800"));
    ASSERT_EQ(client({line, "ai-set", "3", "10000", "1000", "50000", "5000", "0.5", "2.5"}), 0);
    EXPECT_TRUE(eventually([&] { return sim->read_register(30003) == 3000; }, 10s));
    EXPECT_EQ(sim->read_register(30001), 10000) << "other channels keep theirs";

    sim->kill_and_wait(SIGTERM);
    // From the default plant, not the one the stop saved: the start count is what is asked of it.
    sim = SimProcess::start_sim(root.path(), {"--fresh-plant"});
    ASSERT_EQ(client({line, "ai-read"}, &out), 0);
    EXPECT_TRUE(has(out, "channel 3: low_raw=10000 low_scaled=1000 high_raw=50000 high_scaled=5000 "
                         "low_physical=0.5 high_physical=2.5 aux=20"));
    EXPECT_FALSE(has(out, "crc=0x0000"));
    // 30003 still holds the 3000 published before the restart: first the start count of 10800
    // under the loaded points (1000 + 800 / 40000 * 4000), then the new count.
    uint16_t last = 0;
    EXPECT_TRUE(eventually(
        [&] {
            last = sim->read_register(30003);
            return last == 1080;
        },
        10s))
        << "waited for 30003 to show the start count under the saved points; last " << last;
    sim->put("/api/adc", {{"counts", {10800, 10800, 30000, 10800, 10800, 10800, 10800, 10800}}});
    EXPECT_TRUE(eventually(
        [&] {
            last = sim->read_register(30003);
            return last == 3000;
        },
        10s))
        << "waited for 30003 to change from 1080 to 3000; last " << last;
}

TEST(CalibrationClient, UsageAndMissingRepliesFail) {
    TempDir root;
    std::vector<std::string> out, err;
    EXPECT_EQ(client({}, nullptr, &err), 2);
    EXPECT_GT(err.size(), 10u) << "no arguments: the whole usage";
    for (const char *help : {"-h", "--help"}) {
        EXPECT_EQ(client({help}, &out), 0);
        EXPECT_TRUE(has(
            out,
            "Channels are numbered 1..8, as analog inputs AI1..AI8 of the register map (earlier versions"))
            << help;
    }
    EXPECT_EQ(client({root.path(), "meter-read"}), 2) << "not a serial line";
    // A terminal nobody answers on.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string quiet = ptsname(master);
    EXPECT_EQ(client({"-t", "300", quiet, "values"}), 1);

    // Every bad argument is refused before anything is sent, with one line naming it.
    const std::vector<std::vector<std::string>> bad = {
        {"-x", quiet, "values"},
        {quiet},
        {quiet, "frobnicate"},
        {quiet, "ai-set", "0", "1", "2", "3", "4"},
        {quiet, "ai-set", "9", "1", "2", "3", "4"},
        {quiet, "meter-write", "no_such_word=1"},
        {quiet, "meter-cal", "power", "a", "230"},
        {quiet, "meter-cal", "voltage", "d", "230"},
        {quiet, "meter-cal", "voltage", "a"},
        {quiet, "meter-cal", "voltage", "a", "0"},
        {quiet, "meter-cal", "voltage", "a", "-230"},
        {quiet, "meter-cal", "current", "b", "nan"},
        {quiet, "meter-cal", "current", "b", "inf"},
        {quiet, "meter-cal", "current", "b", "5A"},
        {quiet, "ai-cal", "0", "4", "20"},
        {quiet, "ai-cal", "9", "4", "20"},
        {quiet, "ai-cal", "1", "20", "4"},
        {quiet, "ai-cal", "1", "4", "4"},
        {quiet, "ai-cal", "1", "-1", "20"},
        {quiet, "ai-cal", "1", "4", "26.3"},
        {quiet, "ai-cal", "1", "4"},
    };
    for (const std::vector<std::string> &args : bad) {
        std::string text;
        for (const std::string &a : args)
            text += " " + (a == quiet ? std::string("TTY") : a);
        EXPECT_EQ(client(args, &out, &err), 2) << text;
        ASSERT_EQ(err.size(), 1u) << text;
        EXPECT_EQ(err[0].rfind("ioboard-cal: ", 0), 0u) << text << ": " << err[0];
        EXPECT_EQ(err[0].find("usage"), std::string::npos) << text << ": " << err[0];
        EXPECT_TRUE(out.empty()) << text;
    }
    close(master);
}

// The published float of holding registers `ref` and `ref` + 1 (low word first), read over Modbus TCP.
float published_float(modbus_t *master, uint16_t ref) {
    uint16_t words[2] = {};
    if (modbus_read_registers(master, ref - 40001, 2, words) != 2) return NAN;
    const uint32_t bits = static_cast<uint32_t>(words[0]) | static_cast<uint32_t>(words[1]) << 16;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(CalibrationClient, MeterCalMakesTheBoardPublishTheReference) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    const std::string line = terminal(root);
    ASSERT_TRUE(
        eventually([&] { return std::fabs(published_float(master.get(), 40041) - 230.0f) < 0.01f; }, 15s));
    struct Case {
        const char *quantity, *phase, *reference;
        double expected;
        uint16_t ref;       // where the board publishes it
        const char *word;   // the calibration word that changes
        const char *before; // the line of the reading before
    };
    const Case cases[] = {
        {"voltage", "a", "231.5", 231.5, 40041, "voltage_gain_a", "before: voltage_a=230.000 V"},
        {"current", "c", "4.2", 4.2, 40051, "current_gain_c", "before: current_c=5.000 A"},
        // Again from the new gain: the present one is taken into account.
        {"voltage", "a", "229.25", 229.25, 40041, "voltage_gain_a", "before: voltage_a=231.500 V"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.quantity) + " " + c.phase + " " + c.reference);
        std::vector<std::string> before, out, after;
        ASSERT_EQ(client({line, "meter-read"}, &before), 0);
        ASSERT_EQ(client({line, "meter-cal", c.quantity, c.phase, c.reference}, &out), 0);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1], c.before);
        // The client returns once the board publishes a reading taken with the new word.
        const float published = published_float(master.get(), c.ref);
        EXPECT_NEAR(published, c.expected, c.expected * 0.001);
        EXPECT_EQ(out[2].rfind("after:  ", 0), 0u) << out[2];

        // The word shown is the one the board holds; every other word stays.
        ASSERT_EQ(client({line, "meter-read"}, &after), 0);
        ASSERT_EQ(after.size(), before.size());
        const std::string prefix = std::string(c.word) + "=";
        for (size_t i = 0; i < after.size(); ++i) {
            if (after[i].rfind(prefix, 0) == 0) {
                const std::string shown = out[0].substr(out[0].find("-> ") + 3);
                EXPECT_EQ(after[i], prefix + shown);
                EXPECT_NE(after[i], before[i]);
            } else {
                EXPECT_EQ(after[i], before[i]);
            }
        }
    }
    // Right after the word changed, the reading calibrated against is one taken with the new word.
    ASSERT_EQ(client({line, "meter-write", "voltage_gain_b=0"}), 0);
    std::vector<std::string> out;
    ASSERT_EQ(client({line, "meter-cal", "voltage", "b", "231.5"}, &out), 0);
    EXPECT_NEAR(published_float(master.get(), 40043), 231.5, 231.5 * 0.001)
        << (out.empty() ? "" : out.back());
    // What the client shows of it is the reference, to the hundredth.
    std::vector<std::string> values;
    ASSERT_EQ(client({line, "values"}, &values), 0);
    EXPECT_TRUE(has(values, "voltage_b=231.50 V")) << ::testing::PrintToString(values);

    // Saved: the board starts with it again.
    std::vector<std::string> words;
    ASSERT_EQ(client({line, "meter-read"}, &words), 0);
    sim->kill_and_wait(SIGTERM);
    sim = SimProcess::start_sim(root.path());
    std::vector<std::string> restarted;
    ASSERT_EQ(client({line, "meter-read"}, &restarted), 0);
    EXPECT_EQ(restarted, words);
}

TEST(CalibrationClient, MeterCalRefusalsLeaveTheCalibrationAlone) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const std::string line = terminal(root);
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    // Phase B measures no voltage.
    sim->put("/api/mains", {{"phases", {{"b", {{"voltage", 0.0}}}}}});
    ASSERT_TRUE(eventually(
        [&] {
            return std::fabs(published_float(master.get(), 40041) - 230.0f) < 0.01f &&
                   published_float(master.get(), 40043) == 0.0f;
        },
        15s));
    std::vector<std::string> words, out, err;
    ASSERT_EQ(client({line, "meter-read"}, &words), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *why; // a part of the one line that says why
    };
    const Case cases[] = {
        // 1000 V from 230 V needs a factor of about 4.5: beyond the IC's gain range (0..2).
        {{"voltage", "a", "1000"}, 2, "outside the IC's -8388608..8388607"},
        // 25 A from 5 A needs 5 times the present factor of 0.515.
        {{"current", "a", "25"}, 2, "outside the IC's"},
        {{"voltage", "b", "230"}, 1, "nothing to calibrate against"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {line, "meter-cal"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(client(args, &out, &err), c.status) << c.why;
        ASSERT_EQ(err.size(), 1u) << c.why;
        EXPECT_NE(err[0].find(c.why), std::string::npos) << err[0];
    }
    std::vector<std::string> after;
    ASSERT_EQ(client({line, "meter-read"}, &after), 0);
    EXPECT_EQ(after, words);
}

TEST(CalibrationClient, AiCalTakesTwoLivePoints) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const std::string line = terminal(root);
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    // Every channel but the one calibrated converts to `others`.
    constexpr uint16_t others = 20000;
    auto set_count = [&](int channel, uint16_t count) {
        std::vector<uint16_t> counts(8, others);
        counts[static_cast<size_t>(channel - 1)] = count;
        sim->put("/api/adc", {{"counts", counts}});
    };
    struct Case {
        int channel;
        uint16_t low_count, high_count;
        int status;
        const char *after; // the record after; null when refused
    };
    const Case cases[] = {
        {3, 40000, 20000, 1, nullptr}, // the count falls as the current rises
        {8, 30000, 30000, 1, nullptr}, // no span
        {3, 11000, 61000, 0,
         "after:  channel 3: low_raw=11000 low_scaled=10000 high_raw=61000 high_scaled=50000 low_physical=4 "
         "high_physical=20 aux=20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + ", counts " + std::to_string(c.low_count) +
                     " and " + std::to_string(c.high_count));
        std::vector<std::string> before, after;
        ASSERT_EQ(client({line, "ai-read"}, &before), 0);
        set_count(c.channel, c.low_count);
        SimProcess run(IOBOARD_CAL_PROGRAM, {line, "ai-cal", std::to_string(c.channel), "4", "20"}, true);
        const std::string to = " mA to channel " + std::to_string(c.channel) + ", then press Enter.";
        ASSERT_TRUE(run.wait_for_line("Apply 4" + to, 20s));
        ASSERT_TRUE(run.send_input("\n"));
        ASSERT_TRUE(run.wait_for_line("Apply 20" + to, 30s));
        set_count(c.channel, c.high_count);
        ASSERT_TRUE(run.send_input("\n"));
        const std::optional<int> status = run.wait_exit(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status);
        const std::string low = "channel " + std::to_string(c.channel) + " at 4 mA: counts";
        EXPECT_TRUE(run.wait_for_line(low + " " + std::to_string(c.low_count), 1s))
            << "the counts read after the first Enter";
        ASSERT_EQ(client({line, "ai-read"}, &after), 0);
        if (c.after == nullptr) {
            EXPECT_EQ(after, before);
            ASSERT_EQ(run.stderr_lines().size(), 1u);
            EXPECT_NE(run.stderr_lines()[0].find("the calibration is unchanged"), std::string::npos);
            continue;
        }
        EXPECT_TRUE(run.wait_for_line(c.after, 1s));
        // A third count: (36000 - 11000) * 40000 / 50000 + 10000.
        set_count(c.channel, 36000);
        uint16_t scaled[8] = {};
        EXPECT_TRUE(eventually(
            [&] {
                return modbus_read_input_registers(master.get(), 0, 8, scaled) == 8 && scaled[2] == 30000;
            },
            10s))
            << "AI3 publishes " << scaled[2];
        EXPECT_EQ(scaled[1], 18509)
            << "AI2 keeps the default points: (20000 - 10800) * 40000 / 43248 + 10000";
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i].rfind("channel ", 0) == 0 && after[i].rfind("channel 3:", 0) != 0) {
                EXPECT_EQ(after[i], before[i]) << "other channels keep their records";
            }
    }
}

} // namespace

namespace {

// A channel with its own gain and offset error reads off under the default points; ai-cal from two
// live currents takes the error out, so a third current reads true to within the converter's count.
TEST(CalibrationClient, AiCalTakesOutAChannelsGainAndOffsetError) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const std::string line = terminal(root);
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    auto set_milliamps = [&](double milliamps) {
        sim->put("/api/adc", {{"channel", 5}, {"milliamps", milliamps}});
    };
    sim->put("/api/adc", {{"channel", 5}, {"gain_error_percent", 1.0}, {"offset_error_millivolts", 2.0}});
    set_milliamps(12.0);
    uint16_t scaled[8] = {};
    auto ai5 = [&] { return modbus_read_input_registers(master.get(), 0, 8, scaled) == 8 ? scaled[4] : -1; };
    // 12 mA converts to 32780 counts: (32780 - 10800) * 40000 / 43248 + 10000 = 30329, 12.13 mA.
    EXPECT_TRUE(eventually([&] { return ai5() == 30329; }, 10s)) << "AI5 publishes " << scaled[4];

    set_milliamps(4.0);
    SimProcess run(IOBOARD_CAL_PROGRAM, {line, "ai-cal", "5", "4", "20"}, true);
    const std::string to = " mA to channel 5, then press Enter.";
    ASSERT_TRUE(run.wait_for_line("Apply 4" + to, 20s));
    ASSERT_TRUE(run.send_input("\n"));
    ASSERT_TRUE(run.wait_for_line("Apply 20" + to, 30s));
    set_milliamps(20.0);
    ASSERT_TRUE(run.send_input("\n"));
    const std::optional<int> status = run.wait_exit(60s);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0);
    // 4 mA and 20 mA converted to 10940 and 54621 counts through the channel's error.
    EXPECT_TRUE(run.wait_for_line("after:  channel 5: low_raw=10940 low_scaled=10000 high_raw=54621", 1s));

    set_milliamps(12.0);
    // (32780 - 10940) * 40000 / 43681 + 10000 = 29999.5: true to within a count (0.92 here).
    EXPECT_TRUE(eventually([&] { return ai5() >= 29999 && ai5() <= 30001; }, 10s))
        << "AI5 publishes " << scaled[4];
}

} // namespace
