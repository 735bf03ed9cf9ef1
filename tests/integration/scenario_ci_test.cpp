// Scenarios as CI runs them on the real ioboard-sim: --scenario-exit ends the sim with the run's
// result and --junit writes its report; every shipped example runs green to its end that way and by
// POST; a file is refused whole before anything runs; a burst of steps leaves the routes served.
#include "scenario_client.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using nlohmann::json;

std::string file_text(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> sim_args(const std::string &root, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--root",     root, "--modbus-port", "0",
                                     "--tls-port", "0",  "--control",     "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// How long a shipped example takes at most, in sim time (real seconds): a bound, not a measure.
constexpr auto EXAMPLE_BOUND = 240s;

bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Every scenario file in examples/, so that a new example is run without a line here.
std::vector<std::string> shipped_examples() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(IOBOARD_EXAMPLES_DIR))
        if (entry.path().extension() == ".yaml") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Example : public ::testing::TestWithParam<std::string> {};

// Both ways at once, side by side: by --scenario in CI mode, and by POST on a sim that runs on.
TEST_P(Example, RunsGreenToItsEndByScenarioAndByPost) {
    const std::string &name = GetParam();
    const std::string path = std::string(IOBOARD_EXAMPLES_DIR) + "/" + name;
    TempDir ci_root, post_root;
    const std::string report = ci_root.path() + "/report.xml";
    SimProcess ci(IOBOARD_SIM_PROGRAM,
                  sim_args(ci_root.path() + "/root", {"--scenario", path, "--junit", report}));
    auto sim = SimProcess::start_sim(post_root.path());
    start_scenario(*sim, file_text(path), name);

    EXPECT_EQ(ci.wait_exit(EXAMPLE_BOUND), 0);
    EXPECT_TRUE(has_line(ci.stdout_lines(), "ioboard-sim: scenario " + path + ": passed"));
    const std::string xml = file_text(report);
    EXPECT_NE(xml.find("<testsuite name=\"" + path + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("failures=\"0\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
    // The ready line comes before the scenario's first step.
    const std::vector<std::string> out = ci.stdout_lines();
    size_t ready = out.size(), started = out.size();
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].find("ioboard-sim: ready") != std::string::npos) ready = std::min(ready, i);
        if (out[i].find("scenario " + path + ": started") != std::string::npos)
            started = std::min(started, i);
    }
    EXPECT_LT(ready, started);

    EXPECT_TRUE(scenario_reaches(*sim, "done", EXAMPLE_BOUND)) << scenario_status(*sim);
}

INSTANTIATE_TEST_SUITE_P(Shipped, Example, ::testing::ValuesIn(shipped_examples()),
                         [](const ::testing::TestParamInfo<std::string> &param) {
                             std::string out;
                             for (char c : param.param.substr(0, param.param.find('.')))
                                 if (std::isalnum(static_cast<unsigned char>(c))) out += c;
                             return out;
                         });

TEST(ScenarioCi, AFailedWaitExitsOneWithItsLineAndTheReportSaysWhere) {
    TempDir dir;
    const std::string path = dir.path() + "/late-pump.yaml";
    // The first step reads the map: it runs once the board serves, never before.
    std::ofstream(path) << "steps:\n"
                           "  - wait: 30021\n"
                           "    until: 0\n"
                           "    timeout: 5\n"
                           "  - mark: pump 2 starts\n"
                           "  - wait: 30024\n"
                           "    until: 1\n"
                           "    timeout: 2\n"
                           "  - set:\n"
                           "      /api/dido/inputs/5: {value: 1}\n";
    const std::string report = dir.path() + "/report.xml";
    SimProcess ci(IOBOARD_SIM_PROGRAM,
                  sim_args(dir.path() + "/root", {"--scenario", path, "--junit", report}));
    EXPECT_EQ(ci.wait_exit(60s), 1);
    EXPECT_TRUE(has_line(ci.stderr_lines(), path + ":6:5: 3: wait 30024: timed out after"))
        << ci.stderr_lines().size();
    const std::string xml = file_text(report);
    EXPECT_NE(xml.find("tests=\"2\" failures=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"pump 2 starts\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure message=\"3: wait 30024: timed out after"), std::string::npos) << xml;
    EXPECT_FALSE(has_line(ci.stderr_lines(), "has not mapped its FRAM"));
}

TEST(ScenarioCi, ExitNeedsAScenarioAndAStopBeforeTheEndIsNoPass) {
    TempDir dir;
    SimProcess alone(IOBOARD_SIM_PROGRAM, sim_args(dir.path() + "/a", {"--scenario-exit"}));
    EXPECT_EQ(alone.wait_exit(30s), 2);
    EXPECT_TRUE(has_line(alone.stderr_lines(), "--scenario-exit runs with --scenario FILE"));

    const std::string path = dir.path() + "/long.yaml";
    std::ofstream(path) << "steps:\n  - mark: begun\n  - after: 3600\n    mark: an hour on\n";
    SimProcess ci(IOBOARD_SIM_PROGRAM, sim_args(dir.path() + "/b", {"--scenario", path, "--scenario-exit"}));
    ASSERT_TRUE(ci.wait_for_line("scenario " + path + ": mark begun", 60s));
    // In CI mode a stop is not a pass: the run had not ended.
    ASSERT_EQ(::kill(ci.pid(), SIGTERM), 0);
    EXPECT_EQ(ci.wait_exit(SIM_STOP_BOUND), 1);
    EXPECT_TRUE(has_line(ci.stderr_lines(), "the sim stopped before the scenario ended"));
}

struct RefusedValue {
    const char *what;
    const char *text;
    const char *where; // ":LINE:COLUMN: " and the start of the reason
};

const RefusedValue REFUSED_VALUES[] = {
    {"a digital input of 7", "steps:\n  - set:\n      /api/dido/inputs/3: {value: 7}\n", ":3:7: 'value'"},
    {"24 A", "steps:\n  - after: 5\n    set:\n      /api/mains: {current: 24}\n", ":4:7: "},
    {"a count past 16 bits deep in a repeat",
     "steps:\n  - repeat: 3\n    steps:\n      - after: 1\n        set:\n          /api/adc: {channel: 1, "
     "count: 70000}\n",
     ":6:11: 'count'"},
};

// Refused whole when read: by POST with its line and column, by --scenario with exit 2 before the
// board starts; in neither case does a step run.
TEST(ScenarioCi, ABadValueIsRefusedWhenTheFileIsRead) {
    TempDir dir;
    auto sim = SimProcess::start_sim(dir.path() + "/root");
    for (const RefusedValue &bad : REFUSED_VALUES) {
        SCOPED_TRACE(bad.what);
        const ControlAnswer answer = control_request(*sim, "POST", "/api/scenario?name=bad.yaml", bad.text);
        EXPECT_EQ(answer.status, 400);
        const std::string error = answer.json.value("error", "");
        EXPECT_EQ(error.rfind(std::string("bad.yaml") + bad.where, 0), 0u) << answer.body;
        EXPECT_GT(answer.json.value("line", 0), 0);
        EXPECT_GT(answer.json.value("column", 0), 0);

        const std::string path = dir.path() + "/bad.yaml";
        std::ofstream(path) << bad.text;
        SimProcess refused(IOBOARD_SIM_PROGRAM, sim_args(dir.path() + "/other", {"--scenario", path}));
        EXPECT_EQ(refused.wait_exit(30s), 2);
        EXPECT_TRUE(has_line(refused.stderr_lines(), path + bad.where));
        EXPECT_FALSE(has_line(refused.stdout_lines(), "ioboard-sim: ready"));
    }
    EXPECT_EQ(scenario_status(*sim)["state"], "idle");
    EXPECT_EQ(sim->get("/api/dido")["inputs"][2], 0);
}

// Ten thousand set steps land in each pass; GET /api/scenario is answered in the middle of one,
// which a control interface held for the whole burst could never do.
TEST(ScenarioCi, RoutesAreServedWhileABurstOfStepsRuns) {
    TempDir dir;
    constexpr int BURST = 10000;
    std::ostringstream text;
    text << "steps:\n  - repeat: forever\n    steps:\n";
    for (int i = 0; i < BURST; ++i)
        text << "      - set: {/api/dido/counters/1: {value: " << i << "}}\n";
    text << "      - after: 1\n        mark: burst over\n";
    const std::string path = dir.path() + "/burst.yaml";
    std::ofstream(path) << text.str();
    auto sim = SimProcess::start_sim(dir.path() + "/root", {"--scenario", path});
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
            const ControlAnswer answer = control_request(*sim, "GET", "/api/scenario");
            seen = answer.json.is_object() && answer.json["step"].is_string()
                       ? answer.json["step"].get<std::string>()
                       : answer.body;
            // "1.N: set ..." for a step of the burst other than its last.
            return seen.rfind("1.", 0) == 0 && seen.find(": set ") != std::string::npos &&
                   seen.rfind("1." + std::to_string(BURST) + ":", 0) != 0;
        },
        120s, 1ms))
        << "last seen: " << seen;
    EXPECT_EQ(sim->get("/api/status")["running"], true);
}

} // namespace
