// GET /api/rtc: the last time the board set into its RTC.
#include "sim/chips/rtc.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

namespace {

using nlohmann::json;

json rtc_json(const struct rtc_time &t) {
    return {{"year", t.tm_year},    {"month", t.tm_mon},    {"day", t.tm_mday},
            {"hour", t.tm_hour},    {"minute", t.tm_min},   {"second", t.tm_sec},
            {"weekday", t.tm_wday}, {"yearday", t.tm_yday}, {"isdst", t.tm_isdst}};
}

void get_rtc(const HttpRequest &, HttpResponse &res) {
    const SimRtcState s = sim_rtc_state();
    http_reply(res, {{"set", s.set}, {"sets", s.sets}, {"last", s.set ? rtc_json(s.last) : json(nullptr)}});
}

} // namespace

void routes_rtc() {
    router_add("GET", "/api/rtc", get_rtc);
}
