// The scenario runner driven pass by pass with made-up pass times: which requests each pass makes,
// so that the timing of every step kind is checked exactly, without a board.
#include "core/stop.h"
#include "sim/scenario/junit.h"
#include "sim/scenario/runner.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;

// What the runner asked of the routes, one line per request, with the pass it came at.
std::vector<std::string> requests;
int pass_number = 0;
std::map<std::string, int64_t> registers;                // what GET /api/registers/N answers
std::string refuse_path;                                 // a path the fake routes refuse
std::function<void(const ScenarioRequest &)> on_request; // called as each request is made

bool fake_routes(const ScenarioRequest &request, json &answer, std::string &why) {
    if (on_request) on_request(request);
    if (request.path == refuse_path) {
        why = "refused";
        return false;
    }
    if (request.method == "GET") {
        answer = {{"value", registers[request.path]}};
        return true;
    }
    requests.push_back(std::to_string(pass_number) + " " + request.method + " " + request.path + " " +
                       request.body.dump());
    answer = json::object();
    return true;
}

// The runner's way to the fake routes; it reads no checks and no faults.
std::string fake_register_path(uint16_t ref) {
    return "/api/registers/" + std::to_string(ref);
}
const ScenarioRoutes FAKE_ROUTES{nullptr, fake_routes, fake_register_path, {}};

constexpr int64_t SECOND_NS = 1'000'000'000;

class ScenarioRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        requests.clear();
        registers.clear();
        refuse_path.clear();
        pass_number = 0;
        on_request = nullptr;
        scenario_routes_install(&FAKE_ROUTES);
    }
    void TearDown() override {
        scenario_runner_stop();
        scenario_runner_on_end(nullptr);
        on_request = nullptr;
    }

    void start(const std::string &text) {
        Scenario scenario;
        ScenarioError error;
        ASSERT_TRUE(scenario_parse("test.yaml", text, scenario, error)) << error.message;
        scenario_runner_start(std::move(scenario));
    }
    // Passes 0..last, each `period_ns` after the one before (pass 0 is the scenario's start).
    void run_passes(int last, int64_t period_ns = SECOND_NS + 4'000'000) {
        for (; pass_number <= last; ++pass_number)
            scenario_runner_pass(start_ns + pass_number * period_ns);
    }
    std::string state() { return scenario_runner_status()["state"]; }
    int64_t start_ns = 5 * SECOND_NS;
};

TEST_F(ScenarioRunner, StepsLandAtThePassesOfTheirTimes) {
    start("steps:\n"
          "  - set: {/api/a: {v: 1}}\n"
          "  - after: 2\n"
          "    set: {/api/b: {v: 2}}\n"
          "  - at: 2.5\n" // from the start: due between two passes, runs at the next
          "    set: {/api/c: {v: 3}}\n"
          "  - after: 1\n" // after the step before's time, 2.5: at 3.5, so pass 4
          "    set: {/api/d: {v: 4}}\n");
    run_passes(6);
    EXPECT_EQ(requests, (std::vector<std::string>{"0 PUT /api/a {\"v\":1}", "2 PUT /api/b {\"v\":2}",
                                                  "3 PUT /api/c {\"v\":3}", "4 PUT /api/d {\"v\":4}"}));
    EXPECT_EQ(state(), "done");
}

TEST_F(ScenarioRunner, RampSetsItsValueAtEveryPassUntilItsEnd) {
    start("steps:\n"
          "  - after: 1\n"
          "    ramp: {/api/adc: {channel: 1, count: {from: 100, to: 500}}}\n"
          "    over: 4\n"
          "  - set: {/api/done: {}}\n"
          "  - ramp: {/api/mains: {voltage: {from: 230.0, to: 231}}}\n"
          "    over: 2\n"
          "  - ramp: {/api/adc: {channel: 2, count: {from: 0, to: 3}}}\n"
          "    over: 2\n");
    run_passes(10);
    EXPECT_EQ(requests, (std::vector<std::string>{
                            "1 PUT /api/adc {\"channel\":1,\"count\":100}",
                            "2 PUT /api/adc {\"channel\":1,\"count\":200}",
                            "3 PUT /api/adc {\"channel\":1,\"count\":300}",
                            "4 PUT /api/adc {\"channel\":1,\"count\":400}",
                            "5 PUT /api/adc {\"channel\":1,\"count\":500}",
                            "5 PUT /api/done {}",
                            "5 PUT /api/mains {\"voltage\":230.0}",
                            "6 PUT /api/mains {\"voltage\":230.5}",
                            "7 PUT /api/mains {\"voltage\":231.0}",
                            // Whole ends: whole values, rounded.
                            "7 PUT /api/adc {\"channel\":2,\"count\":0}",
                            "8 PUT /api/adc {\"channel\":2,\"count\":2}",
                            "9 PUT /api/adc {\"channel\":2,\"count\":3}",
                        }));
    EXPECT_EQ(state(), "done");
}

TEST_F(ScenarioRunner, LatePassCountsTheWholePassesItTook) {
    start("steps:\n"
          "  - at: 3\n"
          "    set: {/api/x: {}}\n");
    scenario_runner_pass(start_ns);                 // 0
    scenario_runner_pass(start_ns + 1 * SECOND_NS); // 1
    pass_number = 2;
    scenario_runner_pass(start_ns + 3'100'000'000); // 2.1 s late: counts 2, so 3
    EXPECT_EQ(requests, std::vector<std::string>{"2 PUT /api/x {}"});
}

TEST_F(ScenarioRunner, WaitEndsOnItsConditionOrItsTimeOut) {
    start("steps:\n"
          "  - wait: 40001\n"
          "    until: \">= 5\"\n"
          "    timeout: 10\n"
          "  - set: {/api/after-condition: {}}\n"
          "  - wait: 2\n"
          "    until: 1\n"
          "    timeout: 3\n"
          "    on_timeout: continue\n"
          "  - set: {/api/after-time-out: {}}\n"
          "  - wait: 2\n"
          "    until: 1\n"
          "    timeout: 2\n"
          "  - set: {/api/never: {}}\n");
    registers["/api/registers/40001"] = 4;
    run_passes(2);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(scenario_runner_status()["step"], "1: wait 40001");
    EXPECT_EQ(scenario_runner_status()["next_event"],
              json({{"at_s", 10.0}, {"what", "time-out of 1: wait 40001"}}));
    registers["/api/registers/40001"] = 5;
    run_passes(12);
    EXPECT_EQ(requests,
              (std::vector<std::string>{"3 PUT /api/after-condition {}", "6 PUT /api/after-time-out {}"}));
    EXPECT_EQ(state(), "failed");
    EXPECT_EQ(scenario_runner_status()["error"], "5: wait 2: timed out after 2.000000 s with 2 at 0");
}

TEST_F(ScenarioRunner, RepeatRunsItsBlockEachTimeFromTheBlocksStart) {
    start("steps:\n"
          "  - repeat: 3\n"
          "    steps:\n"
          "      - at: 1\n"
          "        set: {/api/on: {}}\n"
          "      - at: 2\n"
          "        set: {/api/off: {}}\n"
          "  - set: {/api/end: {}}\n");
    run_passes(8);
    EXPECT_EQ(requests, (std::vector<std::string>{"1 PUT /api/on {}", "2 PUT /api/off {}", "3 PUT /api/on {}",
                                                  "4 PUT /api/off {}", "5 PUT /api/on {}",
                                                  "6 PUT /api/off {}", "6 PUT /api/end {}"}));
    EXPECT_EQ(state(), "done");
}

TEST_F(ScenarioRunner, ForeverRunsUntilStoppedAndAStopLeavesTheRest) {
    start("steps:\n"
          "  - repeat: forever\n"
          "    steps:\n"
          "      - after: 2\n"
          "        set: {/api/tick: {}}\n");
    run_passes(6);
    EXPECT_EQ(requests,
              (std::vector<std::string>{"2 PUT /api/tick {}", "4 PUT /api/tick {}", "6 PUT /api/tick {}"}));
    EXPECT_EQ(state(), "running");
    scenario_runner_stop();
    EXPECT_EQ(state(), "stopped");
    run_passes(10);
    EXPECT_EQ(requests.size(), 3u) << "nothing runs after the stop";
}

TEST_F(ScenarioRunner, RefusedRequestFailsTheScenarioThere) {
    start("steps:\n"
          "  - set: {/api/first: {}}\n"
          "  - after: 1\n"
          "    set: {/api/second: {}, /api/bad: {}, /api/third: {}}\n"
          "  - set: {/api/never: {}}\n");
    refuse_path = "/api/bad";
    run_passes(4);
    EXPECT_EQ(requests, (std::vector<std::string>{"0 PUT /api/first {}", "1 PUT /api/second {}"}));
    const json status = scenario_runner_status();
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["error"], "2: set /api/second and more: PUT /api/bad: refused");
    EXPECT_EQ(status["step"], nullptr);
    EXPECT_EQ(status["next_event"], nullptr);
}

TEST_F(ScenarioRunner, StartingAnotherStopsTheOneRunning) {
    start("steps:\n  - at: 5\n    set: {/api/first: {}}\n");
    run_passes(1);
    start("steps:\n  - set: {/api/second: {}}\n");
    EXPECT_EQ(scenario_runner_status()["state"], "running");
    EXPECT_EQ(scenario_runner_status()["time_s"], 0.0) << "its time starts at the next pass";
    run_passes(7);
    EXPECT_EQ(requests, std::vector<std::string>{"2 PUT /api/second {}"});
}

// A burst of set steps in one pass: while one of its requests is being made, another thread reads
// the status and gets its answer, so that no route waits for the whole burst.
TEST_F(ScenarioRunner, StatusIsAnsweredWhileABurstOfStepsRuns) {
    constexpr int STEPS = 10000;
    std::ostringstream text;
    text << "steps:\n";
    for (int i = 0; i < STEPS; ++i)
        text << "  - set: {/api/s" << i << ": {v: " << i << "}}\n";
    std::mutex m;
    std::condition_variable changed;
    bool reading = false;
    bool answered = false;
    json seen;
    std::thread reader;
    on_request = [&](const ScenarioRequest &request) {
        if (request.path != "/api/s5000") return;
        // The status is asked for from another thread while this step's request is under way.
        reader = std::thread([&] {
            const json status = scenario_runner_status();
            std::lock_guard lock(m);
            seen = status;
            answered = true;
            changed.notify_all();
        });
        std::unique_lock lock(m);
        reading = true;
        // A bound for a fault that would hang the suite: the answer comes at once when it comes.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered; });
    };
    start(text.str());
    run_passes(1); // the burst, then its end
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(reading);
    EXPECT_TRUE(answered) << "the status waited for the burst";
    EXPECT_EQ(seen["state"], "running");
    EXPECT_EQ(seen["step"], "5001: set /api/s5000");
    EXPECT_EQ(requests.size(), static_cast<size_t>(STEPS));
    EXPECT_EQ(state(), "done");
}

// A stop that comes while a step's request is made leaves the rest of the pass undone.
TEST_F(ScenarioRunner, StopDuringARequestEndsThePassThere) {
    on_request = [&](const ScenarioRequest &request) {
        if (request.path == "/api/b") std::thread([] { scenario_runner_stop(); }).join();
    };
    start("steps:\n"
          "  - set: {/api/a: {v: 1}}\n"
          "  - set: {/api/b: {v: 2}}\n"
          "  - set: {/api/c: {v: 3}}\n");
    run_passes(3);
    EXPECT_EQ(requests, (std::vector<std::string>{"0 PUT /api/a {\"v\":1}", "0 PUT /api/b {\"v\":2}"}));
    EXPECT_EQ(state(), "stopped");
}

std::atomic<int> ends{0};
void count_end() {
    ++ends;
}

TEST_F(ScenarioRunner, MarksCutTheRunIntoSectionsAndAFailureIsItsSections) {
    ends = 0;
    scenario_runner_on_end(count_end);
    refuse_path = "/api/bad";
    start("steps:\n"
          "  - set: {/api/a: {v: 1}}\n"
          "  - mark: pumps on\n"
          "  - after: 1\n"
          "    set: {/api/b: {v: 1}}\n"
          "  - mark: \"valve <3> & 'more'\"\n"
          "  - after: 1\n"
          "    set: {/api/bad: {v: 1}}\n"
          "  - mark: never reached\n");
    run_passes(4);
    EXPECT_EQ(state(), "failed");
    EXPECT_EQ(ends.load(), 1) << "told once that it ended";
    const ScenarioOutcome outcome = scenario_runner_outcome();
    EXPECT_EQ(outcome.state, "failed");
    EXPECT_EQ(outcome.where.line, 7) << "the failed step's line";
    EXPECT_NE(outcome.error.find("PUT /api/bad: refused"), std::string::npos) << outcome.error;
    ASSERT_EQ(outcome.sections.size(), 3u);
    EXPECT_EQ(outcome.sections[0].name, "test.yaml");
    EXPECT_EQ(outcome.sections[1].name, "pumps on");
    EXPECT_EQ(outcome.sections[1].where.line, 3);
    EXPECT_TRUE(outcome.sections[1].failure.empty());
    EXPECT_EQ(outcome.sections[2].failure, outcome.error);
    for (const ScenarioSection &section : outcome.sections)
        EXPECT_LE(section.start_s, section.end_s);

    const std::string xml = scenario_junit_xml(outcome, "unfinished");
    EXPECT_NE(xml.find("tests=\"3\" failures=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"valve &lt;3&gt; &amp; &apos;more&apos;\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure message=\"5: set /api/bad: PUT /api/bad: refused\""), std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("never reached"), std::string::npos) << xml;
}

TEST_F(ScenarioRunner, ARunThatDidNotEndFailsItsLastSectionInTheReport) {
    start("steps:\n"
          "  - mark: a\n"
          "  - after: 100\n"
          "    set: {/api/a: {v: 1}}\n");
    run_passes(1);
    ScenarioOutcome outcome = scenario_runner_outcome();
    ASSERT_EQ(outcome.state, "running");
    ASSERT_EQ(outcome.sections.size(), 1u);
    outcome.sections[0].name = "a\x01"
                               "b"; // what no file can hold, should a name ever carry it
    const std::string xml = scenario_junit_xml(outcome, "the sim stopped first");
    EXPECT_NE(xml.find("name=\"ab\""), std::string::npos) << "no control character reaches the XML: " << xml;
    EXPECT_NE(xml.find("failures=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("the sim stopped first"), std::string::npos) << xml;
}

// The process's stop cuts a burst short: its rest would only hold the stop up.
TEST_F(ScenarioRunner, TheSimsStopEndsABurstAtTheStepItHasReached) {
    std::ostringstream text;
    text << "steps:\n";
    for (int i = 0; i < 100; ++i)
        text << "  - set: {/api/s" << i << ": {v: " << i << "}}\n";
    on_request = [](const ScenarioRequest &request) {
        if (request.path == "/api/s9") stop_request();
    };
    start(text.str());
    run_passes(0);
    stop_clear();
    EXPECT_EQ(requests.size(), 10u);
    EXPECT_EQ(state(), "running") << "the rest stays for a pass that comes";
}

} // namespace
