// The simulated spidev and i2c-dev interfaces that chip models sit behind.
#include "platform/board.h"
#include "sim/bus/i2cdev.h"
#include "sim/bus/spidev.h"
#include "sim/seam/devices.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <vector>

namespace {

// A chip that records each frame and answers every byte with its complement.
struct RecordingSpiChip {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<SimSpiSettings> settings;
    std::vector<uint32_t> speeds;
};

int record_frame(void *context, const SimSpiSettings &device, const SimSpiTransfer *t, size_t count) {
    auto &chip = *static_cast<RecordingSpiChip *>(context);
    std::vector<uint8_t> frame;
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t b = 0; b < t[i].len; ++b) {
            const uint8_t out = t[i].tx ? t[i].tx[b] : 0;
            frame.push_back(out);
            if (t[i].rx) t[i].rx[b] = static_cast<uint8_t>(~out);
        }
        chip.speeds.push_back(t[i].speed_hz);
    }
    chip.frames.push_back(frame);
    chip.settings.push_back(device);
    return 0;
}

class SimSpiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        sim_spidev_install("/dev/spidev9.0", {&chip, record_frame});
        fd = board_open("/dev/spidev9.0", O_RDWR);
        ASSERT_GT(fd, 0);
    }
    void TearDown() override {
        board_close(fd);
        sim_devices_reset();
    }
    RecordingSpiChip chip;
    int fd = -1;
};

TEST_F(SimSpiTest, SettingsAreKeptAndReadBack) {
    uint8_t mode = SPI_MODE_3, bits = 16;
    uint32_t speed = 800000;
    ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
    ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
    ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    uint8_t mode_back = 0, bits_back = 0;
    uint32_t speed_back = 0;
    board_ioctl(fd, SPI_IOC_RD_MODE, &mode_back);
    board_ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits_back);
    board_ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed_back);
    EXPECT_EQ(mode_back, SPI_MODE_3);
    EXPECT_EQ(bits_back, 16);
    EXPECT_EQ(speed_back, 800000u);
    const SimSpiSettings s = sim_spidev_settings("/dev/spidev9.0");
    EXPECT_EQ(s.mode, SPI_MODE_3);
    uint32_t zero = 0;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &zero), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SimSpiTest, MessageIsOneFullDuplexFrameUnlessChipSelectChanges) {
    uint32_t speed = 800000;
    board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
    const uint8_t tx[3] = {0x01, 0x43, 0x80};
    uint8_t rx[3] = {};
    spi_ioc_transfer t[2] = {};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(tx);
    t[0].rx_buf = reinterpret_cast<uintptr_t>(rx);
    t[0].len = 3;
    t[1].tx_buf = reinterpret_cast<uintptr_t>(tx);
    t[1].len = 1;
    t[1].speed_hz = 1000000;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(2), t), 4);
    ASSERT_EQ(chip.frames.size(), 1u);
    EXPECT_EQ(chip.frames[0], (std::vector<uint8_t>{0x01, 0x43, 0x80, 0x01}));
    EXPECT_EQ(rx[0], 0xFE);
    EXPECT_EQ(rx[2], 0x7F);
    EXPECT_EQ(chip.speeds, (std::vector<uint32_t>{800000, 1000000})); // 0 means the device's maximum

    t[0].cs_change = 1;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(2), t), 4);
    EXPECT_EQ(chip.frames.size(), 3u);
}

TEST_F(SimSpiTest, WordSizeMustDivideTheLength) {
    uint8_t bits = 16;
    board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits);
    const uint8_t tx[3] = {};
    spi_ioc_transfer t = {};
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.len = 3;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(1), &t), -1);
    EXPECT_EQ(errno, EINVAL);
    t.len = 2;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(1), &t), 2);
    EXPECT_EQ(chip.settings.back().bits_per_word, 16);
}

struct RecordingI2cChip {
    std::vector<std::vector<uint8_t>> writes;
    uint8_t answer[2] = {0x19, 0x80};
};

int chip_write(void *context, const uint8_t *data, size_t count) {
    static_cast<RecordingI2cChip *>(context)->writes.emplace_back(data, data + count);
    return static_cast<int>(count);
}

int chip_read(void *context, uint8_t *data, size_t count) {
    auto &chip = *static_cast<RecordingI2cChip *>(context);
    for (size_t i = 0; i < count; ++i)
        data[i] = chip.answer[i % 2];
    return static_cast<int>(count);
}

TEST(SimI2c, AddressedChipAnswersAndOthersDoNotAcknowledge) {
    sim_devices_reset();
    RecordingI2cChip chip;
    sim_i2c_bus_install("/dev/i2c-9");
    sim_i2c_attach("/dev/i2c-9", 0x48, {&chip, chip_write, chip_read});
    const int fd = board_open("/dev/i2c-9", O_RDWR);
    ASSERT_GT(fd, 0);
    uint8_t buf[2] = {0x00, 0x00};
    EXPECT_EQ(board_write(fd, buf, 1), -1); // no address yet: nobody acknowledges
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(board_ioctl(fd, I2C_RETRIES, reinterpret_cast<void *>(1)), 0);
    EXPECT_EQ(board_ioctl(fd, I2C_TIMEOUT, reinterpret_cast<void *>(100)), 0);
    EXPECT_EQ(board_ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(0x48)), 0);
    EXPECT_EQ(board_write(fd, buf, 1), 1);
    EXPECT_EQ(board_read(fd, buf, 2), 2);
    EXPECT_EQ(buf[0], 0x19);
    EXPECT_EQ(buf[1], 0x80);
    ASSERT_EQ(chip.writes.size(), 1u);
    EXPECT_EQ(chip.writes[0], std::vector<uint8_t>{0x00});
    EXPECT_EQ(sim_i2c_bus_settings("/dev/i2c-9").retries, 1);
    EXPECT_EQ(sim_i2c_bus_settings("/dev/i2c-9").timeout, 100);
    EXPECT_EQ(board_ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(0x32)), 0);
    EXPECT_EQ(board_read(fd, buf, 2), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(board_ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(0x80)), -1);
    board_close(fd);
    sim_devices_reset();
}

} // namespace
