// /api/oled: the OLED panel, its controller state and RAM, and its picture as a PNG image.
#include "sim/chips/ssd1306.h"
#include "sim/control/assets/png.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/runtime/uptime.h"

namespace {

using nlohmann::json;

constexpr uint32_t DEFAULT_SCALE = 4;

const char *addressing_name(uint8_t mode) {
    return mode == SIM_OLED_HORIZONTAL ? "horizontal" : mode == SIM_OLED_VERTICAL ? "vertical" : "page";
}

json oled_json(const SimOledState &s, const ControlLogQuery &query) {
    json page_selects = json::array();
    control_log_each(s.page_selects, query, [&](uint64_t n, const SimOledPageSelect &p) {
        page_selects.push_back({{"n", n}, {"t_ms", sim_uptime_ms(p.time_ns)}, {"page", p.page}});
    });
    return {{"display_on", s.display_on},
            {"inverse", s.inverse},
            {"entire_on", s.entire_on},
            {"charge_pump", s.charge_pump},
            {"contrast", s.contrast},
            {"addressing", addressing_name(s.addressing)},
            {"page", s.page},
            {"column", s.column},
            {"column_window", {s.column_start, s.column_end}},
            {"page_window", {s.page_start, s.page_end}},
            {"start_line", s.start_line},
            {"display_offset", s.display_offset},
            {"multiplex", s.multiplex},
            {"segment_remap", s.segment_remap},
            {"com_reversed", s.com_reversed},
            {"com_pins", s.com_pins},
            {"clock_divide", s.clock_divide},
            {"precharge", s.precharge},
            {"vcomh", s.vcomh},
            {"scrolling", s.scrolling},
            {"in_reset", s.in_reset},
            {"resets", s.resets},
            {"last_reset_low_us", s.last_reset_low_us},
            {"pages", s.ram},
            {"data_bytes", s.data_bytes},
            {"commands", s.commands},
            {"commands_dropped", s.commands_dropped},
            {"page_selects", {{"total", s.page_selects.total}, {"recent", page_selects}}},
            {"faults", s.faults},
            {"refused", s.refused}};
}

void get_oled(const HttpRequest &req, HttpResponse &res) {
    ControlLogQuery query;
    if (!control_log_query(req, res, query)) return;
    http_reply(res, oled_json(sim_ssd1306_state(), query));
}

void get_oled_png(const HttpRequest &req, HttpResponse &res) {
    uint32_t scale = DEFAULT_SCALE;
    if (http_has_param(req, "scale")) {
        const std::string text = http_param(req, "scale");
        if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(text) < 1 || std::stoul(text) > CONTROL_PNG_MAX_SCALE)
            return http_error(res, 400, "'scale' is 1.." + std::to_string(CONTROL_PNG_MAX_SCALE));
        scale = static_cast<uint32_t>(std::stoul(text));
    }
    const SimOledPicture picture = sim_ssd1306_picture(sim_ssd1306_state());
    const std::string png = control_png_grey(picture.data(), SIM_OLED_COLUMNS, SIM_OLED_ROWS, scale);
    if (png.empty()) return http_error(res, 500, "the picture could not be encoded");
    http_set_header(res, "Cache-Control", "no-store");
    res.content_type = "image/png";
    res.body = png;
}

void delete_oled_log(const HttpRequest &req, HttpResponse &res) {
    if (router_checked_only(req, res)) return;
    sim_ssd1306_clear_log();
    http_reply(res, oled_json(sim_ssd1306_state(), {}));
}

} // namespace

void routes_oled() {
    router_add("GET", "/api/oled", get_oled);
    router_add("GET", "/api/oled.png", get_oled_png);
    router_add("DELETE", "/api/oled/log", delete_oled_log);
}
