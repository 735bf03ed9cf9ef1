// The I/O scan against the sim's digital I/O device, temperature sensor and board clock.
#include "app/scan.h"
#include "tests/support/scoped_time_zone.h"

#include "app/startup.h"
#include "io/clock.h"
#include "io/dido.h"
#include "io/peripherals.h"
#include "platform/board.h"
#include "regmap_fixture.h"
#include "sim/bus/i2cdev.h"
#include "sim/chips/dido.h"
#include "sim/chips/lm75.h"
#include "sim/runtime/board_clock.h"
#include "sim/seam/devices.h"
#include "temp_root.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

class IoScanTest : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        sim_clock_reset();
        sim_devices_reset();
        sim_dido_install();
        sim_i2c_bus_install("/dev/i2c-1");
        sim_lm75_install("/dev/i2c-1", TEMP_SENSOR_ADDRESS, 25.5);
        for (DidoLine &line : dido_input_lines)
            line.value = 0;
        for (DidoLine &line : dido_output_lines)
            line.value = 0;
        di_open();
        do_open();
        temp_fd = temp_sensor_open();
    }
    void TearDown() override {
        while (dido_device_state().use_count > 0)
            dido_close();
        if (temp_fd > 0) board_close(temp_fd);
        temp_fd = 0;
        sim_clock_reset();
        sim_devices_reset();
    }

    TempRoot root;
};

TEST_F(IoScanTest, InputsArePublishedOneRegisterEach) {
    const uint32_t levels[12] = {1, 0, 1, 1, 0, 0, 7, 0, 0, 0, 1, 0xFFFFFFFF};
    for (int i = 0; i < 12; ++i)
        sim_dido_set_input(i, levels[i]);
    io_scan();
    for (uint16_t i = 0; i < 12; ++i)
        EXPECT_EQ(ref_read(static_cast<uint16_t>(30021 + i)), levels[i] != 0 ? 1 : 0) << "input " << i;
    sim_dido_set_input(0, 0);
    sim_dido_set_input(11, 0);
    io_scan();
    EXPECT_EQ(ref_read(30021), 0);
    EXPECT_EQ(ref_read(30032), 0);
    EXPECT_EQ(ref_read(30033), 0) << "nothing past the twelfth input";
}

TEST_F(IoScanTest, CoilsDriveTheOutputsOnEveryPass) {
    ref_write(3, 1);
    ref_write(10, 1);
    ref_write(11, 1); // no eleventh output
    io_scan();
    SimDidoState s = sim_dido_state();
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(s.outputs[i].driven) << i;
        EXPECT_EQ(s.outputs[i].level, i == 2 || i == 9 ? 1u : 0u) << i;
        EXPECT_EQ(s.outputs[i].drives, 1u) << i;
    }
    io_scan();
    io_scan();
    s = sim_dido_state();
    EXPECT_EQ(s.outputs[2].drives, 3u) << "driven again although unchanged";
    EXPECT_EQ(s.outputs[2].level, 1u);
    EXPECT_EQ(s.outputs[0].drives, 3u);
    ref_write(3, 0);
    io_scan();
    EXPECT_EQ(sim_dido_state().outputs[2].level, 0u);
}

TEST_F(IoScanTest, TemperatureIsAFloatLowWordFirst) {
    struct Case {
        double celsius;
        bool answering;
        uint16_t low, high;
    };
    for (const Case &c : {Case{25.5, true, 0x0000, 0x41CC}, Case{-25.0, true, 0x0000, 0xC1C8},
                          Case{100.99609375, true, 0xFE00, 0x42C9}, Case{30.0, false, 0x0000, 0x0000}}) {
        sim_lm75_set(c.celsius, c.answering);
        io_scan();
        EXPECT_EQ(ref_read(30071), c.low) << c.celsius;
        EXPECT_EQ(ref_read(30072), c.high) << c.celsius;
    }
}

TEST_F(IoScanTest, ClockFieldsArePublishedInOrder) {
    const ScopedTimeZone utc("UTC0");
    const struct timespec new_years_eve = {1704067199, 0}; // 2023-12-31 23:59:59, a Sunday
    ASSERT_EQ(board_set_time(&new_years_eve), 0);
    io_scan();
    std::vector<uint16_t> published;
    for (uint16_t k = 0; k < 7; ++k)
        published.push_back(ref_read(static_cast<uint16_t>(30101 + k)));
    EXPECT_EQ(published, (std::vector<uint16_t>{23, 12, 31, 0, 23, 59, 59}));
}

TEST_F(IoScanTest, ClosedDeviceAndSensorPublishZeros) {
    for (int i = 0; i < 12; ++i)
        sim_dido_set_input(i, 1);
    while (dido_device_state().use_count > 0)
        dido_close();
    board_close(temp_fd);
    temp_fd = -1;
    for (uint16_t i = 0; i < 12; ++i)
        ref_write(static_cast<uint16_t>(30021 + i), 9);
    ref_write32(30071, 0x12345678, LOW_WORD_FIRST);
    ref_write(1, 1);
    io_scan();
    for (uint16_t i = 0; i < 12; ++i)
        EXPECT_EQ(ref_read(static_cast<uint16_t>(30021 + i)), 0) << i;
    EXPECT_EQ(ref_read32(30071, LOW_WORD_FIRST), 0u);
    EXPECT_FALSE(sim_dido_state().outputs[0].driven);
}

// Seven fields and a float pair are published whole: a reader holding the map lock never sees
// halves of two passes.
TEST_F(IoScanTest, PublicationsAreWholeUnderTheMapLock) {
    const float a = 25.5f, b = 100.99609375f;
    const uint32_t bits_a = std::bit_cast<uint32_t>(a), bits_b = std::bit_cast<uint32_t>(b);
    ASSERT_NE(bits_a & 0xFFFF, bits_b & 0xFFFF);
    ASSERT_NE(bits_a >> 16, bits_b >> 16);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            RegmapLock lock(regmap_mutex());
            const uint32_t value = ref_read32(30071, LOW_WORD_FIRST);
            if (value != 0 && value != bits_a && value != bits_b) torn.fetch_add(1);
        }
    });
    for (int pass = 0; pass < 200; ++pass) {
        sim_lm75_set(pass % 2 ? 25.5 : 100.99609375, true);
        io_scan();
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
