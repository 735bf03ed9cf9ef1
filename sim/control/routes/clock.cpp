// /api/clock: the board clock (host time plus the offset the board set, at the board clock's speed),
// its speed, and jumps ahead by a duration at the jump speed.
#include "core/stop.h"
#include "platform/board.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/runtime/board_clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <string>

namespace {

using nlohmann::json;

constexpr int64_t NS_PER_S = 1'000'000'000;
constexpr double ADVANCE_MAX_S = 366.0 * 86400; // a year and a day

// One jump at a time, so that the other serving thread stays free for the rest of the interface.
std::mutex advance_mutex;
std::atomic<int64_t> advancing_until_ns{0}; // board time the running jump ends at; 0 for none

json clock_json() {
    struct timespec now;
    board_time(&now);
    json body = state_clock_json(now);
    body["speed"] = static_cast<double>(sim_clock_speed_milli()) / SIM_CLOCK_MILLI;
    body["board_s"] = static_cast<double>(sim_clock_now_ns()) / 1e9;
    const int64_t until = advancing_until_ns.load();
    body["advancing_s"] =
        until == 0 ? 0.0 : std::max(0.0, static_cast<double>(until - sim_clock_now_ns()) / 1e9);
    return body;
}

void get_clock(const HttpRequest &, HttpResponse &res) {
    http_reply(res, clock_json());
}

// "24h", "90m", "30s", "2d", "1.5h" or a number of seconds: the seconds, or -1 when it is none of them.
double duration_s(const json &value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return -1;
    const std::string text = value.get<std::string>();
    if (text.empty() || text.size() > 24) return -1;
    const size_t digits = strspn(text.c_str(), "0123456789.");
    if (digits == 0 || digits + 1 != text.size() || text.find('.') != text.rfind('.')) return -1;
    double unit;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    default:
        return -1;
    }
    return std::strtod(text.substr(0, digits).c_str(), nullptr) * unit;
}

// Runs the board clock to `until` at the jump speed at least; the speed before comes back after,
// unless someone set another meanwhile. False when the sim stopped first.
bool advance_to(int64_t until) {
    const int64_t before = sim_clock_speed_milli();
    const int64_t jump = std::max(before, SIM_CLOCK_SPEED_JUMP_MILLI);
    sim_clock_set_speed_milli(jump);
    advancing_until_ns.store(until);
    bool stopped = false;
    for (;;) {
        struct pollfd stop = {stop_fd(), POLLIN, 0};
        const int ready = sim_clock_poll_until(&stop, 1, &until, nullptr);
        if (ready > 0 || stop_requested()) {
            stopped = true;
            break;
        }
        if (ready == 0) break;
    }
    advancing_until_ns.store(0);
    if (sim_clock_speed_milli() == jump) sim_clock_set_speed_milli(before);
    return !stopped;
}

void put_clock(const HttpRequest &req, HttpResponse &res) {
    json body;
    if (!http_body(req, res, body) || !http_only_known(res, body, {"speed", "advance"})) return;
    if (!body.contains("speed") && !body.contains("advance"))
        return http_error(res, 400, "give 'speed' (board seconds per second) or 'advance' (\"24h\")");
    int64_t speed = 0;
    if (body.contains("speed")) {
        const double low = static_cast<double>(SIM_CLOCK_SPEED_MIN_MILLI) / SIM_CLOCK_MILLI;
        const double high = static_cast<double>(SIM_CLOCK_SPEED_MAX_MILLI) / SIM_CLOCK_MILLI;
        if (!body["speed"].is_number() || !(body["speed"].get<double>() >= low) ||
            !(body["speed"].get<double>() <= high))
            return http_error(res, 400,
                              "'speed' is a number from " + std::to_string(low).substr(0, 4) + " to " +
                                  std::to_string(static_cast<int>(high)));
        speed = std::max<int64_t>(std::llround(body["speed"].get<double>() * SIM_CLOCK_MILLI),
                                  SIM_CLOCK_SPEED_MIN_MILLI);
    }
    double advance = 0;
    if (body.contains("advance")) {
        advance = duration_s(body["advance"]);
        if (!(advance > 0) || advance > ADVANCE_MAX_S)
            return http_error(
                res, 400,
                "'advance' is a duration up to 366d: a number and s, m, h or d (\"24h\"), or seconds");
    }
    if (router_checked_only(req, res)) return;
    if (speed != 0) sim_clock_set_speed_milli(speed);
    if (advance > 0) {
        std::unique_lock lock(advance_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return http_error(res, 409, "the clock is advancing already");
        const int64_t until = sim_clock_now_ns() + static_cast<int64_t>(std::ceil(advance * NS_PER_S));
        if (!advance_to(until)) return http_error(res, 503, "the sim is stopping");
    }
    http_reply(res, clock_json());
}

} // namespace

void routes_clock() {
    router_add("GET", "/api/clock", get_clock);
    router_add("PUT", "/api/clock", put_clock);
}
