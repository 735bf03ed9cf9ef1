// The Modbus TCP trace hook, and the seam's board_trace_* calls that use it, the diagnostics, the
// traffic counts and the write log.
#include "sim/seam/trace.h"

#include "platform/board.h"
#include "sim/runtime/modbus_traffic.h"
#include "sim/runtime/tcp_diagnostics.h"
#include "sim/runtime/uptime.h"
#include "sim/runtime/write_log.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

std::atomic<SimTraceModbusTcp> modbus_tcp_hook{nullptr};

// The writes a service thread traced and has not yet said the origin of: at most the ADUs of one
// receive, or one frame. A thread that never says (a unit test calling the engine) keeps this many.
constexpr size_t PENDING_WRITES_MAX = 256;
thread_local std::vector<SimWrite> pending_writes;
// The role of the master whose request the secure port's gate judged last on this thread, for the
// write served or refused after it; empty for a master without one, or off the secure port.
thread_local std::string gate_role;

// The board clock in milliseconds since 1970.
int64_t board_clock_ms() {
    struct timespec now;
    if (board_time(&now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A socket address as "192.0.2.1:502" or "[2001:db8::1]:502" (IPv4 clients of a dual-stack socket
// as IPv4); "" when it has none.
std::string address_text(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (address.ss_family != AF_INET6) return "";
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
    }
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // Appended piece by piece: GCC 12 at -O3 takes "[" + std::string for an overlapping copy.
    std::string bracketed = "[";
    bracketed.append(text).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
    return bracketed;
}

uint16_t port_of(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
}

// When the service thread asked whether it traces: it has a receive in hand, which it answers
// before its trace call.
thread_local std::chrono::steady_clock::time_point receive_in_hand;

// The board's end of a connection, the port a master reached: asked of the system once per
// descriptor and thread, as each service thread serves the connections of one port, so that a
// descriptor it sees again, reused or not, is on the same port.
uint16_t local_port(int fd) {
    thread_local std::vector<uint16_t> port_by_fd;
    if (fd < 0) return 0;
    const auto at = static_cast<size_t>(fd);
    if (at >= port_by_fd.size()) port_by_fd.resize(at + 1, 0);
    if (port_by_fd[at] == 0) {
        sockaddr_storage local = {};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
            port_by_fd[at] = port_of(local);
    }
    return port_by_fd[at];
}

// The write functions (5, 6, 15, 16), and the calibration function that the RTU layer traces for its
// changing commands alone: the gate traces every request it refuses, reads too, which the log leaves out.
bool is_write(const uint8_t *request, uint16_t length, uint8_t refusal) {
    if (length < 2) return false;
    const uint8_t function = request[1];
    return function == 5 || function == 6 || function == 15 || function == 16 ||
           (function == 0x89 && refusal == 0);
}

// Hands the pending writes to the log, each with its origin.
void commit_pending(const std::string &port, uint16_t local_port, const std::string &peer) {
    for (SimWrite &write : pending_writes) {
        write.port = port;
        write.local_port = local_port;
        write.peer = peer;
        sim_write_log_add(std::move(write));
    }
    pending_writes.clear();
    gate_role.clear();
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
    if (pending_writes.empty()) return;
    sockaddr_storage local = {}, peer = {};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    const bool named = getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) == 0;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0) peer = {};
    commit_pending("tcp", named ? port_of(local) : 0, address_text(peer));
}

void board_trace_modbus_write(const uint8_t *request, uint16_t length, bool answered, uint8_t refusal) {
    if (request == nullptr || !is_write(request, length, refusal) ||
        pending_writes.size() >= PENDING_WRITES_MAX) {
        gate_role.clear();
        return;
    }
    SimWrite write;
    write.time_ns = sim_now_ns();
    write.clock_ms = board_clock_ms();
    write.request.assign(request, request + length);
    write.answered = answered;
    write.refusal = refusal;
    write.role = std::exchange(gate_role, std::string());
    pending_writes.push_back(std::move(write));
}

void board_trace_modbus_serial(const char *port) {
    if (!pending_writes.empty()) commit_pending(port != nullptr ? port : "", 0, "");
}

void board_trace_modbus_role(const char *role) {
    gate_role = role != nullptr ? role : "";
}
