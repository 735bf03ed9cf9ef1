// GET /api/serial: where each serial line is, the board side's line settings, the traffic relayed.
#include "sim/control/router.h"
#include "sim/control/routes.h"
#include "sim/control/state.h"
#include "sim/lines/serial_relay.h"

namespace {

using nlohmann::json;

json flow_json(const SimSerialFlow &flow) {
    return {{"bytes", flow.bytes},
            {"pieces", flow.pieces},
            {"max_piece", flow.max_piece},
            {"overruns", flow.overruns},
            {"dropped", flow.dropped}};
}

void get_serial(const HttpRequest &, HttpResponse &res) {
    json lines = json::array();
    for (int i = 0; i < SIM_SERIAL_LINES; ++i) {
        const SimSerialStatus s = sim_serial_status(i);
        lines.push_back({{"name", sim_serial_lines[i].name},
                         {"device", sim_serial_lines[i].device},
                         {"running", s.running},
                         {"device_path", s.device_path},
                         {"terminal", s.terminal_path.empty() ? json(nullptr) : json(s.terminal_path)},
                         {"board_pty", s.board_pty},
                         {"user_pty", s.user_pty.empty() ? json(nullptr) : json(s.user_pty)},
                         {"settings", state_serial_settings_json(s)},
                         {"to_board", flow_json(s.to_board)},
                         {"from_board", flow_json(s.from_board)}});
    }
    http_reply(res, {{"lines", lines}});
}

} // namespace

void routes_serial() {
    router_add("GET", "/api/serial", get_serial);
}
