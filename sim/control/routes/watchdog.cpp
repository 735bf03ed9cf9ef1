// GET /api/watchdog: whether the watchdog is open, its keep-alives with their times, its bites.
#include "sim/chips/watchdog.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/runtime/uptime.h"

namespace {

using nlohmann::json;

void get_watchdog(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    const SimWatchdogState s = sim_watchdog_state();
    json times = json::array();
    control_log_each(s.keepalive_times, query,
                     [&](uint64_t, int64_t t) { times.push_back(sim_uptime_ms(t)); });
    json body = state_watchdog_json(s);
    body["keepalive_times_ms"] = times;
    http_reply(res, body);
}

} // namespace

void routes_watchdog() {
    router_add("GET", "/api/watchdog", get_watchdog);
}
