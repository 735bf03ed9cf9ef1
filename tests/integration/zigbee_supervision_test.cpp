// The Zigbee module supervision of the real ioboard-sim: the state in holding 40004, read by a
// Modbus TCP master, with the radio module model answering, silent, faulty or in transparent mode.
#include "modbus_master.h"
#include "tests/support/sim_process.h"
#include "waits.h"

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

// The module's log from the control interface: event names, texts (hex where not text) and the
// module's own time stamps.
struct Event {
    std::string name, text;
    double t_ms = 0;
};
std::vector<Event> module_events(SimProcess &sim) {
    std::vector<Event> events;
    const json state = sim.get(std::string("/api/zigbee?") + WHOLE_LOG);
    for (const json &e : state["events"])
        events.push_back({e["event"].get<std::string>(),
                          e.contains("text") ? e["text"].get<std::string>() : e["hex"].get<std::string>(),
                          e["t_ms"].get<double>()});
    return events;
}

std::string describe(const std::vector<Event> &events) {
    std::string text;
    for (const Event &e : events)
        text += "\n  " + std::to_string(static_cast<long>(e.t_ms)) + " ms " + e.name + " " + e.text;
    return text.empty() ? " nothing" : text;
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
const std::string AP_CONFIRMED = "7E 00 05 88 01 41 50 00 E5";

class ZigbeeSupervision : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = SimProcess::start_sim(root.path());
        master = connect_master(*sim);
        ASSERT_TRUE(master);
    }
    // Waits for the first check to have confirmed API mode (the FRAM of a fresh root holds 0).
    void wait_for_api_mode() {
        int last = -1;
        ASSERT_TRUE(eventually(
            [&] {
                last = zigbee_state(master.get());
                return last == 1;
            },
            20s))
            << "waited for the first check to set 40004 to 1; last " << last;
    }
    // Waits for 40004 to read `wanted`, a value it did not hold when the change was made.
    void wait_for_state(int wanted, std::chrono::milliseconds timeout, const char *why) {
        int last = -1;
        EXPECT_TRUE(eventually(
            [&] {
                last = zigbee_state(master.get());
                return last == wanted;
            },
            timeout))
            << "waited for 40004 to read " << wanted << " (" << why << "); last " << last;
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

    // The check goes on about every 100 ms plus the reply time, as the module's own clock shows. A
    // check's second try follows its first at once, the next check only after the pause of 100 ms:
    // a frame more than 50 ms after the one before begins a check. The median gap between checks
    // is held to the pause, less 5 % for the time stamps, and to 250 ms.
    std::vector<double> checks;
    std::vector<Event> later;
    ASSERT_TRUE(eventually(
        [&] {
            later = module_events(*sim);
            checks.clear();
            double previous = -1e9;
            for (const Event &e : later) {
                if (e.name != "frame") continue;
                if (e.t_ms - previous > 50) checks.push_back(e.t_ms);
                previous = e.t_ms;
            }
            return checks.size() >= 21;
        },
        20s))
        << "waited for 21 checks; the module logged:" << describe(later);
    const Gaps gaps = gaps_between(checks);
    EXPECT_GE(gaps.median, 95.0) << "a pause of 100 ms between checks; " << gaps.text;
    EXPECT_LE(gaps.median, 250.0) << "about 100 ms plus the reply time; " << gaps.text;
    for (const Event &e : later) {
        EXPECT_NE(e.name, "command_mode") << "no reconfiguration of a module that answers";
        EXPECT_NE(e.name, "bad_frame");
    }
    EXPECT_EQ(zigbee_state(master.get()), 1);
    EXPECT_EQ(sim->get("/api/zigbee")["resets"], 1);
}

TEST_F(ZigbeeSupervision, ASilentModuleIsReconfiguredAfterAbout10sAndCheckedAgain) {
    wait_for_api_mode();
    sim->put("/api/zigbee", {{"reply", "silent"}});
    wait_for_state(255, 40s, "the sequence ran for the silent module");

    // Two tries of two 1 s waits, then three steps passing by silence after two 1 s waits each,
    // with 100 ms pauses; then the check again. Measured on the module's clock.
    const std::vector<Event> wanted = {{"command_mode", "enter"}, {"command", "ATRE"}, {"command", "ATAP1"},
                                       {"command", "ATZS2"},      {"command", "ATWR"}, {"command", "ATCN"},
                                       {"frame", AP_FRAME}};
    std::vector<Event> events;
    ASSERT_TRUE(eventually(
        [&] {
            events = module_events(*sim);
            return find_in_order(events, wanted) >= 0;
        },
        20s))
        << "waited for the sequence and the next check; the module logged:" << describe(events);
    const long entered = find_in_order(events, {wanted.front()});
    const long leave_command = find_in_order(events, {wanted.begin(), wanted.end() - 1});
    const long check_after = find_in_order(events, wanted);
    // The last try before the sequence waited out its two seconds; the first may have failed at
    // once on a reply still waiting from the check before.
    long last_try = -1;
    for (long i = 0; i < entered; ++i)
        if (events[i].name == "frame") last_try = i;
    ASSERT_GE(last_try, 0) << "a try before the sequence:" << describe(events);
    for (long i = last_try; i < entered; ++i)
        EXPECT_NE(events[i].name, "sent") << "the module stayed silent:" << describe(events);
    const long first_command = find_in_order(events, {{"command", "ATRE"}}, static_cast<size_t>(entered));
    // The module stamps a frame when its last byte arrives, so each gap may lose a little of the
    // board's waits to the transfer times; 200 ms is far more than those take.
    const double tolerance = 200;
    const auto gap = [&](long from, long to) { return events[to].t_ms - events[from].t_ms; };
    // "+++" after the try's two waits; command mode once its guard time of 1 s has passed.
    EXPECT_GE(gap(last_try, entered), 2000 + 1000 - tolerance) << describe(events);
    // Each step then passes by silence after two 1 s waits, with a pause of 100 ms after the first two.
    EXPECT_GE(gap(entered, first_command), 2000 - 1000 + 100 - tolerance) << describe(events);
    EXPECT_GE(gap(first_command, leave_command), 2000 + 100 - tolerance) << describe(events);
    EXPECT_GE(gap(leave_command, check_after), 2000 + 100 - tolerance) << describe(events);
    EXPECT_GE(gap(last_try, check_after), 8300 - tolerance) << describe(events);
    EXPECT_LE(gap(last_try, check_after), 10000) << "about 8 s from the last try;" << describe(events);
    EXPECT_EQ(zigbee_state(master.get()), 255);

    // Once it answers again, the next check confirms API mode.
    sim->put("/api/zigbee", {{"reply", "answer"}});
    wait_for_state(1, 30s, "the module answers again");
}

TEST_F(ZigbeeSupervision, AModuleInTransparentModeIsPutBackInApiMode) {
    wait_for_api_mode();
    sim->put("/api/zigbee", {{"ap", 0}, {"zs", 0}, {"clear_log", true}});
    // What the module hears after the switch: its AP frames go unanswered as data, then the sequence
    // is run and the next check is answered in API mode.
    std::vector<Event> wanted = {{"data", "+++"},     {"sent", "OK\r"},      {"command", "ATRE"},
                                 {"command", "ATWR"}, {"command", "ATCN"},   {"command_mode", "leave"},
                                 {"frame", AP_FRAME}, {"sent", AP_CONFIRMED}};
    std::vector<Event> events;
    ASSERT_TRUE(eventually(
        [&] {
            events = module_events(*sim);
            return find_in_order(events, wanted) >= 0;
        },
        30s))
        << "waited for the sequence and an answered check after it; the module logged:" << describe(events);
    const json state = sim->get("/api/zigbee");
    EXPECT_EQ(state["parameters"]["ap"], 1);
    EXPECT_EQ(state["stored"]["ap"], 1);
    EXPECT_EQ(state["stored"]["zs"], 2);
    EXPECT_FALSE(state["command_mode"].get<bool>());
    // The sequence ended with 255, before that check; the check then publishes 1 again.
    wait_for_state(1, 10s, "the check after the sequence was answered");
}

// Replies that are not a confirmation of API mode make the supervision run the sequence.
class ZigbeeFaultyReplies : public ZigbeeSupervision, public ::testing::WithParamInterface<const char *> {};

TEST_P(ZigbeeFaultyReplies, EndInTheReconfiguredState) {
    wait_for_api_mode();
    sim->put("/api/zigbee", {{"reply", GetParam()}});
    wait_for_state(255, 40s, "the sequence ran after the faulty replies");
    sim->put("/api/zigbee", {{"reply", "answer"}});
    wait_for_state(1, 30s, "the module answers again");
}

INSTANTIATE_TEST_SUITE_P(Replies, ZigbeeFaultyReplies,
                         ::testing::Values("bad_status", "bad_checksum", "split"));

} // namespace
