// The Modbus TCP service: the plain transport (the socket's own bytes) and the service's thread.
#include "modbus/tcp_service.h"

#include "platform/board.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

ConnectionStatus status{TCP_SETTINGS};

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int plain_read(ConnectionIo *io, uint8_t *buffer, int size) {
    const ssize_t received = recv(io->fd, buffer, static_cast<size_t>(size), 0);
    if (received > 0) return static_cast<int>(received);
    if (received < 0 && would_block(errno)) return 0;
    return -1; // the peer closed, or the socket failed
}

ssize_t plain_write(ConnectionIo *io, const uint8_t *bytes, size_t count) {
    const ssize_t sent = send(io->fd, bytes, count, MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    return would_block(errno) ? 0 : -1;
}

bool plain_pending(const ConnectionIo *) {
    return false; // the socket holds all there is
}

constexpr ConnectionTransport PLAIN_TRANSPORT = {nullptr,     nullptr,       plain_read,
                                                 plain_write, plain_pending, nullptr};

} // namespace

TcpServiceState tcp_service_state() {
    return status.state.load();
}

int tcp_service_bind_error() {
    return status.bind_error.load();
}

uint16_t tcp_service_port() {
    return status.port.load();
}

TcpServiceState tcp_service_wait_change(TcpServiceState from) {
    return connection_status_wait_change(status, from);
}

void tcp_service_set_settings(const ConnectionSettings &settings) {
    connection_settings_request(status, settings);
}

TcpServiceCounters tcp_service_counters() {
    const auto relaxed = std::memory_order_relaxed;
    return {status.open.load(relaxed),      status.limit.load(relaxed),
            status.evicted.load(relaxed),   status.newcomers_evicted.load(relaxed),
            status.timed_out.load(relaxed), status.refused.load(relaxed)};
}

void *tcp_service_thread(void *) {
    const ConnectionSettings settings = connection_status_start(status);
    const ConnectionPort port = {
        &PLAIN_TRANSPORT, nullptr, &status, board_modbus_tcp_port, "create epoll err.", nullptr, nullptr, -1,
        nullptr,          nullptr};
    connection_port_run(port, settings);
    connection_status_set_state(status, PortState::ENDED);
    return nullptr;
}
