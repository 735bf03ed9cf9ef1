// GET /api/map: the register map, the rows of docs/registers.json, from the same table.
#include "core/register_export.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

namespace {

void get_map(const HttpRequest &, HttpResponse &res) {
    res.status = 200;
    res.content_type = "application/json";
    res.body = register_map_json();
}

} // namespace

void routes_map() {
    router_add("GET", "/api/map", get_map);
}
