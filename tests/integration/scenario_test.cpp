// Scenario files on the real ioboard-sim: each step kind seen where a Modbus master sees it, bad
// files refused before anything runs, a failing step stopping the scenario, and two runs of one
// scenario publishing the same values at the same passes.
#include "scenario_client.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

using nlohmann::json;

constexpr int AI_RAW = 30011;         // converter counts of channels 1..8
constexpr int DIGITAL_INPUTS = 30021; // DI1..DI12
// Counter n has its low word at COUNTER_TOTALS + 2 * (n - 1), so counter 2 is read at 30087 and
// its high word at 30088.
constexpr int COUNTER_TOTALS = 30085; // counters 1..4, 32 bits each, low word first
constexpr int CAN_NODE1_INPUTS = 30201;
// The board's supervision passes are a second apart: a scenario's time goes in whole passes.
constexpr double SCENARIO_TEST_PASS_S = 1.0;

// A digital input as the control interface has it (DI1 is 1).
int input_of(SimProcess &sim, int n) {
    // The JSON array counts from 0 and the inputs from 1, so n must be at least 1: 0 would turn
    // into the largest size_t as an index.
    return sim.get("/api/dido")["inputs"][static_cast<size_t>(n - 1)].get<int>();
}

// A failed read gives nullopt, which equals no value, so inside eventually() it counts as "not
// yet" and the register is read again.
bool published(modbus_t *master, int ref, uint16_t value) {
    return read_ref(master, ref) == value;
}

// Two scenarios run on one sim. The first leaves its faults on when it ends, which the checks
// between the two rely on; the second takes them off and shows what the silent node was holding.
TEST(Scenario, SetMarkAndFaultStepsReachTheBoardAndTheCapture) {
    // Declared before the sim, because locals are destroyed in reverse order: the directory has to
    // outlast the process that uses it.
    TempDir root;
    const std::string capture = root.path() + "/buses.pcapng";
    auto sim = SimProcess::start_sim(root.path(), {"--capture", capture});
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    // The order of steps matters: 41..44 are set while node 1 still talks, 51..54 a second after
    // it has gone silent. Only the second set can prove, further down, that a silent node goes on
    // taking values.
    start_scenario(*sim, R"(steps:
  - set:
      /api/dido/inputs/3: {value: 1}
      /api/can/nodes/1: {input_registers: [41, 42, 43, 44]}
  - mark: inputs on
  - fault: can-node 1
    on: true
  - after: 1
    set:
      /api/can/nodes/1: {input_registers: [51, 52, 53, 54]}
  - fault: serial rs485-2
    on: {drop_replies: 3}
)",
                   "faults.yaml");
    ASSERT_TRUE(scenario_reaches(*sim, "done")) << scenario_status(*sim);
    // DI3 is register 30021 + 2 = 30023. The scenario being done says that the input was set, not
    // that the board has scanned and published it, hence the polling.
    EXPECT_TRUE(eventually([&] { return published(master.get(), DIGITAL_INPUTS + 2, 1); }, 10s));
    EXPECT_TRUE(sim->wait_for_line("ioboard-sim: scenario faults.yaml: mark inputs on", 10s));
    EXPECT_EQ(sim->get("/api/can/nodes/1")["silent"], true);
    // Still the full 3, since nothing in this test asks for a reply on rs485-2 and so none is used
    // up.
    EXPECT_EQ(sim->get("/api/serial/rs485-2/faults")["armed"]["drop_replies"], 3);
    EXPECT_TRUE(eventually(
        [&] {
            // Opened afresh on each try, as the sim is still running and may add to the capture
            // between tries. The comment is stored as plain text, so searching the raw bytes finds
            // it without parsing packets.
            std::ifstream file(capture, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            return bytes.find("scenario mark: inputs on") != std::string::npos;
        },
        10s))
        << "the mark is a packet comment in the capture";

    // The node back: the values it took while silent reach the map.
    start_scenario(*sim, "steps:\n"
                         "  - fault: can-node 1\n"
                         "    off: true\n"
                         "  - fault: serial rs485-2\n"
                         "    off: true\n");
    ASSERT_TRUE(scenario_reaches(*sim, "done")) << scenario_status(*sim);
    EXPECT_EQ(sim->get("/api/can/nodes/1")["silent"], false);
    EXPECT_EQ(sim->get("/api/serial/rs485-2/faults")["armed"]["drop_replies"], 0);
    EXPECT_TRUE(eventually(
        [&] {
            // The whole vector is compared, so the older 41..44, a mix of both sets, or the empty
            // vector of a failed read all mean another try.
            return read_refs(master.get(), CAN_NODE1_INPUTS, 4) == std::vector<uint16_t>{51, 52, 53, 54};
        },
        15s));
}

// A fault's "off" puts the radio module back as it started, its own reply delay included.
TEST(Scenario, ZigbeeFaultOffRestoresTheModulesStartingSettings) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // Taken before any fault is armed, so the test compares with what this sim really started with
    // and needs no default values of its own.
    const json started = sim->get("/api/zigbee");
    start_scenario(*sim, "steps:\n"
                         "  - fault: zigbee\n"
                         "    on: {reply: split, reply_delay_ms: 40, split_gap_ms: 7}\n");
    ASSERT_TRUE(scenario_reaches(*sim, "done")) << scenario_status(*sim);
    // Shows that the fault took hold. Without this, a fault step that did nothing would pass the
    // comparison below, as the settings would never have left their starting values.
    ASSERT_EQ(sim->get("/api/zigbee")["reply_delay_ms"], 40);

    start_scenario(*sim, "steps:\n"
                         "  - fault: zigbee\n"
                         "    off: true\n");
    ASSERT_TRUE(scenario_reaches(*sim, "done")) << scenario_status(*sim);
    const json now = sim->get("/api/zigbee");
    for (const char *member : {"reply", "reply_delay_ms", "split_gap_ms"})
        EXPECT_EQ(now[member], started[member]) << member;
}

TEST(Scenario, RampPublishesValuesRisingAtTheRateAsked) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    // RATE is 20000 counts / 8 s = 2500 counts a second. With passes a second apart the register
    // should show only 10000, 12500, 15000 and so on up to 30000.
    constexpr double FROM = 10000, TO = 30000, OVER_S = 8, RATE = (TO - FROM) / OVER_S;
    start_scenario(*sim, "steps:\n"
                         "  - ramp:\n"
                         "      /api/adc: {channel: 1, count: {from: 10000, to: 30000}}\n"
                         "    over: 8\n");
    // Each change of the published count, with when it was seen.
    struct Seen {
        double t_s;
        uint16_t value;
    };
    std::vector<Seen> changes;
    // The clock starts after the scenario was accepted, not at the ramp's first value. That offset
    // does no harm, because the checks below use only differences between two times.
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Polled every 10 ms, far more often than the board's passes, so the time noted for a change
    // lies close to the moment it was published.
    ASSERT_TRUE(eventually(
        [&] {
            const std::optional<uint16_t> value = read_ref(master.get(), AI_RAW);
            // Only a value that differs from the last one kept is noted, so many reads within one
            // pass leave a single entry. A failed read leaves none and does not end the loop
            // either.
            if (value && (changes.empty() || changes.back().value != *value))
                changes.push_back({seconds(), *value});
            return value == TO;
        },
        60s, 10ms));
    std::ostringstream seen_text;
    for (const Seen &s : changes)
        seen_text << ' ' << s.value << '@' << std::to_string(s.t_s);
    const std::string seen = seen_text.str();
    // From the ramp's start (after the FRAM's and the default counts) on: the count of each pass,
    // RATE per second of the sim's time, each seen within a pass and a half of its moment.
    size_t first = 0;
    // Skips whatever the register showed before the ramp. If 10000 was never seen, first ends at
    // changes.size(), and the assertion after the loop must stop the test before changes[first] is
    // used.
    while (first < changes.size() && changes[first].value != FROM)
        ++first;
    ASSERT_LT(first, changes.size()) << "the ramp's start is published:" << seen;
    // A full ramp has nine values, 10000 to 30000 in steps of 2500; four are enough here, so a few
    // missed by the polling do not fail the test.
    ASSERT_GE(changes.size() - first, 4u) << seen;
    for (size_t i = first + 1; i < changes.size(); ++i) {
        EXPECT_GT(changes[i].value, changes[i - 1].value) << seen;
        // The number of passes since the ramp's start: 17500 gives 7500 / 2500 = 3, while a count
        // such as 22000 would give 4.8 and fail the whole-number check.
        const double steps = (changes[i].value - FROM) / (RATE * SCENARIO_TEST_PASS_S);
        EXPECT_NEAR(steps, std::round(steps), 1e-9) << "a count between two passes' values:" << seen;
        const double expected_s = (changes[i].value - FROM) / RATE;
        // For 17500 the expected time is 3 s after the first value, and anything from 1.5 s to 4.5
        // s is accepted. Both times carry a sampling error, so the bound is wider than one pass.
        EXPECT_NEAR(changes[i].t_s - changes[first].t_s, expected_s, 1.5 * SCENARIO_TEST_PASS_S) << seen;
    }
    ASSERT_TRUE(scenario_reaches(*sim, "done"));
    EXPECT_GE(scenario_status(*sim)["time_s"].get<double>(), OVER_S);
}

// The time-out of 600 s is far beyond the waits in this test, so only the coil written below can
// end the step.
TEST(Scenario, WaitEndsWhenItsConditionHolds) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    start_scenario(*sim, "steps:\n"
                         "  - wait: 7\n"
                         "    until: 1\n"
                         "    timeout: 600\n"
                         "  - set:\n"
                         "      /api/dido/inputs/5: {value: 1}\n");
    // The passes must be counted from a moment when the wait is already in force; otherwise they
    // could go by before the scenario has reached its first step.
    ASSERT_TRUE(eventually([&] { return scenario_status(*sim)["step"] == "1: wait 7"; }, 10s));
    // Two whole passes in which coil 7 is off: the wait holds, the step after it waits.
    const uint64_t now = passes(*sim);
    ASSERT_TRUE(eventually([&] { return passes(*sim) >= now + 2; }, 20s));
    EXPECT_EQ(scenario_status(*sim)["state"], "running");
    EXPECT_EQ(input_of(*sim, 5), 0);
    EXPECT_EQ(scenario_status(*sim)["next_event"]["what"], "time-out of 1: wait 7");

    // Coil 7 has protocol address 6. The call returns the number of bits written, so 1 is success
    // and -1 a failure.
    ASSERT_EQ(modbus_write_bit(master.get(), 7 - 1, 1), 1);
    EXPECT_TRUE(eventually([&] { return published(master.get(), DIGITAL_INPUTS + 4, 1); }, 10s));
    EXPECT_TRUE(scenario_reaches(*sim, "done")) << scenario_status(*sim);
}

TEST(Scenario, WaitEndsAtItsTimeOutGoingOnOrFailing) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // Both cases run on the same sim, so each has its own input: DI6, set to 1 by the first case,
    // cannot be mistaken for a step wrongly run in the second, which looks at DI7.
    struct Case {
        const char *on_timeout;
        int input;
        const char *state;
        int input_after;
    } cases[] = {{"continue", 6, "done", 1}, {"fail", 7, "failed", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on_timeout);
        start_scenario(*sim, std::string("steps:\n"
                                         "  - wait: 8\n"
                                         "    until: 1\n"
                                         "    timeout: 2\n"
                                         "    on_timeout: ") +
                                 c.on_timeout +
                                 "\n"
                                 "  - set:\n"
                                 "      /api/dido/inputs/" +
                                 std::to_string(c.input) + ": {value: 1}\n");
        ASSERT_TRUE(scenario_reaches(*sim, c.state)) << scenario_status(*sim);
        const json status = scenario_status(*sim);
        // Half a pass is allowed below the time-out: 2 - 0.5 = 1.5 s is the least that passes.
        // There is no upper bound here beyond the wait in scenario_reaches.
        EXPECT_GE(status["time_s"].get<double>(), 2 - SCENARIO_TEST_PASS_S / 2) << status;
        EXPECT_EQ(input_of(*sim, c.input), c.input_after) << status;
        // The std::string makes this a comparison of text; two const char pointers would be
        // compared by address.
        if (c.state == std::string("failed"))
            EXPECT_NE(status["error"].get<std::string>().find("1: wait 8: timed out"), std::string::npos)
                << status;
        else
            EXPECT_EQ(status["error"], nullptr);
    }
}

TEST(Scenario, RepeatRunsItsBlockTheTimesAskedOrUntilStopped) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    start_scenario(*sim, "steps:\n"
                         "  - repeat: 3\n"
                         "    steps:\n"
                         "      - after: 1\n"
                         "        set:\n"
                         "          /api/dido/counters/2: {add: 5}\n");
    ASSERT_TRUE(scenario_reaches(*sim, "done")) << scenario_status(*sim);
    // Index 1 is counter 2. Three rounds of 5 make 15, which also relies on the counter starting
    // at 0 in a fresh root.
    EXPECT_EQ(sim->get("/api/dido")["counters"][1], 15);
    EXPECT_TRUE(eventually([&] { return published(master.get(), COUNTER_TOTALS + 2, 15); }, 10s));

    start_scenario(*sim, "steps:\n"
                         "  - repeat: forever\n"
                         "    steps:\n"
                         "      - after: 1\n"
                         "        set:\n"
                         "          /api/dido/counters/3: {add: 1}\n");
    // At least 3 rather than exactly 3, because the count may move on between two polls. This
    // scenario has no end of its own, so it is stopped by the DELETE that follows.
    ASSERT_TRUE(eventually([&] { return sim->get("/api/dido")["counters"][2].get<int>() >= 3; }, 30s));
    const ControlAnswer stopped = control_request(*sim, "DELETE", "/api/scenario");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.json["state"], "stopped") << stopped.body;
    // The plant keeps what it was given; two more passes add nothing.
    const json counters = sim->get("/api/dido")["counters"];
    // Read after the counters were copied, so the two passes awaited lie wholly after the copy and
    // an addition made in them would show as a difference.
    const uint64_t now = passes(*sim);
    ASSERT_TRUE(eventually([&] { return passes(*sim) >= now + 2; }, 20s));
    EXPECT_EQ(sim->get("/api/dido")["counters"], counters);
    EXPECT_EQ(scenario_status(*sim)["state"], "stopped");
}

TEST(Scenario, FailingStepStopsTheScenarioAndLeavesThePlant) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    start_scenario(*sim,
                   "steps:\n"
                   "  - set:\n"
                   "      /api/dido/inputs/8: {value: 1}\n"
                   "  - after: 1\n"
                   "    wait: 30029\n" // DI9, which nothing sets
                   "    until: 1\n"
                   "    timeout: 2\n"
                   "  - set:\n"
                   "      /api/dido/inputs/9: {value: 1}\n",
                   "broken.yaml");
    ASSERT_TRUE(scenario_reaches(*sim, "failed")) << scenario_status(*sim);
    const json status = scenario_status(*sim);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
    // leading 2 is the step's number, counted from 1.
    EXPECT_EQ(status["error"].get<std::string>().rfind("2: wait 30029: timed out after 2", 0), 0u) << status;
    EXPECT_EQ(status["step"], nullptr);
    // A failure undoes nothing: DI8 keeps the 1 from step 1, while DI9 stays 0 because step 3 was
    // not reached.
    EXPECT_EQ(input_of(*sim, 8), 1);
    EXPECT_EQ(input_of(*sim, 9), 0);
    EXPECT_TRUE(sim->wait_for_line("ioboard-sim: scenario broken.yaml: failed at 2: wait 30029", 10s));
}

TEST(Scenario, BadFileIsRefusedBeforeAnythingRuns) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // Only the last line is wrong ("input" for "inputs"); the entry above it is valid. If entries
    // were checked as they are carried out, DI10 would already be 1 when the error was found.
    const std::string bad = "steps:\n"
                            "  - set:\n"
                            "      /api/dido/inputs/10: {value: 1}\n"
                            "      /api/dido/input/11: {value: 1}\n";
    const ControlAnswer refused = control_request(*sim, "POST", "/api/scenario?name=pump.yaml", bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json,
              json({{"error", "pump.yaml:4:7: no endpoint /api/dido/input/11"}, {"line", 4}, {"column", 7}}))
        << refused.body;
    const ControlAnswer unnamed = control_request(*sim, "POST", "/api/scenario", "steps: []\n");
    EXPECT_EQ(unnamed.status, 400);
    // Without a name in the request the message begins with "scenario". Column 8 is the opening
    // bracket of the empty list in "steps: []".
    EXPECT_EQ(unnamed.json["error"].get<std::string>().rfind("scenario:1:8: ", 0), 0u) << unnamed.body;
    const uint64_t now = passes(*sim);
    ASSERT_TRUE(eventually([&] { return passes(*sim) >= now + 2; }, 20s));
    EXPECT_EQ(input_of(*sim, 10), 0);
    EXPECT_EQ(scenario_status(*sim)["state"], "idle");

    // The same file given at start: the sim does not start.
    const std::string path = root.path() + "/pump.yaml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the process below reads it.
    std::ofstream(path) << bad;
    TempDir other;
    SimProcess refused_at_start(IOBOARD_SIM_PROGRAM,
                                {"--root", other.path(), "--modbus-port", "0", "--tls-port", "0", "--control",
                                 "127.0.0.1:0", "--scenario", path});
    // The exit is awaited first, so the search for a "ready" line below looks at the output of a
    // process that has ended.
    EXPECT_EQ(refused_at_start.wait_exit(30s), 2);
    EXPECT_TRUE(refused_at_start.wait_for_line(path + ":4:7: no endpoint /api/dido/input/11", 1s, false));
    for (const std::string &line : refused_at_start.stdout_lines())
        EXPECT_EQ(line.find("ioboard-sim: ready"), std::string::npos);
}

TEST(Scenario, ExamplesAreTaken) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    for (const char *name : {"pump-station-morning.yaml", "can-node-dropout.yaml", "noisy-rs485.yaml"}) {
        SCOPED_TRACE(name);
        std::ifstream file(std::string(IOBOARD_EXAMPLES_DIR) + "/" + name);
        ASSERT_TRUE(file.good());
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const json status = start_scenario(*sim, text, name);
        EXPECT_EQ(status["name"], name);
        // A short example may be over by the time the answer is made up, so both states are
        // accepted, and the DELETE after it has to answer 200 in either case.
        EXPECT_TRUE(status["state"] == "running" || status["state"] == "done") << status;
        EXPECT_EQ(control_request(*sim, "DELETE", "/api/scenario").status, 200);
    }
}

// The changes of each register a run publishes, with the pass (keep-alives so far) each was seen at.
struct Change {
    uint16_t value;
    // Read from the board just before the registers, so it can be one lower than the pass that
    // published the value.
    uint64_t pass;
};
using Published = std::map<int, std::vector<Change>>;

TEST(Scenario, SameScenarioTwicePublishesTheSameValuesAtTheSamePasses) {
    // The repeated block drives channel 2 through 20000, 30000, 20000, 30000, so a round that is
    // lost or added changes the length of that register's list and not only its timing.
    const char *text = R"(# quiet start, then inputs, a ramp and a repeated step
steps:
  - at: 6
    set:
      /api/dido/inputs/1: {value: 1}
  - after: 1.5
    ramp:
      /api/adc: {channel: 1, milliamps: {from: 4, to: 12.5}}
    over: 4
  - set:
      /api/dido/inputs/2: {value: 1}
  - repeat: 2
    steps:
      - after: 1
        set:
          /api/adc: {channel: 2, count: 20000}
      - after: 1
        set:
          /api/adc: {channel: 2, count: 30000}
)";
    TempDir files;
    const std::string path = files.path() + "/twice.yaml";
    std::ofstream(path) << text;
    TempDir root[2];
    std::unique_ptr<SimProcess> sims[2];
    Master masters[2];
    for (int r = 0; r < 2; ++r) {
        // Given on the command line, the scenario belongs to the sim's own start. Posted later, it
        // would begin at whatever pass each board had reached, and the two runs could not be
        // compared pass by pass.
        sims[r] = SimProcess::start_sim(root[r].path(), {"--scenario", path});
        masters[r] = connect_master(*sims[r]);
        ASSERT_TRUE(masters[r]);
    }
    // Both sampled in turn until each scenario is done and one more pass has published its end.
    Published runs[2];
    bool ended[2] = {false, false};
    std::optional<uint64_t> done_at[2];
    ASSERT_TRUE(eventually(
        [&] {
            for (int r = 0; r < 2; ++r) {
                if (ended[r]) continue;
                const uint64_t pass = passes(*sims[r]);
                // Twelve registers from 30011 reach 30022, so both analog channels and DI1 and DI2
                // come from one reply. DI2 is the last word, at index 11; watching a register
                // further on needs a larger count.
                const std::vector<uint16_t> words = read_refs(masters[r].get(), AI_RAW, 12);
                // Before the first pass the map shows what the FRAM held, not yet a scan.
                if (words.empty() || pass == 0) continue;
                for (int ref : {AI_RAW, AI_RAW + 1, DIGITAL_INPUTS, DIGITAL_INPUTS + 1}) {
                    const uint16_t value = words[static_cast<size_t>(ref - AI_RAW)];
                    std::vector<Change> &changes = runs[r][ref];
                    if (changes.empty() || changes.back().value != value) changes.push_back({value, pass});
                }
                if (!done_at[r] && scenario_status(*sims[r])["state"] == "done") done_at[r] = pass;
                // The state is asked for after the pass was read, so the scenario may have ended a
                // pass later than done_at says. Seen done at pass 20, the run is sampled until 22,
                // which leaves a pass to publish the last values.
                ended[r] = done_at[r] && pass >= *done_at[r] + 2;
            }
            return ended[0] && ended[1];
        },
        90s, 20ms));
    for (const auto &[ref, changes] : runs[0]) {
        SCOPED_TRACE("register " + std::to_string(ref));
        const std::vector<Change> &other = runs[1][ref];
        auto text_of = [](const std::vector<Change> &c) {
            std::ostringstream s;
            for (const Change &x : c)
                s << ' ' << x.value << '@' << x.pass;
            return s.str();
        };
        // Must stop the test on unequal lengths, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(changes.size(), other.size()) << text_of(changes) << " |" << text_of(other);
        EXPECT_GE(changes.size(), 2u) << "the scenario changes it: " << text_of(changes);
        // The first value is what the board showed when sampling began: its pass says nothing.
        for (size_t i = 0; i < changes.size(); ++i) {
            EXPECT_EQ(changes[i].value, other[i].value) << text_of(changes) << " |" << text_of(other);
            if (i == 0) continue;
            // Made signed before subtracting: passes 11 and 12 would otherwise give a huge
            // unsigned number in place of -1.
            const long long apart =
                static_cast<long long>(changes[i].pass) - static_cast<long long>(other[i].pass);
            // One pass apart is allowed, because a pass may fall between reading the count and
            // reading the registers in one run and not in the other.
            EXPECT_LE(std::llabs(apart), 1) << text_of(changes) << " |" << text_of(other);
        }
    }
}

} // namespace
