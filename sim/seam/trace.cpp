// The Modbus TCP trace hook, and the seam's board_trace_* calls that use it and the diagnostics.
#include "sim/seam/trace.h"

#include "platform/board.h"
#include "sim/runtime/tcp_diagnostics.h"

#include <atomic>

namespace {

std::atomic<SimTraceModbusTcp> modbus_tcp_hook{nullptr};

} // namespace

void sim_trace_modbus_tcp_set(SimTraceModbusTcp hook) {
    modbus_tcp_hook.store(hook, std::memory_order_release);
}

SimTraceModbusTcp sim_trace_modbus_tcp() {
    return modbus_tcp_hook.load(std::memory_order_acquire);
}

// Always on: the diagnostics count every receive.
bool board_trace_on() {
    return true;
}

void board_trace_modbus_tcp(int fd, const uint8_t *requests, size_t requests_length, const uint8_t *replies,
                            size_t replies_length) {
    sim_tcp_diagnostics_count(requests, requests_length);
    const SimTraceModbusTcp hook = sim_trace_modbus_tcp();
    if (hook != nullptr) hook(fd, requests, requests_length, replies, replies_length);
}
