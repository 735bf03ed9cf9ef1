// The monotonic clock in nanoseconds, the one time base of the board's waits and deadlines.
#pragma once

#include <cstdint>

// The board's CLOCK_MONOTONIC now (platform/board.h), in nanoseconds; never fails on Linux.
int64_t monotonic_ns();
