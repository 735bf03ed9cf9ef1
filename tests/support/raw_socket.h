// Plain TCP on the loopback for tests that speak below any client library: connect, send all,
// receive with a deadline, see the peer close (or that it has not), find a free port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// A connected TCP socket to 127.0.0.1:`port` (close-on-exec), or -1 with errno set. A positive
// `receive_buffer` sets SO_RCVBUF before the connect; `no_delay` sets TCP_NODELAY.
int raw_connect(uint16_t port, int receive_buffer = 0, bool no_delay = false);
// Connects a TCP socket made beforehand to 127.0.0.1:`port`: false with errno set when it fails.
bool raw_connect_socket(int fd, uint16_t port);

// Sends every byte (without SIGPIPE); false when the socket takes fewer.
bool raw_send_all(int fd, const void *bytes, size_t size);
bool raw_send_all(int fd, const std::vector<uint8_t> &bytes);
bool raw_send_all(int fd, std::string_view text);

enum class RawReceive { COMPLETE, CLOSED, TIMED_OUT }; // CLOSED: end of stream or an error

// Receives exactly `count` bytes into `into` unless the peer closes or `timeout` passes first;
// `*got` (when given) says how many came.
RawReceive raw_receive_into(int fd, uint8_t *into, size_t count, std::chrono::milliseconds timeout,
                            size_t *got = nullptr);
// What came of `count` bytes before the peer closed or `timeout` passed.
std::vector<uint8_t> raw_receive(int fd, size_t count, std::chrono::milliseconds timeout);
// One receive of whatever is there, waiting at most `timeout`; empty on time-out, end or error.
std::vector<uint8_t> raw_receive_some(int fd, std::chrono::milliseconds timeout);

// True once the peer has closed the connection (end of stream or reset) within `timeout`; data still
// on the way is read past.
bool raw_closed_by_peer(int fd, std::chrono::milliseconds timeout);
// True when the connection is still open and nothing has come on it, seen now without waiting.
bool raw_open_and_quiet(int fd);

// A TCP port on 127.0.0.1 that was free a moment ago, or 0.
uint16_t raw_free_port();
