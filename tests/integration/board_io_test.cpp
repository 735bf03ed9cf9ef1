// The board's own I/O on the real ioboard-sim: the I/O scan, the half-second timer, the board
// peripherals at start-up and the command registers, driven by a libmodbus master over TCP and by
// the plant through the control interface.
#include "modbus_master.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/sim_process.h"
#include "waits.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Holding register `ref` (40001..) as a zero-based protocol address.
int holding_address(int ref) {
    return ref - 40001;
}

std::vector<uint16_t> read_registers(SimProcess &sim, uint16_t ref, int count) {
    const nlohmann::json reply =
        sim.get("/api/registers/" + std::to_string(ref) + "?count=" + std::to_string(count));
    std::vector<uint16_t> values;
    for (const nlohmann::json &v : reply["values"])
        values.push_back(v.get<uint16_t>());
    return values;
}

uint32_t read_u32(SimProcess &sim, uint16_t ref) {
    return sim.get("/api/registers/" + std::to_string(ref) + "?as=u32")["value"].get<uint32_t>();
}

// Sanitizer builds report into the process's standard error; the harness ends it with SIGKILL, so
// no exit status would tell.
void expect_no_sanitizer_report(SimProcess &sim) {
    for (const std::string &line : sim.stderr_lines())
        EXPECT_TRUE(line.find("Sanitizer") == std::string::npos &&
                    line.find("runtime error") == std::string::npos)
            << line;
}

nlohmann::json line_settings(SimProcess &sim, int line) {
    return sim.get("/api/serial")["lines"][line]["settings"];
}

TEST(BoardIo, DigitalInputAppearsInItsRegisterWithinASecond) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    ASSERT_TRUE(eventually([&] { return sim->get("/api/dido")["opens"] == 1; }, 10s));
    for (int input : {1, 7, 12}) {
        SCOPED_TRACE(input);
        ASSERT_EQ(sim->read_register(static_cast<uint16_t>(30020 + input)), 0);
        sim->put("/api/dido/inputs/" + std::to_string(input), {{"value", 1}});
        EXPECT_TRUE(
            eventually([&] { return sim->read_register(static_cast<uint16_t>(30020 + input)) == 1; }, 10s));
        sim->put("/api/dido/inputs/" + std::to_string(input), {{"value", 0}});
        EXPECT_TRUE(
            eventually([&] { return sim->read_register(static_cast<uint16_t>(30020 + input)) == 0; }, 10s));
    }
    expect_no_sanitizer_report(*sim);
}

TEST(BoardIo, CoilThreeDrivesOutputIndexTwoOnEveryPass) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    ASSERT_EQ(modbus_write_bit(master.get(), 2, 1), 1) << modbus_strerror(errno);
    auto output = [&](int index) { return sim->get("/api/dido/outputs")["outputs"][index]; };
    ASSERT_TRUE(eventually([&] { return output(2)["level"] == 1; }, 10s));
    const uint64_t drives = output(2)["drives"].get<uint64_t>();
    // Driven again pass after pass although the coil stays as it is.
    EXPECT_TRUE(eventually([&] { return output(2)["drives"].get<uint64_t>() >= drives + 2; }, 10s));
    const nlohmann::json history = output(2)["history"];
    bool seen_on = false, off_after_on = false;
    for (const nlohmann::json &d : history) {
        off_after_on = off_after_on || (seen_on && d["level"] != 1);
        seen_on = seen_on || d["level"] == 1;
    }
    EXPECT_TRUE(seen_on);
    EXPECT_FALSE(off_after_on) << history;
    EXPECT_EQ(output(1)["level"], 0);
    EXPECT_EQ(output(3)["level"], 0);
    ASSERT_EQ(modbus_write_bit(master.get(), 2, 0), 1);
    EXPECT_TRUE(eventually([&] { return output(2)["level"] == 0; }, 10s));
    expect_no_sanitizer_report(*sim);
}

TEST(BoardIo, SeventyThousandPulsesInASecondRead4464WhileTheTotalGrowsBy70000) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // The counters are cleared at start, before the first keep-alive; then wait for the first
    // step to publish the zero totals.
    ASSERT_TRUE(wait_for_supervision_loop(*sim)) << "no keep-alive: start-up did not end";
    ASSERT_TRUE(eventually([&] { return sim->get("/api/leds")["history"].size() >= 4; }, 20s));
    for (int n : {0, 3}) {
        SCOPED_TRACE(n);
        const auto increment_ref = static_cast<uint16_t>(30081 + n);
        const auto total_ref = static_cast<uint16_t>(30085 + 2 * n);
        const uint32_t total = read_u32(*sim, total_ref);
        sim->put("/api/dido/counters/" + std::to_string(n + 1), {{"add", 70000}});
        EXPECT_TRUE(eventually([&] { return sim->read_register(increment_ref) == 4464; }, 10s));
        EXPECT_EQ(read_u32(*sim, total_ref), total + 70000);
        // The next second brings no pulses.
        EXPECT_TRUE(eventually([&] { return sim->read_register(increment_ref) == 0; }, 10s));
        EXPECT_EQ(read_u32(*sim, total_ref), total + 70000);
    }
    expect_no_sanitizer_report(*sim);
}

TEST(BoardIo, LedsAlternateEveryHalfSecondStartingWithOff) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    nlohmann::json history;
    ASSERT_TRUE(eventually(
        [&] {
            history = sim->get("/api/leds")["history"];
            return history.size() >= 16;
        },
        20s));
    std::vector<std::pair<int64_t, std::string>> red, green;
    for (const nlohmann::json &change : history) {
        auto &led = change["led"] == "red" ? red : green;
        EXPECT_NE(change["led"], "blue");
        led.emplace_back(change["t_ms"].get<int64_t>(), change["value"].get<std::string>());
    }
    ASSERT_GE(red.size(), 8u);
    ASSERT_GE(green.size(), red.size() - 1);
    for (size_t i = 0; i < red.size(); ++i) {
        EXPECT_EQ(red[i].second, i % 2 == 0 ? "0" : "1") << "tick " << i;
        if (i < green.size()) {
            EXPECT_EQ(green[i].second, red[i].second) << "tick " << i;
            EXPECT_LT(std::abs(green[i].first - red[i].first), 100) << "tick " << i;
        }
    }
    // Seen from outside with the watcher's own delays: half a second on average, never far from it.
    const double mean = static_cast<double>(red.back().first - red.front().first) / (red.size() - 1);
    EXPECT_NEAR(mean, 500.0, 75.0);
    for (size_t i = 1; i < red.size(); ++i) {
        const int64_t gap = red[i].first - red[i - 1].first;
        EXPECT_GT(gap, 150) << "tick " << i;
        EXPECT_LT(gap, 850) << "tick " << i;
    }
    EXPECT_EQ(sim->get("/api/leds")["blue"], "0");
    expect_no_sanitizer_report(*sim);
}

TEST(BoardIo, LineCommandReconfiguresRs485OneAndClearsItsTrigger) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    ASSERT_TRUE(eventually([&] { return line_settings(*sim, 0)["speed"] == 9600; }, 10s));

    // Settings first, then the trigger.
    const uint16_t settings[4] = {19200, 3, 0, 0};
    ASSERT_EQ(modbus_write_registers(master.get(), holding_address(40121), 4, settings), 4);
    ASSERT_EQ(modbus_write_register(master.get(), holding_address(40120), 1), 1);
    EXPECT_TRUE(eventually([&] { return line_settings(*sim, 0)["speed"] == 19200; }, 10s));
    EXPECT_TRUE(eventually([&] { return sim->read_register(40120) == 0; }, 10s));
    nlohmann::json line = line_settings(*sim, 0);
    EXPECT_EQ(line["data_bits"], 8);
    EXPECT_EQ(line["stop_bits"], 1);
    EXPECT_EQ(line["inpck"], true) << "even parity is checked";
    EXPECT_EQ(line["vtime"], 10);
    EXPECT_EQ(line["vmin"], 0);
    EXPECT_EQ(read_registers(*sim, 40121, 4), (std::vector<uint16_t>{19200, 3, 0, 0}));
    EXPECT_EQ(line_settings(*sim, 1)["speed"], 9600) << "RS-485-2 untouched";

    // Trigger and settings in one request: the command sees the settings of the same request.
    const uint16_t group[5] = {7, 38400, 3, 2, 1};
    ASSERT_EQ(modbus_write_registers(master.get(), holding_address(40120), 5, group), 5);
    EXPECT_TRUE(eventually([&] { return line_settings(*sim, 0)["speed"] == 38400; }, 10s));
    line = line_settings(*sim, 0);
    EXPECT_EQ(line["stop_bits"], 2);
    EXPECT_EQ(line["inpck"], true);
    // The parity sense, read on the board's side of the line itself.
    const std::string board_pty = sim->get("/api/serial")["lines"][0]["board_pty"];
    const int fd = open(board_pty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << board_pty;
    struct termios t = {};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_TRUE(t.c_cflag & PARODD);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(cfgetospeed(&t), B38400);

    // A rejected parity leaves the line as it is and still clears the trigger.
    const uint16_t rejected[5] = {1, 9600, 3, 0, 3};
    ASSERT_EQ(modbus_write_registers(master.get(), holding_address(40120), 5, rejected), 5);
    EXPECT_TRUE(sim->wait_for_line("Unsupported parity", 10s, false));
    EXPECT_TRUE(eventually([&] { return sim->read_register(40120) == 0; }, 10s));
    EXPECT_EQ(line_settings(*sim, 0)["stop_bits"], 2);
    expect_no_sanitizer_report(*sim);
}

TEST(BoardIo, ClockSetThroughHoldingRegistersShowsInTheInputRegistersAndSparesTheHostClock) {
    setenv("TZ", "UTC0", 1); // the sim's zone, inherited
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    const time_t host_before = time(nullptr);
    const uint16_t fields[7] = {24, 2, 29, 0, 12, 0, 0};
    ASSERT_EQ(modbus_write_registers(master.get(), holding_address(40171), 7, fields), 7);
    ASSERT_EQ(modbus_write_register(master.get(), holding_address(40170), 1), 1);

    std::vector<uint16_t> published;
    ASSERT_TRUE(eventually(
        [&] {
            published = read_registers(*sim, 30101, 7);
            return published[0] == 24 && published[1] == 2 && published[2] == 29;
        },
        10s));
    EXPECT_EQ(published[3], 4) << "the weekday is recomputed: Thursday";
    EXPECT_EQ(published[4], 12);
    EXPECT_EQ(published[5], 0);
    EXPECT_LT(published[6], 10);
    EXPECT_EQ(sim->read_register(40170), 0);
    // The next passes go on from there.
    EXPECT_TRUE(eventually([&] { return sim->read_register(30107) > published[6]; }, 10s));

    const nlohmann::json rtc = sim->get("/api/rtc");
    EXPECT_EQ(rtc["sets"], 1);
    EXPECT_EQ(rtc["last"]["year"], 124);
    EXPECT_EQ(rtc["last"]["month"], 1);
    EXPECT_EQ(rtc["last"]["day"], 29);
    EXPECT_EQ(rtc["last"]["yearday"], 59);
    EXPECT_EQ(rtc["last"]["weekday"], 4);
    EXPECT_EQ(rtc["last"]["hour"], 12);
    EXPECT_EQ(sim->get("/api/clock")["board_time"].get<std::string>().substr(0, 14), "2024-02-29T12:");
    // The host's clock did not move (the board clock is an offset in the sim).
    EXPECT_GE(time(nullptr), host_before);
    EXPECT_LT(time(nullptr) - host_before, 60);
    EXPECT_LT(sim->get("/api/clock")["offset_s"].get<double>(), -3.0e7);
    expect_no_sanitizer_report(*sim);
}

// The board keeps local time in the sim's zone: the clock registers and /api/clock agree, and
// the API gives the offset with it (New York is at -05:00 on 1 January).
TEST(BoardIo, ClockShowsTheBoardsLocalTimeWithItsOffset) {
    ScopedTimeZone zone("America/New_York"); // the sim's zone, inherited
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    const uint16_t fields[7] = {27, 1, 1, 0, 7, 30, 0};
    ASSERT_EQ(modbus_write_registers(master.get(), holding_address(40171), 7, fields), 7);
    ASSERT_EQ(modbus_write_register(master.get(), holding_address(40170), 1), 1);
    std::vector<uint16_t> published;
    ASSERT_TRUE(eventually(
        [&] {
            published = read_registers(*sim, 30101, 7);
            return published[0] == 27 && published[1] == 1 && published[2] == 1 && published[4] == 7;
        },
        10s));
    const nlohmann::json clock = sim->get("/api/clock");
    const std::string board_time = clock["board_time"].get<std::string>();
    EXPECT_EQ(board_time.substr(0, 17), "2027-01-01T07:30:") << board_time;
    EXPECT_EQ(board_time.substr(19), "-05:00") << board_time;
    EXPECT_EQ(clock["utc_offset"], "-05:00");
    EXPECT_EQ(clock["utc"].get<std::string>().substr(0, 17), "2027-01-01T12:30:") << clock["utc"];
    // The same instant both ways.
    EXPECT_EQ(clock["utc"].get<std::string>().substr(17, 2), board_time.substr(17, 2));
}

TEST(BoardIo, MacAddressGivenToTheSimIsPublishedAtStart) {
    struct Case {
        std::vector<std::string> args;
        std::vector<uint16_t> registers;
    };
    const Case cases[] = {
        {{"--mac", "00:1A:2B:3C:4D:5E"}, {0, 26, 43, 60, 77, 94}},
        {{}, {0x02, 0x49, 0x4F, 0x42, 0x00, 0x01}},
    };
    for (const Case &c : cases) {
        TempDir root;
        auto sim = SimProcess::start_sim(root.path(), c.args);
        EXPECT_TRUE(eventually([&] { return read_registers(*sim, 40081, 6) == c.registers; }, 10s));
        expect_no_sanitizer_report(*sim);
    }
}

TEST(BoardIo, TemperatureAndLedDriverThroughTheirBuses) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path(), {"--temperature", "25.5"});
    EXPECT_TRUE(eventually(
        [&] {
            return read_registers(*sim, 30071, 2) == std::vector<uint16_t>{0x0000, 0x41CC};
        },
        10s));
    const nlohmann::json sensor = sim->get("/api/temperature");
    ASSERT_GE(sensor["writes"].size(), 1u);
    EXPECT_EQ(sensor["writes"][0], nlohmann::json({1, 0x60, 0}));
    EXPECT_EQ(sensor["configuration"], nlohmann::json({0x60, 0}));

    sim->put("/api/temperature", {{"celsius", -25.0}});
    EXPECT_TRUE(eventually(
        [&] {
            return read_registers(*sim, 30071, 2) == std::vector<uint16_t>{0x0000, 0xC1C8};
        },
        10s));
    sim->put("/api/temperature", {{"answering", false}});
    EXPECT_TRUE(eventually(
        [&] {
            return read_registers(*sim, 30071, 2) == std::vector<uint16_t>{0, 0};
        },
        10s));

    EXPECT_EQ(sim->get("/api/led-driver")["writes"], nlohmann::json({{2, 255}, {3, 15}, {0, 64}}));
    for (const std::string &line : sim->stdout_lines())
        EXPECT_EQ(line.find("failed/n"), std::string::npos) << line;
    expect_no_sanitizer_report(*sim);
}

} // namespace
