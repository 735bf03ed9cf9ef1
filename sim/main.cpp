// ioboard-sim: lays out a simulated board, starts its device models and the control interface,
// then runs the board program on it.
#include "app/startup.h"
#include "core/stop.h"
#include "modbus/tcp_service.h"
#include "modbus/tls_service.h"
#include "sim/bus/i2cdev.h"
#include "sim/capture/capture.h"
#include "sim/chips/adc.h"
#include "sim/chips/ade7878.h"
#include "sim/chips/can_nodes.h"
#include "sim/chips/dido.h"
#include "sim/chips/leds.h"
#include "sim/chips/lm75.h"
#include "sim/chips/lp5036.h"
#include "sim/chips/rtc.h"
#include "sim/chips/ssd1306.h"
#include "sim/chips/voice_module.h"
#include "sim/chips/watchdog.h"
#include "sim/chips/xbee.h"
#include "sim/control/control.h"
#include "sim/lines/can_bus.h"
#include "sim/lines/serial_relay.h"
#include "sim/options.h"
#include "sim/seam/board_root.h"
#include "sim/seam/network.h"
#include "sim/seam/settings.h"
#include "sim/seam/test_certificates.h"
#include "sim/seam/thread.h"
#include "sim/wiring.h"

#include <arpa/inet.h>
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

// Whether the control interface's host is this machine's loopback alone: 127.0.0.0/8, ::1 (also
// IPv4-mapped) or "localhost". Anything else may be reached from other machines.
bool is_loopback(const std::string &host) {
    if (host == "localhost") return true;
    struct in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    struct in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// A watchdog bite resets the board: the program starts again on the same board root.
void reset_board() {
    fprintf(stderr, "ioboard-sim: board reset by the watchdog\n");
    fflush(nullptr);
    close_range(3, ~0u, 0);
    execv("/proc/self/exe", saved_argv);
    _exit(1);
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
    sim_capture_stop();
}

// The secure port's start-up line: where it listens and whose certificates it uses, or why it is
// not running.
void print_secure_port() {
    const TlsServiceState state = tls_service_state();
    if (state == TlsServiceState::LISTENING) {
        if (sim_settings.tls_dir.empty())
            printf(
                "ioboard-sim: Modbus TCP Security on port %u, test certificates in %s (made by the sim for "
                "testing only: never protect a real plant with them)\n",
                tls_service_port(), sim_tls_dir().c_str());
        else
            printf("ioboard-sim: Modbus TCP Security on port %u, certificates in %s\n", tls_service_port(),
                   sim_tls_dir().c_str());
        return;
    }
    char reason[256];
    tls_service_reason(reason, sizeof reason);
    if (state == TlsServiceState::BIND_FAILED)
        printf("ioboard-sim: Modbus TCP Security cannot listen on port %u yet (in use?); it tries again\n",
               sim_settings.tls_port);
    else
        printf("ioboard-sim: Modbus TCP Security off: %s\n", reason);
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
    SimOptions options;
    switch (sim_options_parse(argc, argv, options)) {
    case SimOptionsOutcome::RUN:
        break;
    case SimOptionsOutcome::DONE:
        return 0;
    case SimOptionsOutcome::REFUSED:
        return 2;
    }
    sim_settings = options.settings;
    sim_network_set_mac(options.mac);
    tcp_service_set_max_connections(options.max_connections);
    tls_service_set_max_connections(options.max_connections);
    // Before any thread exists, so that every thread inherits the mask.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (!sim_root_prepare(sim_settings.root) || !sim_root_lock()) return 1;
    // Without a folder of its own the secure port gets throwaway certificates, made once.
    if (sim_settings.tls_dir.empty() && !sim_test_certificates_ensure(sim_tls_dir())) return 1;
    sim_fram_guard_install();
    std::thread signal_taker(take_stop_signals);
    pthread_setname_np(signal_taker.native_handle(), "signals");
    signal_taker.detach();

    sim_watchdog_install(sim_settings.watchdog_timeout_s);
    sim_watchdog_on_bite(reset_board);
    sim_rtc_install();
    sim_i2c_bus_install(SIM_LED_DRIVER_BUS);
    sim_i2c_bus_install(SIM_SENSOR_BUS);
    sim_lm75_install(SIM_SENSOR_BUS, SIM_SENSOR_ADDRESS, sim_settings.temperature_c);
    sim_lp5036_install(SIM_LED_DRIVER_BUS, SIM_LED_DRIVER_ADDRESS);
    if (!sim_leds_install()) return 1;
    sim_dido_install();
    sim_dido_on_control(sim_wiring_control_line);
    sim_voice_install();
    sim_ssd1306_install(SIM_PANEL_PATH, sim_wiring_panel_dc);
    sim_wiring_connect_radio();
    // Before the buses start, so that the capture has them from their first frame.
    if (!options.capture_path.empty() && !sim_capture_file_start(options.capture_path)) return 1;
    sim_serial_start();
    // Without its bus the board program runs on, as a board whose can0 is missing.
    const std::string can_socket_path = sim_root() + "/can0.sock";
    const bool can_bus = sim_can_bus_install(can_socket_path) && sim_can_nodes_install();
    sim_adc_install(SIM_ADC_PATH, sim_settings.analog_count);
    sim_ade7878_install(SIM_METER_PATH,
                        sim_mains_balanced(sim_settings.mains_voltage, sim_settings.mains_current,
                                           sim_settings.mains_frequency));

    const uint16_t control_port = sim_control_start(sim_settings.control_host, sim_settings.control_port);
    if (control_port == 0) {
        const std::string line = "ioboard-sim: cannot listen on " + sim_settings.control_host + ":" +
                                 std::to_string(sim_settings.control_port) +
                                 " for the control interface (in use, or not an address of this host)\n";
        end_process(1, line.c_str());
    }
    if (!is_loopback(sim_settings.control_host))
        fprintf(stderr,
                "ioboard-sim: warning: the control interface listens on %s:%u, not on loopback: anyone "
                "who reaches it can change the plant\n",
                sim_settings.control_host.c_str(), control_port);
    sim_thread_start(model_supervision, "sim-watchdog", supervise_models, nullptr);

    int main_result = 0;
    if (!ioboard_start(&main_result)) end_process(main_result, nullptr);
    // Ready means serving: the FRAM is bound by now, and Modbus TCP is waited for.
    const int serving = ioboard_wait_serving();
    if (serving != 0 && !stop_requested()) {
        const std::string line = "ioboard-sim: cannot listen on Modbus TCP port " +
                                 std::to_string(sim_settings.modbus_port) + ": " +
                                 (serving > 0 ? strerror(serving) : "the service did not start") + "\n";
        end_process(1, line.c_str());
    }

    const std::string &root = sim_root();
    printf("ioboard-sim: board root %s\n", root.c_str());
    printf("ioboard-sim: FRAM image %s/dev/fram\n", root.c_str());
    if (tls_service_plain_port_wanted()) printf("ioboard-sim: Modbus TCP on port %u\n", tcp_service_port());
    print_secure_port();
    for (int line = 0; line < SIM_SERIAL_LINES; ++line) {
        const SimSerialStatus status = sim_serial_status(line);
        if (status.running && !status.terminal_path.empty())
            printf("ioboard-sim: %s terminal %s\n", sim_serial_lines[line].name,
                   status.terminal_path.c_str());
    }
    // An IPv6 host goes in brackets in a URL.
    const std::string &host = sim_settings.control_host;
    const std::string url = "http://" + (host.find(':') == std::string::npos ? host : "[" + host + "]") +
                            ":" + std::to_string(control_port);
    printf("ioboard-sim: control interface %s/api\n", url.c_str());
    printf("ioboard-sim: front panel %s/\n", url.c_str());
    if (can_bus) printf("ioboard-sim: CAN bus can0 on %s (nodes 1, 2, 3)\n", can_socket_path.c_str());
    if (!stop_requested()) printf("ioboard-sim: ready\n");

    ioboard_run();
    end_process(0, "ioboard-sim: stopped\n");
}
