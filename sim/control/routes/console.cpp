// GET /api/console: the board program's lines, standard output and standard error, numbered.
#include "sim/runtime/console.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

namespace {

using nlohmann::json;

void get_console(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    const SimConsoleLog log = sim_console_lines();
    json lines = json::array();
    // With nothing new, the next ask starts where the numbering is now; a `since` beyond it (the
    // sim started again) gets the same, so that a reader finds the new numbering.
    uint64_t next = log.total;
    const uint64_t base = log.total - log.recent.size();
    const auto number_of = [base](size_t i, const SimConsoleLine &) { return base + i; };
    control_log_select(log.recent, query, number_of, [&](uint64_t seq, const SimConsoleLine &line) {
        lines.push_back({{"seq", seq},
                         {"time", sim_console_time_text(line.board_ns)},
                         {"stream", line.error ? "stderr" : "stdout"},
                         {"text", line.text}});
        next = seq + 1;
    });
    http_reply(res, {{"lines", std::move(lines)}, {"next", next}});
}

} // namespace

void routes_console() {
    router_add("GET", "/api/console", get_console);
}
