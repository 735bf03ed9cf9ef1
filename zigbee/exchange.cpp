// One request and its reply on the Zigbee module's serial line.
#include "zigbee/exchange.h"

#include "core/monotonic.h"
#include "core/stop.h"
#include "platform/board.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

uint8_t zigbee_tx_buffer[ZIGBEE_BUFFER_SIZE];
uint8_t zigbee_rx_buffer[ZIGBEE_BUFFER_SIZE + 1];

namespace {

// Waits up to timeout_ms for the port to have something to read: true when it has. A signal
// does not cut the wait short; a stop request ends it as a time-out does. poll skips a negative
// descriptor, so a port that is not open waits the whole time.
bool wait_readable(int fd, int timeout_ms) {
    const int64_t deadline_ns = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1'000'000;
    struct pollfd watch[2] = {{fd > 0 ? fd : -1, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    for (;;) {
        const int64_t left_ns = deadline_ns - monotonic_ns();
        const int64_t left_ms = (left_ns + 999'999) / 1'000'000;
        const int ready = board_poll(watch, 2, left_ms > 0 ? static_cast<int>(left_ms) : 0);
        if (ready > 0) return watch[1].revents == 0;
        if (ready < 0 && errno != EINTR) return false;
        if (monotonic_ns() >= deadline_ns) return false;
    }
}

// One read of what the port holds, at most `room` bytes, resumed after a signal; 0 on failure.
int read_once(int fd, uint8_t *into, size_t room) {
    ssize_t count;
    do {
        count = board_read(fd, into, room);
    } while (count < 0 && errno == EINTR);
    return count > 0 ? static_cast<int>(count) : 0;
}

// Reads and drops whatever the port already holds: the module's status frame after its reset, or a
// reply that came after its wait ended, would otherwise be taken for the answer to the next
// command. A module that keeps talking is read at most DRAIN_READS times.
constexpr int DRAIN_READS = 16;
void drain(int fd) {
    uint8_t dropped[ZIGBEE_BUFFER_SIZE];
    for (int i = 0; i < DRAIN_READS; ++i) {
        struct pollfd watch = {fd, POLLIN, 0};
        if (board_poll(&watch, 1, 0) <= 0 || (watch.revents & POLLIN) == 0) return;
        if (read_once(fd, dropped, sizeof dropped) == 0) return;
    }
}

} // namespace

int zigbee_exchange(int fd, const uint8_t *bytes, uint16_t length, uint8_t *reply, int timeout_ms) {
    if (fd > 0) {
        drain(fd);
        board_write(fd, bytes, length);
    }
    for (int wait = 0; wait < 2; ++wait)
        if (wait_readable(fd, timeout_ms)) return read_once(fd, reply, ZIGBEE_BUFFER_SIZE);
    return 0;
}

int zigbee_expect(int fd, const uint8_t *bytes, uint16_t length, const char *expected, int timeout_ms) {
    int count = zigbee_exchange(fd, bytes, length, zigbee_rx_buffer, timeout_ms);
    if (count == 0) return 1;
    const size_t expected_length = std::strlen(expected);
    // The module answers command by command, so a reply that is so far the beginning of the
    // expected text waits, each time up to the timeout, for the rest of it.
    while (static_cast<size_t>(count) < expected_length &&
           std::memcmp(zigbee_rx_buffer, expected, static_cast<size_t>(count)) == 0 &&
           wait_readable(fd, timeout_ms)) {
        const int more =
            read_once(fd, zigbee_rx_buffer + count, ZIGBEE_BUFFER_SIZE - static_cast<size_t>(count));
        if (more == 0) break;
        count += more;
    }
    zigbee_rx_buffer[count] = '\0';
    return std::strncmp(reinterpret_cast<const char *>(zigbee_rx_buffer), expected, expected_length) == 0 ? 1
                                                                                                          : 0;
}
