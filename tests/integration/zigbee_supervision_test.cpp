// The Zigbee module supervision of the real ioboard-sim: the state in holding 40004, read by a
// Modbus TCP master, with the radio module model answering, silent, faulty or in transparent mode.
#include "modbus_master.h"
#include "sim_process.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <string>

namespace {

using nlohmann::json;

constexpr uint16_t ZIGBEE_STATE = 40004;

// Holding 40004 as a master reads it; -1 when the read fails.
int zigbee_state(modbus_t *master) {
    uint16_t value = 0;
    return modbus_read_registers(master, ZIGBEE_STATE - 40001, 1, &value) == 1 ? value : -1;
}

// The module's log from the control interface: event names and texts (hex where not text).
struct Event {
    std::string name, text;
};
std::vector<Event> module_events(SimProcess &sim) {
    std::vector<Event> events;
    const json state = sim.get("/api/zigbee");
    for (const json &e : state["events"])
        events.push_back({e["event"].get<std::string>(),
                          e.contains("text") ? e["text"].get<std::string>() : e["hex"].get<std::string>()});
    return events;
}

// Where the events hold `wanted` in this order, each later than the one before; -1 if they don't.
long find_in_order(const std::vector<Event> &events, const std::vector<Event> &wanted, size_t from = 0) {
    size_t at = from;
    long last = -1;
    for (const Event &w : wanted) {
        while (at < events.size() && !(events[at].name == w.name && events[at].text == w.text))
            ++at;
        if (at == events.size()) return -1;
        last = static_cast<long>(at++);
    }
    return last;
}

const std::string AP_FRAME = "7E 00 05 08 01 41 50 01 64";

class ZigbeeSupervision : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = SimProcess::start_sim(root.path());
        master = connect_master(*sim);
        ASSERT_TRUE(master);
    }
    // Waits for the first check to have confirmed API mode.
    void wait_for_api_mode() {
        ASSERT_TRUE(eventually([&] { return zigbee_state(master.get()) == 1; }, 10s))
            << "40004 reads " << zigbee_state(master.get());
    }

    TempDir root;
    std::unique_ptr<SimProcess> sim;
    Master master;
};

TEST_F(ZigbeeSupervision, AnAnsweringModuleIsResetOnceAndKeepsApiMode) {
    wait_for_api_mode();
    const json state = sim->get("/api/zigbee");
    EXPECT_EQ(state["resets"], 1);
    EXPECT_FALSE(state["command_mode"].get<bool>());
    const std::vector<Event> events = module_events(*sim);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "reset") << "the module is reset before it is asked anything";
    for (const Event &e : events) {
        if (e.name == "frame") {
            EXPECT_EQ(e.text, AP_FRAME);
        }
        EXPECT_NE(e.name, "command_mode") << "no reconfiguration of a module that answers";
        EXPECT_NE(e.name, "bad_frame");
    }

    // The check goes on about every 100 ms plus the reply time, and the state stays.
    sim->put("/api/zigbee", {{"clear_log", true}});
    std::this_thread::sleep_for(2s);
    size_t frames = 0;
    for (const Event &e : module_events(*sim))
        frames += e.name == "frame";
    EXPECT_GE(frames, 10u);
    EXPECT_LE(frames, 21u);
    EXPECT_EQ(zigbee_state(master.get()), 1);
    EXPECT_EQ(sim->get("/api/zigbee")["resets"], 1);
}

TEST_F(ZigbeeSupervision, ASilentModuleIsReconfiguredAfterAbout10sAndCheckedAgain) {
    wait_for_api_mode();
    sim->put("/api/zigbee", {{"reply", "silent"}, {"clear_log", true}});
    const auto silent_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return zigbee_state(master.get()) == 255; }, 40s));
    const auto took = std::chrono::steady_clock::now() - silent_since;
    // Two tries of two 1 s waits, then three steps passing by silence after two 1 s waits each.
    EXPECT_GE(took, 9500ms);

    // The module heard the sequence, then the check again.
    ASSERT_TRUE(eventually(
        [&] {
            return find_in_order(module_events(*sim), {{"frame", AP_FRAME},
                                                       {"frame", AP_FRAME},
                                                       {"command_mode", "enter"},
                                                       {"command", "ATRE"},
                                                       {"command", "ATAP1"},
                                                       {"command", "ATZS2"},
                                                       {"command", "ATWR"},
                                                       {"command", "ATCN"},
                                                       {"frame", AP_FRAME}}) >= 0;
        },
        10s));
    EXPECT_EQ(zigbee_state(master.get()), 255);

    // Once it answers again, the next check confirms API mode.
    sim->put("/api/zigbee", {{"reply", "answer"}});
    EXPECT_TRUE(eventually([&] { return zigbee_state(master.get()) == 1; }, 30s));
}

TEST_F(ZigbeeSupervision, AModuleInTransparentModeIsPutBackInApiMode) {
    wait_for_api_mode();
    sim->put("/api/zigbee", {{"ap", 0}, {"zs", 0}, {"clear_log", true}});
    ASSERT_TRUE(eventually(
        [&] {
            const json p = sim->get("/api/zigbee");
            return p["stored"]["ap"] == 1 && p["parameters"]["ap"] == 1 && !p["command_mode"].get<bool>();
        },
        30s));
    const json state = sim->get("/api/zigbee");
    EXPECT_EQ(state["stored"]["zs"], 2);
    EXPECT_TRUE(eventually([&] { return zigbee_state(master.get()) == 1; }, 10s));
    // The state may read 1 before the board asks again: wait for the question and its answer.
    long sequence = -1, answered = -1;
    EXPECT_TRUE(eventually(
        [&] {
            const std::vector<Event> events = module_events(*sim);
            sequence = find_in_order(events, {{"data", "+++"},
                                              {"sent", "OK\r"},
                                              {"command", "ATRE"},
                                              {"command", "ATWR"},
                                              {"command", "ATCN"},
                                              {"command_mode", "leave"}});
            if (sequence < 0) return false;
            answered = find_in_order(events, {{"frame", AP_FRAME}, {"sent", "7E 00 05 88 01 41 50 00 E5"}},
                                     static_cast<size_t>(sequence));
            return answered >= 0;
        },
        10s));
    ASSERT_GE(sequence, 0);
    EXPECT_GE(answered, 0) << "API mode answered after the reconfiguration";
}

// Replies that are not a confirmation of API mode make the supervision run the sequence.
class ZigbeeFaultyReplies : public ZigbeeSupervision, public ::testing::WithParamInterface<const char *> {};

TEST_P(ZigbeeFaultyReplies, EndInTheReconfiguredState) {
    wait_for_api_mode();
    sim->put("/api/zigbee", {{"reply", GetParam()}});
    EXPECT_TRUE(eventually([&] { return zigbee_state(master.get()) == 255; }, 40s));
    sim->put("/api/zigbee", {{"reply", "answer"}});
    EXPECT_TRUE(eventually([&] { return zigbee_state(master.get()) == 1; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Replies, ZigbeeFaultyReplies,
                         ::testing::Values("bad_status", "bad_checksum", "split"));

} // namespace
