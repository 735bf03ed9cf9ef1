// Faults on a serial line of the real ioboard-sim, armed through PUT /api/serial/{line}/faults: a
// libmodbus RTU master on the user-side terminal sees exactly the time-outs, bad CRCs, latency and
// split replies asked for, the board finds its requests behind noise and drops a corrupted one, and
// a seeded probability hits the same frames twice.
#include "tests/support/sim_process.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus.h>
#include <string>
#include <vector>

namespace {

constexpr const char *FAULTS = "/api/serial/rs485-1/faults";

struct MasterFree {
    void operator()(modbus_t *ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using RtuMaster = std::unique_ptr<modbus_t, MasterFree>;

class SerialFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = SimProcess::start_sim(root.path());
        // RS-232-1 is the last port the RTU service opens.
        ASSERT_TRUE(sim->wait_for_line("232-1 open device successful.", 20s));
        master.reset(modbus_new_rtu((root.path() + "/serial/rs485-1").c_str(), 9600, 'N', 8, 1));
        ASSERT_TRUE(master);
        ASSERT_EQ(modbus_connect(master.get()), 0) << modbus_strerror(errno);
        modbus_set_slave(master.get(), 1);
        answered_within(10s);
        for (int i = 0; i < 3; ++i)
            sim->write_register(static_cast<uint16_t>(40001 + i), static_cast<uint16_t>(0x1110 + i));
    }

    // The response time-out: long for a reply that comes, short where none will.
    void answered_within(std::chrono::seconds timeout) {
        modbus_set_response_timeout(master.get(), static_cast<uint32_t>(timeout.count()), 0);
    }

    // Reads holding registers 40001..40003; 0 when the values came, else the errno.
    int read_three() {
        uint16_t values[3] = {};
        if (modbus_read_registers(master.get(), 0, 3, values) != 3) return errno;
        EXPECT_EQ(values[0], 0x1110);
        EXPECT_EQ(values[1], 0x1111);
        EXPECT_EQ(values[2], 0x1112);
        return 0;
    }

    nlohmann::json faults() { return sim->get(FAULTS); }
    uint64_t injected(const char *kind) { return faults()["injected"][kind].get<uint64_t>(); }
    bool replies_cut(uint64_t count) {
        return eventually([&] { return faults()["frames"]["replies"].get<uint64_t>() == count; }, 10s);
    }
    nlohmann::json line_status() { return sim->get("/api/serial")["lines"][0]; }

    TempDir root;
    std::unique_ptr<SimProcess> sim;
    RtuMaster master;
};

TEST_F(SerialFaults, DroppedRepliesTimeOutThenAGoodReplyComes) {
    const nlohmann::json armed = sim->put(FAULTS, {{"drop_replies", 2}});
    EXPECT_EQ(armed["armed"]["drop_replies"], 2);
    answered_within(1s);
    for (uint64_t n = 1; n <= 2; ++n) {
        EXPECT_EQ(read_three(), ETIMEDOUT) << "reply " << n;
        // The board did answer; the line lost it.
        ASSERT_TRUE(eventually([&] { return injected("drop_replies") == n; }, 10s));
    }
    answered_within(10s);
    EXPECT_EQ(read_three(), 0) << modbus_strerror(errno);
    const nlohmann::json after = faults();
    EXPECT_EQ(after["armed"]["drop_replies"], 0);
    EXPECT_EQ(after["injected"]["drop_replies"], 2);
    EXPECT_EQ(after["injected"]["corrupt_replies"], 0);
}

TEST_F(SerialFaults, CorruptedReplyIsABadCrcAndTheNextIsGood) {
    sim->put(FAULTS, {{"corrupt_replies", 1}});
    EXPECT_EQ(read_three(), EMBBADCRC);
    EXPECT_EQ(read_three(), 0) << modbus_strerror(errno);
    EXPECT_EQ(injected("corrupt_replies"), 1u);
}

TEST_F(SerialFaults, DelayHoldsBackEveryReplyUntilCleared) {
    sim->put(FAULTS, {{"delay_ms", 300}});
    for (int n = 1; n <= 2; ++n) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_three(), 0) << modbus_strerror(errno);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "reply " << n;
    }
    EXPECT_EQ(injected("delayed_replies"), 2u);

    httplib::Client client("127.0.0.1", sim->control_port());
    const auto cleared = client.Delete(FAULTS);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 200);
    const nlohmann::json body = nlohmann::json::parse(cleared->body);
    EXPECT_EQ(body["armed"]["delay_ms"], 0);
    EXPECT_EQ(body["injected"]["delayed_replies"], 2) << "the counts stay";
    EXPECT_EQ(read_three(), 0);
    EXPECT_EQ(injected("delayed_replies"), 2u);
}

// Clearing the faults releases what they hold at once: replies a 60 s delay still holds back are
// dropped, never sent late, so each request after the DELETE gets its own answer, with the values
// the registers hold now, within the master's usual time-out.
TEST_F(SerialFaults, DeleteDropsHeldRepliesAndEveryLaterRequestGetsItsOwnAnswer) {
    sim->put(FAULTS, {{"delay_ms", 60000}});
    answered_within(1s);
    for (uint64_t n = 1; n <= 5; ++n) {
        EXPECT_EQ(read_three(), ETIMEDOUT) << "request " << n;
        ASSERT_TRUE(eventually([&] { return injected("delayed_replies") == n; }, 10s));
    }
    httplib::Client client("127.0.0.1", sim->control_port());
    const auto cleared = client.Delete(FAULTS);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 200);

    answered_within(10s);
    for (uint16_t n = 0; n < 20; ++n) {
        sim->write_register(40002, static_cast<uint16_t>(0x2000 + n));
        uint16_t values[3] = {};
        ASSERT_EQ(modbus_read_registers(master.get(), 0, 3, values), 3)
            << "request " << n << ": " << modbus_strerror(errno);
        EXPECT_EQ(values[1], 0x2000 + n) << "request " << n << " got an older answer";
    }
    // The held replies never reached the terminal: only the twenty answers did (11 bytes each).
    const uint64_t replies = faults()["frames"]["replies"].get<uint64_t>();
    EXPECT_EQ(replies, 5u + 20u) << "the replies the board sent";
    // Counted just after each hand-over, which the master may have read first.
    EXPECT_TRUE(eventually([&] { return line_status()["from_board"]["bytes"] == 20u * 11u; }, 10s))
        << line_status();
}

TEST_F(SerialFaults, SplitReplyIsReadWholeByAPatientMaster) {
    modbus_set_byte_timeout(master.get(), 2, 0);
    const uint64_t pieces = line_status()["from_board"]["pieces"].get<uint64_t>();
    sim->put(FAULTS, {{"split_replies", 1}, {"split_gap_chars", 5}});
    EXPECT_EQ(read_three(), 0) << modbus_strerror(errno);
    // The 11-byte reply fits one hand-over of the receiving FIFO; split, it took two. The relay counts
    // a piece once it has handed it over, a moment after the master may have read it.
    EXPECT_TRUE(
        eventually([&] { return line_status()["from_board"]["pieces"].get<uint64_t>() >= pieces + 2; }, 10s))
        << line_status()["from_board"];
    EXPECT_EQ(injected("split_replies"), 1u);
    EXPECT_EQ(faults()["armed"]["split_replies"], 0);
}

TEST_F(SerialFaults, NoiseBeforeARequestIsSkippedByTheBoard) {
    const uint64_t bytes = line_status()["to_board"]["bytes"].get<uint64_t>();
    sim->put(FAULTS, {{"noise_bytes", 7}});
    EXPECT_EQ(read_three(), 0) << modbus_strerror(errno);
    // Counted once handed over, which may be a moment after the board has answered.
    EXPECT_TRUE(
        eventually([&] { return line_status()["to_board"]["bytes"].get<uint64_t>() >= bytes + 7 + 8; }, 10s));
    EXPECT_EQ(line_status()["to_board"]["bytes"].get<uint64_t>(), bytes + 7 + 8) << "noise, then the request";
    EXPECT_EQ(injected("noise_bytes"), 7u);
    EXPECT_EQ(faults()["armed"]["noise_bytes"], 0);
}

TEST_F(SerialFaults, CorruptedRequestIsUnansweredAndTheNextIsAnswered) {
    const nlohmann::json before = faults();
    sim->put(FAULTS, {{"corrupt_requests", 1}});
    answered_within(1s);
    EXPECT_EQ(read_three(), ETIMEDOUT);
    answered_within(10s);
    EXPECT_EQ(read_three(), 0) << modbus_strerror(errno);
    const nlohmann::json after = faults();
    EXPECT_EQ(after["injected"]["corrupt_requests"], 1);
    EXPECT_EQ(after["frames"]["requests"].get<uint64_t>(), before["frames"]["requests"].get<uint64_t>() + 2);
    EXPECT_EQ(after["frames"]["replies"].get<uint64_t>(), before["frames"]["replies"].get<uint64_t>() + 1)
        << "the board answered only the good request";
}

TEST_F(SerialFaults, SeededProbabilityHitsTheSameFramesEachRun) {
    const nlohmann::json random = {
        {"probability", 0.3}, {"seed", 7}, {"kinds", {"drop_replies", "corrupt_replies"}}};
    // Each run's outcomes in order: 0 answered, ETIMEDOUT dropped, EMBBADCRC corrupted.
    const auto run = [&] {
        sim->put(FAULTS, random);
        answered_within(2s);
        std::vector<int> outcomes;
        uint64_t replies = faults()["frames"]["replies"].get<uint64_t>();
        for (int n = 0; n < 20; ++n) {
            outcomes.push_back(read_three());
            // The reply was cut, whatever became of it, before the next request goes.
            EXPECT_TRUE(replies_cut(++replies)) << "request " << n;
        }
        return outcomes;
    };
    const std::vector<int> first = run();
    const nlohmann::json counted = faults()["injected"];
    const std::vector<int> second = run();
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::count(first.begin(), first.end(), ETIMEDOUT), counted["drop_replies"].get<int>());
    EXPECT_EQ(std::count(first.begin(), first.end(), EMBBADCRC), counted["corrupt_replies"].get<int>());
    EXPECT_EQ(std::count(first.begin(), first.end(), 0) + counted["drop_replies"].get<int>() +
                  counted["corrupt_replies"].get<int>(),
              20);
    EXPECT_GT(std::count(first.begin(), first.end(), 0), 0);
    EXPECT_LT(std::count(first.begin(), first.end(), 0), 20) << "seed 7 hits some of the 20";
    EXPECT_EQ(faults()["injected"]["drop_replies"].get<int>(), 2 * counted["drop_replies"].get<int>());

    httplib::Client client("127.0.0.1", sim->control_port());
    ASSERT_TRUE(client.Delete(FAULTS));
    EXPECT_TRUE(faults()["armed"]["random"].is_null());
    answered_within(10s);
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(read_three(), 0) << "cleared, request " << n;
}

TEST_F(SerialFaults, EveryTerminalLineHasFaultsAndOtherNamesAre404) {
    httplib::Client client("127.0.0.1", sim->control_port());
    for (const char *line : {"rs485-1", "rs485-2", "rs485-3", "rs485-4", "rs232-1"}) {
        const nlohmann::json body =
            sim->put(std::string("/api/serial/") + line + "/faults", {{"delay_ms", 5}});
        EXPECT_EQ(body["line"], line);
        EXPECT_EQ(body["armed"]["delay_ms"], 5);
    }
    const nlohmann::json lines = sim->get("/api/serial")["lines"];
    EXPECT_EQ(lines[4]["faults"]["armed"]["delay_ms"], 5);
    EXPECT_TRUE(lines[5]["faults"].is_null()) << "the Zigbee line has no user side";
    for (const char *line : {"rs485-0", "rs485-5", "zigbee", "RS-485-1", "ttyS1"}) {
        const auto res = client.Get((std::string("/api/serial/") + line + "/faults").c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << line;
        EXPECT_NE(res->body.find("rs485-1, rs485-2, rs485-3, rs485-4, rs232-1"), std::string::npos)
            << res->body;
    }
}

} // namespace
