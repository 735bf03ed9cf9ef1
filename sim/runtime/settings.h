// ioboard-sim's settings: the one record its command line fills (sim/options) before any thread
// starts, read from then on by the parts that need it.
#pragma once

#include "sim/runtime/board_clock.h"
#include "sim/runtime/history.h"

#include <array>
#include <cstdint>
#include <string>

using SimMacAddress = std::array<uint8_t, 6>;

// eth0's address without --mac, a locally administered one.
constexpr SimMacAddress SIM_ETH0_DEFAULT_MAC = {0x02, 0x49, 0x4F, 0x42, 0x00, 0x01};

// A default-constructed record holds what applies without options.
struct SimSettings {
    std::string root = "./board";
    uint16_t modbus_port = 1502;
    uint16_t tls_port = 1802; // Modbus TCP Security
    std::string tls_dir;      // its files; empty: ROOT/tls
    std::string control_host = "127.0.0.1";
    uint16_t control_port = 1503; // 0 picks a free port
    int watchdog_timeout_s = 60;  // 0 never bites
    double temperature_c = 25.0;  // what the temperature sensor measures at start
    double mains_voltage = 230.0; // per phase, V rms, at start
    double mains_current = 5.0;   // per phase, A rms, in phase with the voltage
    double mains_frequency = 50.0;
    uint16_t analog_count = 10800; // what every analog channel converts to at start
    SimMacAddress mac = SIM_ETH0_DEFAULT_MAC;
    int max_connections = 0;     // plain Modbus TCP connections served at once; 0: the port's own limit
    int tls_max_connections = 0; // authenticated masters on the secure port; 0: the port's own limit
    std::string capture_path;    // the buses written here as pcapng; empty for none
    uint32_t capture_buses = 0;  // the buses it takes (bits of SimCaptureBus); 0: every bus
    bool console = false;        // the board's standard output on the terminal too
    std::string scenario_path;   // a scenario file run from the start; empty for none
    std::string plant_path;      // a plant file the sim starts from; empty for the saved one
    bool fresh_plant = false;    // start from the defaults, not from ROOT/plant.yaml
    bool scenario_exit = false;  // stop when the scenario ends; its result is the exit status
    std::string junit_path;      // a JUnit XML report of the scenario written here; empty for none
    int history_minutes = SIM_HISTORY_DEFAULT_MINUTES; // minutes of trends kept, one point a second
    int64_t speed_milli = SIM_CLOCK_MILLI;             // the board clock's ratio to real time, in thousandths
};

// The sim's settings, written by the option parser alone.
extern SimSettings sim_settings;
