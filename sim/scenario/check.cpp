// Checks a scenario's requests against the control interface's routes before anything runs.
#include "sim/scenario/routes.h"
#include "sim/scenario/scenario.h"

namespace {

bool check_steps(const std::string &name, const std::vector<ScenarioStep> &steps,
                 const ScenarioRoutes &routes, ScenarioError &error) {
    for (const ScenarioStep &step : steps) {
        for (size_t i = 0; i < step.requests.size(); ++i) {
            std::string why;
            if (!routes.check(step.requests[i], why)) {
                error = scenario_error(name, step.request_marks[i], why);
                return false;
            }
        }
        if (!check_steps(name, step.block, routes, error)) return false;
    }
    return true;
}

} // namespace

bool scenario_check(const Scenario &scenario, ScenarioError &error) {
    const ScenarioRoutes *routes = scenario_routes();
    if (routes == nullptr || routes->check == nullptr) {
        error = scenario_error(scenario.name, {1, 1}, "no routes to check the requests against");
        return false;
    }
    return check_steps(scenario.name, scenario.steps, *routes, error);
}

bool scenario_load(const std::string &name, const std::string &text, Scenario &out, ScenarioError &error) {
    return scenario_parse(name, text, out, error) && scenario_check(out, error);
}
