// The control interface of ioboard-sim: HTTP with JSON on loopback, for people and tests to set
// the plant and read what the board does (sim/control/api_description.cpp lists its endpoints).
#pragma once

#include <cstdint>
#include <string>

// Binds the server (port 0 picks a free one) and serves it on a thread of its own. Returns the
// bound port, or 0 when the address cannot be bound or another program listens on it.
uint16_t sim_control_start(const std::string &host, uint16_t port);

// Stops serving and waits for the server's thread and the requests in progress; nothing when the
// server was not started.
void sim_control_stop();
