// ioboard-sim's options: one table says what each sets, how its value is checked and what --help
// shows of it; the defaults and limits shown come from the constants that hold them.
#include "sim/options.h"

#include "core/regmap.h"
#include "modbus/tcp_service.h"
#include "modbus/tls_service.h"
#include "sim/capture/capture.h"
#include "sim/chips/lm75.h"
#include "sim/plant/ade7878_plant.h"
#include "sim/seam/network.h"
#include "version.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Longer than a day without keep-alive is taken for a slip of the keyboard.
constexpr long WATCHDOG_TIMEOUT_MAX_S = 86400;
// Far beyond what one process serves; a bound that keeps the value an int.
constexpr long MAX_CONNECTIONS_LIMIT = 1000000;
constexpr long PORT_MAX = std::numeric_limits<uint16_t>::max();
constexpr long COUNT_MAX = std::numeric_limits<uint16_t>::max();

// A whole number in [low, high] written in decimal digits alone: strtol would also take leading
// blanks, a sign, or nothing at all.
bool parse_whole(const char *text, long low, long high, long &out) {
    const size_t length = strlen(text);
    if (length == 0 || length > 9 || strspn(text, "0123456789") != length) return false;
    const long value = strtol(text, nullptr, 10);
    if (value < low || value > high) return false;
    out = value;
    return true;
}

bool parse_port(const char *text, uint16_t &port) {
    long value;
    if (!parse_whole(text, 0, PORT_MAX, value)) return false;
    port = static_cast<uint16_t>(value); // in range: checked against PORT_MAX
    return true;
}

// A decimal number in [low, high]: strtod would also take leading blanks, hexadecimal and "inf".
bool parse_number(const char *text, double low, double high, double &out) {
    const size_t length = strlen(text);
    if (length == 0 || strspn(text, "+-.0123456789eE") != length) return false;
    char *end;
    const double value = strtod(text, &end);
    if (*end != '\0' || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

// A number as --help shows it: a whole one in digits ("1000000", never "1e+06").
std::string shown_number(double value) {
    char text[64];
    if (value == std::trunc(value) && std::fabs(value) < 1e15)
        snprintf(text, sizeof text, "%.0f", value);
    else
        snprintf(text, sizeof text, "%g", value);
    return text;
}

struct SimOption;
using OptionTake = bool (*)(const SimOption &option, const char *value, SimSettings &settings);
using OptionShow = std::string (*)(const SimSettings &settings);

// One option of ioboard-sim: what --help shows of it and how its value is taken. `take` checks
// the whole value (against [low, high] where the option has a range) and stores it: false when
// the value is refused. `show` writes the option's value in a record, for the default in --help.
struct SimOption {
    const char *name;    // "--root"
    const char *value;   // the value's placeholder in --help; null for an option without one
    const char *meaning; // its --help text
    OptionShow show;     // the default --help names, or null for none
    const char *note;    // more for --help, after the default, or null
    bool show_range;     // --help shows [low, high]
    double low, high;
    const char *refusal; // how a refused value is named, "takes HOST:PORT"; null for "bad"
    OptionTake take;
};

// A whole-number value within the option's range.
bool whole_in_range(const SimOption &option, const char *value, long &out) {
    return parse_whole(value, static_cast<long>(option.low), static_cast<long>(option.high), out);
}

bool take_root(const SimOption &, const char *value, SimSettings &settings) {
    settings.root = value;
    return true;
}

std::string show_root(const SimSettings &settings) {
    return settings.root;
}

// The port options, each into its setting.
template <uint16_t SimSettings::*port_of>
bool take_port(const SimOption &option, const char *value, SimSettings &settings) {
    long port;
    if (!whole_in_range(option, value, port)) return false;
    settings.*port_of = static_cast<uint16_t>(port); // the range is within a port's
    return true;
}

template <uint16_t SimSettings::*port_of>
std::string show_port(const SimSettings &settings) {
    return std::to_string(settings.*port_of);
}

bool take_tls_dir(const SimOption &, const char *value, SimSettings &settings) {
    if (value[0] == '\0') return false;
    settings.tls_dir = value;
    return true;
}

bool take_control(const SimOption &, const char *value, SimSettings &settings) {
    const char *colon = strrchr(value, ':');
    if (colon == nullptr || !parse_port(colon + 1, settings.control_port)) return false;
    settings.control_host.assign(value, colon);
    return true;
}

std::string show_control(const SimSettings &settings) {
    return settings.control_host + ":" + std::to_string(settings.control_port);
}

bool take_watchdog_timeout(const SimOption &option, const char *value, SimSettings &settings) {
    long seconds;
    if (!whole_in_range(option, value, seconds)) return false;
    settings.watchdog_timeout_s = static_cast<int>(seconds); // at most WATCHDOG_TIMEOUT_MAX_S
    return true;
}

std::string show_watchdog_timeout(const SimSettings &settings) {
    return std::to_string(settings.watchdog_timeout_s);
}

bool take_speed(const SimOption &option, const char *value, SimSettings &settings) {
    double speed;
    if (!parse_number(value, option.low, option.high, speed)) return false;
    settings.speed_milli = std::llround(speed * SIM_CLOCK_MILLI);
    return settings.speed_milli >= SIM_CLOCK_SPEED_MIN_MILLI;
}

std::string show_speed(const SimSettings &settings) {
    return shown_number(static_cast<double>(settings.speed_milli) / SIM_CLOCK_MILLI);
}

bool take_mac(const SimOption &, const char *value, SimSettings &settings) {
    return sim_mac_parse(value, settings.mac);
}

std::string show_mac(const SimSettings &settings) {
    const SimMacAddress &m = settings.mac;
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

// The decimal options, each into its setting.
template <double SimSettings::*setting>
bool take_number(const SimOption &option, const char *value, SimSettings &settings) {
    return parse_number(value, option.low, option.high, settings.*setting);
}

template <double SimSettings::*setting>
std::string show_number(const SimSettings &settings) {
    return shown_number(settings.*setting);
}

bool take_analog_count(const SimOption &option, const char *value, SimSettings &settings) {
    double count;
    if (!parse_number(value, option.low, option.high, count) || count != std::trunc(count)) return false;
    settings.analog_count = static_cast<uint16_t>(count); // whole and within [0, COUNT_MAX]
    return true;
}

std::string show_analog_count(const SimSettings &settings) {
    return std::to_string(settings.analog_count);
}

template <int SimSettings::*limit_of>
bool take_limit(const SimOption &option, const char *value, SimSettings &settings) {
    long limit;
    if (!whole_in_range(option, value, limit)) return false;
    settings.*limit_of = static_cast<int>(limit); // at most MAX_CONNECTIONS_LIMIT
    return true;
}

// A connection limit, or the port's own where the record leaves it at 0.
template <int SimSettings::*limit_of, int port_limit>
std::string show_limit(const SimSettings &settings) {
    return std::to_string(settings.*limit_of > 0 ? settings.*limit_of : port_limit);
}

bool take_capture(const SimOption &, const char *value, SimSettings &settings) {
    if (*value == '\0') return false;
    settings.capture_path = value;
    return true;
}

bool take_capture_buses(const SimOption &, const char *value, SimSettings &settings) {
    std::string unknown;
    return sim_capture_buses_parse(value, settings.capture_buses, unknown) && settings.capture_buses != 0;
}

const std::string CAPTURE_BUSES_REFUSAL =
    "takes bus names joined by commas, of " + sim_capture_buses_named(SIM_CAPTURE_ALL) + ",";

bool take_scenario(const SimOption &, const char *value, SimSettings &settings) {
    if (*value == '\0') return false;
    settings.scenario_path = value;
    return true;
}

bool take_plant(const SimOption &, const char *value, SimSettings &settings) {
    if (*value == '\0') return false;
    settings.plant_path = value;
    return true;
}

// Options without a value (flags) are given "".
bool take_fresh_plant(const SimOption &, const char *, SimSettings &settings) {
    settings.fresh_plant = true;
    return true;
}

bool take_scenario_exit(const SimOption &, const char *, SimSettings &settings) {
    settings.scenario_exit = true;
    return true;
}

bool take_junit(const SimOption &, const char *value, SimSettings &settings) {
    if (*value == '\0') return false;
    settings.junit_path = value;
    settings.scenario_exit = true;
    return true;
}

bool take_console(const SimOption &, const char *, SimSettings &settings) {
    settings.console = true;
    return true;
}

const std::string FRAM_NOTE =
    "its dev/fram is the FRAM image, created once as " + std::to_string(FRAM_SIZE) + " zero bytes";

const SimOption OPTIONS[] = {
    {"--root", "DIR", "board root, kept between runs", show_root, FRAM_NOTE.c_str(), false, 0, 0, nullptr,
     take_root},
    {"--modbus-port", "PORT", "Modbus TCP port", show_port<&SimSettings::modbus_port>,
     "the board itself uses 502; 0 picks a free port", false, 0, PORT_MAX, nullptr,
     take_port<&SimSettings::modbus_port>},
    {"--tls-port", "PORT", "Modbus TCP Security port (TLS)", show_port<&SimSettings::tls_port>,
     "the board itself uses 802; 0 picks a free port", false, 0, PORT_MAX, nullptr,
     take_port<&SimSettings::tls_port>},
    {"--tls-dir", "DIR", "folder of ca.pem, server.pem, server.key and roles.conf for the TLS port", nullptr,
     "board.pem and board.key serve in a folder without server.*; without it the sim makes throwaway "
     "test certificates in ROOT/tls on its first start",
     false, 0, 0, "takes a folder", take_tls_dir},
    {"--control", "HOST:PORT", "control interface address", show_control, "port 0 picks a free port", false,
     0, 0, "takes HOST:PORT", take_control},
    {"--watchdog-timeout", "S", "seconds without keep-alive before the watchdog resets the board",
     show_watchdog_timeout, "0 never bites", false, 0, WATCHDOG_TIMEOUT_MAX_S, nullptr,
     take_watchdog_timeout},
    {"--speed", "N", "board seconds per second: the board clock's ratio to real time", show_speed,
     "the board program and the device models run on it; masters and browsers stay in real time; "
     "PUT /api/clock changes it",
     true, static_cast<double>(SIM_CLOCK_SPEED_MIN_MILLI) / SIM_CLOCK_MILLI,
     static_cast<double>(SIM_CLOCK_SPEED_MAX_MILLI) / SIM_CLOCK_MILLI, nullptr, take_speed},
    {"--temperature", "C", "board temperature at start", show_number<&SimSettings::temperature_c>, nullptr,
     false, SIM_LM75_MIN_CELSIUS, SIM_LM75_MAX_CELSIUS, nullptr, take_number<&SimSettings::temperature_c>},
    {"--mac", "XX:XX:XX:XX:XX:XX", "hardware address of eth0", show_mac, "eth1 has the next one", false, 0, 0,
     "takes XX:XX:XX:XX:XX:XX", take_mac},
    {"--mains-voltage", "V", "rms voltage of each phase at start", show_number<&SimSettings::mains_voltage>,
     nullptr, true, 0, SIM_METER_FULL_SCALE_VOLTS, nullptr, take_number<&SimSettings::mains_voltage>},
    {"--mains-current", "A", "rms current of each phase at start, in phase with its voltage",
     show_number<&SimSettings::mains_current>, nullptr, true, 0, SIM_METER_FULL_SCALE_AMPS, nullptr,
     take_number<&SimSettings::mains_current>},
    {"--mains-frequency", "HZ", "line frequency at start", show_number<&SimSettings::mains_frequency>,
     nullptr, true, SIM_MAINS_MIN_HZ, SIM_MAINS_MAX_HZ, nullptr, take_number<&SimSettings::mains_frequency>},
    {"--analog-count", "N", "count every analog input converts to at start", show_analog_count,
     "4 mA under the default calibration", true, 0, COUNT_MAX, nullptr, take_analog_count},
    {"--max-connections", "N", "plain Modbus TCP connections served at once",
     show_limit<&SimSettings::max_connections, TCP_MAX_CONNECTIONS>,
     "beyond them a client's first request closes the one idle the longest; a quarter as many (at least 8) "
     "that "
     "never sent one are kept beside them",
     true, 1, MAX_CONNECTIONS_LIMIT, nullptr, take_limit<&SimSettings::max_connections>},
    {"--tls-max-connections", "N", "authenticated Modbus TCP Security masters served at once",
     show_limit<&SimSettings::tls_max_connections, TLS_MAX_CONNECTIONS>,
     "beyond them a newly authenticated master closes the one idle the longest; a quarter as many (at least "
     "8) "
     "handshakes are kept beside them",
     true, 1, MAX_CONNECTIONS_LIMIT, nullptr, take_limit<&SimSettings::tls_max_connections>},
    {"--capture", "FILE", "writes every bus to FILE as pcapng, from start to stop", nullptr,
     "flushed at least once a second", false, 0, 0, "takes a file name", take_capture},
    {"--capture-buses", "LIST", "the buses --capture writes, as tcp,rs485-1 (the names of GET /api/capture)",
     nullptr, "default all: tcp, rs485-1..4, rs232-1, zigbee, can", false, 0, 0,
     CAPTURE_BUSES_REFUSAL.c_str(), take_capture_buses},
    {"--console", nullptr, "shows the board program's standard output on the terminal too", nullptr,
     "it is always in DIR/console.log and GET /api/console; its standard error always shows", false, 0, 0,
     nullptr, take_console},
    {"--scenario", "FILE", "runs the scenario file FILE from the start", nullptr,
     "checked whole before the board starts: a bad file is refused with its line and column, exit 2; "
     "its first step runs once the board serves",
     false, 0, 0, "takes a file name", take_scenario},
    {"--scenario-exit", nullptr, "for CI: stops the sim when the --scenario run ends", nullptr,
     "exit 0 when every step and wait held, 1 when one failed, with its line and why on standard error",
     false, 0, 0, nullptr, take_scenario_exit},
    {"--junit", "FILE", "for CI: writes a JUnit XML report of the --scenario run to FILE", nullptr,
     "one test case per part from the start or a mark to the next mark; implies --scenario-exit", false, 0, 0,
     "takes a file name", take_junit},
    {"--plant", "FILE", "starts from the plant file FILE", nullptr,
     "as GET /api/plant gives it; instead of DIR/plant.yaml, which a clean stop writes", false, 0, 0,
     "takes a file name", take_plant},
    {"--fresh-plant", nullptr, "starts from the default plant, not from DIR/plant.yaml", nullptr, nullptr,
     false, 0, 0, nullptr, take_fresh_plant},
    {"--history", "MINUTES", "minutes of trends the sim keeps, one point a second",
     show_limit<&SimSettings::history_minutes, SIM_HISTORY_DEFAULT_MINUTES>,
     "for GET /api/history and the panel; 58 KB each 10 minutes", true, 1, SIM_HISTORY_MAX_MINUTES, nullptr,
     take_limit<&SimSettings::history_minutes>},
    {"--help", nullptr, "this text", nullptr, nullptr, false, 0, 0, nullptr, nullptr},
    {"--version", nullptr, "the version", nullptr, nullptr, false, 0, 0, nullptr, nullptr},
};

constexpr size_t HELP_NAME_WIDTH = 24; // "--mac XX:XX:XX:XX:XX:XX" and a blank
constexpr size_t HELP_WIDTH = 100;

// Prints `text` after the option's column, broken at blanks to stay within HELP_WIDTH.
void print_wrapped(const std::string &text) {
    const size_t room = HELP_WIDTH - 2 - HELP_NAME_WIDTH;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.size();
        if (end - start > room) {
            end = text.rfind(' ', start + room);
            if (end == std::string::npos || end <= start) end = start + room;
        }
        if (start > 0) printf("  %*s", static_cast<int>(HELP_NAME_WIDTH), "");
        printf("%.*s\n", static_cast<int>(end - start), text.c_str() + start);
        start = end < text.size() && text[end] == ' ' ? end + 1 : end;
    }
}

void print_help() {
    puts("Usage: ioboard-sim [options]\n"
         "Runs the ioboard board program on a simulated board.\n");
    const SimSettings defaults;
    for (const SimOption &option : OPTIONS) {
        std::string name = option.name;
        if (option.value != nullptr) name = name + " " + option.value;
        printf("  %-*s", static_cast<int>(HELP_NAME_WIDTH), name.c_str());
        std::string more;
        if (option.show != nullptr) more = "default " + option.show(defaults);
        if (option.note != nullptr) more += std::string(more.empty() ? "" : "; ") + option.note;
        if (option.show_range)
            more +=
                (more.empty() ? "" : "; ") + shown_number(option.low) + " to " + shown_number(option.high);
        print_wrapped(more.empty() ? option.meaning : std::string(option.meaning) + " (" + more + ")");
    }
    puts("\n"
         "The serial lines' terminals are DIR/serial/rs485-1..4 and DIR/serial/rs232-1, for a\n"
         "Modbus RTU master; the control interface speaks HTTP with JSON; GET /api lists its\n"
         "endpoints.");
}

const SimOption *option_named(const std::string &name) {
    for (const SimOption &option : OPTIONS)
        if (name == option.name) return &option;
    return nullptr;
}

} // namespace

SimOptionsOutcome sim_options_parse(int argc, char **argv, SimSettings &settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            print_help();
            return SimOptionsOutcome::DONE;
        }
        if (name == "--version") {
            printf("ioboard-sim %s\n", IOBOARD_VERSION);
            return SimOptionsOutcome::DONE;
        }
        const SimOption *option = option_named(name);
        if (option == nullptr || option->take == nullptr) {
            fprintf(stderr, "ioboard-sim: unknown option %s (see --help)\n", argv[i]);
            return SimOptionsOutcome::REFUSED;
        }
        if (option->value == nullptr) {
            option->take(*option, "", settings);
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "ioboard-sim: %s needs a value (see --help)\n", argv[i]);
            return SimOptionsOutcome::REFUSED;
        }
        const char *value = argv[++i];
        if (!option->take(*option, value, settings)) {
            if (option->refusal != nullptr)
                fprintf(stderr, "ioboard-sim: %s %s, not %s\n", option->name, option->refusal, value);
            else
                fprintf(stderr, "ioboard-sim: bad %s %s\n", option->name, value);
            return SimOptionsOutcome::REFUSED;
        }
    }
    if (settings.capture_buses != 0 && settings.capture_path.empty()) {
        fprintf(stderr, "ioboard-sim: --capture-buses runs with --capture FILE (see --help)\n");
        return SimOptionsOutcome::REFUSED;
    }
    if (settings.scenario_exit && settings.scenario_path.empty()) {
        fprintf(stderr, "ioboard-sim: %s runs with --scenario FILE (see --help)\n",
                settings.junit_path.empty() ? "--scenario-exit" : "--junit");
        return SimOptionsOutcome::REFUSED;
    }
    return SimOptionsOutcome::RUN;
}
