// ioboard-sim's command line: the settings its options give, their checks and the --help text.
#pragma once

#include "modbus/tcp_service.h"
#include "modbus/tls_service.h"
#include "sim/capture/capture.h"
#include "sim/runtime/history.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/settings.h"
#include "sim/seam/network.h"

#include <string>

// Everything the options set; a default-constructed record holds what applies without them.
struct SimOptions {
    SimSettings settings;
    SimMacAddress mac = SIM_ETH0_DEFAULT_MAC;
    int max_connections = TCP_MAX_CONNECTIONS;     // plain Modbus TCP connections served at once
    int tls_max_connections = TLS_MAX_CONNECTIONS; // authenticated masters on the secure port
    std::string capture_path;                      // the buses written here as pcapng; empty for none
    uint32_t capture_buses = SIM_CAPTURE_ALL;      // which buses the file takes (bits of SimCaptureBus)
    bool capture_buses_given = false;              // --capture-buses was given
    bool console = false;                          // the board's standard output on the terminal too
    std::string scenario_path;                     // a scenario file run from the start; empty for none
    std::string plant_path;     // a plant file the sim starts from; empty for the saved one
    bool fresh_plant = false;   // start from the defaults, not from ROOT/plant.yaml
    bool scenario_exit = false; // stop when the scenario ends; its result is the exit status
    std::string junit_path;     // a JUnit XML report of the scenario written here; empty for none
    // The minutes of trends kept, one point a second.
    int history_minutes = SIM_HISTORY_DEFAULT_MINUTES;
    // The board clock's ratio to real time, in thousandths.
    int64_t speed_milli = SIM_CLOCK_MILLI;
};

enum class SimOptionsOutcome {
    RUN,     // the options are taken: the sim runs with them
    DONE,    // --help or --version printed its text on standard output: exit 0
    REFUSED, // an unknown option, a missing or bad value, said on standard error: exit 2
};

// Reads argv[1..argc-1] into `options`, which keeps its values for the options not given.
SimOptionsOutcome sim_options_parse(int argc, char **argv, SimOptions &options);
