/* A Modbus read for the package check, with libmodbus:
 *   modbus_read free-port                  prints a TCP port on 127.0.0.1 that was free a moment ago
 *   modbus_read PORT ADDRESS COUNT         prints holding registers ADDRESS.. (zero-based), one line
 *   modbus_read rtu DEVICE ADDRESS COUNT   the same from unit 1 over the serial terminal DEVICE, 9600 8N1
 * The server may still be starting: connecting (over TCP) or reading (over RTU, where the board may
 * not serve the line yet) is tried again until 20 s have passed. A terminal that cannot be opened
 * fails at once, with the system's reason. */
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int free_port(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        getsockname(fd, (struct sockaddr *)&address, &length) != 0) {
        perror("modbus_read: free-port");
        return 1;
    }
    printf("%u\n", ntohs(address.sin_port));
    close(fd);
    return 0;
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void print_values(const uint16_t *values, int count) {
    for (int i = 0; i < count; ++i)
        printf(i == 0 ? "%u" : " %u", values[i]);
    printf("\n");
}

static int rtu_read(const char *device, int address, int count) {
    if (count < 1 || count > 125) {
        fprintf(stderr, "modbus_read: COUNT is 1..125\n");
        return 2;
    }
    modbus_t *master = modbus_new_rtu(device, 9600, 'N', 8, 1);
    if (master == NULL) return 1;
    if (modbus_connect(master) != 0) {
        fprintf(stderr, "modbus_read: cannot open %s: %s\n", device, modbus_strerror(errno));
        modbus_free(master);
        return 1;
    }
    modbus_set_slave(master, 1);
    modbus_set_response_timeout(master, 1, 0);
    uint16_t values[125];
    const double deadline = now_s() + 20.0;
    int got;
    while ((got = modbus_read_registers(master, address, count, values)) != count) {
        if (now_s() > deadline) {
            fprintf(stderr, "modbus_read: read of %d registers at %d over %s failed: %s\n", count, address,
                    device, got < 0 ? modbus_strerror(errno) : "short reply");
            return 1;
        }
        modbus_flush(master);
    }
    print_values(values, count);
    modbus_close(master);
    modbus_free(master);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "free-port") == 0) return free_port();
    if (argc == 5 && strcmp(argv[1], "rtu") == 0) return rtu_read(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc != 4) {
        fprintf(stderr, "usage: modbus_read free-port | PORT ADDRESS COUNT | rtu DEVICE ADDRESS COUNT\n");
        return 2;
    }
    const int port = atoi(argv[1]), address = atoi(argv[2]), count = atoi(argv[3]);
    if (count < 1 || count > 125) {
        fprintf(stderr, "modbus_read: COUNT is 1..125\n");
        return 2;
    }
    modbus_t *master = modbus_new_tcp("127.0.0.1", port);
    if (master == NULL) return 1;
    const double deadline = now_s() + 20.0;
    while (modbus_connect(master) != 0) {
        if (now_s() > deadline) {
            fprintf(stderr, "modbus_read: no Modbus TCP server on port %d: %s\n", port,
                    modbus_strerror(errno));
            return 1;
        }
        const struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    uint16_t values[125];
    const int got = modbus_read_registers(master, address, count, values);
    if (got != count) {
        fprintf(stderr, "modbus_read: read of %d registers at %d failed: %s\n", count, address,
                got < 0 ? modbus_strerror(errno) : "short reply");
        return 1;
    }
    print_values(values, count);
    modbus_close(master);
    modbus_free(master);
    return 0;
}
