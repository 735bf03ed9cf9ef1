// libmodbus masters for the integration tests: over TCP to a running ioboard-sim, and over RTU on
// one of its user-side serial terminals.
#pragma once

#include "tests/support/sim_process.h"

#include <memory>
#include <modbus/modbus.h>
#include <string>

struct MasterClose {
    void operator()(modbus_t *ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using Master = std::unique_ptr<modbus_t, MasterClose>;

// Connected at once: the sim prints its ready line only once Modbus TCP listens. Null when the
// connect fails.
inline Master connect_master(const SimProcess &sim) {
    Master master(modbus_new_tcp("127.0.0.1", sim.modbus_port()));
    if (!master) return nullptr;
    modbus_set_response_timeout(master.get(), 10, 0);
    if (modbus_connect(master.get()) != 0) return nullptr;
    return master;
}

// An RTU master on the terminal at `path`, 9600 8N1, talking to `slave`; null when it cannot open.
inline Master rtu_master(const std::string &path, int slave = 1) {
    Master master(modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1));
    if (!master || modbus_connect(master.get()) != 0) return nullptr;
    modbus_set_slave(master.get(), slave);
    modbus_set_response_timeout(master.get(), 10, 0);
    return master;
}
