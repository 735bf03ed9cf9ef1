// The board clock's lead over the host clock: the one state behind board_time and board_set_time.
#include "sim/runtime/board_clock.h"

#include <atomic>

namespace {

std::atomic<int64_t> offset_ns{0};

} // namespace

int64_t sim_clock_offset_ns() {
    return offset_ns.load();
}

void sim_clock_set_offset_ns(int64_t offset) {
    offset_ns.store(offset);
}

void sim_clock_reset() {
    offset_ns.store(0);
}
