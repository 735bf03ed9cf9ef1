// /api/can: the CAN bus and its expansion-node models: the bus and its recorded traffic, each
// node's points, faults and what it received.
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/expansion/can_nodes.h"
#include "sim/lines/can_bus.h"

#include <memory>
#include <span>
#include <vector>

namespace {

using nlohmann::json;

constexpr const char *NODE_PATH = "/api/can/nodes/{1..3}";

json frame_json(const SimCanRecord &r) {
    const can_frame &f = r.frame;
    const bool eff = (f.can_id & CAN_EFF_FLAG) != 0;
    return {{"seq", r.seq},
            {"t_ms", static_cast<double>(r.time_us) / 1000.0},
            {"time_us", r.time_us},
            {"id", f.can_id & (eff ? CAN_EFF_MASK : CAN_SFF_MASK)},
            {"rtr", (f.can_id & CAN_RTR_FLAG) != 0},
            {"eff", eff},
            {"err", (f.can_id & CAN_ERR_FLAG) != 0},
            {"dlc", f.can_dlc},
            {"data", state_bytes_json(f.data, f.can_dlc)}};
}

void get_bus(const HttpRequest &, HttpResponse &res) {
    const SimCanBusStats s = sim_can_bus_stats();
    http_reply(res, {{"socket", sim_can_bus_path()},
                     {"members", s.members},
                     {"frames", s.frames},
                     {"refused", s.refused},
                     {"overflows", s.overflows},
                     {"nodes", {1, 2, 3}}});
}

void get_frames(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    auto records = std::make_unique<SimCanRecord[]>(SIM_CAN_RECORDS);
    const size_t n = sim_can_bus_records(query.since, records.get(), SIM_CAN_RECORDS);
    json frames = json::array();
    control_log_select(
        std::span<const SimCanRecord>(records.get(), n), query,
        [](size_t, const SimCanRecord &r) { return r.seq; },
        [&](uint64_t, const SimCanRecord &r) { frames.push_back(frame_json(r)); });
    http_reply(res, {{"last", sim_can_bus_last_seq()}, {"frames", frames}});
}

bool parse_node(const HttpRequest &req, HttpResponse &res, uint8_t &node) {
    int64_t value;
    if (!http_path_number(req, res, SIM_CAN_FIRST_NODE, SIM_CAN_LAST_NODE, "the modelled nodes are", value))
        return false;
    node = static_cast<uint8_t>(value);
    return true;
}

void get_node(const HttpRequest &req, HttpResponse &res) {
    uint8_t node;
    if (!parse_node(req, res, node)) return;
    SimCanNodeState s;
    sim_can_node_get(node, s);
    http_reply(res, state_can_node_json(node, s));
}

bool parse_bool(HttpResponse &res, const json &body, const char *key, std::optional<bool> &out) {
    if (!body.contains(key)) return true;
    if (!body[key].is_boolean()) {
        http_error(res, 400, std::string("'") + key + "' must be true or false");
        return false;
    }
    out = body[key].get<bool>();
    return true;
}

void put_node(const HttpRequest &req, HttpResponse &res) {
    uint8_t node;
    json body;
    if (!parse_node(req, res, node) || !http_body(req, res, body)) return;
    for (const auto &item : body.items()) {
        const std::string &key = item.key();
        bool known = key == "address" || key == "silent" || key == "delay_ms" || key == "bad_crc";
        for (const char *name : STATE_CAN_TABLE_NAMES)
            known = known || key == name;
        if (!known) return http_error(res, 400, "unknown member '" + key + "'");
    }
    SimCanNodeChange change = {};
    int64_t number;
    if (body.contains("address")) {
        if (!http_int(res, body, "address", 0, SIM_CAN_POINTS - 1, number)) return;
        change.address = static_cast<uint16_t>(number);
    }
    for (size_t t = 0; t < SIM_CAN_TABLES; ++t) {
        if (!body.contains(STATE_CAN_TABLE_NAMES[t])) continue;
        const json &values = body[STATE_CAN_TABLE_NAMES[t]];
        const bool bits = t == SIM_CAN_COILS || t == SIM_CAN_DISCRETE_INPUTS;
        const size_t room = SIM_CAN_POINTS - change.address;
        if (!values.is_array() || values.empty() || values.size() > room)
            return http_error(res, 400,
                              std::string("'") + STATE_CAN_TABLE_NAMES[t] + "' must be an array of 1.." +
                                  std::to_string(room) + " values");
        for (size_t i = 0; i < values.size(); ++i) {
            const json &v = values[i];
            const int64_t high = bits ? 1 : 65535;
            if (bits && v.is_boolean()) {
                change.values[t][i] = v.get<bool>();
            } else if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= high) {
                change.values[t][i] = static_cast<uint16_t>(v.get<int64_t>());
            } else {
                return http_error(res, 400,
                                  std::string("each of '") + STATE_CAN_TABLE_NAMES[t] + "' is " +
                                      (bits ? "0, 1, true or false" : "an integer from 0 to 65535"));
            }
        }
        change.counts[t] = static_cast<uint16_t>(values.size());
    }
    if (!parse_bool(res, body, "silent", change.silent) || !parse_bool(res, body, "bad_crc", change.bad_crc))
        return;
    if (body.contains("delay_ms")) {
        if (!http_int(res, body, "delay_ms", 0, 60000, number)) return;
        change.delay_ms = static_cast<uint32_t>(number);
    }
    if (router_checked_only(req, res)) return;
    sim_can_node_change(node, change);
    get_node(req, res);
}

} // namespace

// `on: true` silences a node; `off: true` gives it a working node's behaviour back, the model's own.
ScenarioFault can_scenario_fault() {
    const SimCanNodeState working{};
    return {"can-node",
            "N",
            "0123456789",
            NODE_PATH,
            {{"silent", true}},
            "",
            {{"silent", working.silent}, {"delay_ms", working.delay_ms}, {"bad_crc", working.bad_crc}}};
}

void routes_can() {
    router_add("GET", "/api/can", get_bus);
    router_add("GET", "/api/can/frames", get_frames);
    router_add("GET", NODE_PATH, get_node);
    router_add("PUT", NODE_PATH, put_node);
}
