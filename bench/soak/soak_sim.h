// One run of ioboard-sim for the soak: started on a board root with a Modbus port and a free control
// port, its output kept in a log file and watched for its ready lines and for sanitizer reports.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/sim_endpoints.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

struct SoakSim {
    int exit_status = -1; // once waited for: the status, or 128 + signal
    std::mutex mutex;
    std::condition_variable changed;
    std::string root;        // its board root, where it writes what it serves
    bool ready = false;      // its ready line is out
    SimServed served;        // what it serves where, read once it is ready
    bool lines_open = false; // the RTU service has opened RS-232-1, the last of its ports
    bool output_ended = false;
    FILE *log = nullptr; // every line, written by the reader
    // Last, so that its readers end before the state above goes. Its reports are the lines of
    // sanitizer reports or watchdog resets; its kept lines are the last ones, for a failure's message.
    ChildProcess child;
};

// Starts `program` on `root`; the output goes to `log_path`. Null when it cannot be spawned.
std::unique_ptr<SoakSim> soak_sim_spawn(const std::string &program, const std::string &root,
                                        uint16_t modbus_port, const std::string &log_path);
// Waits for the ready line and the RTU ports, then reads what the sim serves where; false when the
// process ended first, `timeout` passed or the endpoints file cannot be read (said on standard error).
bool soak_sim_wait_serving(SoakSim &sim, std::chrono::milliseconds timeout);
// Waits up to `timeout` for the output to end (the process has gone); false on time-out.
bool soak_sim_wait_output_end(SoakSim &sim, std::chrono::milliseconds timeout);
// Sends `signal_number` and waits up to `timeout` for the exit; the status, or -1 on time-out (the
// process is then killed).
int soak_sim_stop(SoakSim &sim, int signal_number, std::chrono::milliseconds timeout);
std::string soak_sim_tail(SoakSim &sim);
