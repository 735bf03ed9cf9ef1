// The stop request: a flag for the loops' passes and an eventfd for their waits.
#include "core/stop.h"

#include "core/monotonic.h"
#include "platform/board.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<bool> requested{false};

} // namespace

int stop_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

bool stop_requested() {
    return requested.load(std::memory_order_acquire);
}

void stop_request() {
    requested.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (stop_fd() >= 0 && write(stop_fd(), &one, sizeof one) < 0) {}
}

bool stop_wait_us(int64_t microseconds) {
    const int64_t deadline_ns = monotonic_ns() + microseconds * 1000;
    struct pollfd stop = {stop_fd(), POLLIN, 0};
    while (!stop_requested()) {
        const int64_t left_ns = deadline_ns - monotonic_ns();
        if (left_ns <= 0) return false;
        const struct timespec left = {static_cast<time_t>(left_ns / 1'000'000'000),
                                      static_cast<long>(left_ns % 1'000'000'000)};
        board_ppoll(&stop, 1, &left, nullptr); // a signal's EINTR waits out the rest
    }
    return true;
}

void stop_clear() {
    uint64_t count;
    if (stop_fd() >= 0 && read(stop_fd(), &count, sizeof count) < 0) {}
    requested.store(false, std::memory_order_release);
}
