// Request and reply with the Zigbee module, the API-mode check, the command-mode sequence and the
// reset pulse. The module is played by a scripted peer on a socket that keeps each write apart,
// so that "one read" and "two reads" are exactly what the board meets.
#include "zigbee/exchange.h"
#include "zigbee/frame.h"
#include "zigbee/zigbee.h"

#include "io/dido.h"
#include "sim/chips/dido.h"
#include "sim/seam/devices.h"
#include "temp_root.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Bytes text(const std::string &s) {
    return {s.begin(), s.end()};
}

const Bytes AP_FRAME = {0x7E, 0x00, 0x05, 0x08, 0x01, 0x41, 0x50, 0x01, 0x64};
const Bytes AP_OK = {0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x00, 0xE5};
const Bytes AP_ERROR = {0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x01, 0xE4};
const Bytes HARDWARE_RESET = {0x7E, 0x00, 0x02, 0x8A, 0x00, 0x75};

// The module's end of the line: it records each write of the board and answers the n-th one with
// the n-th entry of its script, one write per piece. Writes beyond the script get no answer.
class ScriptedModule {
  public:
    explicit ScriptedModule(std::vector<std::vector<Bytes>> script) : script_(std::move(script)) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) throw std::runtime_error("socketpair");
        board_fd = ends[0];
        module_fd_ = ends[1];
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedModule() { finish(); }

    // Sends pieces before the board asks anything, as a module does after its reset.
    void send_now(const Bytes &piece) {
        ASSERT_EQ(write(module_fd_, piece.data(), piece.size()), ssize_t(piece.size()));
    }

    // Closes the board's end and waits for the module to have heard everything.
    void finish() {
        if (!thread_.joinable()) return;
        close(board_fd);
        thread_.join();
        close(module_fd_);
    }
    // What the board wrote, write by write, and when (after finish).
    const std::vector<Bytes> &heard() const { return heard_; }
    milliseconds gap(size_t i) const {
        return std::chrono::duration_cast<milliseconds>(heard_at_[i] - heard_at_[i - 1]);
    }

    int board_fd = -1;

  private:
    void run() {
        uint8_t buffer[1024];
        for (;;) {
            const ssize_t n = read(module_fd_, buffer, sizeof buffer);
            if (n <= 0) return;
            heard_.emplace_back(buffer, buffer + n);
            heard_at_.push_back(Clock::now());
            if (heard_.size() > script_.size()) continue;
            for (const Bytes &piece : script_[heard_.size() - 1])
                if (write(module_fd_, piece.data(), piece.size()) < 0) return;
        }
    }

    std::vector<std::vector<Bytes>> script_;
    int module_fd_ = -1;
    std::vector<Bytes> heard_;
    std::vector<Clock::time_point> heard_at_;
    std::thread thread_;
};

TEST(ZigbeeExchange, OnlyTheFirstReadIsTaken) {
    ScriptedModule module({{text("OK"), text("\r")}});
    uint8_t reply[ZIGBEE_BUFFER_SIZE];
    const int count = zigbee_exchange(module.board_fd, text("+++").data(), 3, reply, 1000);
    EXPECT_EQ(Bytes(reply, reply + count), text("OK"));
    module.finish();
    ASSERT_EQ(module.heard().size(), 1u);
    EXPECT_EQ(module.heard()[0], text("+++")) << "one write of the bytes given";
}

TEST(ZigbeeExchange, SilenceCostsBothWaits) {
    ScriptedModule module({});
    uint8_t reply[ZIGBEE_BUFFER_SIZE];
    const auto start = Clock::now();
    EXPECT_EQ(zigbee_exchange(module.board_fd, AP_FRAME.data(), 9, reply, 60), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(120));
    // A port that is not open is not touched, and its waits run out the same.
    const auto closed_start = Clock::now();
    EXPECT_EQ(zigbee_exchange(-1, AP_FRAME.data(), 9, reply, 60), 0);
    EXPECT_EQ(zigbee_expect(0, AP_FRAME.data(), 9, "OK\r", 60), 1);
    EXPECT_GE(Clock::now() - closed_start, milliseconds(240));
    module.finish();
    EXPECT_EQ(module.heard().size(), 1u);
}

TEST(ZigbeeExchange, AReplyIsReadIntoAtMost256Bytes) {
    Bytes long_reply = text("OK\r");
    long_reply.resize(400, 'x');
    ScriptedModule module({{long_reply}, {Bytes(256, 'O')}});
    uint8_t reply[ZIGBEE_BUFFER_SIZE + 8];
    std::memset(reply, 0xAA, sizeof reply);
    EXPECT_EQ(zigbee_exchange(module.board_fd, text("+++").data(), 3, reply, 1000), 256);
    EXPECT_EQ(reply[256], 0xAA) << "nothing written past 256 bytes";
    // A full reply still leaves room for its terminator, and is compared by its beginning.
    EXPECT_EQ(zigbee_expect(module.board_fd, text("ATCN\r").data(), 5, "OK\r", 1000), 0);
    EXPECT_EQ(zigbee_rx_buffer[256], 0);
}

// The expected texts of the command-mode steps, arriving in one read or in two.
TEST(ZigbeeExchange, ExpectedTextsAreCollectedOverSeveralReads) {
    struct Case {
        const char *what;
        std::vector<Bytes> reply;
        const char *expected;
        int result;
    };
    const Case cases[] = {
        {"OK in one read", {text("OK\r")}, "OK\r", 1},
        {"OK in two reads", {text("OK"), text("\r")}, "OK\r", 1},
        {"OK with more after it", {text("OK\rOK\r")}, "OK\r", 1},
        {"ERROR", {text("ERROR\r")}, "OK\r", 0},
        {"OK without its carriage return", {text("OK")}, "OK\r", 0},
        {"OK then an error in a second read", {text("OK\r"), text("ERROR\r")}, "OK\rOK\r", 0},
        {"a zero byte in the reply", {Bytes{'O', 0, '\r'}}, "OK\r", 0},
        {"four OK in one read", {text("OK\rOK\rOK\rOK\r")}, "OK\rOK\rOK\rOK\r", 1},
        {"four OK in two reads", {text("OK\rOK\r"), text("OK\rOK\r")}, "OK\rOK\rOK\rOK\r", 1},
        {"four OK one by one",
         {text("OK\r"), text("OK\r"), text("OK\r"), text("OK\r")},
         "OK\rOK\rOK\rOK\r",
         1},
        {"three OK", {text("OK\rOK\rOK\r")}, "OK\rOK\rOK\rOK\r", 0},
    };
    for (const Case &c : cases) {
        ScriptedModule module({c.reply});
        EXPECT_EQ(zigbee_expect(module.board_fd, text("+++").data(), 3, c.expected, 1000), c.result)
            << c.what;
    }
    ScriptedModule silent({});
    EXPECT_EQ(zigbee_expect(silent.board_fd, text("+++").data(), 3, "OK\r", 30), 1) << "silence passes";
}

TEST(ZigbeeCheck, RepliesToTheApFrame) {
    struct Case {
        const char *what;
        std::vector<std::vector<Bytes>> script;
        int result;
        size_t frames_sent;
    };
    const Case cases[] = {
        {"status 0", {{AP_OK}}, 1, 1},
        {"status 1 twice", {{AP_ERROR}, {AP_ERROR}}, 0, 2},
        {"status 1, then 0", {{AP_ERROR}, {AP_OK}}, 1, 2},
        {"another frame id", {{Bytes{0x7E, 0x00, 0x05, 0x88, 0x07, 0x41, 0x50, 0x00, 0xDF}}}, 1, 1},
        {"bad checksum twice",
         {{Bytes{0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x00, 0xE4}},
          {Bytes{0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x50, 0x00, 0xE4}}},
         0,
         2},
        // The second read of the first try's reply is what the second try sees.
        {"a response in two reads",
         {{Bytes(AP_OK.begin(), AP_OK.begin() + 4), Bytes(AP_OK.begin() + 4, AP_OK.end())}},
         0,
         2},
        {"another command",
         {{Bytes{0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x43, 0x00, 0xF2}},
          {Bytes{0x7E, 0x00, 0x05, 0x88, 0x01, 0x41, 0x43, 0x00, 0xF2}}},
         0,
         2},
    };
    for (const Case &c : cases) {
        ScriptedModule module(c.script);
        EXPECT_EQ(zigbee_check_api_mode(module.board_fd), c.result) << c.what;
        module.finish();
        ASSERT_EQ(module.heard().size(), c.frames_sent) << c.what;
        for (const Bytes &frame : module.heard())
            EXPECT_EQ(frame, AP_FRAME) << c.what;
    }
}

// What the line holds before a command is not its answer: the module's status frame after its
// reset, or the late reply to an earlier command, is dropped before the frame goes out.
TEST(ZigbeeCheck, WhatTheLineHeldBeforeTheCheckIsNotItsAnswer) {
    struct Case {
        const char *what;
        Bytes waiting;
        std::vector<std::vector<Bytes>> script;
        int result;
        size_t frames_sent;
    };
    const Case cases[] = {
        {"the reset report, then a confirming module", HARDWARE_RESET, {{AP_OK}}, 1, 1},
        {"a late confirmation, then a refusing module", AP_OK, {{AP_ERROR}, {AP_ERROR}}, 0, 2},
        {"a late refusal, then a confirming module", AP_ERROR, {{AP_OK}}, 1, 1},
    };
    for (const Case &c : cases) {
        ScriptedModule module(c.script);
        module.send_now(c.waiting);
        EXPECT_EQ(zigbee_check_api_mode(module.board_fd), c.result) << c.what;
        module.finish();
        EXPECT_EQ(module.heard().size(), c.frames_sent) << c.what;
    }
}

// After the reset report each check reads its own reply: a module that falls silent is not
// confirmed once more by the reply to the check before.
TEST(ZigbeeCheck, AfterTheResetReportEachCheckReadsItsOwnReply) {
    ScriptedModule module({{AP_OK}, {AP_OK}});
    module.send_now(HARDWARE_RESET);
    EXPECT_EQ(zigbee_check_api_mode(module.board_fd), 1);
    EXPECT_EQ(zigbee_check_api_mode(module.board_fd), 1);
    EXPECT_EQ(zigbee_check_api_mode(module.board_fd), 0) << "the module fell silent";
    module.finish();
    EXPECT_EQ(module.heard().size(), 4u) << "one frame per confirmed check, two for the silent one";
}

TEST(ZigbeeConfigure, TheCommandModeSequence) {
    // The module answers the four commands of the second step one by one, as it carries them out.
    ScriptedModule module(
        {{text("OK\r")}, {text("OK\r"), text("OK\r"), text("OK\r"), text("OK\r")}, {text("OK\r")}});
    EXPECT_EQ(zigbee_configure_api_mode(module.board_fd), 1);
    module.finish();
    ASSERT_EQ(module.heard().size(), 3u);
    EXPECT_EQ(module.heard()[0], text("+++"));
    EXPECT_EQ(module.heard()[1], text("ATRE\rATAP1\rATZS2\rATWR\r"));
    EXPECT_EQ(module.heard()[2], text("ATCN\r"));
    EXPECT_GE(module.gap(1), milliseconds(100));
    EXPECT_GE(module.gap(2), milliseconds(100));
}

// A reply to the check that came after its wait is still on the line when the sequence begins:
// "+++" is answered by the module's "OK\r", not by that reply.
TEST(ZigbeeConfigure, ALateReplyToTheCheckDoesNotStopTheSequence) {
    ScriptedModule module(
        {{text("OK\r")}, {text("OK\r"), text("OK\r"), text("OK\r"), text("OK\r")}, {text("OK\r")}});
    module.send_now(AP_OK);
    EXPECT_EQ(zigbee_configure_api_mode(module.board_fd), 1);
    module.finish();
    EXPECT_EQ(module.heard().size(), 3u);
}

TEST(ZigbeeConfigure, AStepWithAnotherReplyEndsTheSequence) {
    struct Case {
        const char *what;
        std::vector<std::vector<Bytes>> script;
        size_t steps_sent;
    };
    const Case cases[] = {
        {"ERROR to +++", {{text("ERROR\r")}}, 1},
        {"an error among the four OK", {{text("OK\r")}, {text("OK\rOK\r"), text("ERROR\r")}}, 2},
        {"ERROR to ATCN", {{text("OK\r")}, {text("OK\rOK\rOK\rOK\r")}, {text("ERROR\r")}}, 3},
    };
    for (const Case &c : cases) {
        ScriptedModule module(c.script);
        EXPECT_EQ(zigbee_configure_api_mode(module.board_fd), 0) << c.what;
        module.finish();
        EXPECT_EQ(module.heard().size(), c.steps_sent) << c.what;
    }
}

class ZigbeeResetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        sim_dido_install();
    }
    void TearDown() override {
        while (dido_device_state().use_count > 0)
            dido_close();
        sim_devices_reset();
    }
    TempRoot root;
};

TEST_F(ZigbeeResetTest, ThePulseIsLowFor10MsAndLeavesTheDeviceToItsOtherUsers) {
    ASSERT_EQ(dido_open(), 1); // another user of the device
    zigbee_reset();
    const SimDidoState s = sim_dido_state();
    const std::vector<SimDidoDrive> &drives = s.controls[4].history;
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].level, 0u);
    EXPECT_EQ(drives[1].level, 1u);
    EXPECT_GE(drives[1].time_ns - drives[0].time_ns, 10'000'000);
    EXPECT_EQ(dido_device_state().use_count, 1);
    EXPECT_EQ(s.open_files, 1);

    dido_close();
    zigbee_reset(); // the only user: opened for the pulse and closed after it
    EXPECT_EQ(sim_dido_state().controls[4].drives, 4u);
    EXPECT_EQ(dido_device_state().use_count, 0);
    EXPECT_EQ(sim_dido_state().open_files, 0);
}

} // namespace
