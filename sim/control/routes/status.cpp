// GET /api/status: whether the board program runs, that is, has mapped its FRAM, the control
// interface's own connection counters and what the bus capture took and lost.
#include "core/regmap.h"
#include "sim/capture/capture.h"
#include "sim/control/http/http_server.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

namespace {

nlohmann::json capture_json() {
    const SimCaptureCounts c = sim_capture_counts();
    return {{"packets", c.packets}, {"queue_lost", c.queue_lost}, {"reader_lost", c.reader_lost}};
}

void get_status(const HttpRequest &, HttpResponse &res) {
    const HttpServerCounters c = http_server_counters();
    http_reply(res, {{"running", regmap_is_bound()},
                     {"control",
                      {{"open", c.open},
                       {"streams", c.streams},
                       {"blocked", c.blocked},
                       {"accepted", c.accepted},
                       {"refused", c.refused},
                       {"timed_out", c.timed_out},
                       {"dropped", c.dropped},
                       {"evicted", c.evicted},
                       {"failed", http_failures()}}},
                     {"capture", capture_json()}});
}

} // namespace

void routes_status() {
    router_add("GET", "/api/status", get_status);
}
