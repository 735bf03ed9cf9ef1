// The monotonic clock in nanoseconds, the one time base of the board's waits and deadlines.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC now, in nanoseconds; never fails on Linux.
int64_t monotonic_ns();
