// GET /api: the description of the control interface, as its routes serve it.
#include "sim/control/router/api_description.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

namespace {

using nlohmann::json;

void get_index(const HttpRequest &, HttpResponse &res) {
    json endpoints = json::array();
    for (const ControlEndpoint &e : control_api())
        endpoints.push_back(
            {{"method", e.method}, {"path", e.path}, {"request", e.request}, {"description", e.description}});
    http_reply(res, {{"endpoints", endpoints},
                     {"times", CONTROL_API_TIMES},
                     {"logs", CONTROL_API_LOGS},
                     {"errors", CONTROL_API_ERRORS}});
}

} // namespace

void routes_index() {
    router_add("GET", "/api", get_index);
}
