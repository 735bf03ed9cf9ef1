// The simulated board's clock: board time runs at a ratio (the speed) to the host's monotonic clock,
// and the board's wall clock is board time plus an offset, so setting it never touches the host.
// Every wait of the board program and of the device models is planned on it: a wait of T board
// seconds takes T / speed host seconds, and a change of speed wakes every waiter to plan again.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <poll.h>

constexpr int64_t SIM_CLOCK_MILLI = 1000;               // speeds are kept in thousandths
constexpr int64_t SIM_CLOCK_SPEED_MIN_MILLI = 10;       // 0.01
constexpr int64_t SIM_CLOCK_SPEED_MAX_MILLI = 10000000; // 10000
// The highest ratio at which the board's timed behaviour was measured to hold (README), which a
// jump ahead runs at.
constexpr int64_t SIM_CLOCK_SPEED_JUMP_MILLI = 100000; // 100

// Board time: the board's CLOCK_MONOTONIC, in nanoseconds. At speed 1 from the start it is the host's.
int64_t sim_clock_now_ns();
// The board's CLOCK_REALTIME, in nanoseconds since the epoch.
int64_t sim_clock_realtime_ns();

// Sets the board's wall clock to `when` (nanoseconds since the epoch) now.
void sim_clock_set_realtime_ns(int64_t when);
// The board wall clock's lead over the host's as set, less what board time has gained on host time
// at speeds other than 1 (at speed 1 throughout, the whole lead); setting it.
int64_t sim_clock_offset_ns();
void sim_clock_set_offset_ns(int64_t offset);

// The ratio of board time to host time, in thousandths (1000: real time). Setting it keeps board
// time continuous, re-plans the armed board timers and wakes every waiter; false (nothing changed)
// outside SIM_CLOCK_SPEED_MIN_MILLI..SIM_CLOCK_SPEED_MAX_MILLI.
int64_t sim_clock_speed_milli();
bool sim_clock_set_speed_milli(int64_t speed_milli);

// For tests: the clock as at the start, board time the host's again, speed 1, no offset and no
// registered timers.
void sim_clock_reset();

// Host nanoseconds that `board_ns` of board time take at the present speed, rounded up.
int64_t sim_clock_host_ns(int64_t board_ns);

// ppoll(2) with a deadline in board time (null: none) and its signal mask: the number of ready descriptors, 0
// once the deadline has passed, -1 with errno (EINTR when a signal came). A change of speed wakes the wait,
// which then goes on at the new speed.
int sim_clock_poll_until(struct pollfd *fds, nfds_t count, const int64_t *deadline_ns, const sigset_t *mask);
// Sleeps until board time `deadline_ns`: 0, or -1 with EINTR when a signal cut it short.
int sim_clock_sleep_until(int64_t deadline_ns);

// The board's timers (POSIX timers whose periods are board time): registered when armed, so that a
// change of speed re-arms them at the new speed. 0, or -1 with errno.
int sim_clock_timer_settime(timer_t timer, const struct itimerspec &board_value, struct itimerspec *old);
void sim_clock_timer_forget(timer_t timer);
