// /api/led-driver and /api/leds: the LED driver's registers and writes, and the status LEDs it
// lights with their history.
#include "sim/bus/leds.h"
#include "sim/chips/lp5036.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/runtime/uptime.h"

namespace {

using nlohmann::json;

void get_led_driver(const HttpRequest &, HttpResponse &res) {
    const SimLedDriverState s = sim_lp5036_state();
    http_reply(res, {{"registers", s.registers}, {"writes", s.writes}});
}

void get_leds(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    json history = json::array();
    control_log_select(
        sim_led_history(), query, [](size_t, const SimLedChange &c) { return c.n; },
        [&](uint64_t n, const SimLedChange &c) {
            history.push_back(
                {{"n", n}, {"t_ms", sim_uptime_ms(c.time_ns)}, {"led", c.led}, {"value", c.value}});
        });
    json body = state_leds_json();
    body["history"] = history;
    http_reply(res, body);
}

} // namespace

void routes_leds() {
    router_add("GET", "/api/led-driver", get_led_driver);
    router_add("GET", "/api/leds", get_leds);
}
