// The CAN expansion poll cycle on the real process: the node models on the simulated bus, the
// register map through the control interface, and the bus joined from outside.
#include "tests/support/modbus_frames.h"
#include "tests/support/sim_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using nlohmann::json;

std::vector<int> registers(SimProcess &sim, uint16_t ref, int count) {
    return sim.get("/api/registers/" + std::to_string(ref) + "?count=" + std::to_string(count))["values"]
        .get<std::vector<int>>();
}

json node(SimProcess &sim, int n) {
    return sim.get("/api/can/nodes/" + std::to_string(n));
}

void set_node(SimProcess &sim, int n, const json &body) {
    sim.put("/api/can/nodes/" + std::to_string(n), body);
}

std::vector<int> node_points(SimProcess &sim, int n, const char *table, int count) {
    const auto all = node(sim, n)[table].get<std::vector<int>>();
    return std::vector<int>(all.begin(), all.begin() + count);
}

uint64_t last_frame(SimProcess &sim) {
    return sim.get("/api/can/frames?since=0")["last"].get<uint64_t>();
}

json frames_since(SimProcess &sim, uint64_t since) {
    return sim.get("/api/can/frames?since=" + std::to_string(since) + "&limit=100000")["frames"];
}

bool is(const json &frame, int id, int dlc, bool rtr = false) {
    return frame["id"] == id && frame["dlc"] == dlc && frame["rtr"] == rtr && frame["eff"] == false;
}

TEST(CanPoll, NodeInputsAppearInTheMap) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    set_node(*sim, 1, {{"input_registers", {11, 22, 33, 44, 55}}});
    set_node(*sim, 2, {{"discrete_inputs", {1, 0, true, 1, 1}}});
    set_node(*sim, 3, {{"input_registers", {101, 102, 103, 104, 105, 106, 107, 65535, 9}}});
    const auto mirrored = [&] {
        return registers(*sim, 30201, 4) == std::vector<int>{11, 22, 33, 44} &&
               registers(*sim, 10001, 4) == std::vector<int>{1, 0, 1, 1} &&
               registers(*sim, 30209, 8) == std::vector<int>{101, 102, 103, 104, 105, 106, 107, 65535};
    };
    ASSERT_TRUE(eventually(mirrored, 10s))
        << json(registers(*sim, 30201, 16)).dump() << json(registers(*sim, 10001, 4)).dump();
    // Only the rows' points: the fifth value of each node stays out of the map.
    EXPECT_EQ(sim->read_register(30205), 0);
    EXPECT_EQ(sim->read_register(10005), 0);
    EXPECT_EQ(sim->read_register(30217), 0);

    // The cycle goes on: later values follow.
    set_node(*sim, 1, {{"address", 2}, {"input_registers", {3000}}});
    set_node(*sim, 2, {{"discrete_inputs", {0, 1}}});
    EXPECT_TRUE(eventually(
        [&] {
            return registers(*sim, 30201, 4) == std::vector<int>{11, 22, 3000, 44} &&
                   registers(*sim, 10001, 4) == std::vector<int>{0, 1, 1, 1};
        },
        10s));
}

TEST(CanPoll, BoardCoilsAndHoldingRegistersReachTheNodes) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    sim->put("/api/registers/1", {{"values", {1, 0, 0, 1, 1}}});
    sim->put("/api/registers/40201", {{"values", {7, 0xBEEF, 5}}});
    EXPECT_TRUE(eventually(
        [&] {
            return node_points(*sim, 2, "coils", 5) == std::vector<int>{1, 0, 0, 1, 0};
        },
        10s))
        << node(*sim, 2).dump();
    // 40201 is also the voice-prompt trigger, which the RTU service resets after a second.
    EXPECT_TRUE(eventually(
        [&] {
            return node_points(*sim, 1, "holding_registers", 3) == std::vector<int>{7, 0xBEEF, 0};
        },
        10s))
        << node(*sim, 1).dump();

    sim->put("/api/registers/2", {{"values", {1, 1}}});
    sim->put("/api/registers/40202", {{"value", 1234}});
    EXPECT_TRUE(eventually(
        [&] {
            return node_points(*sim, 2, "coils", 4) == std::vector<int>{1, 1, 1, 1} &&
                   node_points(*sim, 1, "holding_registers", 2)[1] == 1234;
        },
        10s));
    EXPECT_EQ(node(*sim, 1)["errors"], 0) << node(*sim, 1)["last_error"];
    EXPECT_EQ(node(*sim, 2)["errors"], 0) << node(*sim, 2)["last_error"];
}

TEST(CanPoll, BadCrcLeavesTheNodesRegistersUnchanged) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const json first = {1, 2, 3, 4, 5, 6, 7, 8};
    set_node(*sim, 3, {{"input_registers", first}});
    ASSERT_TRUE(eventually([&] { return registers(*sim, 30209, 8) == first; }, 10s));

    set_node(*sim, 3, {{"bad_crc", true}, {"input_registers", {9, 9, 9, 9, 9, 9, 9, 9}}});
    const uint64_t responses = node(*sim, 3)["responses"].get<uint64_t>();
    ASSERT_TRUE(eventually([&] { return node(*sim, 3)["responses"].get<uint64_t>() >= responses + 3; }, 10s))
        << "node 3 is not being polled";
    EXPECT_EQ(registers(*sim, 30209, 8), first);
    // The other nodes go on meanwhile.
    set_node(*sim, 1, {{"input_registers", {77}}});
    EXPECT_TRUE(eventually([&] { return sim->read_register(30201) == 77; }, 10s));

    set_node(*sim, 3, {{"bad_crc", false}});
    EXPECT_TRUE(eventually([&] { return registers(*sim, 30209, 8) == std::vector<int>(8, 9); }, 10s));
}

TEST(CanPoll, SilentNodeCostsItsTimeoutsWhileTheOthersGoOn) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    set_node(*sim, 1, {{"silent", true}, {"input_registers", {500, 501, 502, 503}}});
    const uint64_t since = last_frame(*sim);
    set_node(*sim, 2, {{"discrete_inputs", {1, 1, 0, 1}}});
    set_node(*sim, 3, {{"input_registers", {31, 32, 33, 34, 35, 36, 37, 38}}});
    EXPECT_TRUE(eventually(
        [&] {
            return registers(*sim, 10001, 4) == std::vector<int>{1, 1, 0, 1} &&
                   registers(*sim, 30209, 8) == std::vector<int>{31, 32, 33, 34, 35, 36, 37, 38};
        },
        8s));
    EXPECT_EQ(registers(*sim, 30201, 4), std::vector<int>(4, 0));

    // A whole pass with node 1 silent: its read waits 500 ms for a response, its write 500 ms for the
    // acknowledgement of the first segment and is then abandoned; node 2's rows follow.
    json pass;
    ASSERT_TRUE(eventually(
        [&] {
            const json frames = frames_since(*sim, since);
            for (size_t i = 0; i + 2 < frames.size(); ++i) {
                if (is(frames[i], 0x001, 6) && is(frames[i + 1], 0x001, 8)) {
                    pass = {frames[i], frames[i + 1], frames[i + 2]};
                    return true;
                }
            }
            return false;
        },
        10s));
    const auto gap_ms = [&](int a, int b) {
        return (pass[b]["time_us"].get<int64_t>() - pass[a]["time_us"].get<int64_t>()) / 1000;
    };
    EXPECT_GE(gap_ms(0, 1), 450) << pass.dump();
    EXPECT_LT(gap_ms(0, 1), 2000) << pass.dump();
    EXPECT_TRUE(is(pass[2], 0x002, 6)) << "after the abandoned write comes node 2's read: " << pass.dump();
    EXPECT_GE(gap_ms(1, 2), 450) << pass.dump();
    EXPECT_LT(gap_ms(1, 2), 2000) << pass.dump();

    set_node(*sim, 1, {{"silent", false}});
    EXPECT_TRUE(eventually(
        [&] {
            return registers(*sim, 30201, 4) == std::vector<int>{500, 501, 502, 503};
        },
        10s));
}

TEST(CanPoll, SlowNodeWithinTheSegmentTimeoutStillAnswers) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // Three response segments, each 300 ms late: every one within its own 500 ms.
    set_node(*sim, 3, {{"delay_ms", 300}, {"input_registers", {1, 1, 2, 3, 5, 8, 13, 21}}});
    EXPECT_TRUE(eventually(
        [&] { return registers(*sim, 30209, 8) == std::vector<int>{1, 1, 2, 3, 5, 8, 13, 21}; }, 10s));
    const json frames = frames_since(*sim, 0);
    int late_segments = 0;
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        if (is(frames[i], 0x403, 0, true) && frames[i + 1]["id"] == 0x2FE &&
            frames[i + 1]["time_us"].get<int64_t>() - frames[i]["time_us"].get<int64_t>() >= 290000)
            ++late_segments;
    EXPECT_GE(late_segments, 2) << "node 3's following segments came 300 ms after each remote frame";
}

// An outside station on the simulated bus: the way a user's tool joins it.
class OutsideMember {
  public:
    explicit OutsideMember(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        joined_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~OutsideMember() { close(fd_); }
    bool joined() const { return joined_; }

    std::optional<can_frame> next(int timeout_ms) {
        struct pollfd entry = {fd_, POLLIN, 0};
        can_frame frame;
        if (poll(&entry, 1, timeout_ms) != 1 || recv(fd_, &frame, sizeof frame, 0) != sizeof frame)
            return std::nullopt;
        return frame;
    }

    void send(uint32_t id, const std::vector<uint8_t> &data) {
        can_frame frame = {};
        frame.can_id = id;
        frame.can_dlc = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), frame.data);
        ::send(fd_, &frame, sizeof frame, MSG_NOSIGNAL);
    }

  private:
    int fd_ = -1;
    bool joined_ = false;
};

TEST(CanBus, AnOutsideMemberSeesTheTrafficAndCanPlayANode) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    EXPECT_TRUE(sim->wait_for_line("ioboard-sim: CAN bus can0 on " + root.path() + "/can0.sock", 1s));
    EXPECT_EQ(sim->get("/api/can")["socket"], root.path() + "/can0.sock");
    set_node(*sim, 3, {{"silent", true}});
    OutsideMember station(root.path() + "/can0.sock");
    ASSERT_TRUE(station.joined());

    // Stand in for node 3: answer its read with eight registers in three segments. The board gives
    // each segment 500 ms; a loaded machine may keep this process from answering in time, so the
    // read is answered pass after pass until the values are in the map.
    const std::vector<uint8_t> response = with_crc({0, 10, 0, 20, 0, 30, 0, 40, 0, 50, 0, 60, 0, 70, 0, 80});
    const std::vector<int> expected = {10, 20, 30, 40, 50, 60, 70, 80};
    int answered = 0;
    std::vector<int> last;
    for (int frames = 0; frames < 20000 && answered < 20; ++frames) {
        const auto f = station.next(10000);
        ASSERT_TRUE(f.has_value()) << "the bus went quiet";
        if (f->can_id != 0x003) continue;
        EXPECT_EQ(std::vector<uint8_t>(f->data, f->data + f->can_dlc),
                  (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x08, 0x00, 0xD2}));
        station.send(0x0FE, {response.begin(), response.begin() + 8});
        for (size_t at = 8; at < response.size(); at += 8) {
            std::optional<can_frame> remote;
            while ((remote = station.next(10000)) && remote->can_id != (0x403 | CAN_RTR_FLAG) &&
                   remote->can_id != 0x003) {}
            ASSERT_TRUE(remote.has_value()) << "no remote frame for segment at " << at;
            if (remote->can_id == 0x003) break; // the board gave up on this read and asks again
            EXPECT_EQ(remote->can_dlc, 0);
            const size_t n = std::min<size_t>(8, response.size() - at);
            station.send(0x2FE, {response.begin() + static_cast<long>(at),
                                 response.begin() + static_cast<long>(at + n)});
        }
        ++answered;
        last = registers(*sim, 30209, 8);
        if (last == expected) break;
    }
    EXPECT_TRUE(eventually(
        [&] {
            last = registers(*sim, 30209, 8);
            return last == expected;
        },
        10s))
        << "after " << answered << " answered reads; last " << json(last).dump();
}

TEST(CanBus, MonitorToolPrintsTheTrafficAndSendsFrames) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    const std::string socket_path = root.path() + "/can0.sock";
    {
        SimProcess monitor(IOBOARD_CAN_MONITOR_PROGRAM, {socket_path});
        EXPECT_TRUE(monitor.wait_for_line("can0  001   [6]  04 00 00 04 00 D7", 10s));
        EXPECT_TRUE(monitor.wait_for_line("can0  403   [0]  remote request", 10s));
        EXPECT_TRUE(monitor.wait_for_line("can0  4FE   [0]", 10s));
    }
    const uint64_t since = last_frame(*sim);
    SimProcess sender(IOBOARD_CAN_MONITOR_PROGRAM, {socket_path, "123#R", "7FF#DE.AD.BE.EF", "1ABCDEF0#01"});
    EXPECT_EQ(sender.wait_exit(10s), 0);
    std::vector<json> injected;
    ASSERT_TRUE(eventually(
        [&] {
            injected.clear();
            for (const json &f : frames_since(*sim, since))
                if (f["id"] == 0x123 || f["id"] == 0x7FF || f["id"] == 0x1ABCDEF0) injected.push_back(f);
            return injected.size() == 3;
        },
        10s));
    EXPECT_TRUE(is(injected[0], 0x123, 0, true));
    EXPECT_EQ(injected[1]["data"], json({0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(injected[2]["eff"], true);

    for (const char *bad : {"12#00", "123#0", "123#001122334455667788", "800#00", "123"}) {
        SimProcess refused(IOBOARD_CAN_MONITOR_PROGRAM, {socket_path, bad});
        EXPECT_EQ(refused.wait_exit(10s), 2) << bad;
    }
}

TEST(CanBus, WithoutItsBusTheBoardRunsOnAndSaysSo) {
    TempDir root;
    // Something in the way of the bus socket.
    ASSERT_EQ(mkdir((root.path() + "/can0.sock").c_str(), 0755), 0);
    auto sim = SimProcess::start_sim(root.path());
    EXPECT_TRUE(sim->wait_for_line("Can't Open /dev/can device: No such device", 10s, false));
    EXPECT_TRUE(sim->wait_for_line("is in the way of the CAN bus socket", 1s, false));
    sim->write_register(40001, 5);
    EXPECT_EQ(sim->read_register(40001), 5);
}

TEST(CanBus, ControlInterfaceRejectsBadNodeRequests) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    httplib::Client client("127.0.0.1", sim->control_port());
    EXPECT_EQ(client.Get("/api/can/nodes/4")->status, 404);
    EXPECT_EQ(client.Get("/api/can/nodes/0")->status, 404);
    const char *bad[] = {
        R"({"input_registers": [65536]})",
        R"({"input_registers": []})",
        R"({"coils": [2]})",
        R"({"address": 16, "coils": [1]})",
        R"({"address": 15, "coils": [1, 1]})",
        R"({"silent": 1})",
        R"({"delay_ms": -1})",
        R"({"inputs": [1]})",
        "[1]",
    };
    for (const char *body : bad) {
        auto res = client.Put("/api/can/nodes/1", body, "application/json");
        ASSERT_TRUE(res) << body;
        EXPECT_EQ(res->status, 400) << body;
    }
    EXPECT_EQ(node(*sim, 1)["coils"], json(std::vector<int>(16, 0)));
    EXPECT_EQ(client.Get("/api/can/frames?since=x")->status, 400);
}

} // namespace
