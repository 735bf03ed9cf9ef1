/* The container's health check: exit 0 when the board answers a Modbus TCP read of one holding
 * register on 127.0.0.1:502 within the time allowed, 1 otherwise (refused, no answer, a reply
 * that is not the answer to this request). Plain C on the C library alone, so that the image
 * needs nothing more for it. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { MODBUS_PORT = 502, WAIT_MS = 3000 };

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits for `events` on fd until the deadline: 1 when ready, 0 when the time is up. */
static int wait_for(int fd, short events, long long deadline) {
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) return 0;
        struct pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, (int)left);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return 0;
    }
}

static int unhealthy(const char *why) {
    fprintf(stderr, "ioboard-sim health: %s\n", why);
    return 1;
}

int main(void) {
    const long long deadline = now_ms() + WAIT_MS;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return unhealthy("no socket");
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(MODBUS_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        if (errno != EINPROGRESS) return unhealthy("Modbus TCP port 502 refuses connections");
        int error = 0;
        socklen_t length = sizeof error;
        if (!wait_for(fd, POLLOUT, deadline)) return unhealthy("no connection to port 502 in time");
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return unhealthy("Modbus TCP port 502 refuses connections");
    }
    /* Transaction 0x4845, unit 1, function 3: one holding register at address 80 (MAC1). */
    static const unsigned char request[] = {0x48, 0x45, 0, 0, 0, 6, 1, 3, 0, 80, 0, 1};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != (ssize_t)sizeof request)
        return unhealthy("the request could not be sent");
    unsigned char reply[11];
    size_t got = 0;
    while (got < sizeof reply) {
        if (!wait_for(fd, POLLIN, deadline)) return unhealthy("no answer to a Modbus read in time");
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n == 0) return unhealthy("the board closed the connection");
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return unhealthy("the connection failed");
        }
        got += (size_t)n;
    }
    static const unsigned char expected[] = {0x48, 0x45, 0, 0, 0, 5, 1, 3, 2};
    if (memcmp(reply, expected, sizeof expected) != 0) return unhealthy("not an answer to the read");
    close(fd);
    return 0;
}
