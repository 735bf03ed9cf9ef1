// ioboard-cal: the calibration client. Speaks the board's service function 0x89 on a serial line to
// read raw readings and measurements and to read, write, save and reset the analog-input and
// metering calibrations.
#include "core/crc16.h"
#include "core/monotonic.h"
#include "io/analog.h"
#include "modbus/engine.h"
#include "modbus/service_function.h"
#include "version.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_REPLY = 1;
// The frame layout and command numbers are the board's own, from its service-function header.
constexpr uint8_t FUNCTION = SERVICE_FUNCTION;
constexpr uint8_t GROUP_AI = SERVICE_GROUP_AI;
constexpr uint8_t GROUP_METER = SERVICE_GROUP_METER;
constexpr size_t HEADER = SERVICE_HEADER_LENGTH;
constexpr size_t AI_BLOCK = AI_CAL_SIZE;
constexpr int CHANNELS = AI_CHANNELS;
constexpr size_t METER_CAL_BYTES = 4 * METER_CAL_WORDS;

const char USAGE[] =
    "usage: ioboard-cal [-u UNIT] [-b SPEED] [-t MS] DEVICE COMMAND [ARGUMENTS]\n"
    "       ioboard-cal --version\n"
    "Talks to the board's calibration function (0x89) on the serial line DEVICE (e.g. a board's\n"
    "RS-485 adapter, or the simulated board's serial/rs485-1), at SPEED bit/s (9600), 8N1, waiting\n"
    "up to MS milliseconds (2000) for each reply. UNIT (1) is any unit identifier.\n"
    "\n"
    "Analog inputs:\n"
    "  ai-raw                     the raw converter counts of the eight channels\n"
    "  ai-read                    the calibration of each channel as held by the board\n"
    "  ai-set CH LOW_RAW LOW_SCALED HIGH_RAW HIGH_SCALED [LOW_PHYS HIGH_PHYS]\n"
    "                             sets one channel's two points (0..65535; physical values are\n"
    "                             kept for reference only) and saves the block\n"
    "  ai-write FILE              writes a 256-byte calibration image from FILE and saves it\n"
    "  ai-dump FILE               stores the board's calibration image in FILE\n"
    "  ai-save                    saves the calibration held by the board into its FRAM\n"
    "  ai-reset                   resets the calibration to its defaults and saves them\n"
    "Metering:\n"
    "  meter-raw                  the raw RMS and power readings of the last acquisition\n"
    "  meter-read                 the twenty calibration words held by the board, as NAME=VALUE\n"
    "  meter-write NAME=VALUE...  changes calibration words, saves the block and applies it\n"
    "  meter-save                 saves the calibration held by the board and applies it\n"
    "  meter-clear                zeroes the calibration and applies it, without saving\n"
    "  meter-apply                loads the board's calibration into the metering IC again\n"
    "  values                     the measurements of the last acquisition\n"
    "\n"
    "Exit status: 0 done, 1 no reply or a bad reply, 2 bad usage or an unusable device.\n";

constexpr const char *METER_FIELDS[20] = {
    "voltage_gain_a",       "voltage_gain_b",        "voltage_gain_c",        "current_gain_a",
    "current_gain_b",       "current_gain_c",        "current_gain_n",        "active_power_gain_a",
    "active_power_gain_b",  "active_power_gain_c",   "voltage_rms_offset_a",  "voltage_rms_offset_b",
    "voltage_rms_offset_c", "current_rms_offset_a",  "current_rms_offset_b",  "current_rms_offset_c",
    "current_rms_offset_n", "active_power_offset_a", "active_power_offset_b", "active_power_offset_c",
};

constexpr const char *RAW_NAMES[19] = {"AVRMS", "BVRMS", "CVRMS", "AIRMS", "BIRMS", "CIRMS", nullptr,
                                       "AWATT", "BWATT", "CWATT", "AVA",   "BVA",   "CVA",   nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr};

struct Value {
    const char *name;
    const char *unit;
};
constexpr Value VALUE_NAMES[19] = {
    {"voltage_a", "V"},           {"voltage_b", "V"},           {"voltage_c", "V"},
    {"current_a", "A"},           {"current_b", "A"},           {"current_c", "A"},
    {nullptr, nullptr},           {"active_power_a", "kW"},     {"active_power_b", "kW"},
    {"active_power_c", "kW"},     {"reactive_power_a", "kvar"}, {"reactive_power_b", "kvar"},
    {"reactive_power_c", "kvar"}, {"apparent_power_a", "kVA"},  {"apparent_power_b", "kVA"},
    {"apparent_power_c", "kVA"},  {"power_factor_a", ""},       {"power_factor_b", ""},
    {"power_factor_c", ""},
};

struct Link {
    int fd;
    uint8_t unit;
    int timeout_ms;
};

uint32_t get32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void put32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t get16(const uint8_t *at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

void put16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

speed_t speed_constant(long speed) {
    struct Rate {
        long bits;
        speed_t constant;
    };
    constexpr Rate rates[] = {{115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200},
                              {9600, B9600},     {4800, B4800},   {2400, B2400},   {1200, B1200}};
    for (const Rate &r : rates)
        if (r.bits == speed) return r.constant;
    return B0;
}

int open_line(const char *path, speed_t speed) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "ioboard-cal: %s: %s\n", path, strerror(errno));
        return -1;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        fprintf(stderr, "ioboard-cal: %s is not a serial line: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        fprintf(stderr, "ioboard-cal: %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int64_t now_ms() {
    return monotonic_ns() / 1'000'000;
}

bool write_all(int fd, const uint8_t *data, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return tcdrain(fd) == 0 || errno == ENOTTY;
}

// One exchange: the request of group and command with `data`, and a reply of `data_length` data
// bytes after the echoed header, its CRC checked. The reply's data, or false with a message.
bool exchange(const Link &link, uint8_t group, uint8_t command, const std::vector<uint8_t> &data,
              size_t data_length, std::vector<uint8_t> &reply_data) {
    if (data.size() > AI_BLOCK) return false;
    uint8_t frame[HEADER + AI_BLOCK + 2] = {link.unit, FUNCTION, 0, group, command, 0, 0, 0};
    if (!data.empty()) std::memcpy(frame + HEADER, data.data(), data.size());
    const size_t length = HEADER + data.size();
    const uint16_t crc = crc16_modbus(frame, static_cast<uint16_t>(length));
    frame[length] = static_cast<uint8_t>(crc >> 8);
    frame[length + 1] = static_cast<uint8_t>(crc);
    tcflush(link.fd, TCIFLUSH);
    if (!write_all(link.fd, frame, length + 2)) {
        fprintf(stderr, "ioboard-cal: cannot send: %s\n", strerror(errno));
        return false;
    }
    const size_t expected = HEADER + data_length + 2;
    std::vector<uint8_t> reply(expected);
    size_t got = 0;
    const int64_t deadline = now_ms() + link.timeout_ms;
    while (got < expected) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p = {link.fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(link.fd, reply.data() + got, expected - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) {
        fputs("ioboard-cal: no reply\n", stderr);
        return false;
    }
    if (got < expected) {
        fprintf(stderr, "ioboard-cal: reply of %zu bytes, %zu expected\n", got, expected);
        return false;
    }
    const uint16_t reply_crc = crc16_modbus(reply.data(), static_cast<uint16_t>(expected - 2));
    if (reply[expected - 2] != (reply_crc >> 8) || reply[expected - 1] != (reply_crc & 0xFF)) {
        fputs("ioboard-cal: reply with a bad CRC\n", stderr);
        return false;
    }
    if (std::memcmp(reply.data(), frame, HEADER) != 0) {
        fputs("ioboard-cal: reply to another request\n", stderr);
        return false;
    }
    reply_data.assign(reply.begin() + HEADER, reply.end() - 2);
    return true;
}

bool parse_long(const char *text, long low, long high, long &out) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

bool parse_float(const char *text, float &out) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const float v = strtof(text, &end);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

void print_ai_block(const std::vector<uint8_t> &block) {
    printf("crc=0x%04x\n", get16(block.data()));
    for (int c = 0; c < CHANNELS; ++c) {
        const uint8_t *r = block.data() + 32 * c;
        float low_phys, high_phys;
        std::memcpy(&low_phys, r + 12, 4);
        std::memcpy(&high_phys, r + 16, 4);
        printf("channel %d: low_raw=%u low_scaled=%u high_raw=%u high_scaled=%u low_physical=%g "
               "high_physical=%g aux=%u\n",
               c, get16(r + 8), get16(r + 4), get16(r + 10), get16(r + 6), static_cast<double>(low_phys),
               static_cast<double>(high_phys), get16(r + 2));
    }
}

bool read_file(const char *path, std::vector<uint8_t> &out) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "ioboard-cal: %s: %s\n", path, strerror(errno));
        return false;
    }
    out.assign(AI_BLOCK + 1, 0);
    const size_t n = fread(out.data(), 1, out.size(), f);
    fclose(f);
    if (n != AI_BLOCK) {
        fprintf(stderr, "ioboard-cal: %s: a calibration image is %zu bytes\n", path, AI_BLOCK);
        return false;
    }
    out.resize(AI_BLOCK);
    return true;
}

int meter_field(const char *name, size_t length) {
    for (int i = 0; i < 20; ++i)
        if (strlen(METER_FIELDS[i]) == length && strncmp(METER_FIELDS[i], name, length) == 0) return i;
    return -1;
}

int usage_error(const char *message) {
    fprintf(stderr, "ioboard-cal: %s\n\n%s", message, USAGE);
    return EXIT_USAGE;
}

int run(const Link &link, const std::string &command, int argc, char **argv) {
    std::vector<uint8_t> d;
    if (command == "ai-raw") {
        if (argc != 0) return usage_error("ai-raw takes no arguments");
        if (!exchange(link, GROUP_AI, AI_CMD_SNAPSHOT, {}, 16, d)) return EXIT_NO_REPLY;
        for (int c = 0; c < CHANNELS; ++c)
            printf("channel %d: %u\n", c, get16(d.data() + 2 * c));
        return 0;
    }
    if (command == "ai-read" || command == "ai-dump") {
        if (argc != (command == "ai-dump" ? 1 : 0)) return usage_error("wrong number of arguments");
        if (!exchange(link, GROUP_AI, AI_CMD_READ_CAL, {}, AI_BLOCK, d)) return EXIT_NO_REPLY;
        if (command == "ai-read") {
            print_ai_block(d);
            return 0;
        }
        FILE *f = fopen(argv[0], "wb");
        if (f == nullptr || fwrite(d.data(), 1, d.size(), f) != d.size() || fclose(f) != 0) {
            fprintf(stderr, "ioboard-cal: %s: %s\n", argv[0], strerror(errno));
            return EXIT_USAGE;
        }
        return 0;
    }
    if (command == "ai-set" || command == "ai-write" || command == "ai-save") {
        std::vector<uint8_t> block;
        if (command == "ai-write") {
            if (argc != 1) return usage_error("ai-write takes one file");
            if (!read_file(argv[0], block)) return EXIT_USAGE;
        } else {
            long channel = 0, points[4] = {};
            float physical[2] = {};
            if (command == "ai-save" && argc != 0) return usage_error("ai-save takes no arguments");
            if (command == "ai-set") {
                if (argc != 5 && argc != 7)
                    return usage_error("ai-set takes a channel and four or six values");
                if (!parse_long(argv[0], 0, CHANNELS - 1, channel)) return usage_error("channel is 0..7");
                for (int i = 0; i < 4; ++i)
                    if (!parse_long(argv[1 + i], 0, 65535, points[i]))
                        return usage_error("points are 0..65535");
                if (argc == 7 && !(parse_float(argv[5], physical[0]) && parse_float(argv[6], physical[1])))
                    return usage_error("physical values are numbers");
            }
            if (!exchange(link, GROUP_AI, AI_CMD_READ_CAL, {}, AI_BLOCK, block)) return EXIT_NO_REPLY;
            if (command == "ai-set") {
                uint8_t *r = block.data() + 32 * channel;
                put16(r + 8, static_cast<uint16_t>(points[0]));
                put16(r + 4, static_cast<uint16_t>(points[1]));
                put16(r + 10, static_cast<uint16_t>(points[2]));
                put16(r + 6, static_cast<uint16_t>(points[3]));
                if (argc == 7) {
                    std::memcpy(r + 12, &physical[0], 4);
                    std::memcpy(r + 16, &physical[1], 4);
                }
            }
        }
        return exchange(link, GROUP_AI, AI_CMD_WRITE_CAL, block, 0, d) ? 0 : EXIT_NO_REPLY;
    }
    if (command == "ai-reset") {
        if (argc != 0) return usage_error("ai-reset takes no arguments");
        return exchange(link, GROUP_AI, AI_CMD_DEFAULTS, {}, 0, d) ? 0 : EXIT_NO_REPLY;
    }
    if (command == "meter-raw") {
        if (argc != 0) return usage_error("meter-raw takes no arguments");
        if (!exchange(link, GROUP_METER, METER_CMD_READ_RAW, {}, 76, d)) return EXIT_NO_REPLY;
        for (int w = 0; w < 19; ++w)
            if (RAW_NAMES[w] != nullptr) printf("%s=0x%08x\n", RAW_NAMES[w], get32(d.data() + 4 * w));
        return 0;
    }
    if (command == "meter-read") {
        if (argc != 0) return usage_error("meter-read takes no arguments");
        if (!exchange(link, GROUP_METER, METER_CMD_READ_CAL, {}, METER_CAL_BYTES, d)) return EXIT_NO_REPLY;
        for (int w = 0; w < 20; ++w)
            printf("%s=%d\n", METER_FIELDS[w], static_cast<int32_t>(get32(d.data() + 4 * w)));
        return 0;
    }
    if (command == "meter-write" || command == "meter-save") {
        if (command == "meter-write" && argc == 0) return usage_error("meter-write takes NAME=VALUE pairs");
        if (command == "meter-save" && argc != 0) return usage_error("meter-save takes no arguments");
        struct Change {
            int field;
            long value;
        };
        std::vector<Change> changes;
        for (int i = 0; i < argc; ++i) {
            const char *eq = strchr(argv[i], '=');
            const int field = eq == nullptr ? -1 : meter_field(argv[i], static_cast<size_t>(eq - argv[i]));
            long value = 0;
            if (field < 0) return usage_error("unknown calibration word (see meter-read for the names)");
            if (!parse_long(eq + 1, INT32_MIN, INT32_MAX, value))
                return usage_error("a calibration word is a signed 32-bit number");
            changes.push_back({field, value});
        }
        std::vector<uint8_t> words;
        if (!exchange(link, GROUP_METER, METER_CMD_READ_CAL, {}, METER_CAL_BYTES, words))
            return EXIT_NO_REPLY;
        for (const Change &c : changes)
            put32(words.data() + 4 * c.field, static_cast<uint32_t>(static_cast<int32_t>(c.value)));
        return exchange(link, GROUP_METER, METER_CMD_WRITE_CAL, words, 0, d) ? 0 : EXIT_NO_REPLY;
    }
    if (command == "meter-clear" || command == "meter-apply") {
        if (argc != 0) return usage_error("no arguments expected");
        return exchange(link, GROUP_METER, command == "meter-clear" ? METER_CMD_CLEAR : METER_CMD_RECALIBRATE,
                        {}, 0, d)
                   ? 0
                   : EXIT_NO_REPLY;
    }
    if (command == "values") {
        if (argc != 0) return usage_error("values takes no arguments");
        if (!exchange(link, GROUP_METER, METER_CMD_READ_VALUES, {}, 76, d)) return EXIT_NO_REPLY;
        for (int w = 0; w < 19; ++w)
            if (VALUE_NAMES[w].name != nullptr)
                printf("%s=%.2f %s\n", VALUE_NAMES[w].name,
                       static_cast<int32_t>(get32(d.data() + 4 * w)) / 100.0, VALUE_NAMES[w].unit);
        return 0;
    }
    return usage_error("unknown command");
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("ioboard-cal %s\n", IOBOARD_VERSION);
        return 0;
    }
    long unit = 1, speed = 9600, timeout = 2000;
    int opt;
    while ((opt = getopt(argc, argv, "+u:b:t:h")) != -1) {
        switch (opt) {
        case 'u':
            if (!parse_long(optarg, 0, 255, unit)) return usage_error("the unit is 0..255");
            break;
        case 'b':
            if (!parse_long(optarg, 1, 115200, speed) || speed_constant(speed) == B0)
                return usage_error("speed is one of 1200..115200 bit/s");
            break;
        case 't':
            if (!parse_long(optarg, 1, 600000, timeout)) return usage_error("the timeout is 1..600000 ms");
            break;
        case 'h':
            fputs(USAGE, stdout);
            return 0;
        default:
            fputs(USAGE, stderr);
            return EXIT_USAGE;
        }
    }
    if (argc - optind < 2) return usage_error("a device and a command are needed");
    const int fd = open_line(argv[optind], speed_constant(speed));
    if (fd < 0) return EXIT_USAGE;
    const Link link = {fd, static_cast<uint8_t>(unit), static_cast<int>(timeout)};
    const int status = run(link, argv[optind + 1], argc - optind - 2, argv + optind + 2);
    close(fd);
    return status;
}
