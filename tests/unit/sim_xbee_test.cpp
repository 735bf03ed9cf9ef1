// The Zigbee radio module model: API frames, command mode with its guard times, reset, test settings.
#include "sim/modules/xbee.h"
#include "tests/support/eventually.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// What the module wrote, one entry per write, with the time it came.
struct Line {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> writes;
    std::vector<Clock::time_point> times;

    static void send(void *context, const uint8_t *bytes, size_t count) {
        auto &line = *static_cast<Line *>(context);
        std::lock_guard lock(line.mutex);
        line.writes.emplace_back(bytes, bytes + count);
        line.times.push_back(Clock::now());
        line.changed.notify_all();
    }

    // Waits until at least `count` writes came; all writes so far.
    std::vector<Bytes> wait_writes(size_t count, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [&] { return writes.size() >= count; });
        return writes;
    }
    // Everything written so far, as one run.
    Bytes all() {
        std::lock_guard lock(mutex);
        Bytes run;
        for (const Bytes &w : writes)
            run.insert(run.end(), w.begin(), w.end());
        return run;
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return writes.size();
    }
};

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

const Bytes AP_FRAME = {0x7E, 0x00, 0x05, 0x08, 0x01, 0x41, 0x50, 0x01, 0x64};
const Bytes AP_OK = {0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x00, 0xE5};

// A frame around `body` (frame type first) with its checksum.
Bytes frame(const Bytes &body) {
    Bytes f = {0x7E, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    uint8_t sum = 0;
    for (uint8_t b : body) {
        f.push_back(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    f.push_back(static_cast<uint8_t>(0xFF - sum));
    return f;
}

class SimXbeeTest : public ::testing::Test {
  protected:
    void SetUp() override { install({}); }
    void TearDown() override { sim_xbee_install({nullptr, nullptr}); }

    void install(SimXbeeParameters stored) {
        sim_xbee_install({&line, Line::send}, stored);
        SimXbeeSettings settings;
        settings.reply_delay_ms = 0;
        sim_xbee_configure(settings);
    }
    void configure(SimXbeeReply reply, uint16_t split_gap_ms = 100) {
        SimXbeeSettings settings;
        settings.reply = reply;
        settings.reply_delay_ms = 0;
        settings.split_gap_ms = split_gap_ms;
        sim_xbee_configure(settings);
    }
    void send(const Bytes &bytes) { sim_xbee_receive(bytes.data(), bytes.size()); }
    // Sends and returns the first write that answers it.
    Bytes exchange(const Bytes &bytes) {
        const size_t before = line.count();
        send(bytes);
        const auto writes = line.wait_writes(before + 1);
        return writes.size() > before ? writes[before] : Bytes{};
    }
    // True when nothing more is written within `quiet`.
    bool stays_quiet(std::chrono::milliseconds quiet = 300ms) {
        const size_t before = line.count();
        std::this_thread::sleep_for(quiet);
        return line.count() == before;
    }
    std::vector<SimXbeeEvent::Kind> event_kinds() {
        std::vector<SimXbeeEvent::Kind> kinds;
        for (const SimXbeeEvent &e : sim_xbee_state().events)
            kinds.push_back(e.kind);
        return kinds;
    }

    Line line;
};

TEST_F(SimXbeeTest, ApFrameIsAnsweredWithItsFrameIdAndStatusOk) {
    EXPECT_EQ(exchange(AP_FRAME), AP_OK);
    EXPECT_EQ(line.wait_writes(1).size(), 1u) << "the response is one write";

    const Bytes other_id = {0x7E, 0x00, 0x05, 0x08, 0x52, 0x41, 0x50, 0x01, 0x13};
    EXPECT_EQ(exchange(other_id), (Bytes{0x7E, 0x00, 0x05, 0x88, 0x52, 0x41, 0x50, 0x00, 0x94}));

    const SimXbeeState s = sim_xbee_state();
    EXPECT_EQ(s.active.ap, 1);
    ASSERT_GE(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].kind, SimXbeeEvent::FRAME);
    EXPECT_EQ(s.events[0].bytes, AP_FRAME);
    EXPECT_EQ(s.events[1].kind, SimXbeeEvent::SENT);
    EXPECT_EQ(s.events[1].bytes, AP_OK);
    EXPECT_EQ(s.bytes_received, 18u);
    EXPECT_EQ(s.bytes_sent, 18u);

    // Frame id 0 asks for no response; the command is still carried out.
    send(frame({0x08, 0x00, 'A', 'P', 0x02}));
    EXPECT_TRUE(stays_quiet());
    EXPECT_EQ(sim_xbee_state().active.ap, 2);
}

TEST_F(SimXbeeTest, QueriesAndBadCommandsAnswerWithValueOrStatus) {
    struct Case {
        Bytes command;  // frame data after the frame type and id
        Bytes response; // after the frame type and id
    };
    const Case cases[] = {
        {{'A', 'P'}, {'A', 'P', 0x00, 0x01}},
        {{'G', 'T'}, {'G', 'T', 0x00, 0x03, 0xE8}},
        {{'Z', 'S', 0x03}, {'Z', 'S', 0x03}},       // out of range: invalid parameter
        {{'X', 'X'}, {'X', 'X', 0x02}},             // unknown: invalid command
        {{'G', 'T', 0x00, 0x64}, {'G', 'T', 0x00}}, // two parameter bytes, high first
        {{'G', 'T'}, {'G', 'T', 0x00, 0x00, 0x64}},
    };
    for (const Case &c : cases) {
        Bytes request = {0x08, 0x07};
        request.insert(request.end(), c.command.begin(), c.command.end());
        Bytes expected = {0x88, 0x07};
        expected.insert(expected.end(), c.response.begin(), c.response.end());
        EXPECT_EQ(exchange(frame(request)), frame(expected))
            << std::string(c.command.begin(), c.command.end());
    }
}

TEST_F(SimXbeeTest, FramesAreDecodedAcrossPiecesAndBadOnesDropped) {
    // One frame in three pieces, with stray bytes before it.
    send({0x00, 0x2B, 0x7E, 0x00});
    send({0x05, 0x08, 0x01});
    EXPECT_EQ(exchange({0x41, 0x50, 0x01, 0x64}), AP_OK);

    const Bytes bad_frames[] = {
        {0x7E, 0x00, 0x05, 0x08, 0x01, 0x41, 0x50, 0x01, 0x65}, // checksum off by one
        {0x7E, 0x00, 0x00},                                     // no length
        {0x7E, 0x01, 0x01},                                     // longer than the module takes
    };
    for (const Bytes &bad : bad_frames) {
        sim_xbee_clear_log();
        send(bad);
        EXPECT_TRUE(stays_quiet(100ms));
        const auto events = sim_xbee_state().events;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].kind, SimXbeeEvent::BAD_FRAME);
    }
    // The decoder is back in step: the next frame is answered.
    EXPECT_EQ(exchange(AP_FRAME), AP_OK);
    // A frame type the model does not answer.
    send(frame({0x10, 0x01, 0x00}));
    EXPECT_TRUE(stays_quiet(100ms));

    // A long run of bytes between frames is kept in bounded pieces.
    sim_xbee_clear_log();
    send(Bytes(1000, 0x55));
    size_t total = 0;
    for (const SimXbeeEvent &e : sim_xbee_state().events) {
        EXPECT_EQ(e.kind, SimXbeeEvent::DATA);
        EXPECT_LE(e.bytes.size(), 256u);
        total += e.bytes.size();
    }
    EXPECT_EQ(total, 1000u);
}

TEST_F(SimXbeeTest, ReplySettingsBreakTheResponseAsAsked) {
    configure(SimXbeeReply::BAD_STATUS);
    EXPECT_EQ(exchange(AP_FRAME), (Bytes{0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x01, 0xE4}));
    configure(SimXbeeReply::BAD_CHECKSUM);
    EXPECT_EQ(exchange(AP_FRAME), (Bytes{0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x00, 0xE6}));

    configure(SimXbeeReply::SILENT);
    send(AP_FRAME);
    EXPECT_TRUE(stays_quiet());
    EXPECT_EQ(sim_xbee_state().events.back().kind, SimXbeeEvent::FRAME) << "it still hears";

    configure(SimXbeeReply::SPLIT, 150);
    const size_t before = line.count();
    const auto sent = Clock::now();
    send(AP_FRAME);
    const auto writes = line.wait_writes(before + 2);
    ASSERT_EQ(writes.size(), before + 2);
    EXPECT_EQ(writes[before], (Bytes{0x7E, 0x00, 0x05, 0x88, 0x01}));
    EXPECT_EQ(writes[before + 1], (Bytes{0x41, 0x50, 0x00, 0xE5}));
    std::lock_guard lock(line.mutex);
    EXPECT_GE(line.times[before + 1] - sent, 150ms);
}

TEST_F(SimXbeeTest, CommandModeSequenceTurnsATransparentModuleIntoApiMode) {
    install({0, 0, 200, 100}); // factory-fresh, with a short guard time
    send(AP_FRAME);            // transparent mode: this is radio data
    EXPECT_TRUE(stays_quiet(250ms));

    const auto start = Clock::now();
    EXPECT_EQ(exchange(text("+++")), text("OK\r"));
    EXPECT_GE(Clock::now() - start, 190ms) << "OK only after the guard time of silence";
    EXPECT_TRUE(sim_xbee_state().command_mode);

    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exchange(text("ATRE\rATAP1\rATZS2\rATWR\r")), text("OK\rOK\rOK\rOK\r"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exchange(text("ATCN\r")), text("OK\r"));

    const SimXbeeState s = sim_xbee_state();
    EXPECT_FALSE(s.command_mode);
    EXPECT_EQ(s.active.ap, 1);
    EXPECT_EQ(s.active.zs, 2);
    EXPECT_EQ(s.stored.ap, 1);
    EXPECT_EQ(s.stored.zs, 2);
    EXPECT_EQ(s.active.gt, 1000) << "ATRE restored the factory guard time";
    std::vector<std::string> commands;
    for (const SimXbeeEvent &e : s.events)
        if (e.kind == SimXbeeEvent::COMMAND) commands.emplace_back(e.bytes.begin(), e.bytes.end());
    EXPECT_EQ(commands, (std::vector<std::string>{"ATRE", "ATAP1", "ATZS2", "ATWR", "ATCN"}));

    EXPECT_EQ(exchange(AP_FRAME), AP_OK);
}

TEST_F(SimXbeeTest, PlusPlusPlusNeedsSilenceOnBothSides) {
    sim_xbee_set_parameters({1, 2, 300, 100});
    // Right after other bytes: no command mode.
    send(AP_FRAME);
    line.wait_writes(1);
    send(text("+++"));
    EXPECT_TRUE(stays_quiet(700ms));
    // A byte within the guard time after it cancels it.
    send(text("+++"));
    std::this_thread::sleep_for(50ms);
    send(text("A"));
    EXPECT_TRUE(stays_quiet(700ms));
    // A fourth plus sign as well.
    send(text("++++"));
    EXPECT_TRUE(stays_quiet(700ms));
    EXPECT_FALSE(sim_xbee_state().command_mode);
    // Split over several writes within the guard time, it counts.
    send(text("+"));
    send(text("++"));
    EXPECT_EQ(line.wait_writes(2).back(), text("OK\r"));
}

TEST_F(SimXbeeTest, CommandModeAnswersQueriesErrorsAndTimesOut) {
    sim_xbee_set_parameters({1, 2, 100, 10}); // command mode ends after 1 s without a command
    EXPECT_EQ(exchange(text("+++")), text("OK\r"));
    struct Case {
        const char *sent, *reply;
    };
    for (const Case &c : {Case{"ATAP\r", "1\r"}, Case{"ATGT\r", "64\r"}, Case{"AT\r", "OK\r"},
                          Case{"atct 9\r", "OK\r"}, Case{"ATCT\r", "9\r"}, Case{"ATXX\r", "ERROR\r"},
                          Case{"ATAP7\r", "ERROR\r"}, Case{"ATAPZ\r", "ERROR\r"}, Case{"HELLO\r", "ERROR\r"},
                          Case{"ATGT123456789\r", "ERROR\r"}, Case{"ATCTA\r", "OK\r"}})
        EXPECT_EQ(exchange(text(c.sent)), text(c.reply)) << c.sent;
    // An endless line is refused once its carriage return comes.
    EXPECT_EQ(exchange(text(std::string(1000, 'A') + "\r")), text("ERROR\r"));
    EXPECT_EQ(exchange(text("ATCT4\r")), text("OK\r"));
    configure(SimXbeeReply::BAD_STATUS);
    EXPECT_EQ(exchange(text("ATWR\r")), text("ERROR\r"));
    EXPECT_EQ(sim_xbee_state().stored.ct, 10) << "a refused command does nothing";
    configure(SimXbeeReply::ANSWER);

    ASSERT_TRUE(sim_xbee_state().command_mode);
    // Command mode ends by itself CT (4) tenths of a second after the last command line.
    eventually([] { return !sim_xbee_state().command_mode; }, 20s, 10ms);
    const SimXbeeState s = sim_xbee_state();
    ASSERT_FALSE(s.command_mode);
    ASSERT_GE(s.events.size(), 2u);
    const SimXbeeEvent &left = s.events.back();
    EXPECT_EQ(left.kind, SimXbeeEvent::COMMAND_MODE);
    EXPECT_EQ(std::string(left.bytes.begin(), left.bytes.end()), "timeout");
    const auto last_command = std::find_if(s.events.rbegin(), s.events.rend(), [](const SimXbeeEvent &e) {
        return e.kind == SimXbeeEvent::COMMAND;
    });
    ASSERT_NE(last_command, s.events.rend());
    EXPECT_EQ(std::string(last_command->bytes.begin(), last_command->bytes.end()), "ATWR");
    EXPECT_GE(left.time_ns - last_command->time_ns, 400'000'000) << "left command mode early";
    EXPECT_EQ(exchange(AP_FRAME), AP_OK);
}

TEST_F(SimXbeeTest, ResetRestartsFromStoredParametersAndReportsIt) {
    send(frame({0x08, 0x01, 'A', 'P', 0x00})); // API mode off, not written
    line.wait_writes(1);
    EXPECT_EQ(sim_xbee_state().active.ap, 0);

    sim_xbee_reset_line(false);
    send(AP_FRAME); // ignored while held in reset
    sim_xbee_reset_line(true);
    const auto writes = line.wait_writes(2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], (Bytes{0x7E, 0x00, 0x02, 0x8A, 0x00, 0x75})) << "modem status: hardware reset";
    const SimXbeeState s = sim_xbee_state();
    EXPECT_EQ(s.active.ap, 1);
    EXPECT_EQ(s.resets, 1u);
    EXPECT_EQ(s.bytes_received, 9u);

    // A reply still waiting when the reset comes is never sent; in transparent mode no status.
    sim_xbee_set_parameters({0, 0, 1000, 100});
    sim_xbee_reset();
    EXPECT_TRUE(stays_quiet(200ms));
    sim_xbee_set_parameters({1, 2, 1000, 100});
    SimXbeeSettings slow;
    slow.reply_delay_ms = 200;
    sim_xbee_configure(slow);
    send(AP_FRAME);
    sim_xbee_reset_line(false);
    EXPECT_TRUE(stays_quiet(400ms));
    sim_xbee_reset_line(true);
}

TEST_F(SimXbeeTest, ApiModeTwoEscapesBothWays) {
    sim_xbee_set_parameters({2, 2, 1000, 100});
    // A query of AP with frame id 0x7D, which goes escaped both ways.
    const Bytes escaped = {0x7E, 0x00, 0x04, 0x08, 0x7D, 0x5D, 0x41, 0x50, 0xE9};
    const Bytes response = exchange(escaped);
    Bytes unescaped;
    for (size_t i = 0; i < response.size(); ++i)
        unescaped.push_back(response[i] == 0x7D && i + 1 < response.size() ? response[++i] ^ 0x20
                                                                           : response[i]);
    EXPECT_EQ(unescaped, frame({0x88, 0x7D, 'A', 'P', 0x00, 0x02}));
    EXPECT_EQ(response[4], 0x7D) << "the frame id is escaped";
    EXPECT_EQ(response[5], 0x5D);
    // An unescaped delimiter inside a frame starts a new one.
    send({0x7E, 0x00, 0x05, 0x08});
    EXPECT_EQ(exchange(escaped), response);
}

TEST_F(SimXbeeTest, ReplacedLinkIsNeverCalledAgain) {
    SimXbeeSettings slow;
    slow.reply_delay_ms = 150;
    sim_xbee_configure(slow);
    send(AP_FRAME);
    Line other;
    sim_xbee_install({&other, Line::send});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(line.count(), 0u);
    EXPECT_EQ(other.count(), 0u) << "a new module does not answer what the old one heard";
    sim_xbee_receive(AP_FRAME.data(), AP_FRAME.size());
    EXPECT_EQ(other.wait_writes(1).at(0), AP_OK);
    sim_xbee_install({nullptr, nullptr}); // before `other` goes
}

TEST(SimXbeeNames, ReplyNamesRoundTrip) {
    for (SimXbeeReply r : {SimXbeeReply::ANSWER, SimXbeeReply::SILENT, SimXbeeReply::BAD_STATUS,
                           SimXbeeReply::BAD_CHECKSUM, SimXbeeReply::SPLIT}) {
        SimXbeeReply back = SimXbeeReply::ANSWER;
        ASSERT_TRUE(sim_xbee_reply_parse(sim_xbee_reply_name(r), back));
        EXPECT_EQ(back, r);
    }
    SimXbeeReply reply;
    EXPECT_FALSE(sim_xbee_reply_parse("loud", reply));
}

} // namespace
