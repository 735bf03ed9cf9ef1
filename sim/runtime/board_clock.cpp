// The board clock: board time as a line through one anchor (a host time, the board time then, the
// speed since), the wall clock's shift from it, the wake of the threads that wait on it, and the
// board timers it re-arms when the speed changes.
#include "sim/runtime/board_clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t NS_PER_S = 1'000'000'000;

int64_t host_clock_ns(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

int64_t to_ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

struct timespec to_timespec(int64_t ns) {
    if (ns < 0) ns = 0;
    return {static_cast<time_t>(ns / NS_PER_S), static_cast<long>(ns % NS_PER_S)};
}

// The anchor, read without a lock: a sequence count that is odd while a writer changes it. Board
// time is anchor_board + (host - anchor_host) * speed; at the start both anchors are 0 and the speed
// 1, so board time is the host's monotonic time.
std::atomic<uint32_t> anchor_sequence{0};
std::atomic<int64_t> anchor_host{0};
std::atomic<int64_t> anchor_board{0};
std::atomic<int64_t> speed_milli{SIM_CLOCK_MILLI};
std::mutex anchor_mutex; // one writer at a time

// The board wall clock's lead over the host's, less what board time has gained on host time.
std::atomic<int64_t> offset_ns{0};

struct Anchor {
    int64_t host, board, speed;
};

Anchor anchor() {
    for (;;) {
        const uint32_t before = anchor_sequence.load(std::memory_order_acquire);
        if (before & 1u) continue;
        // Acquire loads keep the second look at the count after them; a writer's release stores
        // carry its odd count along.
        const Anchor a = {anchor_host.load(std::memory_order_acquire),
                          anchor_board.load(std::memory_order_acquire),
                          speed_milli.load(std::memory_order_acquire)};
        if (anchor_sequence.load(std::memory_order_relaxed) == before) return a;
    }
}

// value * multiplier / divisor (both positive), rounded toward zero or, with `up`, away from it,
// without the overflow of the product (32-bit boards have no 128-bit integers); saturates.
int64_t scaled(int64_t value, int64_t multiplier, int64_t divisor, bool up = false) {
    if (value < 0) return -scaled(-value, multiplier, divisor, up);
    const int64_t whole = value / divisor, rest = value % divisor;
    int64_t product;
    if (__builtin_mul_overflow(whole, multiplier, &product)) return INT64_MAX;
    // rest < divisor, and both factors are below 2^31: their product fits.
    const int64_t part = (rest * multiplier + (up ? divisor - 1 : 0)) / divisor;
    return product > INT64_MAX - part ? INT64_MAX : product + part;
}

int64_t board_at(const Anchor &a, int64_t host) {
    return a.board + scaled(host - a.host, a.speed, SIM_CLOCK_MILLI);
}

// Host nanoseconds for `board_ns` at `speed`, rounded up so that a wait never ends early.
int64_t host_for(int64_t board_ns, int64_t speed) {
    if (board_ns <= 0) return 0;
    return scaled(board_ns, SIM_CLOCK_MILLI, speed, true);
}

// The wake of a change of speed: one eventfd in every wait, made before main above the descriptor
// numbers the board program uses (so that the simulated board hands out the same numbers as the
// board). A change counts a generation on, makes the eventfd readable, waits until every wait that
// planned in the old generation has woken, and makes it quiet again; a wait that plans after the
// count uses the new speed.
std::mutex wake_mutex; // one change at a time
std::atomic<uint32_t> generation{0};
std::atomic<int> planning[2]; // waits between their plan and their wake, by generation's parity
int wake_fd = -1;

bool make_wake_fd() {
    struct rlimit limit;
    const rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    const int above = soft >= 1024 || soft == RLIM_INFINITY ? 512 : static_cast<int>(soft / 2);
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    wake_fd = fcntl(fd, F_DUPFD_CLOEXEC, above);
    close(fd);
    return wake_fd >= 0;
}
[[maybe_unused]] const bool wake_fd_made = make_wake_fd();

void wake_all() {
    std::lock_guard lock(wake_mutex);
    const uint32_t old = generation.fetch_add(1);
    const uint64_t one = 1;
    if (wake_fd < 0 || write(wake_fd, &one, sizeof one) < 0) return;
    while (planning[old & 1u].load() != 0)
        sched_yield();
    uint64_t count;
    if (read(wake_fd, &count, sizeof count) < 0) {}
}

// Enters a plan: the generation it is made in, counted until leave_plan.
uint32_t enter_plan() {
    for (;;) {
        const uint32_t g = generation.load();
        planning[g & 1u].fetch_add(1);
        if (generation.load() == g) return g;
        planning[g & 1u].fetch_sub(1);
    }
}

void leave_plan(uint32_t g) {
    planning[g & 1u].fetch_sub(1);
}

// The armed board timers and their board periods.
constexpr int MAX_TIMERS = 16;
struct BoardTimer {
    bool used;
    timer_t id;
    struct itimerspec board; // as last armed
};
std::mutex timers_mutex;
BoardTimer timers[MAX_TIMERS];

struct itimerspec to_host(const struct itimerspec &board, int64_t speed) {
    // A value that is not zero stays not zero: zero would disarm.
    const auto scale = [speed](const struct timespec &t) {
        const int64_t ns = to_ns(t);
        return ns == 0 ? t : to_timespec(std::max<int64_t>(host_for(ns, speed), 1));
    };
    return {scale(board.it_interval), scale(board.it_value)};
}

struct itimerspec to_board(const struct itimerspec &host, int64_t speed) {
    const auto scale = [speed](const struct timespec &t) {
        return to_timespec(scaled(to_ns(t), speed, SIM_CLOCK_MILLI));
    };
    return {scale(host.it_interval), scale(host.it_value)};
}

// Re-arms every armed timer at the new speed: what was left of its present period, and its period.
void rearm_timers(int64_t old_speed, int64_t new_speed) {
    std::lock_guard lock(timers_mutex);
    for (BoardTimer &timer : timers) {
        if (!timer.used) continue;
        struct itimerspec left;
        if (timer_gettime(timer.id, &left) != 0 || to_ns(left.it_value) == 0) continue;
        struct itimerspec board = to_board(left, old_speed);
        board.it_interval = timer.board.it_interval;
        const struct itimerspec host = to_host(board, new_speed);
        timer_settime(timer.id, 0, &host, nullptr);
    }
}

} // namespace

int64_t sim_clock_now_ns() {
    return board_at(anchor(), host_clock_ns(CLOCK_MONOTONIC));
}

int64_t sim_clock_realtime_ns() {
    const int64_t gained = sim_clock_now_ns() - host_clock_ns(CLOCK_MONOTONIC);
    return host_clock_ns(CLOCK_REALTIME) + offset_ns.load() + gained;
}

void sim_clock_set_realtime_ns(int64_t when) {
    const int64_t gained = sim_clock_now_ns() - host_clock_ns(CLOCK_MONOTONIC);
    offset_ns.store(when - host_clock_ns(CLOCK_REALTIME) - gained);
}

int64_t sim_clock_offset_ns() {
    return offset_ns.load();
}

void sim_clock_set_offset_ns(int64_t offset) {
    offset_ns.store(offset);
}

int64_t sim_clock_speed_milli() {
    return speed_milli.load(std::memory_order_relaxed);
}

bool sim_clock_set_speed_milli(int64_t speed) {
    if (speed < SIM_CLOCK_SPEED_MIN_MILLI || speed > SIM_CLOCK_SPEED_MAX_MILLI) return false;
    int64_t old_speed;
    {
        std::lock_guard lock(anchor_mutex);
        const int64_t host = host_clock_ns(CLOCK_MONOTONIC);
        const Anchor before = anchor();
        old_speed = before.speed;
        anchor_sequence.fetch_add(1, std::memory_order_acq_rel);
        anchor_board.store(board_at(before, host), std::memory_order_release);
        anchor_host.store(host, std::memory_order_release);
        speed_milli.store(speed, std::memory_order_release);
        anchor_sequence.fetch_add(1, std::memory_order_release);
        if (old_speed != speed) rearm_timers(old_speed, speed);
    }
    if (old_speed != speed) wake_all();
    return true;
}

void sim_clock_reset() {
    {
        std::lock_guard lock(anchor_mutex);
        anchor_sequence.fetch_add(1, std::memory_order_acq_rel);
        anchor_board.store(0, std::memory_order_release);
        anchor_host.store(0, std::memory_order_release);
        speed_milli.store(SIM_CLOCK_MILLI, std::memory_order_release);
        anchor_sequence.fetch_add(1, std::memory_order_release);
        std::lock_guard timers_lock(timers_mutex);
        for (BoardTimer &timer : timers)
            timer.used = false;
    }
    offset_ns.store(0);
    wake_all();
}

int64_t sim_clock_host_ns(int64_t board_ns) {
    return host_for(board_ns, sim_clock_speed_milli());
}

int sim_clock_poll_until(struct pollfd *fds, nfds_t count, const int64_t *deadline_ns, const sigset_t *mask) {
    constexpr nfds_t ON_STACK = 16;
    struct pollfd stack_set[ON_STACK];
    std::vector<struct pollfd> heap_set;
    struct pollfd *all = stack_set;
    if (count + 1 > ON_STACK) {
        heap_set.resize(count + 1);
        all = heap_set.data();
    }
    if (count > 0) std::memcpy(all, fds, count * sizeof *fds);
    all[count] = {wake_fd, POLLIN, 0};
    for (;;) {
        const uint32_t g = enter_plan();
        struct timespec timeout;
        bool last = false;
        if (deadline_ns != nullptr) {
            const int64_t left = *deadline_ns - sim_clock_now_ns();
            last = left <= 0;
            timeout = to_timespec(sim_clock_host_ns(left));
        }
        int ready = ppoll(all, count + 1, deadline_ns != nullptr ? &timeout : nullptr, mask);
        leave_plan(g);
        if (ready < 0) return -1;
        if (all[count].revents != 0) {
            all[count].revents = 0; // the change's to make quiet, once every wait has seen it
            --ready;
        }
        if (ready > 0 || last) {
            for (nfds_t i = 0; i < count; ++i)
                fds[i].revents = all[i].revents;
            return ready;
        }
    }
}

int sim_clock_sleep_until(int64_t deadline_ns) {
    return sim_clock_poll_until(nullptr, 0, &deadline_ns, nullptr) < 0 ? -1 : 0;
}

int sim_clock_timer_settime(timer_t timer, const struct itimerspec &board_value, struct itimerspec *old) {
    // The speed cannot change between the arming and the record, which a change re-arms from.
    std::lock_guard anchor_lock(anchor_mutex);
    std::lock_guard lock(timers_mutex);
    const int64_t speed = sim_clock_speed_milli();
    const struct itimerspec host = to_host(board_value, speed);
    struct itimerspec old_host;
    if (timer_settime(timer, 0, &host, &old_host) != 0) return -1;
    if (old != nullptr) *old = to_board(old_host, speed);
    BoardTimer *slot = nullptr;
    for (BoardTimer &t : timers)
        if (t.used && t.id == timer) slot = &t;
    for (BoardTimer &t : timers)
        if (slot == nullptr && !t.used) slot = &t;
    // More timers than the table holds keep the speed they were armed at.
    if (slot != nullptr) *slot = {true, timer, board_value};
    return 0;
}

void sim_clock_timer_forget(timer_t timer) {
    std::lock_guard lock(timers_mutex);
    for (BoardTimer &t : timers)
        if (t.used && t.id == timer) t.used = false;
}
