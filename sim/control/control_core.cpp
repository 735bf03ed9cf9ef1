// Control routes of the board itself: any register by reference number, watchdog, RTC, clock.
#include "core/regmap.h"
#include "platform/board.h"
#include "sim/chips/rtc.h"
#include "sim/chips/watchdog.h"
#include "sim/control/control.h"
#include "sim/seam/board_clock.h"
#include "sim/seam/uptime.h"

#include <bit>
#include <cmath>
#include <ctime>

namespace {

using nlohmann::json;

bool parse_ref(const httplib::Request &req, httplib::Response &res, uint16_t &ref) {
    if (!regmap_is_bound()) {
        control_error(res, 503, "the board program has not mapped its FRAM yet");
        return false;
    }
    const std::string &text = req.matches[1];
    if (text.size() > 5 || std::stoul(text) > 65535) {
        control_error(res, 400, "a reference number is 0..65535");
        return false;
    }
    ref = static_cast<uint16_t>(std::stoul(text));
    return true;
}

json read_value(uint16_t ref, const std::string &as) {
    if (as == "u32") return ref_read32(ref, LOW_WORD_FIRST);
    if (as == "float") {
        const float value = std::bit_cast<float>(ref_read32(ref, LOW_WORD_FIRST));
        return std::isfinite(value) ? json(value) : json(nullptr);
    }
    return ref_read(ref);
}

void get_registers(const httplib::Request &req, httplib::Response &res) {
    uint16_t ref;
    if (!parse_ref(req, res, ref)) return;
    const std::string as = req.has_param("as") ? req.get_param_value("as") : "u16";
    if (as != "u16" && as != "u32" && as != "float")
        return control_error(res, 400, "'as' is u16, u32 or float");
    if (!req.has_param("count")) return control_reply(res, {{"ref", ref}, {"value", read_value(ref, as)}});
    const std::string count_text = req.get_param_value("count");
    const int count = count_text.size() <= 4 && !count_text.empty() &&
                              count_text.find_first_not_of("0123456789") == std::string::npos
                          ? std::stoi(count_text)
                          : 0;
    if (count < 1 || count > 2000) return control_error(res, 400, "'count' is 1..2000");
    const int step = as == "u16" ? 1 : 2;
    json values = json::array();
    RegmapLock lock(regmap_mutex());
    for (int i = 0; i < count; ++i)
        values.push_back(read_value(static_cast<uint16_t>(ref + i * step), as));
    control_reply(res, {{"ref", ref}, {"values", values}});
}

void put_registers(const httplib::Request &req, httplib::Response &res) {
    uint16_t ref;
    json body;
    if (!parse_ref(req, res, ref) || !control_body(req, res, body)) return;
    RegmapLock lock(regmap_mutex());
    int64_t value;
    if (body.contains("value")) {
        if (!control_int(res, body, "value", 0, 65535, value)) return;
        ref_write(ref, static_cast<uint16_t>(value));
    } else if (body.contains("u32")) {
        if (!control_int(res, body, "u32", 0, 0xFFFFFFFF, value)) return;
        ref_write32(ref, static_cast<uint32_t>(value), LOW_WORD_FIRST);
    } else if (body.contains("float")) {
        if (!body["float"].is_number()) return control_error(res, 400, "'float' must be a number");
        ref_write32(ref, std::bit_cast<uint32_t>(body["float"].get<float>()), LOW_WORD_FIRST);
    } else if (body.contains("values")) {
        const json &values = body["values"];
        if (!values.is_array() || values.empty() || values.size() > 2000)
            return control_error(res, 400, "'values' must be an array of 1..2000 numbers");
        for (const json &v : values)
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 65535)
                return control_error(res, 400, "each of 'values' is an integer from 0 to 65535");
        for (size_t i = 0; i < values.size(); ++i)
            ref_write(static_cast<uint16_t>(ref + i), static_cast<uint16_t>(values[i].get<int64_t>()));
    } else {
        return control_error(res, 400, "give 'value', 'values', 'u32' or 'float'");
    }
    control_reply(res, {{"ref", ref}, {"ok", true}});
}

void get_status(const httplib::Request &, httplib::Response &res) {
    control_reply(res, {{"running", regmap_is_bound()}});
}

void get_watchdog(const httplib::Request &, httplib::Response &res) {
    const SimWatchdogState s = sim_watchdog_state();
    json times = json::array();
    for (int64_t t : s.keepalive_times.recent)
        times.push_back(sim_uptime_ms(t));
    control_reply(res, {{"open", s.open},
                        {"keepalives", s.keepalives},
                        {"keepalive_times_ms", times},
                        {"timeout_s", s.timeout_s},
                        {"bites", s.bites}});
}

json rtc_json(const struct rtc_time &t) {
    return {{"year", t.tm_year},    {"month", t.tm_mon},    {"day", t.tm_mday},
            {"hour", t.tm_hour},    {"minute", t.tm_min},   {"second", t.tm_sec},
            {"weekday", t.tm_wday}, {"yearday", t.tm_yday}, {"isdst", t.tm_isdst}};
}

void get_rtc(const httplib::Request &, httplib::Response &res) {
    const SimRtcState s = sim_rtc_state();
    control_reply(res,
                  {{"set", s.set}, {"sets", s.sets}, {"last", s.set ? rtc_json(s.last) : json(nullptr)}});
}

void get_clock(const httplib::Request &, httplib::Response &res) {
    struct timespec now;
    board_time(&now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    control_reply(res, {{"board_time", text},
                        {"unix", now.tv_sec},
                        {"offset_s", static_cast<double>(sim_clock_offset_ns()) / 1e9}});
}

} // namespace

void control_routes_core(httplib::Server &server) {
    control_document({"GET /api/status", "GET /api/registers/{ref}[?count=N&as=u16|u32|float]",
                      "PUT /api/registers/{ref} {value|values|u32|float}", "GET /api/watchdog",
                      "GET /api/rtc", "GET /api/clock"});
    server.Get(R"(/api/registers/(\d+))", get_registers);
    server.Put(R"(/api/registers/(\d+))", put_registers);
    server.Get("/api/status", get_status);
    server.Get("/api/watchdog", get_watchdog);
    server.Get("/api/rtc", get_rtc);
    server.Get("/api/clock", get_clock);
}
