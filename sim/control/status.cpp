// GET /api/status: whether the board program runs, that is, has mapped its FRAM, and the control
// interface's own connection counters.
#include "core/regmap.h"
#include "sim/control/http_server.h"
#include "sim/control/router.h"
#include "sim/control/routes.h"

namespace {

void get_status(const HttpRequest &, HttpResponse &res) {
    const HttpServerCounters c = http_server_counters();
    http_reply(res, {{"running", regmap_is_bound()},
                     {"control",
                      {{"open", c.open},
                       {"streams", c.streams},
                       {"accepted", c.accepted},
                       {"refused", c.refused},
                       {"timed_out", c.timed_out},
                       {"dropped", c.dropped}}}});
}

} // namespace

void routes_status() {
    router_add("GET", "/api/status", get_status);
}
