// Runs one scenario at a time on the board's own pace: its steps land between two supervision
// passes (each keep-alive of the watchdog marks the end of one), so that every pass sees a whole
// set of changes and two runs publish the same values at the same passes.
#pragma once

#include "sim/scenario/routes.h"
#include "sim/scenario/scenario.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Stops the one running, if any, and starts `scenario`: its time starts at the next pass.
void scenario_runner_start(Scenario scenario);

// Stops the running scenario where it is; the plant keeps what it was given.
void scenario_runner_stop();

// One pass of the board has ended at `now_ns` (sim_now_ns): runs what has come due. Also called
// once by the sim before the board's first pass, so that a scenario's first steps are there for it.
void scenario_runner_pass(int64_t now_ns);

// Called once when a running scenario ends, whichever way (done, failed, stopped), from the pass
// or the request that ended it, with no lock of the runner held.
using ScenarioEnded = void (*)();
void scenario_runner_on_end(ScenarioEnded ended);

// A part of a run as a CI report shows it: the steps from the start or from one mark to the next.
struct ScenarioSection {
    std::string name;   // the mark's text; the scenario's name for the steps before the first mark
    ScenarioMark where; // the mark's place; line 0 for the steps before the first
    double start_s = 0; // sim time (sim_now_ns) at its first step and after its last
    double end_s = 0;
    std::string failure; // why it failed, empty when it held
};

// How the last run went: its state ("idle", "running", "done", "failed", "stopped"), the failed
// step's place and reason, and its sections so far.
struct ScenarioOutcome {
    std::string state;
    std::string name;
    ScenarioMark where; // the failed step's
    std::string error;  // "LABEL: why", as GET /api/scenario says it
    std::vector<ScenarioSection> sections;
};
ScenarioOutcome scenario_runner_outcome();

// GET /api/scenario's body: state, name, step, time_s, next_event, error.
nlohmann::json scenario_runner_status();

// The board's passes are a second apart (its supervision loop waits a second after each): a
// scenario's time counts them, a pass late by a whole pass or more counting the passes it took.
constexpr double SCENARIO_PASS_S = 1.0;
