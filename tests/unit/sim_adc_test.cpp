// The analog converter model, driven through spidev as the board's analog inputs drive it.
#include "platform/board.h"
#include "sim/chips/adc.h"
#include "sim/seam/devices.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

namespace {

// The nine command words of one sampling: channels 0..7, then channel 0 again to clock out channel 7.
constexpr std::array<uint16_t, 9> COMMAND_WORDS = {0x8400, 0xC400, 0x9400, 0xD400, 0xA400,
                                                   0xE400, 0xB400, 0xF400, 0x8400};

class SimAdcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        sim_adc_install("/dev/spidev1.0", 0);
        fd = board_open("/dev/spidev1.0", O_RDWR);
        ASSERT_GT(fd, 0);
        configure(SPI_MODE_0, 16, 600000);
    }
    void TearDown() override {
        board_close(fd);
        sim_devices_reset();
    }

    void configure(uint8_t mode, uint8_t bits, uint32_t speed) {
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    }

    // One word in a transfer of its own, as the sampling sends it: 2 bytes, 16 bits per word,
    // the device's speed, chip select released after it. The ioctl's result, the answer in `rx`.
    int send(uint16_t word, uint16_t &rx, uint32_t len = 2, uint32_t speed_hz = 0, uint8_t bits = 16) {
        uint16_t tx[2] = {word, word};
        uint16_t in[2] = {rx, rx};
        spi_ioc_transfer t = {};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<uintptr_t>(in);
        t.len = len;
        t.speed_hz = speed_hz;
        t.bits_per_word = bits;
        const int rc = board_ioctl(fd, SPI_IOC_MESSAGE(1), &t);
        rx = in[0];
        return rc;
    }

    std::array<uint16_t, 9> sample() {
        std::array<uint16_t, 9> rx{};
        for (size_t k = 0; k < COMMAND_WORDS.size(); ++k)
            EXPECT_EQ(send(COMMAND_WORDS[k], rx[k]), 2) << "word " << k;
        return rx;
    }

    int fd = -1;
};

TEST_F(SimAdcTest, EachWordIsAnsweredWithThePreviousWordsChannel) {
    const std::array<uint16_t, 8> counts = {10800, 32424, 54048, 65535, 96, 97, 0, 12345};
    sim_adc_set_counts(counts);
    std::array<uint16_t, 9> rx = sample();
    EXPECT_EQ(rx[0], 0) << "a fresh converter has converted nothing yet";
    for (size_t c = 0; c < 8; ++c)
        EXPECT_EQ(rx[c + 1], counts[c]) << "channel " << c;

    // The last word of a sampling started channel 0, which the next sampling's first word clocks out.
    sim_adc_set_count(0, 777);
    rx = sample();
    EXPECT_EQ(rx[0], 777);
    EXPECT_EQ(rx[1], 777);
    EXPECT_EQ(rx[8], 12345);

    const SimAdcState s = sim_adc_state();
    EXPECT_EQ(s.conversions, (std::array<uint64_t, 8>{4, 2, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(s.words.total, 18u);
    ASSERT_EQ(s.words.recent.size(), 18u);
    for (size_t k = 0; k < 9; ++k) {
        EXPECT_EQ(s.words.recent[9 + k].tx, COMMAND_WORDS[k]);
        EXPECT_EQ(s.words.recent[9 + k].rx, rx[k]);
    }
    EXPECT_EQ(s.words.recent[16].channel, 7);
    EXPECT_EQ(s.faults.total, 0u);
}

TEST_F(SimAdcTest, ControlByteSelectsTheChannelAndTheMode) {
    for (int c = 0; c < 8; ++c)
        sim_adc_set_count(c, static_cast<uint16_t>(1000 + c));
    struct Case {
        uint16_t word;
        int channel; // what the next word clocks out, -1 for nothing (0)
        bool fault;
    };
    const Case cases[] =
        {
            {0x8400, 0, false},  {0xC400, 1, false}, {0x9400, 2, false}, {0xD400, 3, false},
            {0xA400, 4, false},  {0xE400, 5, false}, {0xB400, 6, false}, {0xF400, 7, false},
            {0x0400, -1, false},                     // no start bit: the word only clocks out data
            {0x0000, -1, false}, {0xC000, -1, true}, // differential
            {0xC700, -1, true},                      // power-down bits set
            {0xCC00, -1, true},                      // bit 3 set
            {0xC401, 1, true}, // converts, but the byte after the control byte must be 0
        };
    for (const Case &c : cases) {
        const uint64_t faults = sim_adc_state().faults.total;
        uint16_t rx = 0;
        ASSERT_EQ(send(c.word, rx), 2);
        ASSERT_EQ(send(0x0000, rx), 2);
        EXPECT_EQ(rx, c.channel < 0 ? 0 : 1000 + c.channel) << std::hex << c.word;
        EXPECT_EQ(sim_adc_state().faults.total, faults + (c.fault ? 1 : 0)) << std::hex << c.word;
    }
}

TEST_F(SimAdcTest, RefusesWhatTheConverterCannotTake) {
    sim_adc_set_count(1, 4242);
    uint16_t rx = 0;
    ASSERT_EQ(send(0xC400, rx), 2); // channel 1 is pending through every refusal below
    struct Case {
        const char *what;
        uint8_t mode, device_bits;
        uint32_t device_speed, len, speed_hz;
        uint8_t bits;
    };
    const Case cases[] = {
        {"mode 3", SPI_MODE_3, 16, 600000, 2, 0, 16},
        {"mode 1", SPI_MODE_1, 16, 600000, 2, 0, 16},
        {"8 bits per word on the device", SPI_MODE_0, 8, 600000, 2, 0, 0},
        {"8 bits per word in the transfer", SPI_MODE_0, 16, 600000, 2, 0, 8},
        {"1 MHz on the device", SPI_MODE_0, 16, 1000000, 2, 0, 16},
        {"1 MHz in the transfer", SPI_MODE_0, 16, 600000, 2, 1000000, 16},
        {"two words in one frame", SPI_MODE_0, 16, 600000, 4, 0, 16},
    };
    for (const Case &c : cases) {
        configure(c.mode, c.device_bits, c.device_speed);
        const uint64_t faults = sim_adc_state().faults.total;
        uint16_t untouched = 0xAAAA;
        EXPECT_EQ(send(0x8400, untouched, c.len, c.speed_hz, c.bits), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        EXPECT_EQ(untouched, 0xAAAA) << c.what;
        EXPECT_EQ(sim_adc_state().faults.total, faults + 1) << c.what;
    }
    configure(SPI_MODE_0, 16, 600000);
    // An explicit 600 kHz in the transfer is the same clock as the device's.
    EXPECT_EQ(send(0x0000, rx, 2, 600000), 2);
    EXPECT_EQ(rx, 4242);
    EXPECT_EQ(sim_adc_state().words.total, 2u) << "refused frames are not words";

    // Two one-word transfers under one chip select are one frame, which the converter refuses.
    uint16_t tx[2] = {0x8400, 0x8400}, in[2] = {};
    spi_ioc_transfer t[2] = {};
    for (int i = 0; i < 2; ++i) {
        t[i].tx_buf = reinterpret_cast<uintptr_t>(&tx[i]);
        t[i].rx_buf = reinterpret_cast<uintptr_t>(&in[i]);
        t[i].len = 2;
    }
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(2), t), -1);
    EXPECT_EQ(errno, EINVAL);
    t[0].cs_change = 1; // released between the words: two frames
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(2), t), 4);
}

TEST_F(SimAdcTest, FailingBusLeavesTheReceiveBufferAlone) {
    sim_adc_set_failing(true);
    uint16_t rx = 0x5555;
    EXPECT_EQ(send(0x8400, rx), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(rx, 0x5555);
    sim_adc_set_failing(false);
    EXPECT_EQ(send(0x8400, rx), 2);
    EXPECT_FALSE(sim_adc_set_count(8, 1));
    EXPECT_FALSE(sim_adc_set_count(-1, 1));
}

} // namespace

namespace {

// The input stage: a loop current through the shunt and amplifier, measured against the
// reference over 16 bits; 4, 12 and 20 mA land on the counts the board's default calibration
// takes for them.
TEST(SimAdcFrontEnd, LoopCurrentsConvertThroughTheInputStage) {
    const struct {
        double milliamps;
        uint16_t count;
    } cases[] = {
        {0.0, 0},      {4.0, 10800},  {12.0, 32424}, {20.0, 54048}, {24.0, 64860},
        {24.3, 65535}, {1000, 65535}, {-1.0, 0},     {0.0001, 0},   {0.01, 15},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim_adc_count_of_milliamps(c.milliamps), c.count) << c.milliamps << " mA";
    EXPECT_EQ(sim_adc_count_of_milliamps(std::nan("")), 0);
    for (uint16_t count : {0, 1, 10800, 32424, 54048, 65535})
        EXPECT_EQ(sim_adc_count_of_milliamps(sim_adc_milliamps_of_count(count)), count);
    EXPECT_DOUBLE_EQ(sim_adc_milliamps_of_count(10800), 4.0);
    EXPECT_DOUBLE_EQ(sim_adc_milliamps_of_count(54048), 20.0);
}

// A channel's gain and offset error move what a loop current converts to; the inverse takes them
// back out.
TEST(SimAdcFrontEnd, AChannelsErrorMovesItsCounts) {
    const struct {
        SimAdcError error;
        double milliamps;
        uint16_t count;
    } cases[] = {
        {{1.0, 0}, 20.0, 54589},   // 3378.75 mV x 1.01 - 0.75 mV
        {{-1.0, 0}, 4.0, 10692},   // 675.75 mV x 0.99 - 0.75 mV
        {{0, 2.0}, 4.0, 10832},    // 2 mV more: 32 counts
        {{0, -2.0}, 20.0, 54016},  // 2 mV less
        {{0.5, 1.0}, 12.0, 32602}, // 2027.25 mV x 1.005 - 0.75 mV + 1 mV
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sim_adc_count_of_milliamps(c.milliamps, c.error), c.count)
            << c.milliamps << " mA, gain " << c.error.gain_percent << " %, offset "
            << c.error.offset_millivolts << " mV";
        EXPECT_NEAR(sim_adc_milliamps_of_count(c.count, c.error), c.milliamps, sim_adc_milliamps_per_count());
    }

    sim_adc_install("/dev/spidev1.0", 10800);
    EXPECT_DOUBLE_EQ(sim_adc_state().milliamps[2], 4.0);
    ASSERT_TRUE(sim_adc_set_error(2, {1.0, 0}));
    // The loop current stays; what the channel converts it to moves.
    EXPECT_DOUBLE_EQ(sim_adc_state().milliamps[2], 4.0);
    EXPECT_EQ(sim_adc_state().counts[2], 10908); // 675.75 mV x 1.01 - 0.75 mV
    EXPECT_EQ(sim_adc_state().counts[1], 10800) << "other channels keep their counts";
    ASSERT_TRUE(sim_adc_set_milliamps(2, 20.0));
    EXPECT_EQ(sim_adc_state().counts[2], 54589);
    ASSERT_TRUE(sim_adc_set_error(2, {0, 0}));
    EXPECT_EQ(sim_adc_state().counts[2], 54048);
    for (const SimAdcError &bad :
         {SimAdcError{20.5, 0}, SimAdcError{0, -100.5}, SimAdcError{std::nan(""), 0}})
        EXPECT_FALSE(sim_adc_set_error(2, bad));
    EXPECT_FALSE(sim_adc_set_error(8, {}));
    EXPECT_FALSE(sim_adc_set_milliamps(-1, 4.0));
    EXPECT_EQ(sim_adc_state().counts[2], 54048) << "a refused change changes nothing";
}

} // namespace
