// The control server: start-up with the table of route groups, served by the event-driven HTTP
// server (http_server), which answers what it refuses itself with the routes' JSON errors.
#include "sim/control/router/api_description.h"
#include "sim/control/control.h"
#include "sim/control/http/http_server.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/scenario/runner.h"

namespace {

bool serving = false;

} // namespace

uint16_t sim_control_start(const std::string &host, uint16_t port) {
    router_reset();
    for (auto add_routes : ROUTE_GROUPS)
        add_routes();
    router_check_complete();
    HttpServerSettings settings;
    settings.host = host;
    settings.port = port;
    settings.body_limit = CONTROL_BODY_LIMIT;
    const uint16_t bound = http_server_start(settings, router_dispatch, http_error);
    serving = bound != 0;
    return bound;
}

void sim_control_stop() {
    if (!serving) return;
    // The streams' producers see the stop first, so that the server's join finds them ending.
    events_stop();
    http_server_stop();
    serving = false;
}

bool sim_control_run_scenario(const std::string &name, const std::string &text, int64_t now_ns,
                              std::string &error) {
    ScenarioError refused;
    if (!scenario_load_and_start(name, text, refused)) {
        error = refused.message;
        return false;
    }
    scenario_runner_pass(now_ns);
    const nlohmann::json status = scenario_runner_status();
    if (status["state"] != "failed") return true;
    error = name + ": " + status["error"].get<std::string>();
    return false;
}

bool sim_control_check_scenario(const std::string &name, const std::string &text, std::string &error) {
    Scenario scenario;
    ScenarioError refused;
    if (scenario_load(name, text, scenario, refused)) return true;
    error = refused.message;
    return false;
}

bool sim_control_start_scenario(const std::string &name, const std::string &text, std::string &error) {
    ScenarioError refused;
    if (scenario_load_and_start(name, text, refused)) return true;
    error = refused.message;
    return false;
}

std::string sim_control_plant() {
    return plant_yaml();
}
