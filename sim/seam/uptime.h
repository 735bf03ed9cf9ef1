// Time stamps of the simulated board's models: the host's monotonic clock, and the same as
// milliseconds since the sim started, as the control interface shows them.
#pragma once

#include <cstdint>

int64_t sim_now_ns();
double sim_uptime_ms(int64_t now_ns);
