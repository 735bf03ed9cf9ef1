// The board's wiring table against the board program: every part answers where the board looks
// for it, and the control lines the board drives reach the parts they are wired to.
#include "sim/wiring.h"

#include "display/oled.h"
#include "io/analog.h"
#include "io/dido.h"
#include "io/peripherals.h"
#include "metering/meter_spi.h"
#include "platform/board.h"
#include "sim/bus/leds.h"
#include "sim/chips/ade7878.h"
#include "sim/chips/ssd1306.h"
#include "sim/lines/serial_relay.h"
#include "sim/modules/xbee.h"
#include "sim/seam/devices.h"
#include "sim/seam/board_root.h"
#include "tests/support/temp_dir.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <string>

namespace {

class SimWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        ASSERT_TRUE(sim_root_prepare(root.path()));
        SimSettings settings;
        settings.watchdog_timeout_s = 0; // no bite during the test
        for (const SimBoardPart &part : sim_board_parts())
            ASSERT_TRUE(part.install(part, settings)) << part.model;
    }
    void TearDown() override {
        while (dido_device_state().use_count > 0)
            dido_close();
        for (const SimBoardPart &part : sim_board_parts())
            if (part.serial_line != SIM_NO_LINE) sim_serial_listen(part.serial_line, nullptr);
        sim_xbee_install({nullptr, nullptr});
        sim_leds_stop();
        sim_devices_reset();
    }
    const TempDir root{"ioboard-wiring"};
};

const SimBoardPart *part_at(const char *path, uint16_t address = 0) {
    for (const SimBoardPart &part : sim_board_parts())
        if (part.path != nullptr && strcmp(part.path, path) == 0 && part.address == address) return &part;
    return nullptr;
}

TEST_F(SimWiringTest, EveryDevicePathIsAModelAndEveryBusAddressAnswers) {
    for (const SimBoardPart &part : sim_board_parts()) {
        if (part.path == nullptr || strncmp(part.path, "/dev/", 5) != 0) continue;
        const int fd = board_open(part.path, O_RDWR);
        ASSERT_GT(fd, 0) << part.model;
        EXPECT_NE(sim_device_file_of(fd), nullptr) << part.model << ": a file under the root, not the model";
        if (part.address != 0) {
            ASSERT_EQ(board_ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{part.address})), 0);
            uint8_t byte;
            EXPECT_EQ(board_read(fd, &byte, 1), 1) << part.model << " at 0x" << std::hex << part.address;
        }
        board_close(fd);
    }
}

TEST_F(SimWiringTest, ThePartsSitWhereTheBoardProgramLooks) {
    const SimBoardPart *meter = part_at(METER_DEVICE_PATH);
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(meter->reset_line, meter_reset_line.index);
    const SimBoardPart *panel = part_at(OLED_DEVICE_PATH);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->reset_line, oled_reset_line.index);
    EXPECT_EQ(panel->select_line, oled_dc_line.index);
    EXPECT_NE(part_at(AI_DEVICE_PATH), nullptr);
    EXPECT_NE(part_at("/dev/i2c-1", TEMP_SENSOR_ADDRESS), nullptr);
    EXPECT_NE(part_at("/dev/i2c-0", LED_DRIVER_ADDRESS), nullptr);
    bool radio = false;
    for (const SimBoardPart &part : sim_board_parts())
        if (part.serial_line == SIM_SERIAL_ZIGBEE) {
            radio = true;
            EXPECT_EQ(part.reset_line, zigbee_reset_line.index);
        }
    EXPECT_TRUE(radio);
}

TEST_F(SimWiringTest, TheBoardsResetLinesHoldTheirPartsAndTheSelectLineChoosesData) {
    ASSERT_EQ(dido_open(), 1);
    ASSERT_EQ(dido_set_line(&meter_reset_line, 0), 1);
    ASSERT_EQ(dido_set_line(&zigbee_reset_line, 0), 1);
    ASSERT_EQ(dido_set_line(&oled_reset_line, 0), 1);
    EXPECT_TRUE(sim_ade7878_state().held_in_reset);
    EXPECT_TRUE(sim_xbee_state().in_reset);
    EXPECT_TRUE(sim_ssd1306_state().in_reset);
    ASSERT_EQ(dido_set_line(&meter_reset_line, 1), 1);
    ASSERT_EQ(dido_set_line(&zigbee_reset_line, 1), 1);
    EXPECT_FALSE(sim_ade7878_state().held_in_reset);
    EXPECT_FALSE(sim_xbee_state().in_reset);
    EXPECT_TRUE(sim_ssd1306_state().in_reset); // each line reaches its own part alone

    // The board's own panel driver: its reset pulse and its data bytes arrive as such.
    const int panel = oled_open();
    ASSERT_GT(panel, 0);
    const SimOledState opened = sim_ssd1306_state();
    EXPECT_FALSE(opened.in_reset);
    EXPECT_GE(opened.resets, 1u);
    oled_write_data(panel, 0x5A);
    EXPECT_EQ(sim_ssd1306_state().data_bytes, opened.data_bytes + 1);
    EXPECT_EQ(sim_ssd1306_state().commands.size(), opened.commands.size());
    board_close(panel);
}

} // namespace
