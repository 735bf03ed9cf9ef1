// The small peripheral models: temperature sensor, LED driver, LED files, network addresses.
#include "platform/board.h"
#include "sim/bus/i2cdev.h"
#include "sim/bus/leds.h"
#include "sim/chips/lm75.h"
#include "sim/chips/lp5036.h"
#include "sim/seam/board_root.h"
#include "sim/seam/devices.h"
#include "sim/seam/network.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class SimPeripheralsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        sim_i2c_bus_install("/dev/i2c-0");
        sim_i2c_bus_install("/dev/i2c-1");
        sim_lm75_install("/dev/i2c-1", 0x48, 25.5);
        sim_lp5036_install("/dev/i2c-0", 0x32);
    }
    void TearDown() override { sim_devices_reset(); }

    int open_chip(const char *bus, uintptr_t address) {
        const int fd = board_open(bus, O_RDWR);
        EXPECT_GT(fd, 0);
        EXPECT_EQ(board_ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(address)), 0);
        return fd;
    }
};

TEST_F(SimPeripheralsTest, TemperatureIsTwoBytesHighFirstIn256thsOfADegree) {
    const int fd = open_chip("/dev/i2c-1", 0x48);
    struct Case {
        double celsius;
        uint8_t high, low;
    };
    for (const Case &c : {Case{25.5, 0x19, 0x80}, Case{-1.0, 0xFF, 0x00}, Case{-25.0, 0xE7, 0x00},
                          Case{0.0625, 0x00, 0x10}}) {
        sim_lm75_set(c.celsius, true);
        const uint8_t pointer = 0;
        ASSERT_EQ(board_write(fd, &pointer, 1), 1);
        uint8_t reg[2] = {};
        ASSERT_EQ(board_read(fd, reg, 2), 2);
        EXPECT_EQ(reg[0], c.high) << c.celsius;
        EXPECT_EQ(reg[1], c.low) << c.celsius;
    }
    const uint8_t config[3] = {0x01, 0x60, 0x00};
    EXPECT_EQ(board_write(fd, config, 3), 3);
    const SimTemperatureState s = sim_lm75_state();
    EXPECT_EQ(s.configuration[0], 0x60);
    EXPECT_EQ(s.writes.back(), std::vector<uint8_t>(config, config + 3));
    sim_lm75_set(20.0, false);
    uint8_t reg[2];
    EXPECT_EQ(board_read(fd, reg, 2), -1);
    EXPECT_EQ(errno, ENXIO);
    board_close(fd);
}

TEST_F(SimPeripheralsTest, LedDriverKeepsAndRecordsRegisterWrites) {
    const int fd = open_chip("/dev/i2c-0", 0x32);
    const uint8_t writes[][2] = {{0x02, 0xFF}, {0x03, 0x0F}, {0x00, 0x40}, {0x37, 0xFF}};
    for (const auto &w : writes)
        ASSERT_EQ(board_write(fd, w, 2), 2);
    const SimLedDriverState s = sim_lp5036_state();
    EXPECT_EQ(s.registers[0x00], 0x40);
    EXPECT_EQ(s.registers[0x37], 0xFF);
    ASSERT_EQ(s.writes.size(), 4u);
    EXPECT_EQ(s.writes[1], (std::array<uint8_t, 2>{0x03, 0x0F}));
    const uint8_t past_the_map[2] = {0x39, 0x01};
    EXPECT_EQ(board_write(fd, past_the_map, 2), -1);
    board_close(fd);
}

TEST(SimNetwork, HardwareAddressesOfEth0AndEth1) {
    SimMacAddress mac;
    ASSERT_TRUE(sim_mac_parse("00:1A:2B:3C:4D:5E", mac));
    for (const char *bad :
         {"00:1A:2B:3C:4D", "00:1A:2B:3C:4D:5E:6F", "zz:1A:2B:3C:4D:5E", "00-1A-2B-3C-4D-5E"})
        EXPECT_FALSE(sim_mac_parse(bad, mac)) << bad;
    ASSERT_TRUE(sim_mac_parse("00:1A:2B:3C:4D:5E", mac));
    sim_network_set_mac(mac);
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct ifreq request = {};
    std::strcpy(request.ifr_name, "eth0");
    ASSERT_EQ(board_ioctl(sock, SIOCGIFHWADDR, &request), 0);
    EXPECT_EQ(std::memcmp(request.ifr_hwaddr.sa_data, "\x00\x1A\x2B\x3C\x4D\x5E", 6), 0);
    std::strcpy(request.ifr_name, "eth1");
    ASSERT_EQ(board_ioctl(sock, SIOCGIFHWADDR, &request), 0);
    EXPECT_EQ(static_cast<uint8_t>(request.ifr_hwaddr.sa_data[5]), 0x5F);
    std::strcpy(request.ifr_name, "wlan7");
    EXPECT_EQ(board_ioctl(sock, SIOCGIFHWADDR, &request), -1);
    EXPECT_EQ(errno, ENODEV);
    close(sock);
}

TEST(SimLeds, WritesToTheFilesAreRecordedWithTheirTime) {
    const TempDir root("ioboard-leds");
    ASSERT_TRUE(sim_root_prepare(root.path()));
    ASSERT_TRUE(sim_leds_install());
    EXPECT_EQ(sim_led_value("green"), "0");
    const size_t before = sim_led_history().size();
    const int fd = board_open("/sys/class/leds/green/brightness", O_RDWR);
    ASSERT_GT(fd, 0);
    ASSERT_EQ(board_write(fd, "1\n", 2), 2);
    board_close(fd);
    eventually([&] { return sim_led_history().size() > before; }, std::chrono::seconds(20),
               std::chrono::milliseconds(10));
    const auto history = sim_led_history();
    ASSERT_GT(history.size(), before);
    EXPECT_EQ(history.back().led, "green");
    EXPECT_EQ(history.back().value, "1");
    EXPECT_EQ(sim_led_value("green"), "1");
}

} // namespace
