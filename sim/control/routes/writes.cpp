// GET /api/modbus/writes: the write log, every write that reached the map or was refused before it,
// from every port, the control interface and scenarios; ?ref= keeps those that reached one register.
#include "sim/control/state/writes.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/runtime/write_log.h"

namespace {

using nlohmann::json;

constexpr uint32_t REF_MAX = 49999;

void get_writes(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    uint32_t ref = 0;
    const bool by_ref = http_has_param(req, "ref");
    if (by_ref) {
        const std::string text = http_param(req, "ref");
        const bool digits =
            !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
        ref = digits ? static_cast<uint32_t>(std::stoul(text)) : 0;
        if (ref < 1 || ref > REF_MAX)
            return http_error(res, 400, "'ref' is a reference number: coils 1.., holding registers 40001..");
    }
    uint64_t next = 0;
    std::vector<SimWrite> writes = sim_write_log_since(query.from_since ? query.since : 0, SIZE_MAX, &next);
    if (by_ref) std::erase_if(writes, [ref](const SimWrite &w) { return !state_write_touches(w, ref); });
    // From `since`: the oldest `limit` of them, and where the next ask goes on; without: the newest.
    size_t first = 0, end = writes.size();
    if (query.from_since && writes.size() > query.limit) {
        end = query.limit;
        next = writes[end - 1].n + 1;
    } else if (!query.from_since && writes.size() > query.limit) {
        first = writes.size() - query.limit;
    }
    json out = json::array();
    for (size_t i = first; i < end; ++i)
        out.push_back(state_write_json(writes[i]));
    http_reply(res, {{"writes", std::move(out)}, {"next", next}, {"dropped", sim_write_log_dropped()}});
}

} // namespace

void routes_writes() {
    router_add("GET", "/api/modbus/writes", get_writes);
}
