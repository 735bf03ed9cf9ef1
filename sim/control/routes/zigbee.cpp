// /api/zigbee: the radio module: how it replies, its parameters, what it received and sent.
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/modules/xbee.h"
#include "sim/runtime/uptime.h"

#include <cctype>
#include <cstdio>

namespace {

using nlohmann::json;

constexpr const char *ZIGBEE_PATH = "/api/zigbee";

void get_zigbee(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    http_reply(res, state_zigbee_json(sim_xbee_state(), query));
}

bool is_member(const std::string &key) {
    for (const char *member : {"reply", "reply_delay_ms", "split_gap_ms", "clear_log"})
        if (key == member) return true;
    for (const SimXbeeParameter &parameter : SIM_XBEE_PARAMETERS)
        if (key == state_zigbee_parameter_key(parameter)) return true;
    return false;
}

// Every member is checked before anything changes, so a bad request changes nothing.
void put_zigbee(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body)) return;
    for (const auto &[key, value] : body.items()) {
        if (!is_member(key)) return http_error(res, 400, "unknown member '" + key + "'");
    }
    SimXbeeState s = sim_xbee_state();
    if (body.contains("reply")) {
        if (!body["reply"].is_string() ||
            !sim_xbee_reply_parse(body["reply"].get<std::string>(), s.settings.reply))
            return http_error(res, 400, "'reply' is answer, silent, bad_status, bad_checksum or split");
    }
    int64_t v;
    if (body.contains("reply_delay_ms")) {
        if (!http_int(res, body, "reply_delay_ms", 0, 10000, v)) return;
        s.settings.reply_delay_ms = static_cast<uint16_t>(v);
    }
    if (body.contains("split_gap_ms")) {
        if (!http_int(res, body, "split_gap_ms", 0, 10000, v)) return;
        s.settings.split_gap_ms = static_cast<uint16_t>(v);
    }
    SimXbeeParameters p = s.active;
    bool set_parameters = false;
    for (const SimXbeeParameter &parameter : SIM_XBEE_PARAMETERS) {
        const std::string key = state_zigbee_parameter_key(parameter);
        if (!body.contains(key)) continue;
        if (!http_int(res, body, key.c_str(), parameter.low, parameter.high, v)) return;
        p.*parameter.field = static_cast<uint16_t>(v);
        set_parameters = true;
    }
    if (body.contains("clear_log") && !body["clear_log"].is_boolean())
        return http_error(res, 400, "'clear_log' is true or false");
    if (router_checked_only(req, res)) return;
    sim_xbee_configure(s.settings);
    if (set_parameters) sim_xbee_set_parameters(p);
    if (body.value("clear_log", false)) sim_xbee_clear_log();
    http_reply(res, state_zigbee_settings_json(sim_xbee_state()));
}

} // namespace

// `on: true` silences the module; `off: true` puts back how it replies at power-up, its own reply
// delay and split gap included.
ScenarioFault zigbee_scenario_fault() {
    const SimXbeeSettings working{};
    return {"zigbee",
            "",
            "",
            ZIGBEE_PATH,
            {{"reply", sim_xbee_reply_name(SimXbeeReply::SILENT)}},
            "",
            {{"reply", sim_xbee_reply_name(working.reply)},
             {"reply_delay_ms", working.reply_delay_ms},
             {"split_gap_ms", working.split_gap_ms}}};
}

void routes_zigbee() {
    router_add("GET", ZIGBEE_PATH, get_zigbee);
    router_add("PUT", ZIGBEE_PATH, put_zigbee);
}
