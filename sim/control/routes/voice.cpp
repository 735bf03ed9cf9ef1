// GET /api/voice: the frames the voice module heard on its RS-485 line.
#include "sim/modules/voice_module.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/runtime/uptime.h"

namespace {

using nlohmann::json;

void get_voice(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    json frames = json::array();
    control_log_select(
        sim_voice_frames(sim_now_ns()), query, [](size_t, const SimVoiceFrame &f) { return f.seq; },
        [&](uint64_t, const SimVoiceFrame &f) {
            frames.push_back({{"seq", f.seq},
                              {"t_ms", sim_uptime_ms(f.start_ns)},
                              {"end_ms", sim_uptime_ms(f.end_ns)},
                              {"length", f.length},
                              {"bytes", http_hex(f.bytes.data(), f.bytes.size())},
                              {"valid", f.valid}});
        });
    http_reply(res, {{"frames", frames}});
}

} // namespace

void routes_voice() {
    router_add("GET", "/api/voice", get_voice);
}
