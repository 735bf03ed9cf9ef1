// Time stamps of the simulated board's models: the host's monotonic clock, and the same as
// milliseconds since ioboard-sim started, the one origin of every time the control interface shows.
#pragma once

#include <cstdint>

int64_t sim_now_ns();
// Milliseconds from the process's start to `now_ns` (a sim_now_ns() value), or to now.
double sim_uptime_ms(int64_t now_ns);
double sim_uptime_ms();
