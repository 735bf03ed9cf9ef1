// The control interface of ioboard-sim: HTTP with JSON on loopback, for people and tests to set
// the plant and read what the board does (sim/control/router/api_description.cpp lists its endpoints).
#pragma once

#include <cstdint>
#include <string>

// Binds the server (port 0 picks a free one) and serves it on a thread of its own. Returns the
// bound port, or 0 when the address cannot be bound or another program listens on it.
uint16_t sim_control_start(const std::string &host, uint16_t port);

// Stops serving and waits for the server's thread and the requests in progress; nothing when the
// server was not started.
void sim_control_stop();

// Starts the scenario file `text` (named `name` in its messages) and runs what is due at its start
// at once, at `now_ns` (sim_now_ns): before the board's first pass, so that pass sees it. False
// with "NAME:LINE:COLUMN: what" or the failed step's reason in `error`.
bool sim_control_run_scenario(const std::string &name, const std::string &text, int64_t now_ns,
                              std::string &error);

// Reads a scenario file and checks every request of its steps with the routes' own checks, acting
// on nothing: false with "NAME:LINE:COLUMN: what" in `error`.
bool sim_control_check_scenario(const std::string &name, const std::string &text, std::string &error);

// Starts the scenario file `text`; its first steps run at the board's next pass. False with
// "NAME:LINE:COLUMN: what" in `error` when it is refused, and nothing runs.
bool sim_control_start_scenario(const std::string &name, const std::string &text, std::string &error);

// The whole plant as a scenario file (what GET /api/plant answers).
std::string sim_control_plant();
