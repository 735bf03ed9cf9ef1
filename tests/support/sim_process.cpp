// The process harness of the integration tests, on the shared child-process helper: what it adds
// are ioboard-sim's ports, the test failures and the control interface.
#include "tests/support/sim_process.h"

#include "tests/support/sim_endpoints.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdexcept>

SimProcess::SimProcess(const std::string &program, const std::vector<std::string> &args, bool with_input,
                       const std::vector<std::string> &environment)
    : program_(program) {
    ChildOptions options;
    options.with_input = with_input;
    options.environment = environment;
    if (!child_.start(program, args, options)) throw std::runtime_error("cannot start " + program);
}

SimProcess::~SimProcess() {
    child_.close_input();
    if (!child_.exit_status()) kill_and_wait(program_ == IOBOARD_SIM_PROGRAM ? SIGTERM : SIGKILL);
    check_output();
    // A failed test shows what the process said, sanitizer reports included.
    if (::testing::Test::HasFailure())
        fprintf(stderr, "--- process %d (%s) ended with status %d:\n%s", static_cast<int>(child_.pid()),
                program_.c_str(), child_.exit_status().value_or(-1), child_.output_text(80).c_str());
}

void SimProcess::check_output() {
    for (const std::string &line : child_.reports())
        if (child_sanitizer_line(line)) {
            ADD_FAILURE() << program_ << " printed a sanitizer report: " << line;
            return;
        }
}

std::unique_ptr<SimProcess> SimProcess::start_sim(const std::string &root, std::vector<std::string> extra,
                                                  bool console, const std::vector<std::string> &environment) {
    // Port 0 for each: the sim takes free ones and prints them, so no other process can take them
    // between a choice made here and the sim's bind, and sims run side by side never contend for
    // the secure port's fixed default. A test that names its own secure port keeps it.
    std::vector<std::string> args = {"--root", root, "--modbus-port", "0", "--control", "127.0.0.1:0"};
    if (std::find(extra.begin(), extra.end(), "--tls-port") == extra.end())
        args.insert(args.end(), {"--tls-port", "0"});
    // Most tests wait for the board's own lines on its standard output, as a user with --console sees them.
    if (console) args.push_back("--console");
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<SimProcess>(IOBOARD_SIM_PROGRAM, args, false, environment);
    // A bound for a loaded machine and a sanitizer build; the ready line is the event waited for.
    if (!sim->wait_for_line("ioboard-sim: ready", 30s)) {
        ADD_FAILURE() << "ioboard-sim did not get ready";
        return sim;
    }
    // What it serves where, from the file it wrote before its ready line.
    std::string error;
    if (!sim_endpoints_read(root, static_cast<int>(sim->pid()), sim->served_, error)) {
        ADD_FAILURE() << "ioboard-sim got ready without its endpoints: " << error;
        return sim;
    }
    EXPECT_NE(sim->served_.modbus_port, 0) << "no Modbus TCP port served";
    return sim;
}

bool SimProcess::wait_for_line(const std::string &text, std::chrono::milliseconds timeout, bool from_stdout) {
    return child_.wait_for_line(text, timeout, from_stdout ? ChildStream::OUT : ChildStream::ERR);
}

std::vector<std::string> SimProcess::stdout_lines() {
    return child_.lines(ChildStream::OUT);
}

std::vector<std::string> SimProcess::stderr_lines() {
    return child_.lines(ChildStream::ERR);
}

bool SimProcess::send_input(const std::string &text) {
    return child_.send_input(text);
}

int SimProcess::kill_and_wait(int signal_number) {
    if (const std::optional<int> status = child_.exit_status()) return *status;
    const std::optional<int> status = child_.signal_and_wait(signal_number, SIM_STOP_BOUND);
    if (!status) {
        ADD_FAILURE() << program_ << " did not end within " << SIM_STOP_BOUND.count() << " ms of signal "
                      << signal_number;
        return child_.kill_and_reap();
    }
    if (program_ == IOBOARD_SIM_PROGRAM && signal_number == SIGTERM) {
        EXPECT_EQ(*status, 0) << "ioboard-sim did not stop cleanly on SIGTERM";
    }
    return *status;
}

std::optional<int> SimProcess::wait_exit(std::chrono::milliseconds timeout) {
    return child_.wait_exit(timeout);
}

nlohmann::json SimProcess::get(const std::string &path) {
    httplib::Client client("127.0.0.1", served_.control_port);
    auto res = client.Get(path.c_str());
    if (!res) {
        ADD_FAILURE() << "GET " << path << ": no answer";
        return nullptr;
    }
    EXPECT_EQ(res->status, 200) << "GET " << path << ": " << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json SimProcess::put(const std::string &path, const nlohmann::json &body) {
    httplib::Client client("127.0.0.1", served_.control_port);
    auto res = client.Put(path.c_str(), body.dump(), "application/json");
    if (!res) {
        ADD_FAILURE() << "PUT " << path << ": no answer";
        return nullptr;
    }
    EXPECT_EQ(res->status, 200) << "PUT " << path << ": " << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
}

uint16_t SimProcess::read_register(uint16_t ref) {
    const nlohmann::json reply = get("/api/registers/" + std::to_string(ref));
    return reply.is_object() && reply.contains("value") ? reply["value"].get<uint16_t>() : 0xDEAD;
}

void SimProcess::write_register(uint16_t ref, uint16_t value) {
    put("/api/registers/" + std::to_string(ref), {{"value", value}});
}
