// The analog inputs: the calibration block's image and crc, its store and load, the scaling, and a
// sampling through the converter model.
#include "core/log.h"
#include "io/analog.h"
#include "platform/board.h"
#include "regmap_fixture.h"
#include "sim/chips/adc.h"
#include "sim/seam/devices.h"
#include "temp_root.h"

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The first 20 bytes of channel 0's record once the defaults are saved. The first two are the crc,
// low byte first. Other channels carry no crc, so they are compared from byte 2 on.
constexpr uint8_t DEFAULT_HEAD[20] = {0xF7, 0xC7, 0x14, 0x00, 0x10, 0x27, 0x50, 0xC3, 0x30, 0x2A,
                                      0x20, 0xD3, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0xA0, 0x41};

class AnalogTest : public RegmapTest {
  protected:
    // The calibration block in memory outlives a test, so it is zeroed here after the base fixture
    // and the device models are reset. A zero block has equal raw points and scales everything to
    // 0 until a test loads another.
    void SetUp() override {
        RegmapTest::SetUp();
        sim_devices_reset();
        quietly([] { ai_cal_copy_in(std::vector<uint8_t>(AI_CAL_SIZE, 0).data(), AI_CAL_SIZE); });
    }
    void TearDown() override {
        if (ai_fd > 0) board_close(ai_fd);
        // Back to the closed state, so that the next test cannot sample through a descriptor this
        // one closed.
        ai_fd = -1;
        sim_devices_reset();
    }
    template <typename F>
    static std::string quietly(F f) {
        log_capture_begin();
        f();
        return log_capture_end().out;
    }
    // Reads the FRAM byte by byte, without the calibration functions, so it shows what a save
    // really wrote.
    std::vector<uint8_t> stored(size_t count = AI_CAL_SIZE) const {
        std::vector<uint8_t> bytes(count);
        for (size_t i = 0; i < count; ++i)
            bytes[i] = fram_byte(FRAM_AI_CAL_OFFSET + i);
        return bytes;
    }
    // The counterpart of stored(): the block the scaling uses, which may differ from the FRAM
    // until a save or a load.
    static std::vector<uint8_t> in_memory() {
        std::vector<uint8_t> bytes(AI_CAL_SIZE);
        EXPECT_EQ(ai_cal_copy_out(bytes.data()), 256);
        return bytes;
    }
    TempRoot root;
};

TEST_F(AnalogTest, DefaultsSavedGiveTheKnownImageAndCrc) {
    ai_cal_defaults();
    EXPECT_EQ(in_memory()[0], 0);
    EXPECT_EQ(in_memory()[1], 0) << "the defaults leave the crc word 0";
    EXPECT_EQ(stored(), std::vector<uint8_t>(AI_CAL_SIZE, 0)) << "defaults write nothing to the FRAM";

    // The save computes the crc, writes the block and logs the crc twice. The crc also lands in
    // the block in memory, which is why memory and FRAM are equal at the end.
    const std::string out = quietly([] { EXPECT_EQ(ai_cal_save(), 1); });
    EXPECT_EQ(out, "crc:(c7f7 c7f7)\r\n");
    const std::vector<uint8_t> image = stored();
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 20),
              std::vector<uint8_t>(std::begin(DEFAULT_HEAD), std::end(DEFAULT_HEAD)));
    for (size_t i = 20; i < 32; ++i)
        EXPECT_EQ(image[i], 0) << "byte " << i;
    for (int c = 1; c < AI_CHANNELS; ++c) {
        EXPECT_EQ(image[32 * c], 0) << "channel " << c << " carries no crc";
        EXPECT_TRUE(std::equal(image.begin() + 32 * c + 2, image.begin() + 32 * c + 20, DEFAULT_HEAD + 2));
    }
    // These two references read back the first two words of the saved block: the crc and the 20
    // that follows it.
    EXPECT_EQ(ref_read(42305), 0xC7F7);
    EXPECT_EQ(ref_read(42306), 20);
    EXPECT_EQ(in_memory(), image);
}

// The scale is a straight line through two calibration points, cut to a whole number. For raw
// 32424, halfway from 10800 to 54048, it gives 10000 + 21624 * 40000 / 43248 = 30000.
TEST_F(AnalogTest, ScalingWithTheDefaultAndInvertedCalibration) {
    AiChannelCalibration normal = {0, 20, 10000, 50000, 10800, 54048, 4.0f, 20.0f, {}};
    AiChannelCalibration inverted = normal;
    inverted.low_point_raw = 54048;
    inverted.high_point_raw = 10800;
    AiChannelCalibration flat = normal;
    flat.high_point_raw = flat.low_point_raw;
    struct Case {
        const AiChannelCalibration *cal;
        uint16_t raw;
        uint16_t scaled;
    };
    // Results under 100 become 0: raw 96 comes to 99.9 and gives 0, raw 97 comes to 100.8 and
    // gives 100. The inverted points make the line fall, so raw 65535 would be negative and gives
    // 0 too. Equal raw points leave no span to divide by and give 0 for any raw value.
    const Case cases[] = {
        {&normal, 10800, 10000},   {&normal, 32424, 30000}, {&normal, 54048, 50000}, {&normal, 65535, 60624},
        {&normal, 96, 0},          {&normal, 97, 100},      {&normal, 0, 0},         {&inverted, 5000, 55364},
        {&inverted, 54048, 10000}, {&inverted, 65535, 0},   {&flat, 10800, 0},       {&flat, 40000, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ai_scale(c.raw, *c.cal), c.scaled) << "raw " << c.raw;
}

TEST_F(AnalogTest, BadStoredCrcGivesDefaultsAndLeavesTheFram) {
    ai_cal_defaults();
    quietly([] { ai_cal_save(); });
    set_fram_byte(FRAM_AI_CAL_OFFSET + 8, 0x31); // low_point_raw of channel 0 changed, crc kept
    // Memory now holds neither the defaults nor the stored bytes, so the defaults found after the
    // load must have come from the load itself.
    ai_cal_copy_in(std::vector<uint8_t>(AI_CAL_SIZE, 0x55).data(), AI_CAL_SIZE);
    const std::vector<uint8_t> before = stored();

    int result = -1;
    const std::string out = quietly([&] { result = ai_cal_load(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(stored(), before);
    std::vector<uint8_t> defaults = in_memory();
    // The defaults are not saved by the load, so their crc word is still 0.
    EXPECT_EQ(defaults[0] | defaults[1] << 8, 0);
    EXPECT_TRUE(std::equal(defaults.begin() + 2, defaults.begin() + 20, DEFAULT_HEAD + 2));
    // The raw points are logged as stored, before the defaults replace them: 0x2A31 is 10801.
    EXPECT_EQ(out.find("n0=10801, n1=54048\n"), 0u) << out;
    EXPECT_NE(out.find("crc:("), std::string::npos);
    EXPECT_NE(out.find(" c7f7)\r\n"), std::string::npos) << "the stored crc is shown: " << out;

    // A sound stored block is taken whole.
    set_fram_byte(FRAM_AI_CAL_OFFSET + 8, 0x30);
    // With 0x30 back in place the stored bytes match their old crc again, without a new save.
    quietly([&] { result = ai_cal_load(); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(in_memory(), stored());
}

TEST_F(AnalogTest, CopyInStopsAtTheBlockAndSaveRecomputesTheCrc) {
    // 300 bytes are 44 more than the block holds; the surplus must be dropped.
    std::vector<uint8_t> source(300, 0xA5);
    ai_cal_copy_in(source.data(), static_cast<uint16_t>(source.size()));
    EXPECT_EQ(in_memory(), std::vector<uint8_t>(AI_CAL_SIZE, 0xA5));

    ai_cal_copy_in(std::vector<uint8_t>(4, 0x11).data(), 4);
    std::vector<uint8_t> expected(AI_CAL_SIZE, 0xA5);
    std::fill(expected.begin(), expected.begin() + 4, 0x11);
    EXPECT_EQ(in_memory(), expected) << "a short copy covers only the start";

    quietly([] { ai_cal_save(); });
    const std::vector<uint8_t> image = stored();
    const uint16_t crc = image[0] | image[1] << 8;
    // Before the save the crc word held 0x1111 from the copied bytes. The save must replace it, or
    // the load below would refuse the block.
    EXPECT_NE(crc, 0x1111);
    int result = -1;
    quietly([&] { result = ai_cal_load(); });
    EXPECT_EQ(result, 1);
}

TEST_F(AnalogTest, SamplingPublishesRawAndScaledValues) {
    sim_adc_install(AI_DEVICE_PATH, 0);
    sim_adc_set_counts({10800, 32424, 54048, 65535, 96, 97, 0, 20000});
    // The calibration is saved before the open because a successful ai_open loads it from the
    // FRAM.
    quietly([] {
        ai_cal_defaults();
        ai_cal_save();
    });
    const std::string out = quietly([] { ai_fd = ai_open(); });
    ASSERT_GE(ai_fd, 0) << out;
    ai_publish();

    // Values at both ends of the range and around the cut at 100, one per channel, so a swapped
    // channel shows.
    const uint16_t raw[] = {10800, 32424, 54048, 65535, 96, 97, 0, 20000};
    const uint16_t scaled[] = {
        10000, 30000, 50000, 60624,
        0,     100,   0,     ai_scale(20000, {0, 20, 10000, 50000, 10800, 54048, 4, 20, {}})};
    for (int c = 0; c < AI_CHANNELS; ++c) {
        EXPECT_EQ(ref_read(30011 + c), raw[c]) << "channel " << c;
        EXPECT_EQ(ref_read(30001 + c), scaled[c]) << "channel " << c;
    }
    const SimAdcState s = sim_adc_state();
    EXPECT_EQ(s.faults.total, 0u);
    // One sampling of eight channels sends nine command words, in the order of the table.
    ASSERT_EQ(s.words.recent.size(), 9u);
    for (size_t k = 0; k < 9; ++k)
        EXPECT_EQ(s.words.recent[k].tx, ADC_COMMAND_WORDS[k]) << "word " << k;

    uint16_t snapshot[AI_CHANNELS];
    // The snapshot holds raw counts, not scaled ones, and returns its size in bytes, 8 * 2. The
    // log line prints them in hex without leading zeros.
    const std::string line = quietly([&] { EXPECT_EQ(ai_cal_snapshot(snapshot), 16); });
    EXPECT_EQ(line, "sdata:2a30 7ea8 d320 ffff 60 61 0 4e20 \n");
    EXPECT_TRUE(std::equal(snapshot, snapshot + AI_CHANNELS, raw));
}

TEST_F(AnalogTest, FailedDeviceOrTransfersPublishZero) {
    std::string out = quietly([] { ai_fd = ai_open(); });
    EXPECT_EQ(ai_fd, -1);
    EXPECT_EQ(out, "can't open device");
    EXPECT_EQ(in_memory(), std::vector<uint8_t>(AI_CAL_SIZE, 0)) << "no calibration is loaded";

    sim_adc_install(AI_DEVICE_PATH, 30000);
    quietly([] { ai_fd = ai_open(); });
    ASSERT_GE(ai_fd, 0);
    ai_publish();
    EXPECT_EQ(ref_read(30011), 30000);
    // Nothing was saved, yet the defaults apply after a successful open: 10000 + 19200 * 40000 /
    // 43248 = 27758.
    EXPECT_EQ(ref_read(30001), 27758);
    // After a good sampling the registers hold values, so the zeros below prove that a failed
    // transfer overwrites them rather than leaving old readings.
    sim_adc_set_failing(true);
    ai_publish();
    for (int c = 0; c < AI_CHANNELS; ++c) {
        EXPECT_EQ(ref_read(30011 + c), 0) << "channel " << c;
        EXPECT_EQ(ref_read(30001 + c), 0) << "channel " << c;
    }
}

// The service function replaces the block on its own thread while the scan samples: each sampling
// scales with one whole block, never with fields of two.
TEST_F(AnalogTest, SamplingNeverMeetsAHalfCopiedBlock) {
    sim_adc_install(AI_DEVICE_PATH, 20000);
    quietly([] { ai_fd = ai_open(); });
    ASSERT_GE(ai_fd, 0);
    // Raw 20000 gives 1500 with this block and 18509 with the defaults. Fields of both mixed give
    // something else: the default scaled points over raw 0 to 40000 would give 30000.
    AiCalibrationBlock other{};
    for (AiChannelCalibration &channel : other.channels)
        channel = {0, 7, 1000, 2000, 0, 40000, 0.0f, 1.0f, {}};
    std::vector<uint8_t> other_image(AI_CAL_SIZE);
    std::memcpy(other_image.data(), &other, AI_CAL_SIZE);

    std::atomic<bool> done{false};
    std::thread service([&] {
        // Each save logs its crc, so the loop runs under a capture.
        log_capture_begin();
        while (!done) {
            ai_cal_copy_in(other_image.data(), AI_CAL_SIZE);
            ai_cal_save();
            ai_cal_defaults();
        }
        log_capture_end();
    });
    // Keep the checks in this loop non-fatal: an early return would destroy a thread that is still
    // joinable and end the process.
    for (int pass = 0; pass < 30; ++pass) {
        uint16_t scaled[AI_CHANNELS];
        ai_sample(ai_fd, scaled);
        for (int c = 0; c < AI_CHANNELS; ++c)
            EXPECT_TRUE(scaled[c] == 18509 || scaled[c] == 1500) << "pass " << pass << ": " << scaled[c];
    }
    // Must come before the join, since the service loop ends only on this flag.
    done = true;
    service.join();
}

} // namespace
