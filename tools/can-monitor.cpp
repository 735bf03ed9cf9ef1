// can-monitor: joins the simulated CAN bus of ioboard-sim to print its traffic, or to send frames.
//   can-monitor SOCKET              prints every frame on the bus, one line each, until interrupted
//   can-monitor SOCKET FRAME...     sends the frames and exits; FRAME as cansend writes it:
//                                   123#DEADBEEF (data), 123#R (remote), 12345678#00 (extended)
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/can.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "version.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses ID#DATA: a 3-digit standard or 8-digit extended identifier, then up to eight hex bytes
// (dots between them allowed), or R with an optional length code for a remote frame.
bool parse_frame(const char *text, can_frame &frame) {
    frame = {};
    const char *hash = std::strchr(text, '#');
    if (hash == nullptr) return false;
    const size_t id_digits = static_cast<size_t>(hash - text);
    if (id_digits != 3 && id_digits != 8) return false;
    uint32_t id = 0;
    for (size_t i = 0; i < id_digits; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return false;
        id = id << 4 | static_cast<uint32_t>(d);
    }
    if (id_digits == 3 ? id > CAN_SFF_MASK : id > CAN_EFF_MASK) return false;
    frame.can_id = id | (id_digits == 8 ? CAN_EFF_FLAG : 0);
    const char *p = hash + 1;
    if (*p == 'R' || *p == 'r') {
        frame.can_id |= CAN_RTR_FLAG;
        if (p[1] == '\0') return true;
        if (p[1] < '0' || p[1] > '8' || p[2] != '\0') return false;
        frame.can_dlc = static_cast<uint8_t>(p[1] - '0');
        return true;
    }
    while (*p != '\0') {
        if (*p == '.') {
            ++p;
            continue;
        }
        const int high = hex_digit(p[0]);
        const int low = high < 0 ? -1 : hex_digit(p[1]);
        if (low < 0 || frame.can_dlc == CAN_MAX_DLEN) return false;
        frame.data[frame.can_dlc++] = static_cast<uint8_t>(high << 4 | low);
        p += 2;
    }
    return true;
}

// One line per frame in candump's manner: time, interface, identifier, [length], data.
void print_frame(double seconds, const can_frame &frame) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "(%10.6f)  can0  ", seconds);
    if (frame.can_id & CAN_ERR_FLAG) {
        std::printf("%sERRORFRAME %08X\n", line, frame.can_id & CAN_ERR_MASK);
        return;
    }
    if (frame.can_id & CAN_EFF_FLAG)
        n += std::snprintf(line + n, sizeof line - n, "%08X", frame.can_id & CAN_EFF_MASK);
    else
        n += std::snprintf(line + n, sizeof line - n, "%03X", frame.can_id & CAN_SFF_MASK);
    n += std::snprintf(line + n, sizeof line - n, "   [%u]", frame.can_dlc);
    if (frame.can_id & CAN_RTR_FLAG) {
        std::snprintf(line + n, sizeof line - n, "  remote request");
    } else {
        const unsigned shown = frame.can_dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.can_dlc;
        for (unsigned i = 0; i < shown; ++i)
            n += std::snprintf(line + n, sizeof line - n, i == 0 ? "  %02X" : " %02X", frame.data[i]);
    }
    std::printf("%s\n", line);
}

// On standard error with status 2 for a bad use; asked for with --help, on standard output with 0.
int usage(FILE *stream = stderr, int status = 2) {
    std::fprintf(stream, "usage: can-monitor SOCKET [FRAME...]\n"
                         "       can-monitor --version | --help\n"
                         "  SOCKET  the bus socket ioboard-sim prints, e.g. board/can0.sock\n"
                         "  FRAME   123#DEADBEEF, 123#R or 12345678#00: send these and exit\n"
                         "Without frames, prints the bus traffic until interrupted.\n");
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("can-monitor %s\n", IOBOARD_VERSION);
        return 0;
    }
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return usage(stdout, 0);
    if (argc < 2) return usage();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fprintf(stderr, "can-monitor: socket path too long: %s\n", argv[1]);
        return 1;
    }
    std::strcpy(address.sun_path, argv[1]);

    can_frame frames[64];
    const int frame_count = argc - 2;
    if (frame_count > 64) {
        std::fprintf(stderr, "can-monitor: at most 64 frames at a time\n");
        return 2;
    }
    for (int i = 0; i < frame_count; ++i) {
        if (!parse_frame(argv[2 + i], frames[i])) {
            std::fprintf(stderr, "can-monitor: not a frame: %s\n", argv[2 + i]);
            return usage();
        }
    }

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "can-monitor: cannot join the bus at %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    if (frame_count > 0) {
        for (int i = 0; i < frame_count; ++i) {
            if (send(fd, &frames[i], sizeof frames[i], MSG_NOSIGNAL) != sizeof frames[i]) {
                std::fprintf(stderr, "can-monitor: send failed: %s\n", std::strerror(errno));
                return 1;
            }
        }
        return 0;
    }

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        can_frame frame;
        const ssize_t n = recv(fd, &frame, sizeof frame, 0);
        if (n == 0) {
            std::fprintf(stderr, "can-monitor: the bus closed\n");
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "can-monitor: %s\n", std::strerror(errno));
            return 1;
        }
        if (n != sizeof frame) continue;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        print_frame(elapsed.count(), frame);
    }
}
