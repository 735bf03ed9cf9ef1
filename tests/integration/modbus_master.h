// A libmodbus TCP master for the integration tests, connected to a running ioboard-sim.
#pragma once

#include "sim_process.h"

#include <memory>
#include <modbus/modbus.h>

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
