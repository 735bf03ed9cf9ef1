// /api/scenario: runs a scenario file, shows what runs and stops it. Its steps go through this
// interface's own routes, in-process, so a step says what a request would and meets its checks.
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/scenario/runner.h"

namespace {

using nlohmann::json;

const json NO_BODY;

bool check(const ScenarioRequest &request, std::string &why) {
    if (!request.body.is_object()) {
        why = request.method + " " + request.path + " takes an object";
        return false;
    }
    return router_check(request.method, request.path, request.method == "DELETE" ? NO_BODY : request.body,
                        why);
}

bool call(const ScenarioRequest &request, json &answer, std::string &why) {
    return router_call(request.method, request.path, request.method == "GET" ? NO_BODY : request.body, answer,
                       why);
}

// The scenarios' one way to the routes, with the faults the route files give.
const ScenarioRoutes &scenario_routes_record() {
    static const ScenarioRoutes record = [] {
        ScenarioRoutes routes{check, call, registers_scenario_path, {}};
        for (auto fault : SCENARIO_FAULTS)
            routes.faults.push_back(fault());
        return routes;
    }();
    return record;
}

void get_scenario(const HttpRequest &, HttpResponse &res) {
    http_reply(res, scenario_runner_status());
}

void post_scenario(const HttpRequest &req, HttpResponse &res) {
    const std::string name = http_has_param(req, "name") ? http_param(req, "name") : "scenario";
    ScenarioError error;
    if (!scenario_load_and_start(name, req.body, error))
        return http_reply(res, {{"error", error.message}, {"line", error.line}, {"column", error.column}},
                          400);
    http_reply(res, scenario_runner_status());
}

void delete_scenario(const HttpRequest &req, HttpResponse &res) {
    if (router_checked_only(req, res)) return;
    scenario_runner_stop();
    http_reply(res, scenario_runner_status());
}

} // namespace

bool scenario_load_and_start(const std::string &name, const std::string &text, ScenarioError &error) {
    Scenario scenario;
    if (!scenario_load(name, text, scenario, error)) return false;
    scenario_runner_start(std::move(scenario));
    return true;
}

void routes_scenario() {
    scenario_routes_install(&scenario_routes_record());
    router_add("GET", "/api/scenario", get_scenario);
    router_add("POST", "/api/scenario", post_scenario);
    router_add("DELETE", "/api/scenario", delete_scenario);
}
