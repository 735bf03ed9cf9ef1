// Waits and periods for the integration tests: the board's start-up seen through its first
// keep-alive, and the gaps between events a model recorded with its own time stamps.
#pragma once

#include "tests/support/sim_process.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

struct Gaps {
    std::vector<double> ms; // between each event and the one before it
    double min = 0, median = 0, max = 0;
    std::string text; // every gap, for the failure messages
};

// The gaps between consecutive time stamps (milliseconds, oldest first).
inline Gaps gaps_between(const std::vector<double> &times_ms) {
    Gaps g;
    for (size_t i = 1; i < times_ms.size(); ++i)
        g.ms.push_back(times_ms[i] - times_ms[i - 1]);
    if (g.ms.empty()) return g;
    std::vector<double> sorted = g.ms;
    std::sort(sorted.begin(), sorted.end());
    g.min = sorted.front();
    g.max = sorted.back();
    g.median = sorted[sorted.size() / 2];
    g.text = "gaps (ms):";
    for (double gap : g.ms) {
        char number[32];
        std::snprintf(number, sizeof number, " %.1f", gap);
        g.text += number;
    }
    return g;
}

// True once the supervision loop has fed the watchdog: start-up is over, the half-second timer runs
// and its counters were cleared.
inline bool wait_for_supervision_loop(SimProcess &sim, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return sim.get("/api/watchdog")["keepalives"].get<uint64_t>() >= 1; }, timeout);
}
