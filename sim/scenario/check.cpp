// Checks a scenario's requests against the control interface's routes before anything runs.
#include "sim/scenario/scenario.h"

namespace {

bool check_steps(const std::string &name, const std::vector<ScenarioStep> &steps,
                 ScenarioRouteCheck route_check, ScenarioError &error) {
    for (const ScenarioStep &step : steps) {
        for (size_t i = 0; i < step.requests.size(); ++i) {
            const ScenarioRequest &request = step.requests[i];
            std::string why;
            if (!route_check(request.method, request.path, request.body, why)) {
                error = scenario_error(name, step.request_marks[i], why);
                return false;
            }
        }
        if (!check_steps(name, step.block, route_check, error)) return false;
    }
    return true;
}

} // namespace

bool scenario_check(const Scenario &scenario, ScenarioRouteCheck route_check, ScenarioError &error) {
    return check_steps(scenario.name, scenario.steps, route_check, error);
}

bool scenario_load(const std::string &name, const std::string &text, ScenarioRouteCheck route_check,
                   Scenario &out, ScenarioError &error) {
    return scenario_parse(name, text, out, error) && scenario_check(out, route_check, error);
}
