// /api/dido: the digital I/O device: set inputs and counters, read outputs, control lines
// and the requests the board sent. Inputs, outputs and counters go by their board numbers from 1.
#include "sim/chips/dido.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/runtime/uptime.h"

#include <cstdio>

namespace {

using nlohmann::json;

// The number in the path, within [1, count]; otherwise answers 404.
bool path_number(const HttpRequest &req, HttpResponse &res, int count, const char *what, int &number) {
    int64_t value;
    if (!http_path_number(req, res, 1, count, what, value)) return false;
    number = static_cast<int>(value);
    return true;
}

// A line with the drives `query` selects of its history, numbered from 0 as they were set.
json line_json(const SimDidoLine &line, const ControlLogQuery &query) {
    json history = json::array();
    const uint64_t base = line.drives - line.history.size();
    control_log_select(
        line.history, query, [base](size_t i, const SimDidoDrive &) { return base + i; },
        [&](uint64_t n, const SimDidoDrive &d) {
            history.push_back({{"n", n}, {"t_ms", sim_uptime_ms(d.time_ns)}, {"level", d.level}});
        });
    return {{"level", state_dido_level_json(line)}, {"drives", line.drives}, {"history", history}};
}

const char *request_name(unsigned long request) {
    switch (request) {
    case 0x40084701:
        return "REQUEST1";
    case 0x80084702:
        return "GET_INPUT";
    case 0x40084703:
        return "SET_LINE";
    case 0x80084710:
        return "GET_COUNTER";
    case 0x40084711:
        return "CLEAR_COUNTER";
    default:
        return "unknown";
    }
}

void get_dido(const HttpRequest &, HttpResponse &res) {
    http_reply(res, state_dido_json(sim_dido_state()));
}

// A digital input is off (0) or on (1).
void put_input(const HttpRequest &req, HttpResponse &res) {
    int number;
    json body;
    int64_t value;
    if (!path_number(req, res, SIM_DIDO_INPUTS, "digital inputs are", number) || !http_body(req, res, body) ||
        !http_only_known(res, body, {"value"}) || !http_int(res, body, "value", 0, 1, value))
        return;
    if (router_checked_only(req, res)) return;
    sim_dido_set_input(number - 1, static_cast<uint32_t>(value));
    http_reply(res, {{"input", number}, {"value", sim_dido_state().inputs[number - 1]}});
}

void put_inputs(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body) || !http_only_known(res, body, {"values"})) return;
    const json &values = body["values"];
    uint32_t levels[SIM_DIDO_INPUTS];
    bool ok = values.is_array() && values.size() == SIM_DIDO_INPUTS;
    for (size_t i = 0; ok && i < SIM_DIDO_INPUTS; ++i) {
        ok = values[i].is_number_integer() && (values[i] == 0 || values[i] == 1);
        levels[i] = ok ? values[i].get<uint32_t>() : 0;
    }
    if (!ok) return http_error(res, 400, "'values' is 12 inputs, each 0 or 1");
    if (router_checked_only(req, res)) return;
    for (int i = 0; i < SIM_DIDO_INPUTS; ++i)
        sim_dido_set_input(i, levels[i]);
    http_reply(res, {{"inputs", sim_dido_state().inputs}});
}

void put_counter(const HttpRequest &req, HttpResponse &res) {
    int number;
    json body;
    int64_t value;
    if (!path_number(req, res, SIM_DIDO_COUNTERS, "pulse counters are", number) ||
        !http_body(req, res, body) || !http_only_known(res, body, {"value", "add"}))
        return;
    if (body.size() != 1) return http_error(res, 400, "give 'value' or 'add'");
    if (body.contains("add")) {
        if (!http_int(res, body, "add", 0, 0xFFFFFFFF, value)) return;
        if (router_checked_only(req, res)) return;
        sim_dido_add_pulses(number - 1, static_cast<uint32_t>(value));
    } else {
        if (!http_int(res, body, "value", 0, 0xFFFFFFFF, value)) return;
        if (router_checked_only(req, res)) return;
        sim_dido_set_counter(number - 1, static_cast<uint32_t>(value));
    }
    http_reply(res, {{"counter", number}, {"value", sim_dido_state().counters[number - 1]}});
}

void get_outputs(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    const SimDidoState s = sim_dido_state();
    json outputs = json::array();
    for (int i = 0; i < SIM_DIDO_OUTPUTS; ++i) {
        json entry = line_json(s.outputs[i], query);
        entry["output"] = i + 1;
        outputs.push_back(entry);
    }
    http_reply(res, {{"outputs", outputs}});
}

void get_lines(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    const SimDidoState s = sim_dido_state();
    json lines = json::array();
    for (int i = 0; i < SIM_DIDO_CONTROLS; ++i) {
        json entry = line_json(s.controls[i], query);
        entry["name"] = SIM_DIDO_CONTROL_NAMES[i];
        entry["kind"] = 2;
        entry["index"] = i;
        lines.push_back(entry);
    }
    http_reply(res, {{"lines", lines}});
}

void get_requests(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    json requests = json::array();
    uint64_t next = 0;
    const std::vector<SimDidoRequest> kept = sim_dido_requests(query.since, &next);
    // With a limit the page may end before the newest request: `next` then follows its last one.
    uint64_t after_shown = next;
    control_log_select(
        kept, query, [](size_t, const SimDidoRequest &r) { return r.seq; },
        [&](uint64_t, const SimDidoRequest &r) {
            after_shown = r.seq + 1;
            char number[16];
            snprintf(number, sizeof number, "0x%08lx", r.request);
            requests.push_back(
                {{"seq", r.seq},
                 {"t_ms", sim_uptime_ms(r.time_ns)},
                 {"request", number},
                 {"name", request_name(r.request)},
                 {"record", http_hex(r.record, sizeof r.record)},
                 {"kind", r.record[0] | r.record[1] << 8},
                 {"index", r.record[2] | r.record[3] << 8},
                 {"value", static_cast<uint32_t>(r.record[4] | r.record[5] << 8 | r.record[6] << 16 |
                                                 static_cast<uint32_t>(r.record[7]) << 24)},
                 {"result", r.result},
                 {"answer", r.answer}});
        });
    http_reply(res, {{"next", after_shown}, {"requests", requests}});
}

} // namespace

void routes_dido() {
    router_add("GET", "/api/dido", get_dido);
    router_add("PUT", "/api/dido/inputs/{1..12}", put_input);
    router_add("PUT", "/api/dido/inputs", put_inputs);
    router_add("PUT", "/api/dido/counters/{1..4}", put_counter);
    router_add("GET", "/api/dido/outputs", get_outputs);
    router_add("GET", "/api/dido/lines", get_lines);
    router_add("GET", "/api/dido/requests", get_requests);
}
