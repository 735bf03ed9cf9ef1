// The board's trace of its Modbus TCP traffic (board_trace_on, board_trace_modbus_tcp) reaches the
// TCP diagnostics (tcp_diagnostics.h) and the traffic counts (modbus_traffic.h) always, and the hook
// set here: the capture's, while one runs.
#pragma once

#include <cstddef>
#include <cstdint>

using SimTraceModbusTcp = void (*)(int fd, const uint8_t *requests, size_t requests_length,
                                   const uint8_t *replies, size_t replies_length);
void sim_trace_modbus_tcp_set(SimTraceModbusTcp hook);
SimTraceModbusTcp sim_trace_modbus_tcp();
