// The Modbus TCP trace hook, and the seam's board_trace_* calls that use it, the diagnostics and
// the traffic counts.
#include "sim/seam/trace.h"

#include "platform/board.h"
#include "sim/runtime/modbus_traffic.h"
#include "sim/runtime/tcp_diagnostics.h"

#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

std::atomic<SimTraceModbusTcp> modbus_tcp_hook{nullptr};

// When the service thread asked whether it traces: it has a receive in hand, which it answers
// before its trace call.
thread_local std::chrono::steady_clock::time_point receive_in_hand;

// The board's end of a connection: the port a master reached.
uint16_t port_of(int fd) {
    sockaddr_storage local = {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(local).sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(local).sin6_port);
    return 0;
}

// The same, asked of the system once per descriptor and thread: each service thread serves the
// connections of one port, so a descriptor it sees again, reused or not, is on the same port.
uint16_t local_port(int fd) {
    thread_local std::vector<uint16_t> port_by_fd;
    if (fd < 0) return 0;
    const auto at = static_cast<size_t>(fd);
    if (at >= port_by_fd.size()) port_by_fd.resize(at + 1, 0);
    if (port_by_fd[at] == 0) port_by_fd[at] = port_of(fd);
    return port_by_fd[at];
}

} // namespace

void sim_trace_modbus_tcp_set(SimTraceModbusTcp hook) {
    modbus_tcp_hook.store(hook, std::memory_order_release);
}

SimTraceModbusTcp sim_trace_modbus_tcp() {
    return modbus_tcp_hook.load(std::memory_order_acquire);
}

// Always on: the diagnostics and the traffic counts take every receive.
bool board_trace_on() {
    receive_in_hand = std::chrono::steady_clock::now();
    return true;
}

void board_trace_modbus_tcp(int fd, const uint8_t *requests, size_t requests_length, const uint8_t *replies,
                            size_t replies_length) {
    const auto service = std::chrono::steady_clock::now() - receive_in_hand;
    sim_tcp_diagnostics_count(requests, requests_length);
    sim_modbus_traffic_tcp(local_port(fd), requests, requests_length, replies, replies_length,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(service).count());
    const SimTraceModbusTcp hook = sim_trace_modbus_tcp();
    if (hook != nullptr) hook(fd, requests, requests_length, replies, replies_length);
}
