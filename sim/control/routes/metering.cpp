// /api/metering: the metering IC's registers, the accesses the board made and its faults.
#include "sim/chips/ade7878.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/wiring.h"

#include <map>

namespace {

using nlohmann::json;

json register_json(const SimMeterRegister &r) {
    return {{"address", r.address}, {"name", r.name}, {"bits", r.bits}, {"value", r.value}};
}

// The accesses `query` selects, by their numbers among all the IC's reads and writes.
template <typename Log>
json accesses_json(const Log &log, const std::map<uint16_t, const char *> &names,
                   const ControlLogQuery &query) {
    json recent = json::array();
    control_log_select(
        log.recent, query, [](size_t, const SimMeterAccess &a) { return a.n; },
        [&](uint64_t, const SimMeterAccess &a) {
            const auto name = names.find(a.address);
            recent.push_back({{"n", a.n},
                              {"resets", a.resets},
                              {"address", a.address},
                              {"name", name == names.end() ? nullptr : json(name->second)},
                              {"bits", a.bits},
                              {"value", a.value},
                              {"speed_hz", a.speed_hz}});
        });
    return {{"total", log.total}, {"recent", recent}};
}

json metering_state(const SimMeterState &s) {
    return {{"held_in_reset", s.held_in_reset},
            {"running", s.running},
            {"failing", s.failing},
            {"resets", {{"hardware", s.hardware_resets}, {"software", s.software_resets}}}};
}

void get_metering(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    const std::vector<SimMeterRegister> registers = sim_ade7878_registers();
    const SimMeterState s = sim_ade7878_state();
    std::map<uint16_t, const char *> names;
    json file = json::array();
    for (const SimMeterRegister &r : registers) {
        names[r.address] = r.name;
        file.push_back(register_json(r));
    }
    json body = metering_state(s);
    body["device"] = state_spi_device_json(SIM_METER_PATH);
    body["registers"] = file;
    body["writes"] = accesses_json(s.writes, names, query);
    body["reads"] = accesses_json(s.reads, names, query);
    body["faults"] = state_faults_json(s.faults);
    http_reply(res, body);
}

void get_metering_register(const HttpRequest &req, HttpResponse &res) {
    SimMeterRegister r;
    if (!sim_ade7878_register(req.matches[1], r))
        return http_error(res, 404, "no register '" + req.matches[1] + "'");
    http_reply(res, register_json(r));
}

void put_metering(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body) || !http_only_known(res, body, {"failing", "reset"})) return;
    bool failing = sim_ade7878_state().failing, reset = false;
    if (!http_bool(res, body, "failing", failing) || !http_bool(res, body, "reset", reset)) return;
    if (router_checked_only(req, res)) return;
    sim_ade7878_set_failing(failing);
    if (reset) sim_ade7878_reset();
    http_reply(res, metering_state(sim_ade7878_state()));
}

} // namespace

void routes_metering() {
    router_add("GET", "/api/metering", get_metering);
    router_add("PUT", "/api/metering", put_metering);
    router_add("GET", "/api/metering/registers/{name|address}", get_metering_register);
}
