// The raw CAN socket on can0 and its frame primitives.
#include "can/can_link.h"

#include "core/log.h"
#include "core/monotonic.h"
#include "core/stop.h"
#include "platform/board.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <unistd.h>

std::atomic<int> can_socket{0};
std::atomic<int> can_open_count{0};

namespace {

// Opens and closes are whole: two users opening at once still make one socket.
std::mutex open_mutex;

} // namespace

int64_t can_clock_ms() {
    return monotonic_ns() / 1'000'000;
}

int can_open() {
    std::lock_guard lock(open_mutex);
    if (can_socket.load() > 0) {
        ++can_open_count;
        return 1;
    }
    const int fd = board_can_socket("can0");
    can_socket.store(fd);
    if (fd <= 0) {
        log_errno("Can't Open /dev/can device");
        can_open_count.store(0);
        return 0;
    }
    can_open_count.store(1);
    return 1;
}

void can_close() {
    std::lock_guard lock(open_mutex);
    const int fd = can_socket.load();
    if (--can_open_count <= 0 && fd > 0) {
        close(fd);
        can_socket.store(0);
    }
}

ssize_t can_send(const can_frame *frame) {
    const int fd = can_socket.load();
    if (fd <= 0) return 0;
    return write(fd, frame, sizeof *frame);
}

ssize_t can_receive(can_frame *frame) {
    const int fd = can_socket.load();
    if (fd <= 0) return 0;
    return read(fd, frame, sizeof *frame);
}

int can_wait(int timeout_ms) {
    const int fd = can_socket.load();
    if (fd <= 0) return 1;
    // A signal delivered to this thread (SIGCHLD of a stty child) must not cut the wait short.
    const int64_t deadline = can_clock_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        // The stop request ends the wait as a time-out does.
        struct pollfd entries[2] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        const int64_t left = deadline - can_clock_ms();
        const int rc = board_poll(entries, 2, left > 0 ? static_cast<int>(left) : 0);
        if (rc > 0) return entries[0].revents != 0 && entries[1].revents == 0 ? 0 : 1;
        if (rc == 0 || errno != EINTR || left <= 0) return 1;
    }
}

ssize_t can_request_next(uint8_t node) {
    can_frame frame = {};
    frame.can_id = (node & 0xFFu) + CAN_FLOW + CAN_RTR_FLAG;
    frame.can_dlc = 0;
    return can_send(&frame);
}
