// The watchdog model: WDIOC_KEEPALIVE, WDIOC_SETTIMEOUT/GETTIMEOUT, keep-alive by write, and a bite
// when no keep-alive came for the timeout while the device is open.
#include "sim/chips/watchdog.h"

#include "sim/seam/devices.h"
#include "sim/runtime/uptime.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <linux/watchdog.h>
#include <mutex>

namespace {

using Clock = SimBoardClock; // the watchdog counts board time

std::mutex state_mutex;
SimWatchdogState state;
Clock::time_point last_keepalive;
void (*bite_action)() = nullptr;
void (*keepalive_listener)(int64_t now_ns) = nullptr;

void keepalive() {
    const int64_t now = sim_now_ns();
    {
        std::lock_guard lock(state_mutex);
        ++state.keepalives;
        last_keepalive = Clock::now();
        sim_log_add(state.keepalive_times, now);
    }
    if (keepalive_listener != nullptr) keepalive_listener(now);
}

int watchdog_open(SimOpenFile *, int) {
    std::lock_guard lock(state_mutex);
    if (state.open) return -EBUSY; // the real driver admits one opener
    state.open = true;
    last_keepalive = Clock::now();
    return 0;
}

void watchdog_close(SimOpenFile *) {
    std::lock_guard lock(state_mutex);
    state.open = false;
}

ssize_t watchdog_write(SimOpenFile *, const void *, size_t count) {
    keepalive();
    return static_cast<ssize_t>(count);
}

int watchdog_ioctl(SimOpenFile *, unsigned long request, void *arg) {
    switch (request) {
    case WDIOC_KEEPALIVE:
        keepalive();
        return 0;
    case WDIOC_SETTIMEOUT: {
        if (arg == nullptr) return -EFAULT;
        const int timeout = *static_cast<int *>(arg);
        if (timeout < 1) return -EINVAL;
        std::lock_guard lock(state_mutex);
        state.timeout_s = timeout;
        return 0;
    }
    case WDIOC_GETTIMEOUT: {
        if (arg == nullptr) return -EFAULT;
        std::lock_guard lock(state_mutex);
        *static_cast<int *>(arg) = state.timeout_s;
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

constexpr SimDevice watchdog_device = {"/dev/watchdog", watchdog_open,  nullptr,
                                       watchdog_write,  watchdog_ioctl, watchdog_close};

} // namespace

void sim_watchdog_install(int timeout_s) {
    {
        std::lock_guard lock(state_mutex);
        state = {false, 0, timeout_s, 0, {}};
    }
    sim_device_register(&watchdog_device);
}

void sim_watchdog_on_bite(void (*reset)()) {
    std::lock_guard lock(state_mutex);
    bite_action = reset;
}

void sim_watchdog_on_keepalive(void (*listener)(int64_t now_ns)) {
    keepalive_listener = listener;
}

void sim_watchdog_check() {
    void (*action)() = nullptr;
    {
        std::lock_guard lock(state_mutex);
        if (!state.open || state.timeout_s <= 0) return;
        if (Clock::now() - last_keepalive < std::chrono::seconds(state.timeout_s)) return;
        ++state.bites;
        state.open = false;
        action = bite_action;
        fprintf(stderr, "ioboard-sim: watchdog bit: no keep-alive for %d s\n", state.timeout_s);
    }
    if (action) action();
}

SimWatchdogState sim_watchdog_state() {
    std::lock_guard lock(state_mutex);
    return state;
}
