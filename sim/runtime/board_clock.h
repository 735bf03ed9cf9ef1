// The simulated board's wall clock: host time plus an offset, so setting it never touches the host.
#pragma once

#include <cstdint>

// The board clock's lead over the host clock, in nanoseconds.
int64_t sim_clock_offset_ns();
void sim_clock_set_offset_ns(int64_t offset);
void sim_clock_reset();
