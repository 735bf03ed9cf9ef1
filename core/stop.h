// The one stop request of the process: an eventfd that every service loop's wait also watches, and
// the loops' paced waits that end on it. Nothing on the board requests it; ioboard-sim does when it
// is told to stop.
#pragma once

#include <cstdint>

// The descriptor that becomes readable, and stays readable, once a stop is requested; -1 when no
// eventfd could be had (the loops then still see stop_requested at their next pass).
int stop_fd();

// True once a stop is requested.
bool stop_requested();

// Requests the stop: every wait on stop_fd returns, every stop_wait_us ends. Safe from any thread.
void stop_request();

// Waits `microseconds`, resumed after signals, or until a stop is requested: true when one is.
// For the pace of a loop; a device's own timing (core/pause.h) is never cut short. 64 bits, since a
// long holds only 2147 s of microseconds on the board.
bool stop_wait_us(int64_t microseconds);

// Takes the request back, so that one process can start and stop the loops again (for tests).
void stop_clear();
