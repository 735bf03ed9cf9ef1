// Runs the real ioboard-sim (or ioboard) process for a test: a temporary board root (TempDir), free
// ports, its output collected line by line, its control interface at hand; eventually() for the waits.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_endpoints.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// How long a process may take to end after a signal or a stop before the test fails: a bound on
// correctness, generous for sanitizer builds on a loaded machine, not a speed goal.
constexpr std::chrono::milliseconds SIM_STOP_BOUND = 10s;

// A process of a test. ioboard-sim is stopped with SIGTERM when the object goes, and the test fails
// unless it exits 0 within SIM_STOP_BOUND; any other program is killed. Whatever the program, the
// test fails when the output holds a sanitizer report, and a failed test prints the output. A test
// that ends the process itself (kill_and_wait with SIGKILL, wait_exit for an expected status)
// checks the status itself; only a SIGTERM to ioboard-sim must always give 0.
class SimProcess {
  public:
    // Starts `program` with `args`; output lines are collected from standard output and error. With
    // `with_input`, its standard input is a pipe that send_input writes to; otherwise it inherits the
    // test's. `environment` (NAME=value) is put into the test's own for the process.
    SimProcess(const std::string &program, const std::vector<std::string> &args, bool with_input = false,
               const std::vector<std::string> &environment = {});
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // ioboard-sim on `root` with free Modbus, secure Modbus (unless `extra` names --tls-port) and
    // control ports; waits for its ready line, which it prints once the board serves (FRAM bound,
    // Modbus TCP listening, control interface up).
    // With `console` (--console) the board's own lines come on its standard output too; `environment`
    // as for the constructor.
    static std::unique_ptr<SimProcess> start_sim(const std::string &root, std::vector<std::string> extra = {},
                                                 bool console = true,
                                                 const std::vector<std::string> &environment = {});

    pid_t pid() const { return child_.pid(); }
    uint16_t modbus_port() const { return served_.modbus_port; }
    uint16_t control_port() const { return served_.control_port; }
    // Everything ROOT/endpoints.json says of a sim started with start_sim.
    const SimServed &served() const { return served_; }

    // Waits for a line containing `text` (standard output when `from_stdout`, else standard error);
    // false at the time-out or once the process has closed its output without such a line.
    bool wait_for_line(const std::string &text, std::chrono::milliseconds timeout, bool from_stdout = true);
    std::vector<std::string> stdout_lines();
    std::vector<std::string> stderr_lines();
    // Writes `text` to the process's standard input (started with_input); false when it cannot.
    bool send_input(const std::string &text);

    // Sends a signal and waits up to SIM_STOP_BOUND for the exit; the exit status, or 128 + signal
    // number. A process still there then is a test failure and is killed. SIGTERM to ioboard-sim
    // must give 0.
    int kill_and_wait(int signal_number);
    // Waits for the process to end by itself; the exit status, or nullopt on time-out. Once it has
    // ended, all of its output has been collected.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // The control interface. Failures are test failures.
    nlohmann::json get(const std::string &path);
    nlohmann::json put(const std::string &path, const nlohmann::json &body);
    uint16_t read_register(uint16_t ref);
    void write_register(uint16_t ref, uint16_t value);

  private:
    void check_output();

    std::string program_;
    ChildProcess child_;
    SimServed served_;
};

// The query that shows every entry a control-interface log keeps, oldest first (a GET shows the
// newest 100 by default).
constexpr const char *WHOLE_LOG = "since=0&limit=100000";

// The eight converter counts of a GET or PUT /api/adc reply, channel 1 first.
inline nlohmann::json adc_counts(const nlohmann::json &adc) {
    nlohmann::json counts = nlohmann::json::array();
    for (const nlohmann::json &channel : adc["channels"])
        counts.push_back(channel["count"]);
    return counts;
}
