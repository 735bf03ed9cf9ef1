// GET /api/modbus-tls: the Modbus TCP Security service: its state, connections, handshakes and the
// requests refused for want of rights, by role.
#include "modbus/tls_service.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"

#include <string>
#include <vector>

namespace {

void get_modbus_tls(const HttpRequest &req, HttpResponse &res) {
    const TlsServiceCounters counters = tls_service_counters();
    char reason[256];
    tls_service_reason(reason, sizeof reason);
    nlohmann::json refusals = nlohmann::json::object();
    // The roles of the sim's own certificates and "" (no role), and one more asked for with ?role=.
    std::vector<std::string> roles = {"monitor", "operator", "engineer", ""};
    if (http_has_param(req, "role")) roles.push_back(http_param(req, "role"));
    for (const std::string &role : roles)
        refusals[role] = tls_service_refusals(role.c_str());
    http_reply(res, {{"state", state_port_state_name(tls_service_state())},
                     {"port", tls_service_port()},
                     {"reason", reason},
                     {"open", counters.open},
                     {"limit", counters.limit},
                     {"evicted", counters.evicted},
                     {"timed_out", counters.timed_out},
                     {"handshake_timed_out", counters.handshake_timed_out},
                     {"handshake_failed", counters.handshake_failed},
                     {"full_handshakes", counters.full_handshakes},
                     {"resumed", counters.resumed},
                     {"refused", counters.refused},
                     {"reloads", counters.reloads},
                     {"refusals", refusals}});
}

} // namespace

void routes_modbus_tls() {
    router_add("GET", "/api/modbus-tls", get_modbus_tls);
}
