// The Modbus TCP trace hook, and the seam's board_trace_* calls that use it.
#include "sim/seam/trace.h"

#include "platform/board.h"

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

bool board_trace_on() {
    return modbus_tcp_hook.load(std::memory_order_relaxed) != nullptr;
}

void board_trace_modbus_tcp(int fd, const uint8_t *requests, size_t requests_length, const uint8_t *replies,
                            size_t replies_length) {
    const SimTraceModbusTcp hook = sim_trace_modbus_tcp();
    if (hook != nullptr) hook(fd, requests, requests_length, replies, replies_length);
}
