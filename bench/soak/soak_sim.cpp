// Starting, watching and stopping ioboard-sim for the soak.
#include "soak_sim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr size_t TAIL_LINES = 40;
constexpr size_t MAX_REPORTS = 200;
constexpr const char *REPORT_MARKS[] = {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                                        "runtime error:", "LeakSanitizer", "board reset by the watchdog"};
constexpr const char *CONTROL_MARK = "control interface http://127.0.0.1:";

void take_line(SoakSim &sim, const std::string &line) {
    std::lock_guard lock(sim.mutex);
    ++sim.lines;
    sim.tail.push_back(line);
    if (sim.tail.size() > TAIL_LINES) sim.tail.pop_front();
    for (const char *mark : REPORT_MARKS)
        if (line.find(mark) != std::string::npos && sim.reports.size() < MAX_REPORTS)
            sim.reports.push_back(line);
    if (const size_t at = line.find(CONTROL_MARK); at != std::string::npos)
        sim.control_port = static_cast<uint16_t>(atoi(line.c_str() + at + strlen(CONTROL_MARK)));
    if (line == "ioboard-sim: ready") sim.ready = true;
    if (line.find("232-1 open device successful.") != std::string::npos) sim.lines_open = true;
    sim.changed.notify_all();
}

void read_output(SoakSim *sim, int fd, FILE *log) {
    std::string pending;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        fwrite(buffer, 1, static_cast<size_t>(n), log);
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
            take_line(*sim, pending.substr(0, nl));
    }
    if (!pending.empty()) take_line(*sim, pending);
    fclose(log);
    close(fd);
    std::lock_guard lock(sim->mutex);
    sim->output_ended = true;
    sim->changed.notify_all();
}

int status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace

std::unique_ptr<SoakSim> soak_sim_spawn(const std::string &program, const std::string &root,
                                        uint16_t modbus_port, const std::string &log_path) {
    FILE *log = fopen(log_path.c_str(), "w");
    if (log == nullptr) return nullptr;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fclose(log);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const std::string port = std::to_string(modbus_port);
    std::vector<const char *> argv = {program.c_str(), "--root",    root.c_str(),  "--modbus-port",
                                      port.c_str(),    "--control", "127.0.0.1:0", nullptr};
    auto sim = std::make_unique<SoakSim>();
    const int rc =
        posix_spawn(&sim->pid, program.c_str(), &actions, nullptr, const_cast<char **>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        fclose(log);
        return nullptr;
    }
    sim->reader = std::thread(read_output, sim.get(), out[0], log);
    return sim;
}

bool soak_sim_wait_serving(SoakSim &sim, std::chrono::milliseconds timeout) {
    std::unique_lock lock(sim.mutex);
    sim.changed.wait_for(lock, timeout, [&] {
        return (sim.ready && sim.lines_open && sim.control_port != 0) || sim.output_ended;
    });
    return sim.ready && sim.lines_open && sim.control_port != 0;
}

bool soak_sim_wait_output_end(SoakSim &sim, std::chrono::milliseconds timeout) {
    std::unique_lock lock(sim.mutex);
    return sim.changed.wait_for(lock, timeout, [&] { return sim.output_ended; });
}

int soak_sim_stop(SoakSim &sim, int signal_number, std::chrono::milliseconds timeout) {
    if (sim.exit_status >= 0) return sim.exit_status;
    kill(sim.pid, signal_number);
    // The process's descriptor becomes readable when it ends.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, sim.pid, 0));
    bool ended = false;
    int status = 0;
    if (pidfd >= 0) {
        struct pollfd gone = {pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int rc;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            rc = poll(&gone, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        } while (rc < 0 && errno == EINTR);
        close(pidfd);
        ended = rc > 0;
    }
    int result = -1;
    if (!ended) kill(sim.pid, SIGKILL);
    waitpid(sim.pid, &status, 0);
    if (ended) result = status_of(status);
    sim.exit_status = status_of(status);
    if (sim.reader.joinable()) sim.reader.join();
    return result;
}

std::string soak_sim_tail(SoakSim &sim) {
    std::lock_guard lock(sim.mutex);
    std::string text;
    for (const std::string &line : sim.tail)
        text += "    | " + line + "\n";
    return text;
}

uint16_t soak_free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}
