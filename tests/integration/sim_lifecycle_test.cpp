// ioboard-sim's start and stop: the ready line means serving, SIGTERM and SIGINT stop it cleanly
// and keep every acknowledged write, also as the leader of its own session (as systemd and
// setsid(1) start it), and it refuses what it cannot serve.
#include "modbus_master.h"
#include "tests/support/raw_socket.h"
#include "tests/support/sim_process.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The files a running sim keeps in its root: the serial lines' links, the CAN bus socket and the
// endpoints file.
std::vector<std::string> sim_links(const std::string &root) {
    std::vector<std::string> found;
    for (const char *name : {"serial/rs485-1", "serial/rs485-2", "serial/rs485-3", "serial/rs485-4",
                             "serial/rs232-1", "dev/ttyS1", "dev/ttyS6", "can0.sock", "endpoints.json"}) {
        std::error_code ignored;
        if (fs::symlink_status(root + "/" + name, ignored).type() != fs::file_type::not_found)
            found.push_back(name);
    }
    return found;
}

// The stop signal ends it with status 0, its last line "stopped", nothing of it left in its root.
void expect_clean_stop(SimProcess &sim, const std::string &root, int signal_number = SIGTERM) {
    ASSERT_EQ(kill(sim.pid(), signal_number), 0);
    const std::optional<int> status = sim.wait_exit(SIM_STOP_BOUND);
    ASSERT_TRUE(status.has_value()) << "ioboard-sim did not end within " << SIM_STOP_BOUND.count() << " ms";
    EXPECT_EQ(*status, 0) << "129 is the end by SIGHUP";
    const std::vector<std::string> out = sim.stdout_lines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "ioboard-sim: stopped");
    EXPECT_EQ(sim_links(root), std::vector<std::string>{});
}

bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A master that writes FC16 blocks in a loop: request k writes the value k into the ten registers of
// slot k % SLOTS, so the last acknowledged request of each slot says what the slot must hold.
struct LoadMaster {
    static constexpr int SLOTS = 50;
    static constexpr int WIDTH = 10;
    uint16_t first_ref = 0;
    Master master;
    std::atomic<int> acknowledged{0};
    int last_acked[SLOTS] = {}; // per slot, the last acknowledged request; 0 for none (written by the thread)
    int last_sent[SLOTS] = {};
    std::thread thread;

    void run() {
        for (int k = 1; k < 65536; ++k) {
            const int slot = k % SLOTS;
            uint16_t values[WIDTH];
            std::fill(std::begin(values), std::end(values), static_cast<uint16_t>(k));
            last_sent[slot] = k;
            const int address = first_ref - 40001 + slot * WIDTH;
            if (modbus_write_registers(master.get(), address, WIDTH, values) != WIDTH) return;
            last_acked[slot] = k;
            acknowledged.fetch_add(1);
            acknowledged.notify_all();
        }
    }
};

TEST(SimLifecycle, SigtermUnderModbusLoadExitsZeroAndKeepsEveryAcknowledgedWrite) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // Away from the command registers and the calibration images (42305..42516).
    LoadMaster loads[2];
    loads[0].first_ref = 41000;
    loads[1].first_ref = 43000;
    for (LoadMaster &load : loads) {
        load.master = connect_master(*sim);
        ASSERT_NE(load.master, nullptr);
        // A request the stop cuts off fails at once instead of waiting out the response time.
        modbus_set_response_timeout(load.master.get(), 2, 0);
    }
    for (LoadMaster &load : loads)
        load.thread = std::thread([&load] { load.run(); });
    // Under way: each master has had a few hundred requests answered.
    for (LoadMaster &load : loads)
        for (int seen = load.acknowledged.load(); seen < 300; seen = load.acknowledged.load())
            load.acknowledged.wait(seen);

    const auto signalled = std::chrono::steady_clock::now();
    kill(sim->pid(), SIGTERM);
    const std::optional<int> status = sim->wait_exit(SIM_STOP_BOUND);
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled)
            .count();
    for (LoadMaster &load : loads)
        load.thread.join();
    ASSERT_TRUE(status.has_value()) << "ioboard-sim did not end within " << SIM_STOP_BOUND.count() << " ms";
    EXPECT_EQ(*status, 0);
    RecordProperty("stop_ms", static_cast<int>(stop_ms));
    printf("SIGTERM to exit under Modbus load: %lld ms (%d + %d requests acknowledged)\n",
           static_cast<long long>(stop_ms), loads[0].acknowledged.load(), loads[1].acknowledged.load());
    EXPECT_TRUE(has_line(sim->stdout_lines(), "ioboard-sim: stopped"));
    EXPECT_EQ(sim_links(root.path()), std::vector<std::string>{});

    auto again = SimProcess::start_sim(root.path());
    Master reader = connect_master(*again);
    ASSERT_NE(reader, nullptr);
    for (const LoadMaster &load : loads) {
        uint16_t values[LoadMaster::SLOTS * LoadMaster::WIDTH];
        ASSERT_EQ(modbus_read_registers(reader.get(), load.first_ref - 40001, 125, values), 125);
        ASSERT_EQ(modbus_read_registers(reader.get(), load.first_ref - 40001 + 125, 125, values + 125), 125);
        ASSERT_EQ(modbus_read_registers(reader.get(), load.first_ref - 40001 + 250, 125, values + 250), 125);
        ASSERT_EQ(modbus_read_registers(reader.get(), load.first_ref - 40001 + 375, 125, values + 375), 125);
        for (int slot = 0; slot < LoadMaster::SLOTS; ++slot) {
            for (int i = 0; i < LoadMaster::WIDTH; ++i) {
                const int value = values[slot * LoadMaster::WIDTH + i];
                // A request sent but not answered before the stop may have landed too, whole.
                EXPECT_GE(value, load.last_acked[slot]) << "register " << load.first_ref + slot * 10 + i;
                EXPECT_LE(value, load.last_sent[slot]) << "register " << load.first_ref + slot * 10 + i;
                EXPECT_EQ(value, values[slot * LoadMaster::WIDTH]) << "slot " << slot << " is not whole";
            }
        }
    }
}

class SimStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(SimStopSignal, StopsTheBoardRemovesItsLinksAndReleasesTheRoot) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    EXPECT_EQ(sim_links(root.path()).size(), 9u) << "the running sim's links";
    expect_clean_stop(*sim, root.path(), GetParam());
    if (HasFatalFailure()) return;
    // The root is free again.
    auto next = SimProcess::start_sim(root.path());
    EXPECT_EQ(next->read_register(40001), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &param_info) {
                             return std::string(param_info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

// The endpoints file names what serves where, as the start-up lines do; one that an earlier run
// left (it was killed) is gone before the new run is ready, and a clean stop removes the run's own.
TEST(SimLifecycle, TheEndpointsFileSaysWhatServesWhereAndOutlivesNoRun) {
    TempDir root;
    std::ofstream(root.path() + "/endpoints.json")
        << R"({"pid": 1, "root": "/elsewhere", "modbus_port": 9, "control_url": "http://127.0.0.1:9"})";
    auto sim = SimProcess::start_sim(root.path()); // fails unless the file is this run's
    if (HasFailure()) return;
    const SimServed &served = sim->served();
    EXPECT_EQ(served.root, fs::canonical(root.path()).string());
    EXPECT_EQ(served.control_url, "http://127.0.0.1:" + std::to_string(served.control_port));
    EXPECT_EQ(sim->get("/api/status").is_object(), true) << "the control port answers";
    for (const uint16_t port : {served.modbus_port, served.tls_port}) {
        const int fd = raw_connect(port);
        EXPECT_GE(fd, 0) << "port " << port << " takes connections";
        if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(fs::exists(served.tls_dir + "/ca.pem")) << served.tls_dir;
    EXPECT_TRUE(fs::is_socket(served.can_socket)) << served.can_socket;
    // Every user-side terminal, by the name the control interface gives its line.
    std::set<std::string> terminals;
    const nlohmann::json serial = sim->get("/api/serial");
    for (const nlohmann::json &line : serial["lines"])
        if (line["terminal"].is_string()) terminals.insert(line["terminal"].get<std::string>());
    std::set<std::string> named;
    for (const auto &[name, terminal] : served.serial) {
        named.insert(terminal);
        EXPECT_EQ(terminal, served.root + "/serial/" + name);
        const int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_TRUE(fd >= 0 && isatty(fd)) << terminal;
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(named, terminals);
    // The lines people read name the same.
    const std::vector<std::string> out = sim->stdout_lines();
    EXPECT_TRUE(has_line(out, "ioboard-sim: Modbus TCP on port " + std::to_string(served.modbus_port)));
    EXPECT_TRUE(has_line(out, "ioboard-sim: control interface " + served.control_url + "/api"));
    EXPECT_TRUE(has_line(out, "ioboard-sim: RS-485-1 terminal " + served.serial.at("rs485-1")));
    expect_clean_stop(*sim, root.path());
}

// Starts a second sim that must be refused: its exit status, after checking that it never said ready.
int refused_status(SimProcess &second) {
    const std::optional<int> status = second.wait_exit(30s);
    if (!status) {
        ADD_FAILURE() << "the refused sim is still running";
        return -1;
    }
    EXPECT_FALSE(has_line(second.stdout_lines(), "ioboard-sim: ready"));
    return *status;
}

TEST(SimLifecycle, SecondSimOnTheSameRootIsRefusedNamingTheFirst) {
    TempDir root;
    auto first = SimProcess::start_sim(root.path());
    SimProcess second(IOBOARD_SIM_PROGRAM, {"--root", root.path(), "--modbus-port", "0", "--tls-port", "0",
                                            "--control", "127.0.0.1:0"});
    EXPECT_EQ(refused_status(second), 1);
    const std::vector<std::string> err = second.stderr_lines();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find("is in use by ioboard-sim pid " + std::to_string(first->pid())), std::string::npos)
        << err[0];
    // The first goes on serving, its lines in place.
    EXPECT_EQ(sim_links(root.path()).size(), 9u);
    first->write_register(40010, 5);
    EXPECT_EQ(first->read_register(40010), 5);
}

TEST(SimLifecycle, SecondSimOnTheSameModbusPortIsRefused) {
    TempDir root, other_root;
    auto first = SimProcess::start_sim(root.path());
    SimProcess second(IOBOARD_SIM_PROGRAM,
                      {"--root", other_root.path(), "--modbus-port", std::to_string(first->modbus_port()),
                       "--tls-port", "0", "--control", "127.0.0.1:0"});
    EXPECT_EQ(refused_status(second), 1);
    EXPECT_TRUE(has_line(second.stderr_lines(), "ioboard-sim: cannot listen on Modbus TCP port " +
                                                    std::to_string(first->modbus_port())));
    // The one line says how to choose another.
    EXPECT_TRUE(has_line(second.stderr_lines(), "; --modbus-port chooses another, 0 a free one"));
    // The refused sim went through its stop: nothing of it is left in its root.
    EXPECT_EQ(sim_links(other_root.path()), std::vector<std::string>{});
    Master master = connect_master(*first);
    ASSERT_NE(master, nullptr);
    uint16_t value;
    EXPECT_EQ(modbus_read_registers(master.get(), 9, 1, &value), 1);
}

TEST(SimLifecycle, ControlAddressThatCannotBeServedIsRefused) {
    TempDir root, other_root;
    auto first = SimProcess::start_sim(root.path());
    // 192.0.2.99 is a documentation address no host has: the bind fails locally.
    const std::string addresses[] = {"127.0.0.1:" + std::to_string(first->control_port()), "192.0.2.99:1503"};
    for (const std::string &address : addresses) {
        SimProcess second(IOBOARD_SIM_PROGRAM, {"--root", other_root.path(), "--modbus-port", "0",
                                                "--tls-port", "0", "--control", address});
        EXPECT_EQ(refused_status(second), 1) << address;
        EXPECT_TRUE(has_line(second.stderr_lines(), "ioboard-sim: cannot listen on " + address)) << address;
        EXPECT_TRUE(
            has_line(second.stderr_lines(), "; --control HOST:PORT chooses another, port 0 a free one"))
            << address;
        EXPECT_FALSE(has_line(second.stderr_lines(), "terminate called")) << address;
        EXPECT_EQ(sim_links(other_root.path()), std::vector<std::string>{}) << address;
    }
    // The first still answers alone on its port.
    first->write_register(40010, 9);
    EXPECT_EQ(first->read_register(40010), 9);
}

TEST(SimLifecycle, BadOptionValuesAreRefusedWithStatus2) {
    TempDir root;
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {{"--watchdog-timeout", ""}, "bad --watchdog-timeout"},
        {{"--watchdog-timeout", " 5"}, "bad --watchdog-timeout"},
        {{"--watchdog-timeout", "-1"}, "bad --watchdog-timeout"},
        {{"--watchdog-timeout", "86401"}, "bad --watchdog-timeout"},
        {{"--watchdog-timeout", "5s"}, "bad --watchdog-timeout"},
        {{"--modbus-port", " 23542"}, "bad --modbus-port"},
        {{"--modbus-port", "+23542"}, "bad --modbus-port"},
        {{"--modbus-port", ""}, "bad --modbus-port"},
        {{"--modbus-port", "65536"}, "bad --modbus-port"},
        {{"--control", "127.0.0.1: 80"}, "--control takes HOST:PORT"},
        {{"--control", "127.0.0.1:"}, "--control takes HOST:PORT"},
        {{"--control", "127.0.0.1"}, "--control takes HOST:PORT"},
        {{"--temperature", " 25"}, "bad --temperature"},
        {{"--temperature", ""}, "bad --temperature"},
        {{"--temperature", "0x10"}, "bad --temperature"},
        {{"--temperature", "inf"}, "bad --temperature"},
        {{"--mains-voltage", " 230"}, "bad --mains-voltage"},
        {{"--max-connections", "0"}, "bad --max-connections"},
        {{"--max-connections", "1000001"}, "bad --max-connections"},
        {{"--max-connections", "-5"}, "bad --max-connections"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus", "1"}, "unknown option --bogus"},
        {{"--root"}, "--root needs a value"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--root", root.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimProcess sim(IOBOARD_SIM_PROGRAM, args);
        const std::string shown = c.args[0] + (c.args.size() > 1 ? " '" + c.args[1] + "'" : "");
        EXPECT_EQ(sim.wait_exit(SIM_STOP_BOUND), 2) << shown;
        const std::vector<std::string> err = sim.stderr_lines();
        ASSERT_EQ(err.size(), 1u) << shown;
        EXPECT_NE(err[0].find(c.says), std::string::npos) << shown << ": " << err[0];
    }
}

// The names of a process's threads, as ps -L shows them.
std::multiset<std::string> thread_names(pid_t pid) {
    std::multiset<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ignored;
    for (const fs::directory_entry &task : fs::directory_iterator(tasks, ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

TEST(SimLifecycle, EveryThreadCarriesItsNameAndTheProcessKeepsItsOwn) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // One thread of each of these; the control interface serves on two threads of one name.
    const char *once[] = {"rtu",           "display",       "can-poll",      "tcp",           "zigbee",
                          "timer",         "relay-rs485-1", "relay-rs485-2", "relay-rs485-3", "relay-rs485-4",
                          "relay-rs232-1", "relay-zigbee",  "can-bus",       "can-node-1",    "can-node-2",
                          "can-node-3",    "file-watch",    "xbee",          "sim-watchdog",  "signals"};
    // The board's threads name themselves as they start, which may be a moment after the ready line.
    const auto wrong = [&] {
        const std::multiset<std::string> names = thread_names(sim->pid());
        std::string out;
        for (const char *name : once)
            if (names.count(name) != 1) // appended piece by piece: GCC 12 at -O3 misreads "x" + string&&
                out.append(" ").append(name).append("×").append(std::to_string(names.count(name)));
        if (names.count("ctl-http") == 0) out += " ctl-http×0";
        return out.empty() ? out : out + " among " + testing::PrintToString(names);
    };
    EXPECT_TRUE(eventually([&] { return wrong().empty(); }, 10s)) << wrong();
    std::ifstream comm("/proc/" + std::to_string(sim->pid()) + "/comm");
    std::string process_name;
    std::getline(comm, process_name);
    EXPECT_EQ(process_name, "ioboard-sim");
}

TEST(SimLifecycle, HelpShowsWholeNumbersInDigits) {
    SimProcess help(IOBOARD_SIM_PROGRAM, {"--help"});
    ASSERT_EQ(help.wait_exit(SIM_STOP_BOUND), 0);
    const std::vector<std::string> out = help.stdout_lines();
    // One text with the wrapped lines joined, so that a break does not split what is looked for.
    std::string text;
    for (const std::string &line : out)
        text += line.substr(std::min(line.find_first_not_of(' '), line.size())) + " ";
    EXPECT_EQ(text.find("e+"), std::string::npos) << text;
    EXPECT_NE(text.find("(default 1024;"), std::string::npos) << text;
    EXPECT_NE(text.find("1 to 1000000)"), std::string::npos) << text;
    EXPECT_NE(text.find("created once as 131072 zero bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("(default 25)"), std::string::npos) << "the temperature, a whole number: " << text;
}

// util-linux setsid(1) runs the program in place when its caller leads no process group, as a
// child of the tests' posix_spawn does not: the pid started is the sim's.
constexpr const char *SETSID = "/usr/bin/setsid";

// The sim as a session leader, ready and with its serial lines opened by the board program.
std::unique_ptr<SimProcess> start_session_leader(const std::string &root) {
    auto sim = std::make_unique<SimProcess>(
        SETSID, std::vector<std::string>{IOBOARD_SIM_PROGRAM, "--root", root, "--modbus-port", "0",
                                         "--tls-port", "0", "--control", "127.0.0.1:0", "--console"});
    EXPECT_TRUE(sim->wait_for_line("ioboard-sim: ready", 30s)) << "ioboard-sim did not get ready";
    // RS-232-1 is the last line the Modbus RTU service opens.
    EXPECT_TRUE(sim->wait_for_line("232-1 open device successful.", 20s));
    EXPECT_EQ(getsid(sim->pid()), sim->pid()) << "the sim does not lead its own session";
    return sim;
}

// The controlling terminal of a process (field 7 of /proc/PID/stat): 0 for none.
long controlling_terminal(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: the fields after it follow its last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long ppid, pgrp, session, tty_nr = -1;
    fields >> state >> ppid >> pgrp >> session >> tty_nr;
    return tty_nr;
}

TEST(SimLifecycle, SessionLeaderHasNoControllingTerminalAndStopsCleanlyOnSigterm) {
    ASSERT_EQ(access(SETSID, X_OK), 0) << SETSID << " (util-linux) is needed to start a session leader";
    TempDir root;
    auto sim = start_session_leader(root.path());
    EXPECT_EQ(sim_links(root.path()).size(), 9u) << "the running sim's links";
    EXPECT_EQ(controlling_terminal(sim->pid()), 0) << "a serial line became the controlling terminal";
    expect_clean_stop(*sim, root.path());
}

TEST(SimLifecycle, LineWhoseTerminalIsClosedAndReopenedGoesOnServing) {
    ASSERT_EQ(access(SETSID, X_OK), 0) << SETSID << " (util-linux) is needed to start a session leader";
    TempDir root;
    auto sim = start_session_leader(root.path());
    for (const char *terminal : {"serial/rs485-1", "serial/rs232-1"}) {
        const std::string path = root.path() + "/" + terminal;
        // Each master closes the terminal when it goes: the line hangs up, the next one opens it again.
        for (uint16_t round = 1; round <= 3; ++round) {
            Master master = rtu_master(path);
            ASSERT_NE(master, nullptr) << path << " round " << round << ": " << modbus_strerror(errno);
            const uint16_t written = static_cast<uint16_t>(0x1200 + round);
            ASSERT_EQ(modbus_write_register(master.get(), 300, written), 1)
                << path << " round " << round << ": " << modbus_strerror(errno);
            uint16_t value = 0;
            ASSERT_EQ(modbus_read_registers(master.get(), 300, 1, &value), 1)
                << path << " round " << round << ": " << modbus_strerror(errno);
            EXPECT_EQ(value, written) << path << " round " << round;
        }
    }
    EXPECT_FALSE(sim->wait_exit(0ms).has_value()) << "the sim ended at a line's hang-up";
    EXPECT_EQ(controlling_terminal(sim->pid()), 0);
    expect_clean_stop(*sim, root.path());
}

} // namespace

// Every board takes one inotify instance, however many lines it serves: a sim of a user who has used
// up all of theirs but one serves. With none left, the start fails with one line that names the
// limit, and status 1. The user is one of its own, so that no other test's instances are taken.
TEST(SimLifecycle, StartWithTheUsersInotifyInstancesUsedUpSaysWhyInOneLine) {
    {
        TempDir root;
        auto sim = SimProcess::start_sim(root.path());
        // Once serving, every line and LED file is watched.
        size_t instances = 0;
        for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(sim->pid()) + "/fd")) {
            std::error_code ignored;
            instances += fs::read_symlink(fd.path(), ignored) == "anon_inode:inotify";
        }
        EXPECT_EQ(instances, 1u);
    }
    const uid_t uid = 1900000000u + static_cast<uid_t>(getpid() % 100000);
    for (const int spare : {1, 0}) {
        TempDir root;
        ASSERT_EQ(chown(root.path().c_str(), uid, uid), 0);
        // As that user: opens inotify instances until the kernel refuses one, gives `spare` back, and
        // runs the sim with the rest still open (they are inherited across the exec).
        const std::string exhaust =
            "import ctypes, errno, os, resource, sys\n"
            "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "held = []\n"
            "while True:\n"
            "    fd = libc.inotify_init1(0)\n"
            "    if fd < 0:\n"
            "        if ctypes.get_errno() != errno.EMFILE or len(held) >= hard - 64: sys.exit(99)\n"
            "        break\n"
            "    held.append(fd)\n"
            "for fd in held[len(held) - int(sys.argv[1]):]: os.close(fd)\n"
            "os.execv(sys.argv[2], sys.argv[2:])\n";
        SimProcess sim("/usr/bin/setpriv",
                       {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                        "/usr/bin/python3", "-c", exhaust, std::to_string(spare), IOBOARD_SIM_PROGRAM,
                        "--root", root.path(), "--modbus-port", "0", "--tls-port", "0", "--control",
                        "127.0.0.1:0"});
        if (spare == 1) {
            ASSERT_TRUE(sim.wait_for_line("ioboard-sim: ready", 60s)) << "with one instance left";
            EXPECT_EQ(sim.kill_and_wait(SIGTERM), 0);
            continue;
        }
        const std::optional<int> status = sim.wait_exit(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1) << "99: the instances could not be used up";
        const std::vector<std::string> err = sim.stderr_lines();
        ASSERT_EQ(err.size(), 1u) << testing::PrintToString(err);
        EXPECT_NE(err[0].find("fs.inotify.max_user_instances"), std::string::npos) << err[0];
        EXPECT_EQ(err[0].rfind("ioboard-sim: ", 0), 0u) << err[0];
        EXPECT_FALSE(has_line(sim.stdout_lines(), "ioboard-sim: ready"));
        EXPECT_EQ(sim_links(root.path()), std::vector<std::string>{});
    }
}

namespace {

// How many times the kernel has put a thread on a CPU (the third field of its schedstat).
uint64_t times_run(const fs::path &task) {
    std::ifstream schedstat(task / "schedstat");
    uint64_t run_ns = 0, wait_ns = 0, slices = 0;
    schedstat >> run_ns >> wait_ns >> slices;
    return slices;
}

} // namespace

// A line whose user-side terminal nobody holds (never opened, or opened and closed again) costs
// nothing: its relay sleeps until the watch says the terminal is opened, and never spins on the
// hang-up that such a terminal reports at every poll.
TEST(SimLifecycle, RelaysOfTerminalsNobodyHoldsSleep) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    {
        // One terminal opened and closed again: it hangs up as a never-opened one does.
        const int fd = open((root.path() + "/serial/rs485-2").c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    const std::string tasks = "/proc/" + std::to_string(sim->pid()) + "/task";
    std::map<std::string, fs::path> relays;
    const auto find_relays = [&] {
        std::error_code ignored;
        for (const fs::directory_entry &task : fs::directory_iterator(tasks, ignored)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // The Zigbee line has its radio on the far end, which talks; the others have nobody.
            if (std::getline(comm, name) && name.rfind("relay-rs", 0) == 0) relays[name] = task.path();
        }
        return relays.size() == 5;
    };
    ASSERT_TRUE(eventually(find_relays, 10s));
    // Over two passes of the board (two keep-alives), a sleeping relay runs a few times at most.
    const auto keepalives = [&] { return sim->get("/api/watchdog")["keepalives"].get<uint64_t>(); };
    std::map<std::string, uint64_t> before;
    for (const auto &[name, task] : relays)
        before[name] = times_run(task);
    const uint64_t start = keepalives();
    ASSERT_TRUE(eventually([&] { return keepalives() >= start + 2; }, 30s));
    for (const auto &[name, task] : relays)
        EXPECT_LE(times_run(task) - before[name], 8u) << name << " ran while nobody held its terminal";
}
