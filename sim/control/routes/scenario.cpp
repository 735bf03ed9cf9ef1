// /api/scenario: runs a scenario file, shows what runs and stops it. Its steps go through this
// interface's own routes, in-process, so a step says what a request would and meets its checks.
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/scenario/runner.h"

namespace {

using nlohmann::json;

bool dispatch(const ScenarioRequest &request, json &answer, std::string &why) {
    return router_call(request.method, request.path, request.method == "GET" ? json() : request.body, answer,
                       why);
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

bool scenario_route_check(const std::string &method, const std::string &path, const json &body,
                          std::string &why) {
    if (!body.is_object()) {
        why = method + " " + path + " takes an object";
        return false;
    }
    return router_check(method, path, method == "DELETE" ? json() : body, why);
}

bool scenario_load_and_start(const std::string &name, const std::string &text, ScenarioError &error) {
    Scenario scenario;
    if (!scenario_load(name, text, scenario_route_check, scenario, error)) return false;
    scenario_runner_install(dispatch);
    scenario_runner_start(std::move(scenario));
    return true;
}

void routes_scenario() {
    router_add("GET", "/api/scenario", get_scenario);
    router_add("POST", "/api/scenario", post_scenario);
    router_add("DELETE", "/api/scenario", delete_scenario);
}
