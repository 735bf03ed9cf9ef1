// The half-second timer: it blinks the heartbeat LEDs and, every second tick, publishes the four
// pulse counters (increment over the last second in 30081..30084, totals in 30085..30092).
#pragma once

#include "core/thread_timer.h"

#include <cstdint>

constexpr int IO_PULSE_COUNTERS = 4;

// The timer made by io_timer_start (null before, or when it could not be made).
extern ThreadTimer *half_second_timer;

// A copy of the timer's state.
struct IoTimerState {
    uint8_t heartbeat_state; // the LED level the next tick writes
    uint32_t tick_count;
    uint32_t counter_total[IO_PULSE_COUNTERS];
    uint32_t counter_increment[IO_PULSE_COUNTERS];
};
IoTimerState io_timer_state();

// One expiry of the timer (the value is not used).
void half_second_tick(union sigval value);

// Starts the timer (first tick 500 ms later), the LED driver, and clears the pulse counters.
void io_timer_start();

// Ends the timer after a tick in progress; half_second_timer is null afterwards.
void io_timer_stop();
