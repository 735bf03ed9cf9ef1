// The options of ioboard-sim, shared by its parts.
#pragma once

#include <cstdint>
#include <string>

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
};

extern SimSettings sim_settings;
