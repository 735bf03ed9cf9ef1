// /api/temperature: the temperature sensor, what it reads and whether it answers.
#include "sim/chips/lm75.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"

namespace {

using nlohmann::json;

void get_temperature(const HttpRequest &, HttpResponse &res) {
    const SimTemperatureState s = sim_lm75_state();
    json body = state_temperature_json(s);
    body["writes"] = s.writes;
    http_reply(res, body);
}

void put_temperature(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body) || !http_only_known(res, body, {"celsius", "answering"})) return;
    SimTemperatureState s = sim_lm75_state();
    if (body.contains("celsius")) {
        if (!body["celsius"].is_number() || body["celsius"].get<double>() < SIM_LM75_MIN_CELSIUS ||
            body["celsius"].get<double>() > SIM_LM75_MAX_CELSIUS)
            return http_error(res, 400,
                              "'celsius' is a number from " +
                                  std::to_string(static_cast<int>(SIM_LM75_MIN_CELSIUS)) + " to " +
                                  std::to_string(static_cast<int>(SIM_LM75_MAX_CELSIUS)));
        s.celsius = body["celsius"].get<double>();
    }
    if (body.contains("answering")) {
        if (!body["answering"].is_boolean()) return http_error(res, 400, "'answering' is true or false");
        s.answering = body["answering"].get<bool>();
    }
    if (router_checked_only(req, res)) return;
    sim_lm75_set(s.celsius, s.answering);
    http_reply(res, state_temperature_json(sim_lm75_state()));
}

} // namespace

void routes_temperature() {
    router_add("GET", "/api/temperature", get_temperature);
    router_add("PUT", "/api/temperature", put_temperature);
}
