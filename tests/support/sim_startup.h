// The lines ioboard-sim prints as it starts that harnesses read: the ports it took and that it
// serves. The test harness and the soak both take the sim's output through here.
#pragma once

#include <cstdint>
#include <string_view>

struct SimStartup {
    bool ready = false;        // "ioboard-sim: ready"
    uint16_t control_port = 0; // of "control interface http://127.0.0.1:PORT/api"
    uint16_t modbus_port = 0;  // of "ioboard-sim: Modbus TCP on port PORT"
};

// Takes one output line into `startup`. Other lines, and ports that are not 1 to 65535, change nothing.
void sim_startup_take(SimStartup &startup, std::string_view line);
