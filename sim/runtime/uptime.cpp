// The models' clock: board time, counted from the process's start.
#include "sim/runtime/uptime.h"

#include "sim/runtime/board_clock.h"

namespace {

// Taken while the process starts, before main, so that no time stamp comes before it.
const int64_t start_ns = sim_clock_now_ns();

} // namespace

int64_t sim_now_ns() {
    return sim_clock_now_ns();
}

double sim_uptime_ms(int64_t now_ns) {
    return static_cast<double>(now_ns - start_ns) / 1e6;
}

double sim_uptime_ms() {
    return sim_uptime_ms(sim_now_ns());
}
