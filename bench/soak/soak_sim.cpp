// Starting, watching and stopping ioboard-sim for the soak, on the tests' child-process helper.
#include "soak_sim.h"

#include <csignal>

namespace {

constexpr size_t TAIL_LINES = 40;

void take_line(SoakSim &sim, const std::string *line) {
    std::lock_guard lock(sim.mutex);
    if (line == nullptr) {
        fclose(sim.log);
        sim.log = nullptr;
        sim.output_ended = true;
        sim.changed.notify_all();
        return;
    }
    fprintf(sim.log, "%s\n", line->c_str());
    if (*line == "ioboard-sim: ready") sim.ready = true;
    if (line->find("232-1 open device successful.") != std::string::npos) sim.lines_open = true;
    sim.changed.notify_all();
}

} // namespace

std::unique_ptr<SoakSim> soak_sim_spawn(const std::string &program, const std::string &root,
                                        uint16_t modbus_port, const std::string &log_path) {
    auto sim = std::make_unique<SoakSim>();
    sim->root = root;
    sim->log = fopen(log_path.c_str(), "w");
    if (sim->log == nullptr) return nullptr;
    ChildOptions options;
    options.merge_error = true;
    options.keep_lines = TAIL_LINES;
    options.report_marks = {"board reset by the watchdog"};
    options.on_line = [state = sim.get()](ChildStream, const std::string *line) { take_line(*state, line); };
    // With --console: the soak waits for one of the board's lines on its standard output.
    const std::vector<std::string> args = {"--root",     root, "--modbus-port", std::to_string(modbus_port),
                                           "--tls-port", "0",  "--control",     "127.0.0.1:0",
                                           "--console"};
    if (!sim->child.start(program, args, std::move(options))) {
        fclose(sim->log);
        return nullptr;
    }
    return sim;
}

bool soak_sim_wait_serving(SoakSim &sim, std::chrono::milliseconds timeout) {
    std::unique_lock lock(sim.mutex);
    sim.changed.wait_for(lock, timeout, [&] { return (sim.ready && sim.lines_open) || sim.output_ended; });
    if (!sim.ready || !sim.lines_open) return false;
    std::string error;
    if (sim_endpoints_read(sim.root, static_cast<int>(sim.child.pid()), sim.served, error)) return true;
    fprintf(stderr, "ioboard-soak: %s\n", error.c_str());
    return false;
}

bool soak_sim_wait_output_end(SoakSim &sim, std::chrono::milliseconds timeout) {
    return sim.child.wait_output_end(timeout);
}

int soak_sim_stop(SoakSim &sim, int signal_number, std::chrono::milliseconds timeout) {
    if (sim.exit_status >= 0) return sim.exit_status;
    const std::optional<int> status = sim.child.signal_and_wait(signal_number, timeout);
    sim.exit_status = status ? *status : sim.child.kill_and_reap();
    return status ? *status : -1;
}

std::string soak_sim_tail(SoakSim &sim) {
    return sim.child.output_text(TAIL_LINES);
}
