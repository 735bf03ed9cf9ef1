// The monotonic clock in nanoseconds.
#include "core/monotonic.h"

#include "platform/board.h"

#include <ctime>

int64_t monotonic_ns() {
    struct timespec now;
    board_clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
