// board_time and board_set_time on the simulated board.
#include "sim/seam/board_clock.h"

#include "platform/board.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

constexpr int64_t NS_PER_S = 1000000000;
// Linux refuses to set the clock past its 64-bit nanosecond range less 30 years of uptime (2232).
constexpr int64_t SETTABLE_SECONDS_MAX = INT64_MAX / NS_PER_S - 30 * 31536000LL;
std::atomic<int64_t> offset_ns{0};

int64_t to_ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

} // namespace

int64_t sim_clock_offset_ns() {
    return offset_ns.load();
}
void sim_clock_reset() {
    offset_ns.store(0);
}

int board_time(struct timespec *now) {
    struct timespec host;
    if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
    const int64_t board = to_ns(host) + offset_ns.load();
    now->tv_sec = static_cast<time_t>(board / NS_PER_S);
    now->tv_nsec = static_cast<long>(board % NS_PER_S);
    return 0;
}

int board_set_time(const struct timespec *when) {
    if (when == nullptr || when->tv_nsec < 0 || when->tv_nsec >= NS_PER_S || when->tv_sec < 0 ||
        when->tv_sec >= SETTABLE_SECONDS_MAX) {
        errno = EINVAL;
        return -1;
    }
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    offset_ns.store(to_ns(*when) - to_ns(host));
    return 0;
}
