// A scenario: steps on the plant along the sim's clock, as read from a YAML file (scenario_parse),
// checked against the control interface's routes (scenario_check) and run by the runner, all
// three through the routes the control interface installed (sim/scenario/routes.h).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

enum class ScenarioStepKind { SET, RAMP, REPEAT, FAULT, WAIT, MARK };

// One request a step makes through the control interface's routes.
struct ScenarioRequest {
    std::string method; // "PUT" or "DELETE"
    std::string path;   // "/api/dido/inputs/3"
    nlohmann::json body = nlohmann::json::object();
};

// Where a part of the file is, for the messages: 1-based, as editors count.
struct ScenarioMark {
    int line = 0;
    int column = 0;
};

enum class ScenarioCompare { EQ, NE, LT, LE, GT, GE };

struct ScenarioStep {
    ScenarioStepKind kind = ScenarioStepKind::SET;
    ScenarioMark where;
    std::string label;       // "3: ramp /api/adc", what GET /api/scenario shows while it runs
    bool from_block = false; // `at`: seconds from the start of the block; else `after` the step before
    double seconds = 0;      // the `at` or `after` value
    // SET and FAULT: the requests, in order; RAMP: the one request whose `ramp_member` runs.
    std::vector<ScenarioRequest> requests;
    std::vector<ScenarioMark> request_marks; // where each request's path is written
    std::string ramp_member;
    double ramp_from = 0, ramp_to = 0, ramp_over_s = 0;
    bool ramp_whole = false; // both ends written as whole numbers: each value is rounded to one
    // REPEAT: the block, run `times` times, or for ever when `forever`.
    std::vector<ScenarioStep> block;
    uint64_t times = 0;
    bool forever = false;
    // WAIT: until register or bit `ref` compares so with `value`, at most `timeout_s`.
    uint16_t ref = 0;
    ScenarioCompare compare = ScenarioCompare::EQ;
    int64_t value = 0;
    double timeout_s = 0;
    bool fail_on_timeout = true;
    // MARK: the text.
    std::string text;
};

struct Scenario {
    std::string name; // the file's name in every message
    std::vector<ScenarioStep> steps;
};

// A refusal: "NAME:LINE:COLUMN: what is wrong", and the line and column alone.
struct ScenarioError {
    std::string message;
    int line = 0;
    int column = 0;
};

// Reads the YAML text of a scenario named `name`, its faults as the routes name them; false with
// `error` set when it is not one.
bool scenario_parse(const std::string &name, const std::string &text, Scenario &out, ScenarioError &error);

// Checks every request of the steps by its route's own checks; false with `error` set at the first
// that is refused.
bool scenario_check(const Scenario &scenario, ScenarioError &error);

// Both, as a file is read: false with `error` set when it is refused.
bool scenario_load(const std::string &name, const std::string &text, Scenario &out, ScenarioError &error);

// The error's message, "NAME:LINE:COLUMN: what".
ScenarioError scenario_error(const std::string &name, ScenarioMark where, const std::string &what);
