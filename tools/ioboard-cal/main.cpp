// ioboard-cal: the calibration client. Speaks the board's service function 0x89 on a serial line to
// read raw readings and measurements and to read, write, save and reset the analog-input and
// metering calibrations, and calibrates both in engineering units against a reference. This file
// holds the usage, the options and the table of commands.
#include "tools/ioboard-cal/cal_ai.h"
#include "tools/ioboard-cal/cal_args.h"
#include "tools/ioboard-cal/cal_link.h"
#include "tools/ioboard-cal/cal_meter.h"
#include "version.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char USAGE[] =
    "usage: ioboard-cal [-u UNIT] [-b SPEED] [-t MS] DEVICE COMMAND [ARGUMENTS]\n"
    "       ioboard-cal --version | --help\n"
    "Talks to the board's calibration function (0x89) on the serial line DEVICE (e.g. a board's\n"
    "RS-485 adapter, or the simulated board's serial/rs485-1), at SPEED bit/s (9600), 8N1, waiting\n"
    "up to MS milliseconds (2000) for each reply. UNIT (1) is any unit identifier.\n"
    "Channels are numbered 1..8, as analog inputs AI1..AI8 of the register map (earlier versions\n"
    "of ai-set took 0..7).\n"
    "\n"
    "Analog inputs:\n"
    "  ai-raw                     the raw converter counts of the eight channels\n"
    "  ai-read                    the calibration of each channel as held by the board\n"
    "  ai-cal CH LOW_mA HIGH_mA   calibrates channel CH (1..8) from two live points: asks for LOW_mA,\n"
    "                             then HIGH_mA (0..26.214) on the input, reads the counts after each\n"
    "                             Enter, and saves the channel's record (2500 per mA, e.g. 4 mA = 10000)\n"
    "  ai-set CH LOW_RAW LOW_SCALED HIGH_RAW HIGH_SCALED [LOW_PHYS HIGH_PHYS]\n"
    "                             sets the two points of channel CH (1..8; points 0..65535; physical\n"
    "                             values are kept for reference only) and saves the block\n"
    "  ai-write FILE              writes a 256-byte calibration image from FILE and saves it\n"
    "  ai-dump FILE               stores the board's calibration image in FILE\n"
    "  ai-save                    saves the calibration held by the board into its FRAM\n"
    "  ai-reset                   resets the calibration to its defaults and saves them\n"
    "Metering:\n"
    "  meter-cal voltage|current a|b|c REFERENCE\n"
    "                             sets the phase's gain word so that the board measures REFERENCE\n"
    "                             (V or A) from now on, saves it and shows the reading before and after\n"
    "  meter-raw                  the raw RMS and power readings of the last acquisition\n"
    "  meter-read                 the twenty calibration words held by the board, as NAME=VALUE\n"
    "  meter-write NAME=VALUE...  changes calibration words, saves the block and applies it\n"
    "  meter-save                 saves the calibration held by the board and applies it\n"
    "  meter-clear                zeroes the calibration and applies it, without saving\n"
    "  meter-apply                loads the board's calibration into the metering IC again\n"
    "  values                     the measurements of the last acquisition, to the hundredth\n"
    "\n"
    "Exit status: 0 done; 1 no reply, a bad reply, or readings nothing can be calibrated against;\n"
    "2 bad usage, an unusable device, or a reference beyond what the calibration can reach.\n";

struct CalCommand {
    const char *name;
    int (*run)(const CalLink &link, int argc, char **argv);
};

constexpr CalCommand COMMANDS[] = {
    {"ai-raw", cal_ai_raw},         {"ai-read", cal_ai_read},         {"ai-dump", cal_ai_dump},
    {"ai-set", cal_ai_set},         {"ai-write", cal_ai_write},       {"ai-save", cal_ai_save},
    {"ai-reset", cal_ai_reset},     {"ai-cal", cal_ai_cal},           {"meter-cal", cal_meter_cal},
    {"meter-raw", cal_meter_raw},   {"meter-read", cal_meter_read},   {"meter-write", cal_meter_write},
    {"meter-save", cal_meter_save}, {"meter-clear", cal_meter_clear}, {"meter-apply", cal_meter_apply},
    {"values", cal_meter_values},
};

int run(const CalLink &link, const char *command, int argc, char **argv) {
    for (const CalCommand &c : COMMANDS)
        if (strcmp(c.name, command) == 0) return c.run(link, argc, argv);
    return cal_usage_error("unknown command");
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("ioboard-cal %s\n", IOBOARD_VERSION);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc < 2) {
        fputs(USAGE, stderr);
        return CAL_EXIT_USAGE;
    }
    long unit = 1, speed = 9600, timeout = 2000;
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "+:u:b:t:h")) != -1) {
        switch (opt) {
        case 'u':
            if (!cal_parse_long(optarg, 0, 255, unit)) return cal_usage_error("the unit is 0..255");
            break;
        case 'b':
            if (!cal_parse_long(optarg, 1, 115200, speed) || !cal_speed_known(speed))
                return cal_usage_error("speed is one of 1200..115200 bit/s");
            break;
        case 't':
            if (!cal_parse_long(optarg, 1, 600000, timeout))
                return cal_usage_error("the timeout is 1..600000 ms");
            break;
        case 'h':
            fputs(USAGE, stdout);
            return 0;
        default: {
            char message[40];
            snprintf(message, sizeof message, opt == ':' ? "-%c needs a value" : "unknown option -%c",
                     optopt);
            return cal_usage_error(message);
        }
        }
    }
    if (argc - optind < 2) return cal_usage_error("a device and a command are needed");
    CalLink link;
    if (!cal_link_open(argv[optind], speed, static_cast<uint8_t>(unit), static_cast<int>(timeout), link))
        return CAL_EXIT_USAGE;
    const int status = run(link, argv[optind + 1], argc - optind - 2, argv + optind + 2);
    cal_link_close(link);
    return status;
}
