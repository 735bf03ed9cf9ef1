// GET /api/modbus-tcp: the Modbus TCP service, its connections, its limit and what it closed on its own.
#include "modbus/tcp_service.h"
#include "sim/control/router.h"
#include "sim/control/routes.h"

namespace {

void get_modbus_tcp(const HttpRequest &, HttpResponse &res) {
    const TcpServiceCounters counters = tcp_service_counters();
    http_reply(res, {{"open", counters.open},
                     {"limit", counters.limit},
                     {"evicted", counters.evicted},
                     {"timed_out", counters.timed_out},
                     {"refused", counters.refused}});
}

} // namespace

void routes_modbus_tcp() {
    router_add("GET", "/api/modbus-tcp", get_modbus_tcp);
}
