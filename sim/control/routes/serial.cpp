// /api/serial: where each serial line is, the board side's line settings, the traffic relayed, the
// frames the board was handed with those that do not check, and the faults each line with a
// user-side terminal injects between it and the board.
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/lines/serial_relay.h"

#include <string>

namespace {

using nlohmann::json;

json flow_json(const SimSerialFlow &flow) {
    return {{"bytes", flow.bytes},
            {"pieces", flow.pieces},
            {"max_piece", flow.max_piece},
            {"overruns", flow.overruns},
            {"dropped", flow.dropped}};
}

constexpr uint32_t COUNT_HIGH = 1'000'000;
constexpr uint32_t DELAY_HIGH_MS = 60'000;
constexpr uint32_t GAP_HIGH_CHARS = 1000;

// A line's faults as its GET answers them (state.cpp, shared with the event stream).
json faults_json(int line) {
    return state_serial_faults_json(line);
}

void get_serial(const HttpRequest &, HttpResponse &res) {
    json lines = json::array();
    for (int i = 0; i < SIM_SERIAL_LINES; ++i) {
        const SimSerialStatus s = sim_serial_status(i);
        json line = {{"name", sim_serial_lines[i].name},
                     {"device", sim_serial_lines[i].device},
                     {"running", s.running},
                     {"device_path", s.device_path},
                     {"terminal", s.terminal_path.empty() ? json(nullptr) : json(s.terminal_path)},
                     {"board_pty", s.board_pty},
                     {"user_pty", s.user_pty.empty() ? json(nullptr) : json(s.user_pty)},
                     {"settings", state_serial_settings_json(s)},
                     {"to_board", flow_json(s.to_board)},
                     {"from_board", flow_json(s.from_board)},
                     {"faults", sim_serial_lines[i].terminal ? faults_json(i) : json(nullptr)},
                     {"diagnostics",
                      {{"frames", s.to_board_frames.frames},
                       {"bad_crc_frames", s.to_board_frames.bad_crc_frames},
                       {"baud", s.bit_rate}}}};
        line.update(state_serial_ends_json(s, sim_serial_lines[i].terminal != nullptr));
        lines.push_back(std::move(line));
    }
    http_reply(res, {{"lines", lines}});
}

// The line a path names by its user-side terminal; otherwise answers 404.
bool parse_line(const HttpRequest &req, HttpResponse &res, int &line) {
    std::string names;
    for (int i = 0; i < SIM_SERIAL_LINES; ++i) {
        if (sim_serial_lines[i].terminal == nullptr) continue;
        if (req.matches.at(1) == state_serial_terminal_name(sim_serial_lines[i])) {
            line = i;
            return true;
        }
        names += std::string(names.empty() ? "" : ", ") + state_serial_terminal_name(sim_serial_lines[i]);
    }
    http_error(res, 404, "the lines with faults are " + names);
    return false;
}

bool parse_count(HttpResponse &res, const json &body, const char *key, int64_t low, int64_t high,
                 std::optional<uint32_t> &out) {
    if (!body.contains(key)) return true;
    int64_t value;
    if (!http_int(res, body, key, low, high, value)) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// The kinds the seeded draws may pick, as bits of SimSerialFaultKind; otherwise answers 400.
bool parse_kinds(HttpResponse &res, const json &kinds, uint32_t &bits) {
    std::string names;
    for (int k = 0; k < SIM_FAULT_KINDS; ++k)
        if (SIM_FAULT_RANDOM_KINDS & (1u << k))
            names += std::string(names.empty() ? "" : ", ") + SIM_SERIAL_FAULT_NAMES[k];
    const std::string message = "'kinds' must be a list of distinct kinds from " + names;
    bits = 0;
    if (!kinds.is_array() || kinds.empty()) {
        http_error(res, 400, message);
        return false;
    }
    for (const json &kind : kinds) {
        int found = -1;
        for (int k = 0; k < SIM_FAULT_KINDS; ++k)
            if ((SIM_FAULT_RANDOM_KINDS & (1u << k)) && kind.is_string() && kind == SIM_SERIAL_FAULT_NAMES[k])
                found = k;
        if (found < 0 || (bits & (1u << found))) {
            http_error(res, 400, message);
            return false;
        }
        bits |= 1u << found;
    }
    return true;
}

// Reads a PUT body into a change; otherwise answers 400 with what is wrong.
bool parse_faults(HttpResponse &res, const json &body, SimSerialFaultChange &change) {
    change = {};
    if (!http_only_known(res, body,
                         {"drop_replies", "corrupt_replies", "delay_ms", "split_replies", "split_gap_chars",
                          "noise_bytes", "corrupt_requests", "probability", "seed", "kinds"}))
        return false;
    constexpr struct {
        SimSerialFaultKind kind;
        int64_t low, high;
    } LIMITS[] = {
        {SIM_FAULT_DROP_REPLIES, 0, COUNT_HIGH},
        {SIM_FAULT_CORRUPT_REPLIES, 0, COUNT_HIGH},
        {SIM_FAULT_DELAY, 0, DELAY_HIGH_MS},
        {SIM_FAULT_SPLIT_REPLIES, 0, COUNT_HIGH},
        {SIM_FAULT_NOISE_BYTES, 1, SIM_FAULT_NOISE_MAX},
        {SIM_FAULT_CORRUPT_REQUESTS, 0, COUNT_HIGH},
    };
    for (const auto &limit : LIMITS)
        if (!parse_count(res, body, SIM_SERIAL_FAULT_NAMES[limit.kind], limit.low, limit.high,
                         change.armed[limit.kind]))
            return false;
    if (!parse_count(res, body, "split_gap_chars", 1, GAP_HIGH_CHARS, change.split_gap_chars)) return false;

    const int given = body.contains("probability") + body.contains("seed") + body.contains("kinds");
    if (given != 0 && given != 3) {
        http_error(res, 400, "'probability', 'seed' and 'kinds' go together");
        return false;
    }
    if (given == 3) {
        int64_t seed;
        if (!http_number(res, body, "probability", change.probability) ||
            !http_int(res, body, "seed", 0, UINT32_MAX, seed) ||
            !parse_kinds(res, body["kinds"], change.random_kinds))
            return false;
        if (change.probability < 0 || change.probability > 1) {
            http_error(res, 400, "'probability' must be a number from 0 to 1");
            return false;
        }
        change.set_random = true;
        change.seed = static_cast<uint32_t>(seed);
    }
    const bool splits = change.armed[SIM_FAULT_SPLIT_REPLIES].value_or(0) > 0 ||
                        (change.random_kinds & (1u << SIM_FAULT_SPLIT_REPLIES));
    if (splits && !change.split_gap_chars) {
        http_error(res, 400,
                   "'split_replies' needs 'split_gap_chars' (1.." + std::to_string(GAP_HIGH_CHARS) + ")");
        return false;
    }
    return true;
}

void get_faults(const HttpRequest &req, HttpResponse &res) {
    int line;
    if (!parse_line(req, res, line)) return;
    http_reply(res, faults_json(line));
}

void put_faults(const HttpRequest &req, HttpResponse &res) {
    int line;
    json body;
    SimSerialFaultChange change;
    if (!parse_line(req, res, line) || !http_body(req, res, body) || !parse_faults(res, body, change)) return;
    if (router_checked_only(req, res)) return;
    sim_serial_faults_change(line, change);
    http_reply(res, faults_json(line));
}

void delete_faults(const HttpRequest &req, HttpResponse &res) {
    int line;
    if (!parse_line(req, res, line)) return;
    if (router_checked_only(req, res)) return;
    sim_serial_faults_clear(line);
    http_reply(res, faults_json(line));
}

} // namespace

void routes_serial() {
    router_add("GET", "/api/serial", get_serial);
    router_add("GET", "/api/serial/{line}/faults", get_faults);
    router_add("PUT", "/api/serial/{line}/faults", put_faults);
    router_add("DELETE", "/api/serial/{line}/faults", delete_faults);
}
