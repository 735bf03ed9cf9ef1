// The models' clock: CLOCK_MONOTONIC, counted from the first time stamp taken.
#include "sim/seam/uptime.h"

#include <ctime>

int64_t sim_now_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double sim_uptime_ms(int64_t now_ns) {
    static const int64_t start_ns = sim_now_ns();
    return static_cast<double>(now_ns - start_ns) / 1e6;
}
