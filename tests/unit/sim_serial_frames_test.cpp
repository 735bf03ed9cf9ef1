// Cutting what a master sent into frames at each 3.5-character silence, and checking each frame.
#include "sim/lines/serial_frames.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

constexpr int64_t CHAR_NS = 1'000'000; // one character: 1 ms
const std::vector<uint8_t> READ_40001 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};

// Bytes handed over one after the other, the i-th ending at its time in `ends_ms`.
void take(SimRtuFrames &frames, const std::vector<uint8_t> &bytes, const std::vector<double> &ends_ms) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int64_t done = static_cast<int64_t>(ends_ms[i] * 1e6);
        sim_rtu_frames_take(frames, &bytes[i], &done, 1, CHAR_NS);
    }
}

std::vector<double> back_to_back(size_t n, double first_end_ms) {
    std::vector<double> ends;
    for (size_t i = 0; i < n; ++i)
        ends.push_back(first_end_ms + static_cast<double>(i));
    return ends;
}

TEST(SimRtuFrames, FramesEndAtEachSilenceAndTheBadOnesAreCounted) {
    auto empty = std::make_unique<SimWire>();
    *empty = {};
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::vector<double> ends_ms;
        uint64_t frames, bad;
    };
    std::vector<uint8_t> two_requests = READ_40001;
    two_requests.insert(two_requests.end(), READ_40001.begin(), READ_40001.end());
    std::vector<double> apart = back_to_back(8, 1);
    for (double end : back_to_back(8, 8 + 4.5)) // 3.5 characters of silence, then the next
        apart.push_back(end);
    std::vector<double> close_together = back_to_back(8, 1);
    for (double end : back_to_back(8, 8 + 4.4)) // 3.4 characters: the same frame
        close_together.push_back(end);
    const Case cases[] = {
        {"one request", READ_40001, back_to_back(8, 1), 1, 0},
        {"a CRC that does not check",
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0B},
         back_to_back(8, 1),
         1,
         1},
        {"two requests 3.5 characters apart", two_requests, apart, 2, 0},
        {"two requests 3.4 characters apart make one bad frame", two_requests, close_together, 1, 1},
        {"a slow master: 5 characters between bytes", READ_40001, {1, 6, 11, 16, 21, 26, 31, 36}, 8, 8},
        {"three bytes are no frame", {0x01, 0x03, 0x00}, back_to_back(3, 1), 1, 1},
        {"more than 256 bytes", std::vector<uint8_t>(300, 0x55), back_to_back(300, 1), 1, 1},
    };
    for (const Case &c : cases) {
        auto frames = std::make_unique<SimRtuFrames>();
        *frames = {};
        take(*frames, c.bytes, c.ends_ms);
        const int64_t last_end = static_cast<int64_t>(c.ends_ms.back() * 1e6);
        EXPECT_EQ(sim_rtu_frames_due_ns(*frames, *empty, CHAR_NS), last_end + 3 * CHAR_NS + CHAR_NS / 2)
            << c.what;
        // Not ended before the silence has lasted 3.5 characters.
        sim_rtu_frames_flush(*frames, *empty, last_end + 3 * CHAR_NS, CHAR_NS);
        EXPECT_EQ(frames->frames, c.frames - 1) << c.what;
        sim_rtu_frames_flush(*frames, *empty, last_end + 4 * CHAR_NS, CHAR_NS);
        EXPECT_EQ(frames->frames, c.frames) << c.what;
        EXPECT_EQ(frames->bad_frames, c.bad) << c.what;
        EXPECT_EQ(sim_rtu_frames_due_ns(*frames, *empty, CHAR_NS), INT64_MAX) << c.what;
    }
}

// Bytes still on the wire close behind the last one belong to the frame under way.
TEST(SimRtuFrames, BytesStillOnTheWireKeepTheFrameOpen) {
    auto wire = std::make_unique<SimWire>();
    *wire = {};
    auto frames = std::make_unique<SimRtuFrames>();
    *frames = {};
    take(*frames, {READ_40001.begin(), READ_40001.begin() + 4}, back_to_back(4, 1));
    ASSERT_EQ(sim_wire_push(*wire, READ_40001.data() + 4, 4, 4 * CHAR_NS, CHAR_NS), 4u);
    EXPECT_EQ(sim_rtu_frames_due_ns(*frames, *wire, CHAR_NS), INT64_MAX)
        << "the wire's hand-over comes first";
    sim_rtu_frames_flush(*frames, *wire, 20 * CHAR_NS, CHAR_NS);
    EXPECT_EQ(frames->frames, 0u);
    uint8_t piece[SIM_UART_FIFO_BYTES];
    int64_t done[SIM_UART_FIFO_BYTES];
    const size_t n = sim_wire_take(*wire, 20 * CHAR_NS, piece, done);
    ASSERT_EQ(n, 4u);
    sim_rtu_frames_take(*frames, piece, done, n, CHAR_NS);
    sim_rtu_frames_flush(*frames, *wire, done[n - 1] + 4 * CHAR_NS, CHAR_NS);
    EXPECT_EQ(frames->frames, 1u);
    EXPECT_EQ(frames->bad_frames, 0u);
}

} // namespace
