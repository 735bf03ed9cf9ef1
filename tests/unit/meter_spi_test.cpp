// The metering IC's register accesses, the device's opening and the start-up sequence, against the
// IC model and against a probe device that keeps every transfer record as the board code built it.
#include "core/log.h"
#include "meter_fixture.h"
#include "platform/board.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>

namespace {

struct ProbeTransfer {
    spi_ioc_transfer record;
    std::vector<uint8_t> tx;
};

// A spidev device that takes every setting (or refuses one), keeps every transfer and answers with
// `answer`; a failing probe scribbles over the receive buffer before it fails, as a broken bus might.
struct Probe {
    unsigned long refused = 0;
    bool failing = false;
    std::vector<uint8_t> answer;
    std::vector<std::pair<unsigned long, uint32_t>> settings;
    std::vector<ProbeTransfer> transfers;
    int closes = 0;
} probe;

int probe_ioctl(SimOpenFile *, unsigned long request, void *arg) {
    if (request == probe.refused) return -EINVAL;
    if (request == SPI_IOC_WR_MODE || request == SPI_IOC_WR_BITS_PER_WORD) {
        probe.settings.emplace_back(request, *static_cast<uint8_t *>(arg));
        return 0;
    }
    if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
        probe.settings.emplace_back(request, *static_cast<uint32_t *>(arg));
        return 0;
    }
    if (request != SPI_IOC_MESSAGE(1)) return -ENOTTY;
    const auto &t = *static_cast<const spi_ioc_transfer *>(arg);
    if (t.len > 64 || t.tx_buf == 0 || t.rx_buf == 0) return -EINVAL;
    const auto *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(t.tx_buf));
    auto *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(t.rx_buf));
    probe.transfers.push_back({t, std::vector<uint8_t>(tx, tx + t.len)});
    if (probe.failing) {
        std::memset(rx, 0xEE, t.len);
        return -EIO;
    }
    for (size_t i = 0; i < t.len; ++i)
        rx[i] = i < probe.answer.size() ? probe.answer[i] : 0;
    return static_cast<int>(t.len);
}
void probe_close(SimOpenFile *) {
    ++probe.closes;
}

const SimDevice probe_device = {METER_DEVICE_PATH, nullptr, nullptr, nullptr, probe_ioctl, probe_close};
// Another SPI device on the board, which metering transfers must never reach.
const SimDevice other_device = {"/dev/spidev1.0", nullptr, nullptr, nullptr, probe_ioctl, probe_close};

class MeterSpiTest : public MeterTest {
  protected:
    void SetUp() override {
        MeterTest::SetUp();
        probe = {};
    }
    // The probe in place of the IC, opened and started; its records cleared afterwards.
    void open_probe() {
        sim_devices_reset();
        sim_dido_install();
        sim_device_register(&probe_device);
        ASSERT_GT(open_meter(), 0) << opened;
        probe.transfers.clear();
    }
};

TEST_F(MeterSpiTest, EachAccessIsOneTransferOfItsFrame) {
    open_probe();
    struct Case {
        const char *what;
        void (*access)(int device, uint32_t &result);
        std::vector<uint8_t> answer;
        std::vector<uint8_t> frame;
        uint32_t speed_hz;
        uint32_t result;
    };
    const Case cases[] = {
        {"read8",
         [](int d, uint32_t &r) { r = meter_read8(d, 0xE701); },
         {0x11, 0x22, 0x33, 0xAB},
         {0x01, 0xE7, 0x01, 0x00},
         0,
         0xAB},
        {"read16",
         [](int d, uint32_t &r) { r = meter_read16(d, 0xE60D); },
         {0x11, 0x22, 0x33, 0x80, 0x00},
         {0x01, 0xE6, 0x0D, 0x00, 0x00},
         0,
         32768},
        {"read32",
         [](int d, uint32_t &r) { r = meter_read32(d, 0x43C1); },
         {0x11, 0x22, 0x33, 0xDE, 0xAD, 0xBE, 0xEF},
         {0x01, 0x43, 0xC1, 0x00, 0x00, 0x00, 0x00},
         0,
         0xDEADBEEF},
        {"write8",
         [](int d, uint32_t &) { meter_write8(d, 0xE702, 0x5A); },
         {},
         {0x00, 0xE7, 0x02, 0x5A},
         0,
         0},
        {"write16",
         [](int d, uint32_t &) { meter_write16(d, 0xE60D, 0x0280); },
         {},
         {0x00, 0xE6, 0x0D, 0x02, 0x80},
         1000000,
         0},
        {"write32",
         [](int d, uint32_t &) { meter_write32(d, 0x4380, 0xFFC1E2E2); },
         {},
         {0x00, 0x43, 0x80, 0xFF, 0xC1, 0xE2, 0xE2},
         1000000,
         0},
    };
    for (const Case &c : cases) {
        probe.transfers.clear();
        probe.answer = c.answer;
        uint32_t result = 0;
        c.access(fd, result);
        ASSERT_EQ(probe.transfers.size(), 1u) << c.what;
        const ProbeTransfer &t = probe.transfers[0];
        EXPECT_EQ(t.tx, c.frame) << c.what;
        EXPECT_EQ(t.record.len, c.frame.size()) << c.what;
        EXPECT_EQ(t.record.speed_hz, c.speed_hz) << c.what;
        EXPECT_EQ(t.record.bits_per_word, 8) << c.what;
        EXPECT_NE(t.record.rx_buf, 0u) << c.what;
        EXPECT_EQ(t.record.delay_usecs, 0) << c.what;
        EXPECT_EQ(t.record.cs_change, 0) << c.what;
        EXPECT_EQ(t.record.tx_nbits, 0) << c.what;
        EXPECT_EQ(t.record.rx_nbits, 0) << c.what;
        EXPECT_EQ(t.record.word_delay_usecs, 0) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
    EXPECT_EQ(meter_write_speed_hz, 1000000u);
}

TEST_F(MeterSpiTest, AFailedReadYieldsZero) {
    open_probe();
    probe.failing = true;
    EXPECT_EQ(meter_read8(fd, 0xE701), 0);
    EXPECT_EQ(meter_read16(fd, 0xE60D), 0);
    EXPECT_EQ(meter_read32(fd, 0x43C1), 0u);
    EXPECT_EQ(probe.transfers.size(), 3u);
}

TEST_F(MeterSpiTest, AReadAfterAGoodOneFailsToZeroOnTheIc) {
    ASSERT_GT(open_meter(), 0);
    EXPECT_EQ(meter_read32(fd, 0x43C1), 3098433u) << "AVRMS of 230 V";
    EXPECT_EQ(meter_read16(fd, METER_RUN), 1);
    sim_ade7878_set_failing(true);
    EXPECT_EQ(meter_read32(fd, 0x43C1), 0u);
    EXPECT_EQ(meter_read16(fd, METER_RUN), 0);
    EXPECT_EQ(meter_read8(fd, 0xEC01), 0);
}

TEST_F(MeterSpiTest, MissingDeviceIsNotOpenAndGetsNoTransfer) {
    sim_devices_reset();
    sim_dido_install();
    EXPECT_EQ(open_meter(), -1);
    EXPECT_EQ(opened, "can't open device") << "no start-up ran";
    const SimDidoLine reset = sim_dido_state().controls[meter_reset_line.index];
    ASSERT_EQ(reset.history.size(), 2u) << "the reset pulse comes before the open";
    EXPECT_EQ(reset.history[0].level, 0u);
    EXPECT_EQ(reset.history[1].level, 1u);

    // Neither the failure value nor any other descriptor reaches a device.
    sim_device_register(&other_device);
    const int other = board_open("/dev/spidev1.0", O_RDWR);
    ASSERT_GT(other, 0);
    log_capture_begin();
    for (const int not_meter : {-1, 0, 1, other}) {
        meter_write8(not_meter, 0xE702, 1);
        meter_write16(not_meter, 0xE60D, 1);
        meter_write32(not_meter, 0x4380, 1);
        EXPECT_EQ(meter_read8(not_meter, 0xE702), 0);
        EXPECT_EQ(meter_read16(not_meter, 0xE60D), 0);
        EXPECT_EQ(meter_read32(not_meter, 0x4380), 0u);
        meter_start(not_meter);
        meter_apply_calibration(not_meter);
    }
    log_capture_end();
    EXPECT_TRUE(probe.transfers.empty());
}

TEST_F(MeterSpiTest, RefusedSettingIsReportedAndNothingIsWritten) {
    struct Case {
        unsigned long request;
        const char *message;
        size_t settings_taken;
    };
    const Case cases[] = {
        {SPI_IOC_WR_MODE, "can't set spi mode", 0},
        {SPI_IOC_WR_BITS_PER_WORD, "can't set bits per word", 1},
        {SPI_IOC_WR_MAX_SPEED_HZ, "can't set max speed hz", 2},
    };
    for (const Case &c : cases) {
        sim_devices_reset();
        sim_dido_install();
        sim_device_register(&probe_device);
        probe = {};
        probe.refused = c.request;
        EXPECT_EQ(open_meter(), -1) << c.message;
        EXPECT_EQ(opened, c.message);
        EXPECT_EQ(probe.settings.size(), c.settings_taken) << c.message;
        EXPECT_TRUE(probe.transfers.empty()) << c.message;
        EXPECT_EQ(probe.closes, 1) << "the unusable descriptor is closed";
        meter_write16(fd, 0xE60D, 1);
        EXPECT_TRUE(probe.transfers.empty()) << c.message;
    }
    // A plain file in the device's place takes no spidev request.
    sim_devices_reset();
    sim_dido_install();
    const std::string file = board_path(METER_DEVICE_PATH);
    FILE *made = fopen(file.c_str(), "w");
    ASSERT_NE(made, nullptr);
    fclose(made);
    EXPECT_EQ(open_meter(), -1);
    EXPECT_EQ(opened, "can't set spi mode");
}

TEST_F(MeterSpiTest, SettingsAreMode3EightBits800kHz) {
    sim_devices_reset();
    sim_dido_install();
    sim_device_register(&probe_device);
    ASSERT_GT(open_meter(), 0);
    const std::vector<std::pair<unsigned long, uint32_t>> expected = {
        {SPI_IOC_WR_MODE, 3}, {SPI_IOC_WR_BITS_PER_WORD, 8}, {SPI_IOC_WR_MAX_SPEED_HZ, 800000}};
    EXPECT_EQ(probe.settings, expected);
    EXPECT_EQ(probe.closes, 0) << "the device stays open";
}

TEST_F(MeterSpiTest, ResetPulseThenTheStartUpInOrderWithItsWidths) {
    ASSERT_GT(open_meter(), 0) << opened;
    const SimDidoLine reset = sim_dido_state().controls[meter_reset_line.index];
    ASSERT_EQ(reset.history.size(), 2u);
    EXPECT_EQ(reset.history[0].level, 0u);
    EXPECT_EQ(reset.history[1].level, 1u);
    EXPECT_GE(reset.history[1].time_ns - reset.history[0].time_ns, 2'000'000) << "held low for 2 ms";

    const SimMeterState s = sim_ade7878_state();
    EXPECT_EQ(s.hardware_resets, 1u);
    EXPECT_EQ(s.software_resets, 1u);
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.held_in_reset);
    EXPECT_EQ(s.faults.total, 0u) << (s.faults.recent.empty() ? "" : s.faults.recent.back());
    MeteringCalibrationBlock forced = METER_CAL_DEFAULTS;
    EXPECT_EQ(writes_since(0), meter_start_up_writes(forced));
    ASSERT_FALSE(s.writes.recent.empty());
    EXPECT_EQ(s.writes.recent.front().resets, 1u) << "every write follows the reset pulse";
    for (const SimMeterAccess &w : s.writes.recent)
        EXPECT_EQ(w.speed_hz, w.bits == 8 ? 800000u : 1000000u) << std::hex << w.address;
    ASSERT_EQ(s.reads.recent.size(), 1u);
    EXPECT_EQ(s.reads.recent[0].address, METER_RUN);
    EXPECT_EQ(s.reads.recent[0].bits, 16);
    EXPECT_EQ(s.reads.recent[0].speed_hz, 800000u);
    EXPECT_NE(opened.find("read crc="), std::string::npos);
    EXPECT_EQ(opened.substr(opened.size() - 12), "run state:1\n");
}

} // namespace
