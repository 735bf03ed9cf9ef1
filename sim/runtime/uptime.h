// Time stamps of the simulated board's models: board time (sim/runtime/board_clock.h), and the same as
// milliseconds since ioboard-sim started, the one origin of every time the control interface shows.
#pragma once

#include <chrono>
#include <cstdint>

int64_t sim_now_ns();
// Milliseconds from the process's start to `now_ns` (a sim_now_ns() value), or to now.
double sim_uptime_ms(int64_t now_ns);
double sim_uptime_ms();

// Board time as a std::chrono clock, for the models that keep time points. A wait for one of its
// time points goes through sim/runtime/board_clock.h (a condition variable would wait host time).
struct SimBoardClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SimBoardClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(duration(sim_now_ns())); }
};
