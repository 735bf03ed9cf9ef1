// The serial port table: opens shared by use count, stty at the first open, termios afterwards.
#include "serial/serial_port.h"

#include "core/child.h"
#include "core/log.h"
#include "platform/board.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>

namespace {

SerialPortSlot serial_ports[SERIAL_PORT_COUNT] = {
    {0, 0, "/dev/ttyS1"}, {0, 0, "/dev/ttyS2"}, {0, 0, "/dev/ttyS3"}, {0, 0, "/dev/ttyS4"},
    {0, 0, "/dev/ttyS5"}, {0, 0, "/dev/ttyS6"}, {0, 0, nullptr},
};
// One lock per slot: it covers the slot and the read-modify-write of the line's attributes, so a
// slow first open of one line never holds up another.
std::mutex slot_mutexes[SERIAL_PORT_COUNT];

struct SpeedEntry {
    uint32_t rate;
    speed_t constant;
};
constexpr SpeedEntry serial_speed_table[] = {
    {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
    {4800, B4800},     {2400, B2400},   {1200, B1200},   {600, B600},     {300, B300},
};

bool valid_port(int port) {
    return port >= 0 && port < SERIAL_PORT_COUNT;
}

// The stty command of a first open: its argument vector and the same words as one printed line.
struct SttyCommand {
    char device_word[PATH_MAX + 3];
    char speed_word[12];
    std::array<const char *, 13> argv;
    char line[PATH_MAX + 128];
};

void stty_command(SttyCommand &command, const char *device, const SerialLineSettings &settings) {
    snprintf(command.device_word, sizeof command.device_word, "-F%s", device);
    snprintf(command.speed_word, sizeof command.speed_word, "%u", static_cast<unsigned>(settings.speed));
    static constexpr const char *size_words[] = {"cs5", "cs6", "cs7", "cs8"};
    size_t n = 0;
    command.argv[n++] = "stty";
    command.argv[n++] = command.device_word;
    command.argv[n++] = command.speed_word;
    command.argv[n++] = size_words[settings.data_bits < 3 ? settings.data_bits : 3];
    if (settings.parity == 0 || settings.parity == 1) {
        command.argv[n++] = "parenb";
        command.argv[n++] = settings.parity == 0 ? "-parodd" : "parodd";
    } else {
        command.argv[n++] = "-parenb";
    }
    command.argv[n++] = settings.stop_bits == 2 ? "cstopb" : "-cstopb";
    for (const char *word : {"-crtscts", "-echo", "cbreak", "raw"})
        command.argv[n++] = word;
    command.argv[n] = nullptr;

    size_t used = 0;
    command.line[0] = '\0';
    for (size_t i = 0; i < n && used < sizeof command.line; ++i) {
        const int wrote =
            snprintf(command.line + used, sizeof command.line - used, "%s%s", i ? " " : "", command.argv[i]);
        if (wrote > 0) used += static_cast<size_t>(wrote);
    }
}

void apply_locked(const SerialPortSlot &slot, const SerialLineSettings &settings) {
    serial_set_speed(slot.fd, settings.speed);
    serial_set_format(slot.fd, settings.data_bits, settings.stop_bits, settings.parity);
    serial_set_flow(slot.fd, settings.flow_control);
}

// The failure of a first open: the slot stays not open.
int open_failed(SerialPortSlot &slot, const char *prefix) {
    log_errno(prefix);
    slot.open_count = 0;
    return -1;
}

} // namespace

int serial_defaults(SerialLineSettings *settings) {
    if (settings == nullptr) return 0;
    *settings = SerialLineSettings{1, 1, 0, 1, 9600, 4, 3, 0, 1, 100, 0};
    return 1;
}

int serial_open(int port, const SerialLineSettings *settings) {
    if (!valid_port(port)) return 0;
    std::lock_guard lock(slot_mutexes[port]);
    SerialPortSlot &slot = serial_ports[port];
    if (slot.fd > 0) {
        ++slot.open_count;
        if (settings != nullptr) apply_locked(slot, *settings);
        return slot.fd;
    }

    // A line without a device, or a first open without settings, cannot be configured.
    if (slot.device_path == nullptr || settings == nullptr) {
        errno = slot.device_path == nullptr ? ENODEV : EINVAL;
        return open_failed(slot, "open usart");
    }
    SttyCommand command;
    stty_command(command, board_path(slot.device_path), *settings);
    const int status = child_run(command.argv.data());
    const int run_errno = errno;
    log_line(command.line);
    if (status != 0) {
        // stty has said why on standard error; a run that could not start keeps its own reason.
        errno = status < 0 ? run_errno : EIO;
        return open_failed(slot, "open usart");
    }
    // Never the controlling terminal: a hang-up on the line must not signal the program.
    slot.fd = board_open(slot.device_path, O_RDWR | O_NOCTTY);
    if (slot.fd <= 0) return open_failed(slot, "us err:");
    slot.open_count = 1;
    return slot.fd;
}

int serial_apply(int port, const SerialLineSettings *settings) {
    if (!valid_port(port) || settings == nullptr) return 0;
    std::lock_guard lock(slot_mutexes[port]);
    const SerialPortSlot &slot = serial_ports[port];
    if (slot.fd <= 0) return 0;
    apply_locked(slot, *settings);
    return 1;
}

void serial_close(int port) {
    if (!valid_port(port)) return;
    std::lock_guard lock(slot_mutexes[port]);
    SerialPortSlot &slot = serial_ports[port];
    if (slot.open_count <= 0) return;
    if (--slot.open_count == 0 && slot.fd > 0) {
        board_close(slot.fd);
        slot.fd = 0;
    }
}

SerialPortSlot serial_port_slot(int port) {
    if (!valid_port(port)) return {};
    std::lock_guard lock(slot_mutexes[port]);
    return serial_ports[port];
}

int serial_set_speed(int fd, uint32_t speed) {
    struct termios attributes;
    if (tcgetattr(fd, &attributes) != 0) {
        log_errno("tcsetattr fd1");
        return -1;
    }
    const speed_t input = cfgetispeed(&attributes);
    const speed_t output = cfgetospeed(&attributes);
    for (const SpeedEntry &entry : serial_speed_table) {
        if (entry.rate != speed) continue;
        if (input == entry.constant && output == entry.constant) return 0;
        tcflush(fd, TCIOFLUSH);
        cfsetispeed(&attributes, entry.constant);
        cfsetospeed(&attributes, entry.constant);
        if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
            log_errno("tcsetattr fd1");
            return -1;
        }
        tcflush(fd, TCIOFLUSH);
        return 0;
    }
    return 0;
}

int serial_format_termios(struct termios *attributes, uint8_t data_bits, uint8_t stop_bits, uint8_t parity) {
    if (parity == 3 || parity > 4) {
        log_err("Unsupported parity\n");
        return 0;
    }
    if (stop_bits != 0 && stop_bits != 2) {
        log_err("Unsupported stop bits\n");
        return 0;
    }
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    const tcflag_t size = sizes[data_bits < 3 ? data_bits : 3];
    if ((attributes->c_cflag & CSIZE) != size)
        attributes->c_cflag = (attributes->c_cflag & ~tcflag_t{CSIZE}) | size;
    switch (parity) {
    case 0:
        attributes->c_cflag = (attributes->c_cflag | PARENB) & ~tcflag_t{PARODD};
        break;
    case 1:
        attributes->c_cflag |= PARENB | PARODD;
        break;
    default:
        attributes->c_cflag &= ~tcflag_t{PARENB};
        break;
    }
    if (stop_bits == 2)
        attributes->c_cflag |= CSTOPB;
    else
        attributes->c_cflag &= ~tcflag_t{CSTOPB};
    if (parity == 4)
        attributes->c_iflag &= ~tcflag_t{INPCK};
    else
        attributes->c_iflag |= INPCK;
    attributes->c_cc[VTIME] = 10;
    attributes->c_cc[VMIN] = 0;
    return 1;
}

int serial_set_format(int fd, uint8_t data_bits, uint8_t stop_bits, uint8_t parity) {
    struct termios attributes;
    if (tcgetattr(fd, &attributes) != 0) return -1;
    if (serial_format_termios(&attributes, data_bits, stop_bits, parity) == 0) return 0;
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &attributes) == 0 ? 1 : -1;
}

int serial_set_flow(int fd, uint8_t) {
    struct termios attributes;
    if (tcgetattr(fd, &attributes) != 0) {
        log_errno("Setup Serial 1");
        return -1;
    }
    attributes.c_cflag &= ~CRTSCTS;
    return tcsetattr(fd, TCSANOW, &attributes) == 0 ? 1 : -1;
}
