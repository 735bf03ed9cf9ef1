// The platform seam on the simulated board: every board_* call, answered by the device registry
// (models and network interfaces), the board root, the board clock, the network and the settings.
#include "platform/board.h"

#include "sim/runtime/board_clock.h"
#include "sim/runtime/settings.h"
#include "sim/seam/board_root.h"
#include "sim/seam/devices.h"
#include "sim/seam/network.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int64_t NS_PER_S = 1000000000;
// Linux refuses to set the clock past its 64-bit nanosecond range less 30 years of uptime (2232).
constexpr int64_t SETTABLE_SECONDS_MAX = INT64_MAX / NS_PER_S - 30 * 31536000LL;

int64_t to_ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

struct timespec from_ns(int64_t ns) {
    return {static_cast<time_t>(ns / NS_PER_S), static_cast<long>(ns % NS_PER_S)};
}

// A model's result as a system call returns it: the value, or -1 with errno.
ssize_t result_of(ssize_t rc) {
    if (rc >= 0) return rc;
    errno = static_cast<int>(-rc);
    return -1;
}

} // namespace

const char *board_path(const char *path) {
    return sim_root_path(path);
}

int board_open(const char *path, int flags) {
    const SimDevice *device = sim_device_find(path);
    if (device == nullptr) return open(board_path(path), flags);

    // A real descriptor stands for the device, so "greater than 0 means open" holds.
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    SimOpenFile *file = sim_device_file_add(device, fd);
    if (file == nullptr) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    const int rc = device->open ? device->open(file, flags) : 0;
    if (rc < 0) {
        sim_device_file_remove(file);
        close(fd);
        errno = -rc;
        return -1;
    }
    return fd;
}

int board_close(int fd) {
    SimOpenFile *file = sim_device_file_of(fd);
    if (file != nullptr) {
        if (file->device->close) file->device->close(file);
        sim_device_file_remove(file);
    }
    return close(fd);
}

ssize_t board_read(int fd, void *buf, size_t count) {
    SimOpenFile *file = sim_device_file_of(fd);
    if (file == nullptr) return read(fd, buf, count);
    return result_of(file->device->read ? file->device->read(file, buf, count) : -EINVAL);
}

ssize_t board_write(int fd, const void *buf, size_t count) {
    SimOpenFile *file = sim_device_file_of(fd);
    if (file == nullptr) return write(fd, buf, count);
    return result_of(file->device->write ? file->device->write(file, buf, count) : -EINVAL);
}

int board_ioctl(int fd, unsigned long request, void *arg) {
    SimOpenFile *file = sim_device_file_of(fd);
    // The board's network interfaces are simulated too, whatever the host has.
    if (file == nullptr && request == SIOCGIFHWADDR)
        return static_cast<int>(result_of(sim_network_hwaddr(arg)));
    if (file == nullptr) return ioctl(fd, request, arg);
    return static_cast<int>(
        result_of(file->device->ioctl ? file->device->ioctl(file, request, arg) : -ENOTTY));
}

// The interfaces are those registered: on the simulated board, can0 once its bus is installed.
int board_can_socket(const char *interface) {
    const SimInterface *found = sim_interface_find(interface);
    if (found == nullptr) {
        errno = ENODEV;
        return -1;
    }
    return found->open_socket();
}

int board_time(struct timespec *now) {
    return board_clock_gettime(CLOCK_REALTIME, now);
}

int board_set_time(const struct timespec *when) {
    if (when == nullptr || when->tv_nsec < 0 || when->tv_nsec >= NS_PER_S || when->tv_sec < 0 ||
        when->tv_sec >= SETTABLE_SECONDS_MAX) {
        errno = EINVAL;
        return -1;
    }
    sim_clock_set_realtime_ns(to_ns(*when));
    return 0;
}

// The board's clocks: its monotonic clocks are board time, its wall clock board time shifted.
int board_clock_gettime(clockid_t clock, struct timespec *now) {
    if (now == nullptr) {
        errno = EFAULT;
        return -1;
    }
    switch (clock) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
        *now = from_ns(sim_clock_now_ns());
        return 0;
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
        *now = from_ns(sim_clock_realtime_ns());
        return 0;
    default:
        return clock_gettime(clock, now); // CPU-time clocks count the host's work
    }
}

int board_clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                          struct timespec *remain) {
    if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= NS_PER_S || request->tv_sec < 0)
        return EINVAL;
    int64_t deadline = to_ns(*request);
    const bool absolute = (flags & TIMER_ABSTIME) != 0;
    if (absolute && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        deadline -= sim_clock_realtime_ns() - sim_clock_now_ns();
    else if (!absolute)
        deadline += sim_clock_now_ns();
    if (sim_clock_sleep_until(deadline) == 0) return 0;
    const int reason = errno;
    if (!absolute && remain != nullptr)
        *remain = from_ns(std::max<int64_t>(deadline - sim_clock_now_ns(), 0));
    return reason;
}

int board_nanosleep(const struct timespec *request, struct timespec *remain) {
    const int reason = board_clock_nanosleep(CLOCK_MONOTONIC, 0, request, remain);
    if (reason == 0) return 0;
    errno = reason;
    return -1;
}

int board_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
    const int64_t deadline = sim_clock_now_ns() + static_cast<int64_t>(timeout_ms) * 1'000'000;
    return sim_clock_poll_until(fds, count, timeout_ms < 0 ? nullptr : &deadline, nullptr);
}

int board_ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask) {
    if (timeout == nullptr) return sim_clock_poll_until(fds, count, nullptr, mask);
    const int64_t deadline = sim_clock_now_ns() + to_ns(*timeout);
    return sim_clock_poll_until(fds, count, &deadline, mask);
}

// Waits for the epoll set itself (readable while it has events), then takes its events at once.
int board_epoll_wait(int epoll_fd, struct epoll_event *events, int max_events, int timeout_ms) {
    const int64_t deadline = sim_clock_now_ns() + static_cast<int64_t>(timeout_ms) * 1'000'000;
    for (;;) {
        struct pollfd set = {epoll_fd, POLLIN, 0};
        const int ready = sim_clock_poll_until(&set, 1, timeout_ms < 0 ? nullptr : &deadline, nullptr);
        if (ready <= 0) return ready;
        const int taken = epoll_wait(epoll_fd, events, max_events, 0);
        if (taken != 0 || (timeout_ms >= 0 && sim_clock_now_ns() >= deadline)) return taken;
    }
}

int board_timer_create(clockid_t clock, struct sigevent *event, timer_t *timer) {
    return timer_create(clock, event, timer);
}

// Relative times only: an absolute one is made relative on the board clock first.
int board_timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old) {
    if (value == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const auto valid = [](const struct timespec &t) {
        return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < NS_PER_S;
    };
    if (!valid(value->it_value) || !valid(value->it_interval)) {
        errno = EINVAL;
        return -1;
    }
    struct itimerspec board = *value;
    if ((flags & TIMER_ABSTIME) != 0 && to_ns(board.it_value) != 0) {
        struct timespec now;
        board_clock_gettime(CLOCK_REALTIME, &now);
        board.it_value = from_ns(std::max<int64_t>(to_ns(board.it_value) - to_ns(now), 1));
    }
    return sim_clock_timer_settime(timer, board, old);
}

int board_timer_delete(timer_t timer) {
    sim_clock_timer_forget(timer);
    return timer_delete(timer);
}

uint16_t board_modbus_tcp_port() {
    return sim_settings.modbus_port;
}

uint16_t board_modbus_tls_port() {
    return sim_settings.tls_port;
}

// The board's names for the certificate and key (server.pem, server.key), or the sim's older ones
// (board.pem, board.key) in a folder that has those alone. Chosen at each call, so that a reload
// finds a pair put there since; a folder with neither is reported by the board's names.
BoardTlsFiles board_tls_files() {
    static const std::string folder = sim_tls_dir();
    static const std::string ca = folder + "/ca.pem", roles = folder + "/roles.conf";
    static const std::string server_certificate = folder + "/server.pem", server_key = folder + "/server.key";
    static const std::string older_certificate = folder + "/board.pem", older_key = folder + "/board.key";
    const bool server_pair =
        access(server_certificate.c_str(), F_OK) == 0 || access(server_key.c_str(), F_OK) == 0;
    const bool older_pair = !server_pair && access(older_certificate.c_str(), F_OK) == 0;
    const std::string &certificate = older_pair ? older_certificate : server_certificate;
    const std::string &key = older_pair ? older_key : server_key;
    return {ca.c_str(), certificate.c_str(), key.c_str(), roles.c_str()};
}
