// GET /api/modbus-tcp: the Modbus TCP service, its connections, its limit, what it closed on its own,
// and what masters asked that it does not serve.
#include "modbus/tcp_service.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/runtime/tcp_diagnostics.h"

namespace {

void get_modbus_tcp(const HttpRequest &, HttpResponse &res) {
    const TcpServiceCounters counters = tcp_service_counters();
    const SimTcpDiagnostics diagnostics = sim_tcp_diagnostics();
    http_reply(res, {{"open", counters.open},
                     {"limit", counters.limit},
                     {"evicted", counters.evicted},
                     {"timed_out", counters.timed_out},
                     {"refused", counters.refused},
                     {"diagnostics",
                      {{"unmapped_reads", diagnostics.unmapped_reads},
                       {"unsupported_functions", diagnostics.unsupported_functions}}}});
}

} // namespace

void routes_modbus_tcp() {
    router_add("GET", "/api/modbus-tcp", get_modbus_tcp);
}
