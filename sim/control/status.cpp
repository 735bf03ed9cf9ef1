// GET /api/status: whether the board program runs, that is, has mapped its FRAM.
#include "core/regmap.h"
#include "sim/control/router.h"
#include "sim/control/routes.h"

namespace {

void get_status(const HttpRequest &, HttpResponse &res) {
    http_reply(res, {{"running", regmap_is_bound()}});
}

} // namespace

void routes_status() {
    router_add("GET", "/api/status", get_status);
}
