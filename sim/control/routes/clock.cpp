// GET /api/clock: the board clock, which runs on the host clock plus the offset the board set.
#include "platform/board.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"

#include <ctime>

namespace {

void get_clock(const HttpRequest &, HttpResponse &res) {
    struct timespec now;
    board_time(&now);
    http_reply(res, state_clock_json(now));
}

} // namespace

void routes_clock() {
    router_add("GET", "/api/clock", get_clock);
}
