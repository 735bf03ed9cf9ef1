// ioboard-sim: lays out a simulated board, starts its device models and the control interface,
// then runs the board program on it.
#include "app/startup.h"
#include "core/stop.h"
#include "modbus/tcp_service.h"
#include "modbus/tls_service.h"
#include "sim/bus/leds.h"
#include "sim/capture/capture.h"
#include "sim/chips/watchdog.h"
#include "sim/control/control.h"
#include "sim/endpoints.h"
#include "sim/expansion/can_exchanges.h"
#include "sim/expansion/can_nodes.h"
#include "sim/lines/can_bus.h"
#include "sim/lines/serial_relay.h"
#include "sim/modules/xbee.h"
#include "sim/options.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/console.h"
#include "sim/runtime/history.h"
#include "sim/runtime/settings.h"
#include "sim/runtime/test_certificates.h"
#include "sim/runtime/thread.h"
#include "sim/runtime/uptime.h"
#include "sim/scenario/file.h"
#include "sim/scenario/junit.h"
#include "sim/scenario/runner.h"
#include "sim/seam/board_root.h"
#include "sim/seam/network.h"
#include "sim/wiring.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

void save_plant();

// The host part of a link to the control interface: a wildcard address is reached on loopback,
// and an IPv6 host goes in brackets.
std::string url_host(const std::string &host) {
    struct in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr == htonl(INADDR_ANY)) return "127.0.0.1";
    struct in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6)) return "[::1]";
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// When the board root is its group's to write (as the packaged unit lays it out, 2770), the
// terminals and the CAN socket made in it become the group's too, read and write, so that the
// group's members reach them without root. Otherwise they stay their user's alone.
void share_with_root_group(const std::vector<std::string> &paths) {
    struct stat root_info;
    if (stat(sim_root().c_str(), &root_info) != 0 || (root_info.st_mode & S_IWGRP) == 0) return;
    for (const std::string &path : paths)
        if (chown(path.c_str(), static_cast<uid_t>(-1), root_info.st_gid) != 0 ||
            chmod(path.c_str(), 0660) != 0)
            fprintf(stderr, "ioboard-sim: cannot give %s to the board root's group: %s\n", path.c_str(),
                    strerror(errno));
}

// A watchdog bite resets the board: the program starts again on the same board root, on the
// terminal the sim was given.
void reset_board() {
    fprintf(stderr, "ioboard-sim: board reset by the watchdog\n");
    save_plant();
    sim_console_stop();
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
void *take_stop_signals(void *) {
    const sigset_t set = stop_signals();
    int signal_number;
    if (sigwait(&set, &signal_number) != 0) return nullptr;
    stop_request();
    if (sigwait(&set, &signal_number) != 0) return nullptr;
    signal(signal_number, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

SimThread model_supervision;

// The plant a clean stop saves and the next start reads.
std::string saved_plant_path() {
    return sim_root() + "/plant.yaml";
}

// Writes the plant beside the FRAM image, whole or not at all: a new file renamed over the old,
// never written through a link planted in the root.
void save_plant() {
    std::string error;
    if (!scenario_file_replace(saved_plant_path(), sim_control_plant(), error))
        fprintf(stderr, "ioboard-sim: cannot save the plant: %s\n", error.c_str());
}

// A scenario or plant file's text: the board root's own file only as a regular file there, a file
// the user names also through a link. False with the message when it cannot be read.
bool read_file(const std::string &path, std::string &text, std::string &error) {
    const ScenarioFileLinks links =
        path == saved_plant_path() ? ScenarioFileLinks::REFUSE : ScenarioFileLinks::FOLLOW;
    if (scenario_file_read(path, links, text, error)) return true;
    error = "ioboard-sim: " + error;
    return false;
}

// The plant the sim starts from, before the board's first pass: --plant FILE, else the saved one
// unless --fresh-plant. False with the message when the file is refused.
bool start_plant(std::string &error) {
    std::string plant = sim_settings.plant_path;
    struct stat saved;
    if (plant.empty() && !sim_settings.fresh_plant && lstat(saved_plant_path().c_str(), &saved) == 0)
        plant = saved_plant_path();
    if (plant.empty()) return true;
    std::string text;
    if (read_file(plant, text, error) && sim_control_run_scenario(plant, text, sim_now_ns(), error))
        return true;
    if (plant == saved_plant_path()) error += " (--fresh-plant starts without it)";
    return false;
}

// The --scenario run for CI: when it ends, the sim stops.
void stop_at_scenario_end() {
    stop_request();
}

// The exit status of a --scenario-exit run, with its line: 0 when the scenario ran to its end, 1 when
// a step failed or the sim stopped first. Writes the JUnit report when one is asked for.
int scenario_result(std::string &line) {
    const ScenarioOutcome outcome = scenario_runner_outcome();
    const std::string unfinished = "the sim stopped before the scenario ended";
    int status = 1;
    if (outcome.state == "done") {
        status = 0;
        line = "ioboard-sim: scenario " + outcome.name + ": passed\n";
    } else if (outcome.state == "failed") {
        line = scenario_error(outcome.name, outcome.where, outcome.error).message + "\n";
    } else if (outcome.state == "stopped") {
        line = "ioboard-sim: scenario " + outcome.name + ": stopped before its end\n";
    } else {
        line = "ioboard-sim: scenario " + sim_settings.scenario_path + ": " + unfinished + "\n";
    }
    std::string error;
    if (!sim_settings.junit_path.empty() &&
        !scenario_file_replace(sim_settings.junit_path, scenario_junit_xml(outcome, unfinished), error)) {
        line += "ioboard-sim: cannot write the JUnit report: " + error + "\n";
        status = 1;
    }
    return status;
}

// Stops the board program and everything the sim runs for it, in that order, so that nothing is
// left to write into the FRAM image or onto a line; parts not started are skipped.
void stop_board() {
    sim_endpoints_remove(sim_root());
    ioboard_stop();
    sim_history_stop();
    sim_thread_join(model_supervision);
    sim_control_stop();
    sim_serial_stop();
    sim_can_bus_stop();
    sim_can_nodes_join();
    sim_xbee_stop();
    sim_leds_stop();
    sim_capture_stop();
    sim_console_stop();
}

// The buses the capture file takes.
uint32_t capture_buses() {
    return sim_settings.capture_buses != 0 ? sim_settings.capture_buses : SIM_CAPTURE_ALL;
}

// The facts of the started sim: what it serves where.
SimEndpoints started_endpoints(uint16_t control_port, const std::string &can_socket_path, bool can_bus) {
    SimEndpoints e;
    e.pid = static_cast<int>(getpid());
    e.root = sim_root();
    if (tls_service_plain_port_wanted()) e.modbus_port = tcp_service_port();
    const TlsServiceState state = tls_service_state();
    e.tls_dir = sim_tls_dir();
    e.tls_test_certificates = sim_settings.tls_dir.empty();
    if (state == TlsServiceState::LISTENING) {
        e.secure = SimEndpoints::Secure::LISTENING;
        e.tls_port = tls_service_port();
    } else if (state == TlsServiceState::BIND_FAILED) {
        e.secure = SimEndpoints::Secure::BIND_FAILED;
        e.tls_port = sim_settings.tls_port;
    } else {
        char reason[256];
        tls_service_reason(reason, sizeof reason);
        e.tls_off_reason = reason;
    }
    for (int line = 0; line < SIM_SERIAL_LINES; ++line) {
        const SimSerialStatus status = sim_serial_status(line);
        const SimSerialLineInfo &info = sim_serial_lines[line];
        if (!status.running || status.terminal_path.empty() || info.terminal == nullptr) continue;
        const std::string terminal = info.terminal;
        e.terminals.push_back({info.name, terminal.substr(terminal.rfind('/') + 1), status.terminal_path});
    }
    e.control_url = "http://" + url_host(sim_settings.control_host) + ":" + std::to_string(control_port);
    e.control_port = control_port;
    if (can_bus) e.can_socket = can_socket_path;
    e.console_shown = sim_settings.console;
    e.capture_path = sim_settings.capture_path;
    e.capture_buses = sim_capture_buses_named(capture_buses());
    return e;
}

// Ends the process after the stop: the one line about it, then the exit status.
// A terminal nobody reads does not hold the end: the line goes once there is room, if within the
// console's own bound.
[[noreturn]] void end_process(int status, const char *line) {
    stop_board();
    FILE *out = status == 0 ? stdout : stderr;
    fflush(nullptr);
    struct pollfd room = {fileno(out), POLLOUT, 0};
    if (line != nullptr && poll(&room, 1, SIM_CONSOLE_DRAIN_MS) == 1 && (room.revents & POLLOUT) != 0) {
        fputs(line, out);
        fflush(out);
    }
    _exit(status & 0xFF);
}

} // namespace

int main(int argc, char **argv) {
    saved_argv = argv;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    switch (sim_options_parse(argc, argv, sim_settings)) {
    case SimOptionsOutcome::RUN:
        break;
    case SimOptionsOutcome::DONE:
        return 0;
    case SimOptionsOutcome::REFUSED:
        return 2;
    }
    sim_clock_set_speed_milli(sim_settings.speed_milli);
    sim_network_set_mac(sim_settings.mac);
    if (sim_settings.max_connections > 0)
        tcp_service_set_settings({.max_connections = sim_settings.max_connections});
    if (sim_settings.tls_max_connections > 0)
        tls_service_set_settings({.max_connections = sim_settings.tls_max_connections});
    // A file size limit or a reader that went must fail the write that meets it, which says so,
    // not end the sim.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so that every thread inherits the mask.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (!sim_root_prepare(sim_settings.root) || !sim_root_lock()) return 1;
    // A file a run that did not stop left behind describes nothing that serves now.
    sim_endpoints_remove(sim_root());
    // Without a folder of its own the secure port gets throwaway certificates, made once.
    if (sim_settings.tls_dir.empty() && !sim_test_certificates_ensure(sim_tls_dir())) return 1;
    // The board's output goes to its console from here on; so that none of it is lost, every exit
    // below goes through end_process, which stops the console last.
    sim_console_open(sim_root() + "/console.log");
    if (!sim_console_capture(sim_settings.console))
        fprintf(stderr, "ioboard-sim: the board's output stays on the terminal: %s\n", strerror(errno));
    sim_fram_guard_install();
    SimThread signal_taker{};
    if (!sim_thread_start(signal_taker, "signals", take_stop_signals, nullptr)) {
        const std::string line =
            std::string("ioboard-sim: cannot start the thread that takes the stop signals: ") +
            strerror(errno) + "\n";
        end_process(1, line.c_str());
    }
    pthread_detach(signal_taker.id);

    // The board's parts, as the wiring table lays them out.
    for (const SimBoardPart &part : sim_board_parts())
        if (!part.install(part, sim_settings)) end_process(1, nullptr);
    sim_watchdog_on_bite(reset_board);
    // The end of each board pass paces the scenarios.
    sim_watchdog_on_keepalive(scenario_runner_pass);
    // Before the buses start, so that the capture has them from their first frame.
    if (!sim_settings.capture_path.empty() &&
        !sim_capture_file_start(sim_settings.capture_path, capture_buses()))
        end_process(1, nullptr);
    sim_serial_start();
    // Without its bus the board program runs on, as a board whose can0 is missing.
    const std::string can_socket_path = sim_root() + "/can0.sock";
    const bool can_bus = sim_can_bus_install(can_socket_path) && sim_can_nodes_install();
    if (can_bus) sim_can_exchanges_watch();

    const uint16_t control_port = sim_control_start(sim_settings.control_host, sim_settings.control_port);
    if (control_port == 0) {
        const std::string line =
            "ioboard-sim: cannot listen on " + sim_settings.control_host + ":" +
            std::to_string(sim_settings.control_port) +
            " for the control interface (in use, or not an address of this host); --control "
            "HOST:PORT chooses another, port 0 a free one\n";
        end_process(1, line.c_str());
    }
    if (!is_loopback(sim_settings.control_host))
        fprintf(stderr,
                "ioboard-sim: warning: the control interface listens on %s:%u, not on loopback: anyone "
                "who reaches it can change the plant\n",
                sim_settings.control_host.c_str(), control_port);
    std::string refused, scenario_text;
    if (!start_plant(refused)) end_process(2, (refused + "\n").c_str());
    // The scenario is read and checked whole now, and starts once the board serves.
    if (!sim_settings.scenario_path.empty() &&
        !(read_file(sim_settings.scenario_path, scenario_text, refused) &&
          sim_control_check_scenario(sim_settings.scenario_path, scenario_text, refused)))
        end_process(2, (refused + "\n").c_str());
    sim_thread_start(model_supervision, "sim-watchdog", supervise_models, nullptr);
    sim_history_start(sim_settings.history_minutes);

    int main_result = 0;
    // The board program has said why on its console; the sim's line says so where it is read.
    if (!ioboard_start(&main_result))
        end_process(1, "ioboard-sim: the board program cannot start: it cannot open or map its FRAM image "
                       "(its console says which)\n");
    // Ready means serving: the FRAM is bound by now, and Modbus TCP is waited for.
    const int serving = ioboard_wait_serving();
    if (serving != 0 && !stop_requested()) {
        const std::string line = "ioboard-sim: cannot listen on Modbus TCP port " +
                                 std::to_string(sim_settings.modbus_port) + ": " +
                                 (serving > 0 ? strerror(serving) : "the service did not start") +
                                 "; --modbus-port chooses another, 0 a free one\n";
        end_process(1, line.c_str());
    }

    std::vector<std::string> shared;
    for (int line = 0; line < SIM_SERIAL_LINES; ++line) {
        const SimSerialStatus status = sim_serial_status(line);
        if (status.running && !status.terminal_path.empty()) shared.push_back(status.terminal_path);
    }
    if (can_bus) shared.push_back(can_socket_path);
    share_with_root_group(shared);

    // The facts once: for harnesses in ROOT/endpoints.json, then for people on the terminal's
    // standard output, the sim's own lines.
    // The capture writes the board's ports as 502 and 802 and names these in its comments.
    sim_capture_set_modbus_ports(tcp_service_port(), tls_service_port());
    const SimEndpoints endpoints = started_endpoints(control_port, can_socket_path, can_bus);
    std::string unwritten;
    if (!sim_endpoints_write(endpoints, unwritten))
        fprintf(stderr, "ioboard-sim: warning: the endpoints file is not written: %s\n", unwritten.c_str());
    FILE *out = sim_console_terminal();
    sim_endpoints_print(out, endpoints);
    if (!stop_requested()) fprintf(out, "ioboard-sim: ready\n");
    if (!sim_settings.scenario_path.empty()) {
        if (sim_settings.scenario_exit) scenario_runner_on_end(stop_at_scenario_end);
        if (!sim_control_start_scenario(sim_settings.scenario_path, scenario_text, refused))
            end_process(2, (refused + "\n").c_str());
    }

    ioboard_run();
    save_plant();
    if (sim_settings.scenario_exit) {
        std::string line;
        const int status = scenario_result(line);
        stop_board();
        fputs(line.c_str(), status == 0 ? stdout : stderr);
        fputs("ioboard-sim: stopped\n", stdout);
        fflush(nullptr);
        _exit(status);
    }
    end_process(0, "ioboard-sim: stopped\n");
}
