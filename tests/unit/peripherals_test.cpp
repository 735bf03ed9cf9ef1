// The board peripherals against the sim's chip models: temperature sensor, LED files, LED driver,
// MAC addresses and the key device.
#include "io/peripherals.h"

#include "core/log.h"
#include "platform/board.h"
#include "sim/bus/i2cdev.h"
#include "sim/chips/lm75.h"
#include "sim/chips/lp5036.h"
#include "sim/seam/devices.h"
#include "sim/seam/network.h"
#include "temp_root.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *LED_NAMES[3] = {"red", "green", "blue"};

class PeripheralsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        sim_i2c_bus_install("/dev/i2c-0");
        sim_i2c_bus_install("/dev/i2c-1");
        sim_lm75_install("/dev/i2c-1", TEMP_SENSOR_ADDRESS, 25.5);
        sim_lp5036_install("/dev/i2c-0", LED_DRIVER_ADDRESS);
        for (const char *led : LED_NAMES) {
            std::filesystem::create_directories(led_dir(led));
            std::ofstream(led_dir(led) + "/brightness") << "0\n";
        }
    }
    void TearDown() override { sim_devices_reset(); }

    std::string led_dir(const char *led) const { return root.path() + "/sys/class/leds/" + led; }
    std::string led_file(const char *led) const {
        std::ifstream in(led_dir(led) + "/brightness");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempRoot root;
};

TEST_F(PeripheralsTest, SensorOpenSetsUpTheBusAndWritesTheConfiguration) {
    const int fd = temp_sensor_open();
    ASSERT_GT(fd, 0);
    const SimI2cBusSettings bus = sim_i2c_bus_settings("/dev/i2c-1");
    EXPECT_EQ(bus.retries, 1);
    EXPECT_EQ(bus.timeout, 100);
    const SimTemperatureState s = sim_lm75_state();
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0], (std::vector<uint8_t>{0x01, 0x60, 0x00}));
    uint8_t config = 0;
    EXPECT_EQ(i2c_read_byte(fd, 0x01, &config), 1);
    EXPECT_EQ(config, 0x60);
    board_close(fd);
}

TEST_F(PeripheralsTest, TemperatureIsTheSignedRegisterIn256thsOfADegree) {
    const int fd = temp_sensor_open();
    ASSERT_GT(fd, 0);
    struct Case {
        double celsius; // the sensor sends the bytes of this value
        uint16_t bytes;
    };
    for (const Case &c : {Case{25.5, 0x1980}, Case{-1.0, 0xFF00}, Case{-25.0, 0xE700}, Case{0.0625, 0x0010},
                          Case{0.0, 0x0000}, Case{-128.0, 0x8000}, Case{127.99609375, 0x7FFF}}) {
        sim_lm75_set(c.celsius, true);
        uint16_t raw = 0;
        ASSERT_EQ(i2c_read_be16(fd, 0x00, &raw), 2);
        EXPECT_EQ(raw, c.bytes) << c.celsius;
        EXPECT_EQ(temp_sensor_read(fd), static_cast<float>(c.celsius)) << c.celsius;
    }
    board_close(fd);
}

TEST_F(PeripheralsTest, UnreadableSensorGivesZero) {
    const int fd = temp_sensor_open();
    ASSERT_GT(fd, 0);
    sim_lm75_set(42.0, false);
    uint16_t raw = 0x1234;
    EXPECT_EQ(i2c_read_be16(fd, 0x00, &raw), -1);
    EXPECT_EQ(raw, 0x1234) << "a failed read leaves the value alone";
    EXPECT_EQ(temp_sensor_read(fd), 0.0f);
    sim_lm75_set(42.0, true);
    EXPECT_EQ(temp_sensor_read(fd), 42.0f);
    board_close(fd);
    // The bring-up's failure value, and a descriptor never opened.
    EXPECT_EQ(temp_sensor_read(-1), 0.0f);
    EXPECT_EQ(temp_sensor_read(0), 0.0f);
}

TEST_F(PeripheralsTest, MissingBusesAreReportedWithTheBoardsTexts) {
    sim_devices_reset();
    log_capture_begin();
    EXPECT_EQ(temp_sensor_open(), -1);
    EXPECT_EQ(log_capture_end().out, "open/dev/i2c-1failed/n");
    log_capture_begin();
    EXPECT_EQ(led_driver_open(), -1);
    EXPECT_EQ(log_capture_end().out, "open/dev/i2c-0failed/n");
    led_driver_set_output(0, 1); // on the failed descriptor: nothing to reach, nothing breaks
}

TEST_F(PeripheralsTest, LedFilesHoldOneOrZeroWithALineEnd) {
    void (*const setters[3])(uint8_t) = {led_red_set, led_green_set, led_blue_set};
    for (int led = 0; led < 3; ++led) {
        SCOPED_TRACE(LED_NAMES[led]);
        for (const auto &[state, text] : {std::pair{1, "1\n"}, std::pair{0, "0\n"}, std::pair{2, "1\n"},
                                          std::pair{255, "1\n"}, std::pair{0, "0\n"}}) {
            setters[led](static_cast<uint8_t>(state));
            EXPECT_EQ(led_file(LED_NAMES[led]), text) << "state " << state;
        }
    }
    // Each LED has its own file.
    led_red_set(1);
    led_green_set(0);
    EXPECT_EQ(led_file("red"), "1\n");
    EXPECT_EQ(led_file("green"), "0\n");
    EXPECT_EQ(led_file("blue"), "0\n");
}

TEST_F(PeripheralsTest, MissingLedFileIsNotCreated) {
    std::filesystem::remove(led_dir("red") + "/brightness");
    led_red_set(1);
    EXPECT_FALSE(std::filesystem::exists(led_dir("red") + "/brightness"));
    // The next call tries again.
    std::ofstream(led_dir("red") + "/brightness") << "0\n";
    led_red_set(1);
    EXPECT_EQ(led_file("red"), "1\n");
}

TEST_F(PeripheralsTest, LedDriverOpenEnablesTheChipWithAllBanks) {
    const int fd = led_driver_open();
    ASSERT_GT(fd, 0);
    const SimI2cBusSettings bus = sim_i2c_bus_settings("/dev/i2c-0");
    EXPECT_EQ(bus.retries, 1);
    EXPECT_EQ(bus.timeout, 100);
    const SimLedDriverState s = sim_lp5036_state();
    using Write = std::array<uint8_t, 2>;
    EXPECT_EQ(s.writes, (std::vector<Write>{{0x02, 0xFF}, {0x03, 0x0F}, {0x00, 0x40}}));
    board_close(fd);
}

TEST_F(PeripheralsTest, LedDriverOutputsAreColourRegistersFrom0x14) {
    const int fd = led_driver_open();
    ASSERT_GT(fd, 0);
    using Write = std::array<uint8_t, 2>;
    struct Case {
        uint16_t output;
        uint8_t state;
        std::vector<Write> writes;
    };
    const Case cases[] = {
        {35, 1, {{0x37, 0xFF}}},
        {35, 0, {{0x37, 0x00}}},
        {0, 2, {{0x14, 0xFF}}},
        {12, 0, {{0x20, 0x00}}},
        {36, 1, {}},
        {65535, 1, {}},
    };
    for (const Case &c : cases) {
        const size_t before = sim_lp5036_state().writes.size();
        led_driver_set_output(c.output, c.state);
        const auto writes = sim_lp5036_state().writes;
        EXPECT_EQ(std::vector<Write>(writes.begin() + static_cast<long>(before), writes.end()), c.writes)
            << "output " << c.output;
    }
    EXPECT_EQ(sim_lp5036_state().registers[0x37], 0x00);
    EXPECT_EQ(sim_lp5036_state().registers[0x14], 0xFF);
    board_close(fd);
}

TEST_F(PeripheralsTest, MacAddressOfEth0AndEth1) {
    SimMacAddress mac;
    ASSERT_TRUE(sim_mac_parse("00:1A:2B:3C:4D:5E", mac));
    sim_network_set_mac(mac);
    uint8_t address[6] = {};
    EXPECT_EQ(mac_address_read(1, address), 1);
    EXPECT_EQ(std::vector<uint8_t>(address, address + 6), (std::vector<uint8_t>{0, 26, 43, 60, 77, 94}));
    EXPECT_EQ(mac_address_read(2, address), 1);
    EXPECT_EQ(std::vector<uint8_t>(address, address + 6),
              (std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F}));
    ASSERT_TRUE(sim_mac_parse("02:49:4F:42:00:01", mac));
    sim_network_set_mac(mac);
}

TEST_F(PeripheralsTest, MacAddressSelectorsOtherThanOneAndTwoAreRefused) {
    for (uint8_t selector : {0, 3, 255}) {
        uint8_t address[6];
        std::memset(address, 0xAA, sizeof address);
        EXPECT_EQ(mac_address_read(selector, address), -1) << int(selector);
        for (uint8_t b : address)
            EXPECT_EQ(b, 0xAA) << "selector " << int(selector) << " left the buffer alone";
    }
    EXPECT_EQ(mac_address_read(1, nullptr), -1);
}

TEST_F(PeripheralsTest, KeyDeviceOpensReadOnlyOrReportsItsAbsence) {
    log_capture_begin();
    EXPECT_EQ(key_device_open(), 0);
    EXPECT_EQ(log_capture_end().out, "open key device error!");

    std::filesystem::create_directories(root.path() + "/dev/input");
    std::ofstream(root.path() + "/dev/input/event0") << "";
    const int fd = key_device_open();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    board_close(fd);
}

TEST_F(PeripheralsTest, RegisterHelpersSendTheBoardsBytes) {
    const int fd = led_driver_open();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(i2c_write2(fd, 0x20, 0x7F), 2);
    EXPECT_EQ(sim_lp5036_state().writes.back(), (std::array<uint8_t, 2>{0x20, 0x7F}));
    // Three bytes: register, value, 0 — the second lands in the next register.
    EXPECT_EQ(i2c_write3(fd, 0x21, 0x11), 3);
    const auto writes = sim_lp5036_state().writes;
    EXPECT_EQ(writes[writes.size() - 2], (std::array<uint8_t, 2>{0x21, 0x11}));
    EXPECT_EQ(writes.back(), (std::array<uint8_t, 2>{0x22, 0x00}));
    uint8_t byte = 0;
    EXPECT_EQ(i2c_read_byte(fd, 0x20, &byte), 1);
    EXPECT_EQ(byte, 0x7F);
    board_close(fd);
    EXPECT_EQ(i2c_write2(-1, 0x20, 0), -1);
    EXPECT_EQ(i2c_read_byte(-1, 0x20, &byte), -1);
}

} // namespace
