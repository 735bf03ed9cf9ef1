// The scenario runner: a step machine advanced at the end of each board pass. Its state is under one
// mutex that the control interface's start, stop and status take too; a step's request runs with it
// released, so that however many steps land in one pass, the routes wait for one step at most.
#include "sim/scenario/runner.h"

#include "core/stop.h"
#include "sim/capture/capture.h"
#include "sim/runtime/uptime.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

namespace {

using nlohmann::json;

// Steps one pass may run: a block repeated many times with nothing that takes time goes on at the
// next pass rather than holding the board's pass up.
constexpr int STEPS_PER_PASS_MAX = 10000;

struct Frame {
    const std::vector<ScenarioStep> *block;
    const ScenarioStep *repeat; // null for the scenario's own steps
    size_t index = 0;
    uint64_t iteration = 0;
    double origin = 0;          // when this pass through the block began
    double iteration_pass = -1; // the pass time at which it began
};

enum class RunState { IDLE, RUNNING, DONE, FAILED, STOPPED };
constexpr const char *RUN_STATE_NAMES[] = {"idle", "running", "done", "failed", "stopped"};

struct Run {
    RunState state = RunState::IDLE;
    Scenario scenario;
    std::vector<Frame> frames;
    std::vector<ScenarioSection> sections;
    size_t section_steps = 0; // steps run in the last section
    ScenarioMark failed_at;
    std::optional<int64_t> last_pass_ns; // the pass the time was last counted at; none before the start
    double time_s = 0;                   // the scenario's time at that pass
    bool ended = false;
    double previous_end = 0; // when the step before ended, scenario time
    bool step_started = false;
    double step_start = 0;
    std::optional<double> next_at;
    std::string next_what;
    std::string error;
};

std::mutex run_mutex;  // the run and everything below it
std::mutex pass_mutex; // one pass at a time, taken before run_mutex
Run run;
ScenarioEnded on_end = nullptr;
// Counts the starts, so that a pass whose request ran while another scenario started leaves it be.
uint64_t generation = 0;
bool end_told = true; // whether on_end has been called for the run

void say(const std::string &line) {
    std::printf("ioboard-sim: scenario %s: %s\n", run.scenario.name.c_str(), line.c_str());
    std::fflush(stdout);
}

double sim_seconds() {
    return static_cast<double>(sim_now_ns()) / 1e9;
}

// Starts a section at a mark (or at the start); an empty one before the first mark is left out.
void open_section(const std::string &name, ScenarioMark where) {
    const double now = sim_seconds();
    if (!run.sections.empty()) {
        run.sections.back().end_s = now;
        if (run.section_steps == 0 && run.sections.size() == 1 && run.sections[0].where.line == 0)
            run.sections.pop_back();
    }
    run.sections.push_back({name, where, now, now, ""});
    run.section_steps = 0;
}

void finish(RunState state) {
    if (!run.sections.empty()) run.sections.back().end_s = sim_seconds();
    run.state = state;
    run.ended = true;
    run.next_at.reset();
    run.next_what.clear();
}

const ScenarioStep *current_step() {
    if (run.frames.empty()) return nullptr;
    const Frame &f = run.frames.back();
    return f.index < f.block->size() ? &(*f.block)[f.index] : f.repeat;
}

bool fail(const ScenarioStep &step, const std::string &why) {
    run.error = step.label + ": " + why;
    run.failed_at = step.where;
    if (!run.sections.empty()) run.sections.back().failure = run.error;
    say("failed at " + run.error);
    finish(RunState::FAILED);
    return false;
}

// Makes a step's request with the run's lock released (`lock` holds it before and after). False when
// the route refused it (the run has then failed) or when the run was stopped or replaced meanwhile:
// either way the caller returns at once, touching nothing of the step.
bool send(std::unique_lock<std::mutex> &lock, const ScenarioStep &step, const ScenarioRequest &request,
          json &answer) {
    const uint64_t started = generation;
    const ScenarioRequest copy = request;
    const ScenarioRoutes *routes = scenario_routes();
    std::string why;
    lock.unlock();
    const bool taken = routes->call(copy, answer, why);
    lock.lock();
    if (generation != started || run.state != RunState::RUNNING) return false;
    if (taken) return true;
    return fail(step, copy.method + " " + copy.path + ": " + why);
}

bool compares(ScenarioCompare compare, int64_t a, int64_t b) {
    switch (compare) {
    case ScenarioCompare::EQ:
        return a == b;
    case ScenarioCompare::NE:
        return a != b;
    case ScenarioCompare::LT:
        return a < b;
    case ScenarioCompare::LE:
        return a <= b;
    case ScenarioCompare::GT:
        return a > b;
    case ScenarioCompare::GE:
        return a >= b;
    }
    return false;
}

void next_step() {
    ++run.frames.back().index;
    run.step_started = false;
}

// Runs what is due at pass time `t`; stops at the first step that is not.
void advance(std::unique_lock<std::mutex> &lock, double t) {
    run.next_at.reset();
    for (int budget = STEPS_PER_PASS_MAX; budget > 0; --budget) {
        // The sim is stopping: the rest of a burst would only hold the stop up.
        if (stop_requested()) return;
        Frame &f = run.frames.back();
        if (f.index == f.block->size()) {
            if (f.repeat == nullptr) {
                say("done");
                return finish(RunState::DONE);
            }
            ++f.iteration;
            if (f.repeat->forever || f.iteration < f.repeat->times) {
                if (f.iteration_pass == t) break; // once per pass at most: a block that took no time
                f.index = 0;
                f.origin = run.previous_end;
                f.iteration_pass = t;
                continue;
            }
            run.frames.pop_back();
            next_step();
            continue;
        }
        const ScenarioStep &step = (*f.block)[f.index];
        if (!run.step_started) {
            const double due = step.seconds + (step.from_block ? f.origin : run.previous_end);
            if (t + 1e-9 < due) {
                run.next_at = due;
                run.next_what = step.label;
                return;
            }
            run.step_started = true;
            run.step_start = due;
            if (step.kind == ScenarioStepKind::MARK)
                open_section(step.text, step.where);
            else if (step.kind != ScenarioStepKind::REPEAT)
                ++run.section_steps;
        }
        json answer;
        switch (step.kind) {
        case ScenarioStepKind::SET:
        case ScenarioStepKind::FAULT:
            for (const ScenarioRequest &request : step.requests)
                if (!send(lock, step, request, answer)) return;
            run.previous_end = run.step_start;
            next_step();
            break;
        case ScenarioStepKind::MARK:
            say("mark " + step.text);
            sim_capture_mark("scenario mark: " + step.text);
            run.previous_end = run.step_start;
            next_step();
            break;
        case ScenarioStepKind::RAMP: {
            const double fraction = std::min(1.0, (t - run.step_start) / step.ramp_over_s);
            const double value = step.ramp_from + (step.ramp_to - step.ramp_from) * fraction;
            ScenarioRequest request = step.requests[0];
            if (step.ramp_whole)
                request.body[step.ramp_member] = static_cast<int64_t>(std::llround(value));
            else
                request.body[step.ramp_member] = value;
            if (!send(lock, step, request, answer)) return;
            if (fraction < 1.0) {
                run.next_at = t + SCENARIO_PASS_S;
                run.next_what = step.label;
                return;
            }
            run.previous_end = run.step_start + step.ramp_over_s;
            next_step();
            break;
        }
        case ScenarioStepKind::WAIT: {
            const ScenarioRequest read{"GET", scenario_routes()->register_path(step.ref), json::object()};
            if (!send(lock, step, read, answer)) return;
            if (!answer.contains("value") || !answer["value"].is_number_integer())
                return void(fail(step, "register " + std::to_string(step.ref) + " gave no value"));
            if (!compares(step.compare, answer["value"].get<int64_t>(), step.value)) {
                if (t - run.step_start + 1e-9 < step.timeout_s) {
                    run.next_at = run.step_start + step.timeout_s;
                    run.next_what = "time-out of " + step.label;
                    return;
                }
                if (step.fail_on_timeout)
                    return void(fail(step, "timed out after " + std::to_string(step.timeout_s) + " s with " +
                                               std::to_string(step.ref) + " at " + answer["value"].dump()));
                say(step.label + " timed out; going on");
            }
            run.previous_end = t;
            next_step();
            break;
        }
        case ScenarioStepKind::REPEAT:
            run.previous_end = run.step_start;
            run.frames.push_back({&step.block, &step, 0, 0, run.step_start, t});
            run.step_started = false;
            break;
        }
        if (run.state != RunState::RUNNING) return;
    }
    // The budget or a block that took no time: the rest at the next pass.
    run.next_at = t + SCENARIO_PASS_S;
    const ScenarioStep *step = current_step();
    run.next_what = step != nullptr ? step->label : "";
}

void stop_locked() {
    if (run.state != RunState::RUNNING) return;
    say("stopped");
    if (!run.sections.empty()) run.sections.back().failure = "stopped before its end";
    finish(RunState::STOPPED);
}

void start_locked(Scenario scenario) {
    stop_locked();
    ++generation;
    end_told = false;
    run = Run{};
    run.state = RunState::RUNNING;
    run.scenario = std::move(scenario);
    run.frames.push_back({&run.scenario.steps, nullptr, 0, 0, 0, -1});
    run.next_at = 0;
    run.next_what = run.scenario.steps.empty() ? "" : run.scenario.steps[0].label;
    say("started");
}

// Tells on_end once about a run that has ended; called with no lock held.
void tell_end() {
    ScenarioEnded told = nullptr;
    {
        std::lock_guard lock(run_mutex);
        if (run.state == RunState::RUNNING || run.state == RunState::IDLE || end_told) return;
        end_told = true;
        told = on_end;
    }
    if (told != nullptr) told();
}

void pass_locked(std::unique_lock<std::mutex> &lock, int64_t now_ns) {
    const ScenarioRoutes *routes = scenario_routes();
    if (run.state != RunState::RUNNING || routes == nullptr || routes->call == nullptr) return;
    // Each pass counts one pass of time, and a late one the whole passes it took, so that a step
    // lands at the same pass in every run however the passes' own lengths vary.
    if (run.last_pass_ns) {
        const double gap = static_cast<double>(now_ns - *run.last_pass_ns) / 1e9 / SCENARIO_PASS_S;
        run.time_s += std::max(1.0, std::round(gap)) * SCENARIO_PASS_S;
    }
    run.last_pass_ns = now_ns;
    if (run.sections.empty()) open_section(run.scenario.name, {});
    advance(lock, run.time_s);
}

} // namespace

void scenario_runner_on_end(ScenarioEnded ended) {
    std::lock_guard lock(run_mutex);
    on_end = ended;
}

void scenario_runner_start(Scenario scenario) {
    {
        std::lock_guard lock(run_mutex);
        start_locked(std::move(scenario));
    }
    tell_end();
}

void scenario_runner_stop() {
    {
        std::lock_guard lock(run_mutex);
        stop_locked();
    }
    tell_end();
}

void scenario_runner_pass(int64_t now_ns) {
    {
        std::lock_guard pass(pass_mutex);
        std::unique_lock lock(run_mutex);
        pass_locked(lock, now_ns);
    }
    tell_end();
}

ScenarioOutcome scenario_runner_outcome() {
    std::lock_guard lock(run_mutex);
    return {RUN_STATE_NAMES[static_cast<int>(run.state)], run.scenario.name, run.failed_at, run.error,
            run.sections};
}

json scenario_runner_status() {
    std::lock_guard lock(run_mutex);
    json status = {{"state", RUN_STATE_NAMES[static_cast<int>(run.state)]},
                   {"name", nullptr},
                   {"step", nullptr},
                   {"time_s", 0.0},
                   {"next_event", nullptr},
                   {"error", nullptr}};
    if (run.state == RunState::IDLE) return status;
    status["name"] = run.scenario.name;
    if (run.state == RunState::RUNNING) {
        if (const ScenarioStep *step = current_step()) status["step"] = step->label;
    }
    // Between two passes the time goes on with the sim's clock, up to the next pass's.
    double time_s = run.time_s;
    if (run.last_pass_ns && !run.ended)
        time_s += std::min(static_cast<double>(sim_now_ns() - *run.last_pass_ns) / 1e9, SCENARIO_PASS_S);
    status["time_s"] = time_s;
    if (run.next_at) status["next_event"] = {{"at_s", *run.next_at}, {"what", run.next_what}};
    if (!run.error.empty()) status["error"] = run.error;
    return status;
}
