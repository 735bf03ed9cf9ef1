// Model of the hardware watchdog /dev/watchdog: counts keep-alives and bites when they stop.
#pragma once

#include "sim/chips/traffic_log.h"

#include <cstdint>

struct SimWatchdogState {
    bool open;
    uint64_t keepalives;
    int timeout_s;
    uint64_t bites;
    SimLog<int64_t, 64> keepalive_times; // sim_now_ns() of each keep-alive
};

// Registers the device. A timeout of 0 never bites.
void sim_watchdog_install(int timeout_s);

// Called by the supervisor when the watchdog bites; the default is to do nothing but count.
void sim_watchdog_on_bite(void (*reset)());

// Called on the keeping thread after each keep-alive, with its sim_now_ns(): the board feeds the
// watchdog at the end of each supervision pass, so this marks the passes. Set before the board runs.
void sim_watchdog_on_keepalive(void (*listener)(int64_t now_ns));

// Checks for a bite (the supervisor thread calls this a few times a second).
void sim_watchdog_check();

SimWatchdogState sim_watchdog_state();
