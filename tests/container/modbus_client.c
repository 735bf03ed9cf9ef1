/* A Modbus TCP master for the container test, with libmodbus:
 *   modbus_client read HOST ADDRESS COUNT    prints holding registers ADDRESS.. (zero-based), one line
 *   modbus_client write HOST ADDRESS VALUE   writes one holding register (function 6)
 *   modbus_client float HOST ADDRESS 2       prints the float32 in two holding registers, low word first
 * always on port 502. A board may still be starting: connecting is tried again until 60 s have
 * passed, then the exchange is made once. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { MODBUS_PORT = 502, CONNECT_SECONDS = 60 };

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A whole number in [low, high] in decimal digits. */
static int parse(const char *text, long low, long high, long *out) {
    char *end;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < low || value > high) return 0;
    *out = value;
    return 1;
}

static modbus_t *connect_to(const char *host) {
    modbus_t *master = modbus_new_tcp(host, MODBUS_PORT);
    if (master == NULL) {
        fprintf(stderr, "modbus_client: bad host %s\n", host);
        return NULL;
    }
    const double deadline = now_s() + CONNECT_SECONDS;
    while (modbus_connect(master) != 0) {
        if (now_s() > deadline) {
            fprintf(stderr, "modbus_client: no Modbus TCP server at %s:%d: %s\n", host, MODBUS_PORT,
                    modbus_strerror(errno));
            modbus_free(master);
            return NULL;
        }
        const struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    /* A loaded machine may be slow to answer; no answer within this is a failure. */
    modbus_set_response_timeout(master, 10, 0);
    return master;
}

int main(int argc, char **argv) {
    long address, number;
    const int floating = argc == 5 && strcmp(argv[1], "float") == 0 && strcmp(argv[4], "2") == 0;
    const int reading = (argc == 5 && strcmp(argv[1], "read") == 0) || floating;
    const int writing = argc == 5 && strcmp(argv[1], "write") == 0;
    if ((!reading && !writing) || !parse(argv[3], 0, 65535, &address) ||
        !parse(argv[4], reading ? 1 : 0, reading ? 125 : 65535, &number)) {
        fprintf(stderr, "usage: modbus_client read HOST ADDRESS COUNT | write HOST ADDRESS VALUE | float "
                        "HOST ADDRESS 2\n");
        return 2;
    }
    modbus_t *master = connect_to(argv[2]);
    if (master == NULL) return 1;
    int status = 0;
    if (reading) {
        uint16_t values[125];
        const int got = modbus_read_registers(master, (int)address, (int)number, values);
        if (got != (int)number) {
            fprintf(stderr, "modbus_client: read of %ld registers at %ld from %s failed: %s\n", number,
                    address, argv[2], got < 0 ? modbus_strerror(errno) : "short reply");
            status = 1;
        } else if (floating) {
            const uint32_t bits = (uint32_t)values[0] | (uint32_t)values[1] << 16;
            float value;
            memcpy(&value, &bits, sizeof value);
            printf("%.3f\n", (double)value);
        } else {
            for (int i = 0; i < got; ++i)
                printf(i == 0 ? "%u" : " %u", values[i]);
            printf("\n");
        }
    } else if (modbus_write_register(master, (int)address, (uint16_t)number) != 1) {
        fprintf(stderr, "modbus_client: write of %ld at %ld on %s failed: %s\n", number, address, argv[2],
                modbus_strerror(errno));
        status = 1;
    }
    modbus_close(master);
    modbus_free(master);
    return status;
}
