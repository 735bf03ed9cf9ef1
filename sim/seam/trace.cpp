// The Modbus TCP trace hook, and the seam's board_trace_* calls that use it, the diagnostics and the
// write log.
#include "sim/seam/trace.h"

#include "platform/board.h"
#include "sim/runtime/tcp_diagnostics.h"
#include "sim/runtime/uptime.h"
#include "sim/runtime/write_log.h"

#include <arpa/inet.h>
#include <atomic>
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
// The role and peer of the gate's latest refusal on this thread, for the refused write that follows.
thread_local std::string refused_role;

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
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

uint16_t port_of(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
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
    refused_role.clear();
}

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
        if (refusal != 0) refused_role.clear();
        return;
    }
    SimWrite write;
    write.time_ns = sim_now_ns();
    write.clock_ms = board_clock_ms();
    write.request.assign(request, request + length);
    write.answered = answered;
    write.refusal = refusal;
    if (refusal != 0) write.role = std::exchange(refused_role, std::string());
    pending_writes.push_back(std::move(write));
}

void board_trace_modbus_serial(const char *port) {
    if (!pending_writes.empty()) commit_pending(port != nullptr ? port : "", 0, "");
}

void board_trace_modbus_refusal(const char *role, const char *) {
    refused_role = role != nullptr ? role : "";
}
