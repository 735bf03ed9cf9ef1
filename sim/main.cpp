// ioboard-sim: lays out a simulated board, starts its device models and the control interface,
// then runs the board program on it.
#include "core/startup.h"
#include "core/stop.h"
#include "modbus/tcp_service.h"
#include "sim/adc.h"
#include "sim/ade7878.h"
#include "sim/board_root.h"
#include "sim/can_bus.h"
#include "sim/can_nodes.h"
#include "sim/control.h"
#include "sim/dido.h"
#include "sim/i2cdev.h"
#include "sim/leds.h"
#include "sim/lm75.h"
#include "sim/lp5036.h"
#include "sim/network.h"
#include "sim/rtc.h"
#include "sim/serial_relay.h"
#include "sim/settings.h"
#include "sim/ssd1306.h"
#include "sim/thread.h"
#include "sim/voice_module.h"
#include "sim/watchdog.h"
#include "sim/xbee.h"
#include "version.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

char **saved_argv;

void print_help() {
    puts("Usage: ioboard-sim [options]\n"
         "Runs the ioboard board program on a simulated board.\n"
         "\n"
         "  --root DIR              board root, kept between runs (default ./board); its dev/fram\n"
         "                          is the FRAM image, created once as 131072 zero bytes\n"
         "  --modbus-port PORT      Modbus TCP port (default 1502; the board itself uses 502)\n"
         "  --control HOST:PORT     control interface address (default 127.0.0.1:1503;\n"
         "                          port 0 picks a free port)\n"
         "  --watchdog-timeout S    seconds without keep-alive before the watchdog resets the\n"
         "                          board (default 60; 0 never bites)\n"
         "  --temperature C         board temperature at start (default 25.0)\n"
         "  --mac XX:XX:XX:XX:XX:XX hardware address of eth0 (default 02:49:4F:42:00:01;\n"
         "                          eth1 has the next one)\n"
         "  --mains-voltage V       rms voltage of each phase at start (default 230; 0 to 311.17)\n"
         "  --mains-current A       rms current of each phase at start, in phase with its voltage\n"
         "                          (default 5; 0 to 14.141)\n"
         "  --mains-frequency HZ    line frequency at start (default 50; 45 to 66)\n"
         "  --analog-count N        count every analog input converts to at start (default 10800,\n"
         "                          4 mA under the default calibration; 0 to 65535)\n"
         "  --max-connections N     Modbus TCP connections served at once (default 1024); a new\n"
         "                          client beyond them closes the one idle the longest\n"
         "  --help                  this text\n"
         "  --version               the version\n"
         "\n"
         "The serial lines' terminals are DIR/serial/rs485-1..4 and DIR/serial/rs232-1, for a\n"
         "Modbus RTU master; the control interface speaks HTTP with JSON; GET /api lists its\n"
         "endpoints.");
}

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
    if (!parse_whole(text, 0, 65535, value)) return false;
    port = static_cast<uint16_t>(value);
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

constexpr const char *VALUE_OPTIONS[] = {
    "--root",         "--modbus-port",   "--control",         "--watchdog-timeout",
    "--temperature",  "--mains-voltage", "--mains-current",   "--mains-frequency",
    "--analog-count", "--mac",           "--max-connections",
};

bool takes_value(const std::string &option) {
    for (const char *known : VALUE_OPTIONS)
        if (option == known) return true;
    return false;
}

bool parse_options(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            print_help();
            exit(0);
        }
        if (option == "--version") {
            printf("ioboard-sim %s\n", IOBOARD_VERSION);
            exit(0);
        }
        if (!takes_value(option)) {
            fprintf(stderr, "ioboard-sim: unknown option %s (see --help)\n", argv[i]);
            return false;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "ioboard-sim: %s needs a value (see --help)\n", argv[i]);
            return false;
        }
        const char *value = argv[++i];
        if (option == "--root") {
            sim_settings.root = value;
        } else if (option == "--modbus-port") {
            if (!parse_port(value, sim_settings.modbus_port) || sim_settings.modbus_port == 0) {
                fprintf(stderr, "ioboard-sim: bad --modbus-port %s\n", value);
                return false;
            }
        } else if (option == "--control") {
            const char *colon = strrchr(value, ':');
            if (colon == nullptr || !parse_port(colon + 1, sim_settings.control_port)) {
                fprintf(stderr, "ioboard-sim: --control takes HOST:PORT, not %s\n", value);
                return false;
            }
            sim_settings.control_host.assign(value, colon);
        } else if (option == "--watchdog-timeout") {
            long seconds;
            if (!parse_whole(value, 0, 86400, seconds)) {
                fprintf(stderr, "ioboard-sim: bad --watchdog-timeout %s\n", value);
                return false;
            }
            sim_settings.watchdog_timeout_s = static_cast<int>(seconds);
        } else if (option == "--temperature") {
            if (!parse_number(value, -128, 127, sim_settings.temperature_c)) {
                fprintf(stderr, "ioboard-sim: bad --temperature %s\n", value);
                return false;
            }
        } else if (option == "--mains-voltage") {
            if (!parse_number(value, 0, SIM_METER_FULL_SCALE_VOLTS, sim_settings.mains_voltage)) {
                fprintf(stderr, "ioboard-sim: bad --mains-voltage %s\n", value);
                return false;
            }
        } else if (option == "--mains-current") {
            if (!parse_number(value, 0, SIM_METER_FULL_SCALE_AMPS, sim_settings.mains_current)) {
                fprintf(stderr, "ioboard-sim: bad --mains-current %s\n", value);
                return false;
            }
        } else if (option == "--mains-frequency") {
            if (!parse_number(value, SIM_MAINS_MIN_HZ, SIM_MAINS_MAX_HZ, sim_settings.mains_frequency)) {
                fprintf(stderr, "ioboard-sim: bad --mains-frequency %s\n", value);
                return false;
            }
        } else if (option == "--analog-count") {
            double count;
            if (!parse_number(value, 0, 65535, count) || count != static_cast<uint16_t>(count)) {
                fprintf(stderr, "ioboard-sim: bad --analog-count %s\n", value);
                return false;
            }
            sim_settings.analog_count = static_cast<uint16_t>(count);
        } else if (option == "--max-connections") {
            long limit;
            if (!parse_whole(value, 1, 1000000, limit)) {
                fprintf(stderr, "ioboard-sim: bad --max-connections %s\n", value);
                return false;
            }
            tcp_service_set_max_connections(static_cast<int>(limit));
        } else if (option == "--mac") {
            SimMacAddress mac;
            if (!sim_mac_parse(value, mac)) {
                fprintf(stderr, "ioboard-sim: --mac takes XX:XX:XX:XX:XX:XX, not %s\n", value);
                return false;
            }
            sim_network_set_mac(mac);
        }
    }
    return true;
}

// A watchdog bite resets the board: the program starts again on the same board root.
void reset_board() {
    fprintf(stderr, "ioboard-sim: board reset by the watchdog\n");
    fflush(nullptr);
    close_range(3, ~0u, 0);
    execv("/proc/self/exe", saved_argv);
    _exit(1);
}

// The board's control lines that reach other chips: reset pins, and the panel's data/command select.
constexpr int METER_RESET_LINE = 2;
constexpr int PANEL_RESET_LINE = 3;
constexpr int RADIO_RESET_LINE = 4;
constexpr int PANEL_DC_LINE = 5;

void wire_control_line(int index, uint32_t level) {
    if (index == METER_RESET_LINE) sim_ade7878_reset_line(level != 0);
    if (index == PANEL_RESET_LINE) sim_ssd1306_reset_line(level != 0);
    if (index == RADIO_RESET_LINE) sim_xbee_reset_line(level != 0);
}

bool panel_dc_level() {
    return sim_dido_control_level(PANEL_DC_LINE) != 0;
}

// The radio module sits at the far end of the Zigbee serial line.
void radio_hears(int, const uint8_t *data, const int64_t *, size_t n, int64_t) {
    sim_xbee_receive(data, n);
}
void radio_send(void *, const uint8_t *bytes, size_t count) {
    sim_serial_send(SIM_SERIAL_ZIGBEE, bytes, count);
}

// Lets the watchdog bite when it is due, until the stop.
void *supervise_models(void *) {
    while (!stop_wait_us(250000))
        sim_watchdog_check();
    return nullptr;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// SIGINT and SIGTERM are blocked on every thread and taken here: the first stops the board and the
// sim, a second ends the process at once, as the signal does by default.
void take_stop_signals() {
    const sigset_t set = stop_signals();
    int signal_number;
    if (sigwait(&set, &signal_number) != 0) return;
    stop_request();
    if (sigwait(&set, &signal_number) != 0) return;
    signal(signal_number, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

SimThread model_supervision;

// Stops the board program and everything the sim runs for it, in that order, so that nothing is
// left to write into the FRAM image or onto a line; parts not started are skipped.
void stop_board() {
    ioboard_stop();
    sim_thread_join(model_supervision);
    sim_control_stop();
    sim_serial_stop();
    sim_can_bus_stop();
    sim_can_nodes_join();
    sim_xbee_stop();
    sim_leds_stop();
}

// Ends the process after the stop: the one line about it, then the exit status.
[[noreturn]] void end_process(int status, const char *line) {
    stop_board();
    if (line != nullptr) fputs(line, status == 0 ? stdout : stderr);
    fflush(nullptr);
    _exit(status & 0xFF);
}

} // namespace

int main(int argc, char **argv) {
    saved_argv = argv;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!parse_options(argc, argv)) return 2;
    // Before any thread exists, so that every thread inherits the mask.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (!sim_root_prepare(sim_settings.root) || !sim_root_lock()) return 1;
    sim_fram_guard_install();
    std::thread(take_stop_signals).detach();

    sim_watchdog_install(sim_settings.watchdog_timeout_s);
    sim_watchdog_on_bite(reset_board);
    sim_rtc_install();
    sim_i2c_bus_install("/dev/i2c-0");
    sim_i2c_bus_install("/dev/i2c-1");
    sim_lm75_install("/dev/i2c-1", 0x48, sim_settings.temperature_c);
    sim_lp5036_install("/dev/i2c-0", 0x32);
    if (!sim_leds_install()) return 1;
    sim_dido_install();
    sim_dido_on_control(wire_control_line);
    sim_voice_install();
    sim_ssd1306_install("/dev/spidev0.1", panel_dc_level);
    sim_xbee_install({nullptr, radio_send});
    sim_serial_listen(SIM_SERIAL_ZIGBEE, radio_hears);
    sim_serial_start();
    // Without its bus the board program runs on, as a board whose can0 is missing.
    const std::string can_socket_path = sim_root() + "/can0.sock";
    const bool can_bus = sim_can_bus_install(can_socket_path) && sim_can_nodes_install();
    sim_adc_install("/dev/spidev1.0", sim_settings.analog_count);
    sim_ade7878_install("/dev/spidev0.0",
                        sim_mains_balanced(sim_settings.mains_voltage, sim_settings.mains_current,
                                           sim_settings.mains_frequency));

    const uint16_t control_port = sim_control_start(sim_settings.control_host, sim_settings.control_port);
    if (control_port == 0) {
        const std::string line = "ioboard-sim: cannot listen on " + sim_settings.control_host + ":" +
                                 std::to_string(sim_settings.control_port) +
                                 " for the control interface (in use, or not an address of this host)\n";
        end_process(1, line.c_str());
    }
    sim_thread_start(model_supervision, supervise_models, nullptr);

    int main_result = 0;
    if (!ioboard_start(&main_result)) end_process(main_result, nullptr);
    // Ready means serving: the FRAM is bound by now, and Modbus TCP is waited for.
    if (tcp_service_wait_change(TcpServiceState::STARTING) != TcpServiceState::LISTENING &&
        !stop_requested()) {
        const int reason = tcp_service_bind_error();
        const std::string line = "ioboard-sim: cannot listen on Modbus TCP port " +
                                 std::to_string(sim_settings.modbus_port) + ": " +
                                 (reason != 0 ? strerror(reason) : "the service did not start") + "\n";
        end_process(1, line.c_str());
    }

    const std::string &root = sim_root();
    printf("ioboard-sim: board root %s\n", root.c_str());
    printf("ioboard-sim: FRAM image %s/dev/fram\n", root.c_str());
    printf("ioboard-sim: Modbus TCP on port %u\n", sim_settings.modbus_port);
    for (int line = 0; line < SIM_SERIAL_LINES; ++line) {
        const SimSerialStatus status = sim_serial_status(line);
        if (status.running && !status.terminal_path.empty())
            printf("ioboard-sim: %s terminal %s\n", sim_serial_lines[line].name,
                   status.terminal_path.c_str());
    }
    printf("ioboard-sim: control interface http://%s:%u/api\n", sim_settings.control_host.c_str(),
           control_port);
    if (can_bus) printf("ioboard-sim: CAN bus can0 on %s (nodes 1, 2, 3)\n", can_socket_path.c_str());
    if (!stop_requested()) printf("ioboard-sim: ready\n");

    ioboard_run();
    end_process(0, "ioboard-sim: stopped\n");
}
