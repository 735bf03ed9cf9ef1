#include "sim/modules/voice_module.h"

#include "sim/lines/serial_wire.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr int64_t CH = 1'041'667; // 9600 bit/s, 8N1
constexpr int64_t T0 = 1'000'000'000;

const std::vector<uint8_t> GREETING_FRAME = {0xFD, 0x00, 0x0B, 0x01, 0x00, 0xBB, 0xB6,
                                             0xD3, 0xAD, 0xB9, 0xE2, 0xC1, 0xD9, 0xC7};

// Hears bytes sent back to back from `start`, in pieces of at most 16 as the relay hands them on.
int64_t hear(const std::vector<uint8_t> &bytes, int64_t start) {
    for (size_t at = 0; at < bytes.size(); at += 16) {
        const size_t n = std::min<size_t>(16, bytes.size() - at);
        std::vector<int64_t> done(n);
        for (size_t k = 0; k < n; ++k)
            done[k] = start + static_cast<int64_t>(at + k + 1) * CH;
        sim_voice_hear(bytes.data() + at, done.data(), n, CH);
    }
    return start + static_cast<int64_t>(bytes.size()) * CH;
}

TEST(VoiceModule, RecordsTheGreetingFrameOnceTheLineFallsSilent) {
    sim_voice_install();
    const int64_t end = hear(GREETING_FRAME, T0);
    EXPECT_TRUE(sim_voice_frames(end + 3 * CH).empty()) << "the frame may still go on";
    const auto frames = sim_voice_frames(end + 4 * CH);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, GREETING_FRAME);
    EXPECT_EQ(frames[0].length, 14u);
    EXPECT_TRUE(frames[0].valid);
    EXPECT_EQ(frames[0].start_ns, T0 + CH);
    EXPECT_EQ(frames[0].end_ns, end);
}

TEST(VoiceModule, SilenceLongerThanThreeAndAHalfCharactersSeparatesFrames) {
    sim_voice_install();
    const std::vector<uint8_t> a = {0xFD, 0x00, 0x05, 0x01, 0x00, 0x41, 0x42, 0xFA};
    int64_t end = hear(a, T0);
    end = hear(a, end + 3 * CH); // 3 characters of silence: the same frame
    end = hear(a, end + 4 * CH); // 4: a new one
    end = hear(GREETING_FRAME, end + 100 * CH);
    const auto frames = sim_voice_frames(end + 10 * CH);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].length, 16u);
    EXPECT_FALSE(frames[0].valid) << "two frames run together";
    EXPECT_EQ(frames[1].bytes, a);
    EXPECT_TRUE(frames[1].valid);
    EXPECT_EQ(frames[2].bytes, GREETING_FRAME);
    EXPECT_EQ(frames[2].seq, 2u);
}

TEST(VoiceModule, AFrameEndsAtTheSilenceThatEndsFramesOnTheLine) {
    sim_voice_install();
    const std::vector<uint8_t> a = {0xFD, 0x00, 0x05, 0x01, 0x00, 0x41, 0x42, 0xFA};
    const int64_t silence = sim_frame_silence_ns(CH);
    int64_t end = hear(a, T0);
    end = hear(a, end + silence - 1); // just short of it: the same frame
    end = hear(a, end + silence);     // the whole silence: a new one
    EXPECT_EQ(sim_voice_frames(end + silence - 1).size(), 1u) << "the last frame may still go on";
    const auto frames = sim_voice_frames(end + silence);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].length, 16u);
    EXPECT_EQ(frames[1].bytes, a);
    EXPECT_TRUE(frames[1].valid);
}

TEST(VoiceModule, FramesTheModuleWouldRejectAreMarkedInvalid) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0xFD, 0x00, 0x0B, 0x01, 0x00, 0xBB, 0xB6, 0xD3, 0xAD, 0xB9, 0xE2, 0xC1, 0xD9, 0xC6}, // check
        {0xFE, 0x00, 0x05, 0x01, 0x00, 0x41, 0x42, 0xF9},                                     // header
        {0xFD, 0x00, 0x06, 0x01, 0x00, 0x41, 0x42, 0xF9},                                     // length
        {0xFD, 0x00, 0x02, 0x01, 0xFE},                                                       // too short
    };
    for (const auto &frame : bad) {
        sim_voice_install();
        const int64_t end = hear(frame, T0);
        const auto frames = sim_voice_frames(end + 10 * CH);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_FALSE(frames[0].valid);
    }
}

TEST(VoiceModule, KeepsABoundedRecord) {
    sim_voice_install();
    const std::vector<uint8_t> long_frame(1000, 0x55);
    int64_t end = hear(long_frame, T0);
    auto frames = sim_voice_frames(end + 10 * CH);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, 1000u);
    EXPECT_EQ(frames[0].bytes.size(), SIM_VOICE_FRAME_MAX);
    for (size_t i = 0; i < SIM_VOICE_FRAMES + 10; ++i)
        end = hear(GREETING_FRAME, end + 10 * CH);
    frames = sim_voice_frames(end + 10 * CH);
    ASSERT_EQ(frames.size(), SIM_VOICE_FRAMES);
    EXPECT_EQ(frames.back().seq, SIM_VOICE_FRAMES + 10);
}

} // namespace
