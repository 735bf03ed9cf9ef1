// ioboard-sim's start and stop: the ready line means serving, SIGTERM and SIGINT stop it cleanly
// and keep every acknowledged write, and it refuses what it cannot serve.
#include "modbus_master.h"
#include "sim_process.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;

// The files a running sim keeps in its root: the serial lines' links and the CAN bus socket.
std::vector<std::string> sim_links(const std::string &root) {
    std::vector<std::string> found;
    for (const char *name : {"serial/rs485-1", "serial/rs485-2", "serial/rs485-3", "serial/rs485-4",
                             "serial/rs232-1", "dev/ttyS1", "dev/ttyS6", "can0.sock"}) {
        std::error_code ignored;
        if (fs::symlink_status(root + "/" + name, ignored).type() != fs::file_type::not_found)
            found.push_back(name);
    }
    return found;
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
    EXPECT_EQ(sim_links(root.path()).size(), 8u) << "the running sim's links";
    kill(sim->pid(), GetParam());
    const std::optional<int> status = sim->wait_exit(SIM_STOP_BOUND);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const std::vector<std::string> out = sim->stdout_lines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "ioboard-sim: stopped");
    EXPECT_EQ(sim_links(root.path()), std::vector<std::string>{});
    // The root is free again.
    auto next = SimProcess::start_sim(root.path());
    EXPECT_EQ(next->read_register(40001), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &param_info) {
                             return std::string(param_info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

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

// The names of a process's threads, as ps -L and top show them.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    for (const fs::directory_entry &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

TEST(SimLifecycle, EveryBoardThreadCarriesItsNameAndTheProcessKeepsItsOwn) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // Each thread names itself as it starts, which may be a moment after the ready line.
    const auto missing = [&] {
        const std::vector<std::string> names = thread_names(sim->pid());
        std::string absent;
        for (const char *name : {"rtu", "display", "can-poll", "tcp", "zigbee", "timer"})
            if (std::find(names.begin(), names.end(), name) == names.end()) absent += std::string(" ") + name;
        return absent;
    };
    EXPECT_TRUE(eventually([&] { return missing().empty(); }, 10s)) << "no thread named:" << missing();
    std::ifstream comm("/proc/" + std::to_string(sim->pid()) + "/comm");
    std::string process_name;
    std::getline(comm, process_name);
    EXPECT_EQ(process_name, "ioboard-sim");
}

TEST(SimLifecycle, SecondSimOnTheSameRootIsRefusedNamingTheFirst) {
    TempDir root;
    auto first = SimProcess::start_sim(root.path());
    SimProcess second(IOBOARD_SIM_PROGRAM,
                      {"--root", root.path(), "--modbus-port", "0", "--control", "127.0.0.1:0"});
    EXPECT_EQ(refused_status(second), 1);
    const std::vector<std::string> err = second.stderr_lines();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find("is in use by ioboard-sim pid " + std::to_string(first->pid())), std::string::npos)
        << err[0];
    // The first goes on serving, its lines in place.
    EXPECT_EQ(sim_links(root.path()).size(), 8u);
    first->write_register(40010, 5);
    EXPECT_EQ(first->read_register(40010), 5);
}

TEST(SimLifecycle, SecondSimOnTheSameModbusPortIsRefused) {
    TempDir root, other_root;
    auto first = SimProcess::start_sim(root.path());
    SimProcess second(IOBOARD_SIM_PROGRAM,
                      {"--root", other_root.path(), "--modbus-port", std::to_string(first->modbus_port()),
                       "--control", "127.0.0.1:0"});
    EXPECT_EQ(refused_status(second), 1);
    EXPECT_TRUE(has_line(second.stderr_lines(), "ioboard-sim: cannot listen on Modbus TCP port " +
                                                    std::to_string(first->modbus_port())));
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
        SimProcess second(IOBOARD_SIM_PROGRAM,
                          {"--root", other_root.path(), "--modbus-port", "0", "--control", address});
        EXPECT_EQ(refused_status(second), 1) << address;
        EXPECT_TRUE(has_line(second.stderr_lines(), "ioboard-sim: cannot listen on " + address)) << address;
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

} // namespace
