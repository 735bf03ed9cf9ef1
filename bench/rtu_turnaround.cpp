// RTU turnaround on a simulated serial line: how long after the last byte of a request the first
// byte of the reply goes out, measured by a master on the line's user-side terminal.
//
// The master sees its request leave when its write returns and the reply's first piece when the
// receiving FIFO hands it over. The line model puts the request's last byte on the wire a
// request's length of characters after the write, and hands the reply's first piece over once its
// bytes and one idle character have passed; taking those out leaves the turnaround, with the
// relay's and this program's own wake-up latencies still in it, so the figures are upper bounds.
//
// Usage: rtu_turnaround TERMINAL [--board-side PATH] [--speed BITS] [--requests N]
//   --board-side  the line's board-side device (dev/ttyS1 under the board root): its speed is set
//                 to --speed, as the line's own settings would be, since it decides the pace
#include "tests/support/modbus_frames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    const char *terminal = nullptr;
    const char *board_side = nullptr;
    uint32_t speed = 9600;
    int requests = 200;
};

speed_t speed_constant(uint32_t speed) {
    switch (speed) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

bool parse(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--board-side" && has_value)
            options.board_side = argv[++i];
        else if (arg == "--speed" && has_value)
            options.speed = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
        else if (arg == "--requests" && has_value)
            options.requests = atoi(argv[++i]);
        else if (arg[0] != '-' && options.terminal == nullptr)
            options.terminal = argv[i];
        else
            return false;
    }
    return options.terminal != nullptr && speed_constant(options.speed) != B0 && options.requests > 0;
}

bool set_raw(int fd, speed_t speed) {
    struct termios attributes;
    if (tcgetattr(fd, &attributes) != 0) return false;
    cfmakeraw(&attributes);
    attributes.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&attributes, speed);
    return tcsetattr(fd, TCSANOW, &attributes) == 0;
}

// Reads until `count` bytes are in; returns when the first of them arrived, or nothing on time-out.
bool receive(int fd, size_t count, Clock::time_point &first) {
    size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (got < count) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (Clock::now() > deadline) return false;
        if (poll(&ready, 1, 100) != 1) continue;
        uint8_t buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        if (got == 0) first = Clock::now();
        got += static_cast<size_t>(n);
    }
    return true;
}

struct Kind {
    const char *name;
    std::vector<uint8_t> request;
    size_t reply_bytes;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fprintf(stderr, "usage: %s TERMINAL [--board-side PATH] [--speed BITS] [--requests N]\n", argv[0]);
        return 2;
    }
    const speed_t speed = speed_constant(options.speed);
    if (options.board_side != nullptr) {
        const int board = open(options.board_side, O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct termios attributes;
        if (board < 0 || tcgetattr(board, &attributes) != 0 || cfsetspeed(&attributes, speed) != 0 ||
            tcsetattr(board, TCSANOW, &attributes) != 0) {
            fprintf(stderr, "cannot set the speed of %s: %s\n", options.board_side, strerror(errno));
            return 1;
        }
        close(board);
    }
    const int fd = open(options.terminal, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || !set_raw(fd, speed)) {
        fprintf(stderr, "cannot open %s: %s\n", options.terminal, strerror(errno));
        return 1;
    }

    const double char_us = 10e6 / options.speed; // 8N1
    const double limit_us = 3.5 * char_us;
    std::vector<uint8_t> write_20 = {0x01, 0x10, 0x01, 0x00, 0x00, 0x14, 0x28};
    for (int i = 0; i < 40; ++i)
        write_20.push_back(static_cast<uint8_t>(i));
    const Kind kinds[] = {
        {"read 1 register (8 -> 7 bytes)", with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), 7},
        {"write 20 registers (49 -> 8 bytes)", with_crc(write_20), 8},
    };

    printf("RTU turnaround at %u bit/s, 8N1: a character is %.1f us, 3.5 characters %.1f us%s\n",
           options.speed, char_us, limit_us,
           options.speed > 19200 ? " (the silence that ends a frame is 1750 us)" : "");
    for (const Kind &kind : kinds) {
        std::vector<double> turnaround, round_trip;
        for (int i = 0; i < options.requests; ++i) {
            tcflush(fd, TCIFLUSH);
            const ssize_t wrote = write(fd, kind.request.data(), kind.request.size());
            const Clock::time_point sent = Clock::now();
            Clock::time_point first;
            if (wrote != static_cast<ssize_t>(kind.request.size()) || !receive(fd, kind.reply_bytes, first)) {
                fprintf(stderr, "%s: no reply to request %d\n", kind.name, i);
                return 1;
            }
            const double trip_us = std::chrono::duration<double, std::micro>(first - sent).count();
            const size_t first_piece = std::min<size_t>(kind.reply_bytes, 16);
            const double wire_us =
                static_cast<double>(kind.request.size() + first_piece + (first_piece < 16 ? 1 : 0)) * char_us;
            round_trip.push_back(trip_us);
            turnaround.push_back(trip_us - wire_us);
            // A silence between transactions, as a master polling the line leaves.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        printf("  %-36s turnaround us: median %7.1f  p90 %7.1f  p99 %7.1f  max %7.1f   (%.2f / %.2f / %.2f "
               "characters; median round trip %.1f us)\n",
               kind.name, percentile(turnaround, 0.5), percentile(turnaround, 0.9),
               percentile(turnaround, 0.99), percentile(turnaround, 1.0),
               percentile(turnaround, 0.5) / char_us, percentile(turnaround, 0.99) / char_us,
               percentile(turnaround, 1.0) / char_us, percentile(round_trip, 0.5));
    }
    close(fd);
    return 0;
}
