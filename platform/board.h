// The platform seam: the few calls that reach board hardware. The build links one implementation:
// platform/board_linux.cpp on the board (the system calls themselves) or sim/seam/board_sim.cpp on
// the simulated board.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/types.h>

// The path under which a board path is reached: on the board the path itself. The result stays
// valid for the life of the process.
const char *board_path(const char *path);

// open(2), close(2), read(2), write(2) and ioctl(2) on a board path or a descriptor from board_open.
// Results and errno as the system calls give them: a descriptor above 0, or -1. Board paths are
// opened, never created, so there is no mode.
int board_open(const char *path, int flags);
int board_close(int fd);
ssize_t board_read(int fd, void *buf, size_t count);
ssize_t board_write(int fd, const void *buf, size_t count);
int board_ioctl(int fd, unsigned long request, void *arg);

// A raw CAN socket bound to the interface, exchanging 16-byte struct can_frame records with
// read/write/poll; -1 on failure.
int board_can_socket(const char *interface);

// The board's wall clock (CLOCK_REALTIME). Setting it returns 0, or -1 with errno.
int board_time(struct timespec *now);
int board_set_time(const struct timespec *when);

// The board's clocks and waits: every clock read, sleep, timer and wait time-out of the board
// program. On the board each is the system call of the same name; on the simulated board they follow
// its board clock, which may run at a ratio to the wall clock. Results and errno as the system
// calls give them (board_clock_nanosleep returns the error number, as clock_nanosleep does).
int board_clock_gettime(clockid_t clock, struct timespec *now);
int board_clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                          struct timespec *remain);
int board_nanosleep(const struct timespec *request, struct timespec *remain);
int board_poll(struct pollfd *fds, nfds_t count, int timeout_ms);
int board_ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask);
int board_epoll_wait(int epoll_fd, struct epoll_event *events, int max_events, int timeout_ms);
int board_timer_create(clockid_t clock, struct sigevent *event, timer_t *timer);
int board_timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old);
int board_timer_delete(timer_t timer);

// The TCP port of the Modbus TCP service.
uint16_t board_modbus_tcp_port();

// The Modbus TCP Security service: its port, and its files, each a path that stays valid for the
// life of the process: the CA that masters' certificates chain to, the board's certificate (its
// chain after it), the board's private key and the roles' rights.
uint16_t board_modbus_tls_port();
struct BoardTlsFiles {
    const char *ca;
    const char *certificate;
    const char *key;
    const char *roles;
};
BoardTlsFiles board_tls_files();

// A trace of the Modbus TCP traffic for a protocol analyser: the simulated board's capture; nothing
// on the board. board_trace_on is a cheap check; the service gathers what it traces only while it
// is true.
bool board_trace_on();
// The whole request ADUs of one receive on connection `fd`, and the reply ADUs sent for them.
void board_trace_modbus_tcp(int fd, const uint8_t *requests, size_t requests_length, const uint8_t *replies,
                            size_t replies_length);

// The Modbus requests that write the map, for the simulated board's write log; nothing on the
// board. Each write request (unit identifier and PDU, length bytes) is traced as the engine serves
// it (`answered`; false: it drew no response and wrote nothing), and every request the gate before
// it refuses (`refusal`, the exception code answered in its place; the log keeps the writes among
// them). Where it came from follows on the same thread: board_trace_modbus_tcp after the receive,
// board_trace_modbus_serial after a frame.
void board_trace_modbus_write(const uint8_t *request, uint16_t length, bool answered, uint8_t refusal);
// The serial port ("rs485-1" .. "rs232-1") the frame just answered came in on.
void board_trace_modbus_serial(const char *port);
// The secure port's gate has just judged a request of a master of `role` ("" for none): the write
// it serves or refuses next on this thread is that master's.
void board_trace_modbus_role(const char *role);
