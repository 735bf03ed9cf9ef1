// The one wait of the tests: polls a condition until it holds or a time-out passes. The time-out is
// a bound on correctness, never a measured window; the test waits for the event, not for the bound.
#pragma once

#include <chrono>
#include <thread>

// Polls `condition` every `period` until it holds (true) or `timeout` has passed (false); the
// condition is tried once more at the deadline, so a slow poll cannot miss its last chance.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(period);
    }
}
