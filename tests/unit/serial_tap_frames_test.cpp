// The frames a line's taps cut are kept for the control interface whether or not a capture runs:
// numbered per line, with their start and their fault note, the latest SIM_TAP_FRAMES_KEPT of them.
#include "sim/lines/serial_relay.h"
#include "sim/lines/serial_tap.h"
#include "sim/runtime/uptime.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t C = 1'041'667; // a character at 9600 bit/s, 8N1
constexpr int LINE = 2;          // RS-485-3

// Cuts one frame of `bytes` on the tap, its last byte ending at `end`, and flushes it long after.
void cut(SimSerialTap &tap, bool from_board, const std::vector<uint8_t> &bytes, int64_t end) {
    std::vector<int64_t> done(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        done[i] = end - static_cast<int64_t>(bytes.size() - 1 - i) * C;
    tap.length = 0;
    sim_tap_take(tap, LINE, from_board, bytes.data(), done.data(), bytes.size(), C);
    SimSerialTap none{};
    SimWire idle{};
    if (from_board)
        sim_tap_flush_line(none, idle, tap, idle, LINE, end + 10 * C, C, false);
    else
        sim_tap_flush_line(tap, idle, none, idle, LINE, end + 10 * C, C, false);
}

TEST(SimSerialTapFrames, EachFrameIsKeptWithItsStartDirectionAndNote) {
    uint64_t since = 0;
    sim_serial_frames(LINE, 0, &since);
    SimSerialTap request{};
    SimFaultPlan plan{};
    plan.corrupt = true;
    sim_tap_fault(request, plan);
    const int64_t end = sim_now_ns();
    cut(request, false, {1, 3, 0, 0, 0, 2, 0xC4, 0x0B}, end);
    SimSerialTap reply{};
    cut(reply, true, {1, 3, 4, 0, 0, 0, 0}, end + 20 * C);
    uint64_t last = 0;
    const std::vector<SimSerialFrame> frames = sim_serial_frames(LINE, since, &last);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(last, since + 2);
    EXPECT_EQ(frames[0].seq, since + 1);
    EXPECT_FALSE(frames[0].from_board);
    EXPECT_EQ(frames[0].bytes, (std::vector<uint8_t>{1, 3, 0, 0, 0, 2, 0xC4, 0x0B}));
    EXPECT_EQ(frames[0].start_ns, end - 8 * C) << "its first byte's start bit";
    EXPECT_NE(frames[0].note.find("flipped"), std::string::npos) << frames[0].note;
    EXPECT_TRUE(frames[1].from_board);
    EXPECT_EQ(frames[1].note, "");
    EXPECT_TRUE(sim_serial_frames(LINE, last, nullptr).empty()) << "nothing after the last";
}

TEST(SimSerialTapFrames, TheLatestAreKeptAndUnknownLinesHaveNone) {
    SimSerialTap tap{};
    int64_t end = sim_now_ns();
    for (size_t i = 0; i < SIM_TAP_FRAMES_KEPT + 5; ++i, end += 20 * C)
        cut(tap, true, {1, 6, 0, static_cast<uint8_t>(i), 0, 1}, end);
    uint64_t last = 0;
    const std::vector<SimSerialFrame> frames = sim_serial_frames(LINE, 0, &last);
    ASSERT_EQ(frames.size(), SIM_TAP_FRAMES_KEPT);
    EXPECT_EQ(frames.back().seq, last);
    EXPECT_EQ(frames.front().seq, last - SIM_TAP_FRAMES_KEPT + 1);
    EXPECT_EQ(frames.back().bytes[3], static_cast<uint8_t>(SIM_TAP_FRAMES_KEPT + 4));
    for (const int line : {-1, SIM_SERIAL_LINES, 1 << 30})
        EXPECT_TRUE(sim_serial_frames(line, 0, nullptr).empty()) << line;
}

} // namespace
