// /api/mains: the three-phase supply the metering IC measures, with the powers it gives.
#include "sim/chips/ade7878.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"

#include <cmath>

namespace {

using nlohmann::json;

void get_mains(const HttpRequest &, HttpResponse &res) {
    http_reply(res, state_mains_json(sim_ade7878_mains()));
}

void put_mains(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body) ||
        !http_only_known(res, body, {"frequency", "voltage", "current", "phases"}))
        return;
    SimMains mains = sim_ade7878_mains();
    double voltage = NAN, current = NAN;
    if (!http_number(res, body, "frequency", mains.frequency) ||
        !http_number(res, body, "voltage", voltage) || !http_number(res, body, "current", current))
        return;
    for (SimMainsPhase &p : mains.phases) {
        if (!std::isnan(voltage)) p.voltage = voltage;
        if (!std::isnan(current)) p.current = current;
    }
    if (body.contains("phases")) {
        const json &phases = body["phases"];
        if (!phases.is_object()) return http_error(res, 400, "'phases' is an object with members a, b and c");
        if (!http_only_known(res, phases, {"a", "b", "c"})) return;
        for (size_t k = 0; k < 3; ++k) {
            if (!phases.contains(STATE_PHASE_NAMES[k])) continue;
            const json &phase = phases[STATE_PHASE_NAMES[k]];
            if (!phase.is_object())
                return http_error(res, 400,
                                  std::string("phase '") + STATE_PHASE_NAMES[k] + "' must be an object");
            SimMainsPhase &p = mains.phases[k];
            if (!http_only_known(res, phase, {"voltage", "current", "voltage_angle", "current_angle"}) ||
                !http_number(res, phase, "voltage", p.voltage) ||
                !http_number(res, phase, "current", p.current) ||
                !http_number(res, phase, "voltage_angle", p.voltage_angle) ||
                !http_number(res, phase, "current_angle", p.current_angle))
                return;
        }
    }
    std::string why;
    if (!sim_mains_check(mains, why)) return http_error(res, 400, why);
    if (router_checked_only(req, res)) return;
    if (!sim_ade7878_set_mains(mains, why)) return http_error(res, 400, why);
    get_mains(req, res);
}

} // namespace

void routes_mains() {
    router_add("GET", "/api/mains", get_mains);
    router_add("PUT", "/api/mains", put_mains);
}
