// The platform seam on the board: every call is the system call itself.
#include "platform/board.h"

#include <cstring>
#include <fcntl.h>
#include <linux/can.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

const char *board_path(const char *path) {
    return path;
}

int board_open(const char *path, int flags) {
    return open(path, flags);
}
int board_close(int fd) {
    return close(fd);
}
ssize_t board_read(int fd, void *buf, size_t count) {
    return read(fd, buf, count);
}
ssize_t board_write(int fd, const void *buf, size_t count) {
    return write(fd, buf, count);
}
int board_ioctl(int fd, unsigned long request, void *arg) {
    return ioctl(fd, request, arg);
}

int board_can_socket(const char *interface) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) return -1;
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, interface, IFNAMSIZ - 1);
    struct sockaddr_can addr = {};
    addr.can_family = AF_CAN;
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        close(fd);
        return -1;
    }
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int board_time(struct timespec *now) {
    return clock_gettime(CLOCK_REALTIME, now);
}
int board_set_time(const struct timespec *when) {
    return clock_settime(CLOCK_REALTIME, when);
}

int board_clock_gettime(clockid_t clock, struct timespec *now) {
    return clock_gettime(clock, now);
}
int board_clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                          struct timespec *remain) {
    return clock_nanosleep(clock, flags, request, remain);
}
int board_nanosleep(const struct timespec *request, struct timespec *remain) {
    return nanosleep(request, remain);
}
int board_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
    return poll(fds, count, timeout_ms);
}
int board_ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask) {
    return ppoll(fds, count, timeout, mask);
}
int board_epoll_wait(int epoll_fd, struct epoll_event *events, int max_events, int timeout_ms) {
    return epoll_wait(epoll_fd, events, max_events, timeout_ms);
}
int board_timer_create(clockid_t clock, struct sigevent *event, timer_t *timer) {
    return timer_create(clock, event, timer);
}
int board_timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old) {
    return timer_settime(timer, flags, value, old);
}
int board_timer_delete(timer_t timer) {
    return timer_delete(timer);
}

uint16_t board_modbus_tcp_port() {
    return 502;
}

uint16_t board_modbus_tls_port() {
    return 802;
}

BoardTlsFiles board_tls_files() {
    return {"/etc/ioboard/tls/ca.pem", "/etc/ioboard/tls/server.pem", "/etc/ioboard/tls/server.key",
            "/etc/ioboard/tls/roles.conf"};
}

// The board has no capture: nothing traces.
bool board_trace_on() {
    return false;
}
void board_trace_modbus_tcp(int, const uint8_t *, size_t, const uint8_t *, size_t) {}
void board_trace_modbus_write(const uint8_t *, uint16_t, bool, uint8_t) {}
void board_trace_modbus_serial(const char *) {}
void board_trace_modbus_role(const char *) {}
