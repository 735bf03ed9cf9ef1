// The board clock at a ratio to real time: the behaviours that depend on time, on the real
// ioboard-sim at speed 1 and at speed 100, measured in board time (the control interface's times
// are board milliseconds), and the clock's jumps ahead.
#include "modbus_master.h"
#include "tests/support/sim_process.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus/modbus.h>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The high ratio of the runs: 100, or IOBOARD_TEST_HIGH_SPEED's (to find the highest that holds).
int high_speed() {
    const char *given = std::getenv("IOBOARD_TEST_HIGH_SPEED");
    const int speed = given != nullptr ? std::atoi(given) : 0;
    return speed > 1 ? speed : 100;
}

std::unique_ptr<SimProcess> start_at(const TempDir &root, int speed, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--speed", std::to_string(speed)});
    return SimProcess::start_sim(root.path(), extra);
}

std::vector<int> registers(SimProcess &sim, uint16_t ref, int count) {
    return sim.get("/api/registers/" + std::to_string(ref) + "?count=" + std::to_string(count))["values"]
        .get<std::vector<int>>();
}

double board_s(SimProcess &sim) {
    return sim.get("/api/clock")["board_s"].get<double>();
}

constexpr int HIGH_SCENARIO_SPEED = 100;

class BoardTime : public ::testing::TestWithParam<int> {};

TEST_P(BoardTime, TheClockRunsAtItsSpeed) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    // Two board seconds pass in 2 / speed seconds of the test's clock, or later, never earlier.
    const auto host_before = std::chrono::steady_clock::now();
    const json clock = sim->get("/api/clock");
    EXPECT_EQ(clock["speed"].get<double>(), GetParam());
    const double before = clock["board_s"].get<double>();
    ASSERT_TRUE(eventually([&] { return board_s(*sim) >= before + 2.0; }, 20s, 1ms));
    const double host_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host_before).count();
    EXPECT_GE(host_s * GetParam(), 2.0 * 0.99);
}

TEST_P(BoardTime, LedsAlternateEveryHalfBoardSecond) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    json history;
    ASSERT_TRUE(eventually(
        [&] {
            history = sim->get("/api/leds?" + std::string(WHOLE_LOG))["history"];
            return history.size() >= 24;
        },
        30s, 5ms));
    std::vector<double> red;
    std::vector<std::string> values;
    for (const json &change : history) {
        if (change["led"] != "red") continue;
        red.push_back(change["t_ms"].get<double>());
        values.push_back(change["value"].get<std::string>());
    }
    ASSERT_GE(red.size(), 10u);
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_NE(values[i], values[i - 1]) << "tick " << i << " toggles";
    // The timer's expiries are planned in board time: half a second apart on average. Each write of
    // the LED comes after its expiry by the host's scheduling delay, which counts `speed` times over
    // in board time, so single gaps say little at a high speed; over the run it averages out.
    const double mean = (red.back() - red.front()) / static_cast<double>(red.size() - 1);
    EXPECT_NEAR(mean, 500.0, 75.0);
    for (size_t i = 1; i < red.size(); ++i)
        EXPECT_GT(red[i] - red[i - 1], 0.0) << "tick " << i;
}

TEST_P(BoardTime, TheIoScanAndItsKeepAliveComeOncePerBoardSecond) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    json times;
    ASSERT_TRUE(eventually(
        [&] {
            times = sim->get("/api/watchdog")["keepalive_times_ms"];
            return times.size() >= 8;
        },
        30s, 5ms));
    // The loop sleeps a board second after each pass: never less between keep-alives. The pass's own
    // work takes host time, which counts `speed` times over in board time.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i].get<double>() - times[i - 1].get<double>(), 999.0) << "keep-alive " << i;
    // A pause in host time would put `speed` board seconds between them; the bound allows a quarter
    // of a host second of work per pass, and still tells the two apart at a high speed.
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(times[i].get<double>() - times[i - 1].get<double>());
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 1000.0 + 250.0 * GetParam()) << "the median gap";

    // A digital input reaches the map.
    sim->put("/api/dido/inputs/5", {{"value", 1}});
    EXPECT_TRUE(eventually([&] { return sim->read_register(30025) == 1; }, 20s, 5ms));
}

TEST_P(BoardTime, RtuRequestsAreFramedAndAnswered) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    sim->write_register(40001, 0x1234);
    Master master = rtu_master(root.path() + "/serial/rs485-1");
    ASSERT_TRUE(master);
    for (int i = 0; i < 20; ++i) {
        uint16_t value = 0;
        ASSERT_EQ(modbus_read_registers(master.get(), 0, 1, &value), 1)
            << i << ": " << modbus_strerror(errno);
        EXPECT_EQ(value, 0x1234);
        const uint16_t written = static_cast<uint16_t>(0x100 + i);
        ASSERT_EQ(modbus_write_register(master.get(), 1, written), 1) << i << ": " << modbus_strerror(errno);
    }
    EXPECT_EQ(sim->read_register(40002), 0x100 + 19);
}

TEST_P(BoardTime, CanPassesAndASilentNodesTimeOutsInBoardTime) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    sim->put("/api/can/nodes/1", {{"silent", true}});
    const uint64_t since = sim->get("/api/can/frames?since=0")["last"].get<uint64_t>();
    json pass;
    // Node 1's read waits 500 ms for its response, then its write 500 ms for the acknowledgement.
    ASSERT_TRUE(eventually(
        [&] {
            const json frames =
                sim->get("/api/can/frames?since=" + std::to_string(since) + "&limit=100000")["frames"];
            for (size_t i = 0; i + 2 < frames.size(); ++i)
                if (frames[i]["id"] == 1 && frames[i]["dlc"] == 6 && frames[i + 1]["id"] == 1 &&
                    frames[i + 1]["dlc"] == 8) {
                    pass = {frames[i], frames[i + 1], frames[i + 2]};
                    return true;
                }
            return false;
        },
        30s, 5ms));
    const auto gap_ms = [&](int a, int b) {
        return static_cast<double>(pass[b]["time_us"].get<int64_t>() - pass[a]["time_us"].get<int64_t>()) /
               1000;
    };
    EXPECT_GE(gap_ms(0, 1), 450) << pass.dump();
    // A time-out in host time would be `speed` times longer; the bound allows the board's poll a
    // second late at speed 1, a tenth of a host second at a high speed.
    EXPECT_LT(gap_ms(0, 1), 1500 + 100.0 * GetParam()) << pass.dump();
    EXPECT_EQ(pass[2]["id"], 2) << "node 2's read follows: " << pass.dump();
    EXPECT_GE(gap_ms(1, 2), 450) << pass.dump();

    // A node that answers comes back into the map.
    sim->put("/api/can/nodes/1", {{"silent", false}, {"input_registers", {500, 501, 502, 503}}});
    EXPECT_TRUE(eventually(
        [&] {
            return registers(*sim, 30201, 4) == std::vector<int>{500, 501, 502, 503};
        },
        30s, 5ms));
}

TEST_P(BoardTime, TheClockRollsOverMidnightAndTheYearInTheMap) {
    setenv("TZ", "UTC0", 1); // the sim's zone, inherited
    TempDir root;
    auto sim = start_at(root, GetParam());
    // 31 December 2030, 23:59:57, through the clock command registers: a new year that the
    // board's clock cannot show before the set.
    const std::vector<uint16_t> fields = {30, 12, 31, 2, 23, 59, 57};
    for (uint16_t k = 0; k < 7; ++k)
        sim->write_register(static_cast<uint16_t>(40171 + k), fields[k]);
    sim->write_register(40170, 1);
    std::vector<int> published;
    ASSERT_TRUE(eventually(
        [&] {
            published = registers(*sim, 30101, 7);
            return published[0] == 31;
        },
        30s, 5ms));
    EXPECT_EQ(std::vector<int>(published.begin(), published.begin() + 5), (std::vector<int>{31, 1, 1, 3, 0}))
        << "1 January 2031, a Wednesday, hour 0";
    EXPECT_EQ(published[5], 0);
    EXPECT_LT(published[6], 30);
}

INSTANTIATE_TEST_SUITE_P(Speeds, BoardTime, ::testing::Values(1, high_speed()),
                         [](const testing::TestParamInfo<int> &speed) {
                             return "x" + std::to_string(speed.param);
                         });

TEST(BoardClock, SpeedIsSetAtRunTimeAndBadValuesAreRefused) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    EXPECT_EQ(sim->get("/api/clock")["speed"].get<double>(), 1.0);
    EXPECT_EQ(sim->put("/api/clock", {{"speed", 50}})["speed"].get<double>(), 50.0);
    const double before = board_s(*sim);
    ASSERT_TRUE(eventually([&] { return board_s(*sim) >= before + 5.0; }, 10s, 1ms));
    EXPECT_EQ(sim->put("/api/clock", {{"speed", 1}})["speed"].get<double>(), 1.0);

    httplib::Client client("127.0.0.1", sim->control_port());
    for (const char *body :
         {R"({"speed": 0})", R"({"speed": -3})", R"({"speed": 20000})", R"({"speed": "fast"})",
          R"({"advance": "1y"})", R"({"advance": "-1h"})", R"({"advance": "1.2.3h"})", R"({"advance": 0})",
          R"({"advance": "400d"})", R"({})", R"({"speed": 2, "x": 1})"}) {
        const auto reply = client.Put("/api/clock", body, "application/json");
        ASSERT_TRUE(reply) << body;
        EXPECT_EQ(reply->status, 400) << body << " " << reply->body;
    }
    EXPECT_EQ(sim->get("/api/clock")["speed"].get<double>(), 1.0);
}

TEST(BoardClock, ScenarioTimesAreBoardSeconds) {
    TempDir root;
    auto sim = start_at(root, HIGH_SCENARIO_SPEED);
    const double before = board_s(*sim);
    httplib::Client client("127.0.0.1", sim->control_port());
    const auto started = client.Post(
        "/api/scenario?name=board-time",
        "steps:\n  - after: 600\n    set:\n      /api/dido/inputs/2: {value: 1}\n", "application/yaml");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    // Ten board minutes at speed 100 take six seconds; at speed 1 the bound would run out first.
    ASSERT_TRUE(eventually([&] { return sim->get("/api/scenario")["state"] == "done"; }, 60s));
    EXPECT_GE(board_s(*sim) - before, 600.0);
    // The input reaches the map at the board's next pass after the step.
    EXPECT_TRUE(eventually([&] { return sim->read_register(30022) == 1; }, 10s));
}

TEST(BoardClock, AdvanceRunsTheBoardAnHourAheadWithItsEnergyAndReturnsWhenThere) {
    setenv("TZ", "UTC0", 1);
    TempDir root;
    auto sim = SimProcess::start_sim(root.path(), {"--mains-voltage", "230", "--mains-current", "5"});
    const auto energy = [&] { return sim->get("/api/metering/registers/AWATTHR")["value"].get<double>(); };
    ASSERT_TRUE(eventually([&] { return energy() > 0; }, 20s));
    const double energy_before = energy();
    const double before = board_s(*sim);
    // The answer comes once the board is there: 36 s at speed 100, the bound is for a loaded machine.
    httplib::Client client("127.0.0.1", sim->control_port());
    client.set_read_timeout(std::chrono::minutes(15));
    const auto reply = client.Put("/api/clock", R"({"advance": "1h"})", "application/json");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json after = json::parse(reply->body);
    EXPECT_GE(after["board_s"].get<double>(), before + 3600.0);
    EXPECT_EQ(after["speed"].get<double>(), 1.0) << "the speed before comes back";
    EXPECT_EQ(after["advancing_s"].get<double>(), 0.0);
    const double board_elapsed = board_s(*sim) - before;
    const double counted = energy() - energy_before;
    // 1.15 kW on phase A counts 1148093.5 an hour at the board's thresholds; the two reads around
    // the jump stand a little apart in board time.
    EXPECT_NEAR(counted / board_elapsed * 3600.0, 1148093.5, 1148093.5 * 0.005);
    EXPECT_LT(board_elapsed, 3600.0 * 1.01);
}

} // namespace
