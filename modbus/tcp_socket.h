// The socket settings both Modbus TCP ports share: their listening socket, each client's options,
// and what the kernel still holds unacknowledged of a client's replies.
#pragma once

#include <cstddef>
#include <cstdint>

// Every connection's kernel buffers (Linux doubles them for its bookkeeping and no longer grows them
// on its own): a client that stops reading pins about 32 KiB of send and 32 KiB of receive buffer.
constexpr int TCP_CONNECTION_SEND_BUFFER = 16384;
constexpr int TCP_CONNECTION_RECEIVE_BUFFER = 16384;

// A non-blocking listening socket on the any-address of `port` (IPv6, IPv4 clients mapped; IPv4
// where the kernel has no IPv6), its accepted sockets taking the buffers above. Returns the
// descriptor and the port bound in *bound_port, or -1 with the errno in *error; the failure is
// printed when its errno differs from `reported`.
int tcp_listening_socket(uint16_t port, int reported, int *error, uint16_t *bound_port);

// Keep-alive on every client: probes after 60 s of silence, every 10 s, 6 unanswered end it, so a
// peer that vanished is closed about two minutes after it last spoke.
constexpr int TCP_KEEPALIVE_IDLE_S = 60;
constexpr int TCP_KEEPALIVE_INTERVAL_S = 10;
constexpr int TCP_KEEPALIVE_PROBES = 6;

// No delay and keep-alive (the times above) on an accepted client.
void tcp_client_options(int fd);

// Bytes written to the socket that the peer has not acknowledged yet.
size_t tcp_unacknowledged(int fd);

// The peer's address in numeric form (an IPv4 client on the dual-stack socket as IPv4), or "?".
// TCP_PEER_ADDRESS_SIZE bytes hold any.
constexpr size_t TCP_PEER_ADDRESS_SIZE = 46;
void tcp_peer_address(int fd, char *text, size_t size);

// Connections that have not proven themselves yet (in their TLS handshake, or without a whole ADU
// on the plain port) have a limit of their own beside the port's limit: a quarter of it, at least 8,
// so that a flood of silent clients rotates among those slots alone.
constexpr int tcp_newcomer_limit(int max_connections) {
    return max_connections / 4 > 8 ? max_connections / 4 : 8;
}
