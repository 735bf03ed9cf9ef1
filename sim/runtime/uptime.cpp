// The models' clock: CLOCK_MONOTONIC, counted from the process's start.
#include "sim/runtime/uptime.h"

#include <ctime>

namespace {

int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Taken while the process starts, before main, so that no time stamp comes before it.
const int64_t start_ns = monotonic_ns();

} // namespace

int64_t sim_now_ns() {
    return monotonic_ns();
}

double sim_uptime_ms(int64_t now_ns) {
    return static_cast<double>(now_ns - start_ns) / 1e6;
}

double sim_uptime_ms() {
    return sim_uptime_ms(sim_now_ns());
}
