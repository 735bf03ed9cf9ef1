// The metering IC model, driven through spidev with the register-access frames of the board's
// metering code, and its measurements read back through the board's conversions.
#include "platform/board.h"
#include "sim/chips/ade7878.h"
#include "sim/runtime/board_clock.h"
#include "sim/seam/devices.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <tuple>
#include <vector>

namespace {

int64_t manual_now_ns = 0;
int64_t manual_clock() {
    return manual_now_ns;
}
void pass_seconds(double seconds) {
    manual_now_ns += static_cast<int64_t>(seconds * 1e9);
}

// The board's conversions of the words it reads, in single precision as it does them.
float volts(uint32_t w) {
    return static_cast<float>(w) * 311.17f / 4191910.0f;
}
float amps(uint32_t w) {
    return static_cast<float>(w) * 14.141f / 4191910.0f;
}
double power_scale() {
    return static_cast<double>(311.17f * 14.141f * 16.0f / 33516140.0f);
}
float kilowatts(uint32_t w) {
    return static_cast<float>(static_cast<double>(static_cast<int32_t>(w)) * power_scale() / 1000.0);
}
float hertz(uint32_t period) {
    const auto p = static_cast<int16_t>(static_cast<uint16_t>(period + 1));
    return p == 0 ? 0.0f : static_cast<float>(256000.0 / p);
}

struct Write {
    uint16_t address;
    uint8_t bits;
    uint32_t value;
    bool operator==(const Write &) const = default;
};

// The calibration writes in the order the board applies them, with the default calibration.
std::vector<Write> default_calibration_writes() {
    std::vector<Write> w = {{0xE614, 16, 533}, {0xE615, 16, 533}, {0xE616, 16, 533}};
    for (const uint16_t a : {0x4380, 0x4382, 0x4384, 0x4386})
        w.push_back({a, 32, 0xFFC1E2E2});
    for (const uint16_t a : {0x4381, 0x4383, 0x4385})
        w.push_back({a, 32, 307254});
    for (const uint16_t a :
         {0x4387, 0x4389, 0x438B, 0x438D, 0x4388, 0x438A, 0x438C, 0x4391, 0x4393, 0x4395, 0x4392,
          0x4394, 0x4396, 0x4397, 0x4399, 0x439B, 0x4398, 0x439A, 0x439C, 0x438E, 0x438F, 0x4390})
        w.push_back({a, 32, 0});
    for (const uint16_t a : {0x43AB, 0x43AD, 0x43A9}) {
        w.push_back({a, 32, 13});
        w.push_back({static_cast<uint16_t>(a + 1), 32, 1626123});
    }
    for (const uint16_t a : {0x43B1, 0x43B0, 0x43B2})
        w.push_back({a, 32, 15578});
    return w;
}

std::vector<Write> start_up_writes() {
    std::vector<Write> w = {{0xEC01, 8, 0x02}, {0xE618, 16, 0x0080}, {0xE503, 32, 0x8000}, {0xE60F, 16, 0},
                            {0xE700, 16, 0},   {0xE701, 8, 0x80},    {0x43B6, 32, 0},      {0xE611, 16, 0},
                            {0xE612, 16, 0},   {0xE613, 16, 0},      {0xE610, 16, 0}};
    for (const Write &c : default_calibration_writes())
        w.push_back(c);
    w.insert(w.end(), {{0xE60D, 16, 0x0280}, {0xE702, 8, 0}, {0xE503, 32, 0x00FFFFFF}, {0xE228, 16, 1}});
    return w;
}

class SimAde7878Test : public ::testing::Test {
  protected:
    void SetUp() override {
        manual_now_ns = 1'000'000'000;
        sim_ade7878_set_clock(manual_clock);
        sim_devices_reset();
        sim_ade7878_install("/dev/spidev0.0", sim_mains_balanced(230.0, 5.0, 50.0));
        fd = board_open("/dev/spidev0.0", O_RDWR);
        ASSERT_GT(fd, 0);
        configure(SPI_MODE_3, 8, 800000);
    }
    void TearDown() override {
        board_close(fd);
        sim_devices_reset();
        sim_ade7878_set_clock(nullptr);
    }

    void configure(uint8_t mode, uint8_t bits, uint32_t speed) {
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    }

    // One access: one full-duplex transfer of the frame, 8 bits per word, nothing else set.
    int transfer(const uint8_t *tx, uint8_t *rx, uint32_t len, uint32_t speed_hz, uint8_t bits = 8) {
        spi_ioc_transfer t = {};
        t.tx_buf = reinterpret_cast<uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<uintptr_t>(rx);
        t.len = len;
        t.bits_per_word = bits;
        t.speed_hz = speed_hz;
        return board_ioctl(fd, SPI_IOC_MESSAGE(1), &t);
    }

    uint32_t read(uint16_t address, int bits) {
        const uint32_t len = 3 + bits / 8;
        uint8_t tx[7] = {0x01, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
        uint8_t rx[7] = {};
        EXPECT_EQ(transfer(tx, rx, len, 0), static_cast<int>(len));
        uint32_t value = 0;
        for (uint32_t i = 3; i < len; ++i)
            value = value << 8 | rx[i];
        return value;
    }
    uint32_t read32(uint16_t address) { return read(address, 32); }

    void write(uint16_t address, int bits, uint32_t value) {
        const uint32_t len = 3 + bits / 8;
        uint8_t tx[7] = {0x00, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
        for (uint32_t i = 3; i < len; ++i)
            tx[i] = static_cast<uint8_t>(value >> (8 * (len - 1 - i)));
        uint8_t rx[7];
        EXPECT_EQ(transfer(tx, rx, len, bits == 8 ? 0 : 1000000), static_cast<int>(len));
    }

    void writes(const std::vector<Write> &list) {
        for (const Write &w : list)
            write(w.address, w.bits, w.value);
    }

    // The board's start-up: the sequence with the default calibration, then Run read back.
    void start_up() {
        writes(start_up_writes());
        ASSERT_EQ(read(0xE228, 16), 1u);
    }

    std::vector<Write> recorded_writes(size_t from = 0) {
        std::vector<Write> out;
        const SimMeterState s = sim_ade7878_state();
        for (size_t i = from; i < s.writes.recent.size(); ++i)
            out.push_back({s.writes.recent[i].address, s.writes.recent[i].bits, s.writes.recent[i].value});
        return out;
    }

    int fd = -1;
};

TEST_F(SimAde7878Test, FramesOfTheSixAccesses) {
    // Writes: 0x00, address high, low, value most significant byte first.
    write(0xE701, 8, 0x80);
    write(0xE60D, 16, 0x0280);
    write(0x4380, 32, 0xFFC1E2E2);
    // Reads: 0x01, address, zero fillers; the value comes back during the fillers.
    const uint8_t tx[7] = {0x01, 0x43, 0x80, 0, 0, 0, 0};
    uint8_t rx[7];
    std::memset(rx, 0x5A, sizeof rx);
    ASSERT_EQ(transfer(tx, rx, 7, 0), 7);
    EXPECT_EQ(std::vector<uint8_t>(rx, rx + 7), (std::vector<uint8_t>{0, 0, 0, 0xFF, 0xC1, 0xE2, 0xE2}));
    EXPECT_EQ(read(0xE701, 8), 0x80u);
    EXPECT_EQ(read(0xE60D, 16), 0x0280u);
    write(0xE60D, 16, 0x8000);
    EXPECT_EQ(read(0xE60D, 16), 32768u);
    EXPECT_EQ(read(0xE700, 8), 0x1Cu) << "MMODE's reset value";
    EXPECT_EQ(read(0xE702, 8), 0x78u) << "LCYCMODE's reset value";

    const SimMeterState s = sim_ade7878_state();
    ASSERT_EQ(s.writes.recent.size(), 4u);
    const SimMeterAccess &w8 = s.writes.recent[0], &w16 = s.writes.recent[1], &w32 = s.writes.recent[2];
    EXPECT_EQ(std::tie(w8.address, w8.bits, w8.value, w8.speed_hz),
              std::make_tuple(0xE701, 8, 0x80u, 800000u));
    EXPECT_EQ(std::tie(w16.address, w16.bits, w16.value, w16.speed_hz),
              std::make_tuple(0xE60D, 16, 0x0280u, 1000000u));
    EXPECT_EQ(std::tie(w32.address, w32.bits, w32.value, w32.speed_hz),
              std::make_tuple(0x4380, 32, 0xFFC1E2E2u, 1000000u));
    EXPECT_EQ(s.reads.recent.front().speed_hz, 800000u);
    EXPECT_LT(w8.n, w16.n);
    EXPECT_EQ(s.faults.total, 0u);
}

TEST_F(SimAde7878Test, RefusesFramesTheIcCannotTake) {
    struct Case {
        const char *what;
        uint8_t mode, device_bits;
        std::vector<uint8_t> frame;
        uint32_t speed_hz;
        uint8_t bits;
    };
    const Case cases[] = {
        {"mode 0", SPI_MODE_0, 8, {0x01, 0xE2, 0x28, 0, 0}, 0, 8},
        {"16 bits per word", SPI_MODE_3, 16, {0x01, 0xE2, 0x28, 0, 0, 0}, 0, 0},
        {"3 bytes", SPI_MODE_3, 8, {0x01, 0xE2, 0x28}, 0, 8},
        {"6 bytes", SPI_MODE_3, 8, {0x01, 0xE2, 0x28, 0, 0, 0}, 0, 8},
        {"8 bytes", SPI_MODE_3, 8, {0x01, 0xE2, 0x28, 0, 0, 0, 0, 0}, 0, 8},
        {"first byte 0x02", SPI_MODE_3, 8, {0x02, 0xE2, 0x28, 0, 0}, 0, 8},
        {"first byte 0x81", SPI_MODE_3, 8, {0x81, 0xE2, 0x28, 0, 0}, 0, 8},
        {"4 MHz", SPI_MODE_3, 8, {0x00, 0xE2, 0x28, 0, 1}, 4000000, 8},
    };
    for (const Case &c : cases) {
        configure(c.mode, c.device_bits, 800000);
        const uint64_t faults = sim_ade7878_state().faults.total;
        std::vector<uint8_t> rx(c.frame.size(), 0xAA);
        EXPECT_EQ(
            transfer(c.frame.data(), rx.data(), static_cast<uint32_t>(c.frame.size()), c.speed_hz, c.bits),
            -1)
            << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        EXPECT_EQ(rx, std::vector<uint8_t>(c.frame.size(), 0xAA)) << c.what;
        EXPECT_EQ(sim_ade7878_state().faults.total, faults + 1) << c.what;
    }
    configure(SPI_MODE_3, 8, 800000);
    // Two transfers under one chip select are not an access either.
    const uint8_t header[3] = {0x00, 0xE2, 0x28}, value[2] = {0, 1};
    spi_ioc_transfer t[2] = {};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(header);
    t[0].len = 3;
    t[1].tx_buf = reinterpret_cast<uintptr_t>(value);
    t[1].len = 2;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(2), t), -1);
    EXPECT_TRUE(sim_ade7878_state().writes.recent.empty());
    EXPECT_EQ(read(0xE228, 16), 0u) << "Run was never written";
}

TEST_F(SimAde7878Test, AccessesTheIcCannotTakeAsMeantAreFaults) {
    struct Case {
        const char *what;
        bool is_write;
        uint16_t address;
        int bits;
        uint32_t value;
        bool fault;
        uint16_t check_address; // read back afterwards at its own width
        uint32_t expect;
    };
    const Case cases[] = {
        {"16-bit zero to 8-bit MMODE, as the start-up does", true, 0xE700, 16, 0, false, 0xE700, 0},
        {"16-bit 0x0080 to 8-bit ACCMODE takes the first byte", true, 0xE701, 16, 0x0080, true, 0xE701, 0},
        {"8-bit write to 16-bit ZXTOUT is not taken", true, 0xE60D, 8, 0x12, true, 0xE60D, 0xFFFF},
        {"write to read-only AVRMS", true, 0x43C1, 32, 5, true, 0x43C1, 0},
        {"write to nothing", true, 0x1234, 16, 5, true, 0xE60D, 0xFFFF},
        {"read of nothing", false, 0x1234, 16, 0, true, 0xE60D, 0xFFFF},
        {"16-bit read of 32-bit AIGAIN", false, 0x4380, 16, 0, true, 0x4380, 0},
        {"STATUS1 clears the bits written as 1", true, 0xE503, 32, 0x8000, false, 0xE503, 0},
    };
    for (const Case &c : cases) {
        const uint64_t faults = sim_ade7878_state().faults.total;
        if (c.is_write)
            write(c.address, c.bits, c.value);
        else
            EXPECT_EQ(read(c.address, c.bits), 0u) << c.what;
        EXPECT_EQ(sim_ade7878_state().faults.total, faults + (c.fault ? 1 : 0)) << c.what;
        SimMeterRegister r;
        ASSERT_TRUE(sim_ade7878_register(std::to_string(c.check_address), r)) << c.what;
        EXPECT_EQ(r.value, c.expect) << c.what;
    }
    write(0x4381, 32, 0x12345678);
    EXPECT_EQ(read(0x4381, 16), 0x1234u) << "a short read clocks out the leading bytes";
    // A read with fillers other than zero is answered, but noted.
    const uint64_t faults = sim_ade7878_state().faults.total;
    const uint8_t tx[5] = {0x01, 0xE6, 0x0D, 0xFF, 0xFF};
    uint8_t rx[5] = {};
    EXPECT_EQ(transfer(tx, rx, 5, 0), 5);
    EXPECT_EQ(rx[3] << 8 | rx[4], 0xFFFF);
    EXPECT_EQ(sim_ade7878_state().faults.total, faults + 1);
}

TEST_F(SimAde7878Test, StartUpIsRecordedInOrderWithItsWidths) {
    start_up();
    EXPECT_EQ(recorded_writes(), start_up_writes());
    const SimMeterState s = sim_ade7878_state();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.software_resets, 1u) << "CONFIG 0x0080 is a software reset";
    EXPECT_EQ(s.hardware_resets, 0u);
    EXPECT_EQ(s.faults.total, 0u) << (s.faults.recent.empty() ? "" : s.faults.recent.back());
    for (const SimMeterAccess &w : s.writes.recent)
        EXPECT_EQ(w.speed_hz, w.bits == 8 ? 800000u : 1000000u) << std::hex << w.address;
    EXPECT_EQ(s.writes.recent[1].resets, 0u);
    EXPECT_EQ(s.writes.recent[2].resets, 1u) << "writes after the software reset count it";
    SimMeterRegister r;
    ASSERT_TRUE(sim_ade7878_register("CONFIG2", r));
    EXPECT_EQ(r.value, 0x02u) << "the software reset keeps CONFIG2";
    ASSERT_TRUE(sim_ade7878_register("wthr0", r));
    EXPECT_EQ(r.value, 1626123u);
    ASSERT_TRUE(sim_ade7878_register("0x43C1", r));
    EXPECT_STREQ(r.name, "AVRMS");
    EXPECT_FALSE(sim_ade7878_register("0x1234", r));
    EXPECT_FALSE(sim_ade7878_register("AVRMSX", r));
    EXPECT_FALSE(sim_ade7878_register("", r));
}

TEST_F(SimAde7878Test, NothingIsMeasuredUntilRunIsWritten) {
    std::vector<Write> without_run = start_up_writes();
    without_run.pop_back();
    writes(without_run);
    pass_seconds(10);
    for (const uint16_t address : {0x43C1, 0x43C0, 0xE513, 0xE519, 0xE400, 0xE40C})
        EXPECT_EQ(read32(address), 0u) << std::hex << address;
    EXPECT_EQ(read(0xE607, 16), 0u);
    write(0xE228, 16, 1);
    EXPECT_NE(read32(0x43C1), 0u);
    write(0xE228, 16, 0);
    EXPECT_FALSE(sim_ade7878_state().running);
}

TEST_F(SimAde7878Test, MeasurementsReadAsTheMainsThroughTheBoardsConversions) {
    start_up();
    // Hand-computed words: 230 V is 230 * 4191910 / 311.17 = 3098432.7 counts, 5 A is
    // 5 * 4191910 / 14.141 = 1482183.0, 1.15 kW is 1.15 / (0.0021006022579967976 / 1000) = 547462.0.
    EXPECT_EQ(read32(0x43C1), 3098433u);
    EXPECT_EQ(read32(0x43C0), 1482183u);
    EXPECT_EQ(read32(0xE513), 547462u);
    EXPECT_EQ(read32(0xE516), 0u);
    EXPECT_EQ(read32(0xE519), 547462u);
    EXPECT_EQ(read(0xE607, 16), 5119u) << "50 Hz is 256000 / 5120";
    EXPECT_EQ(read32(0x43C6), 0u) << "balanced currents leave nothing in the neutral";

    struct Phase {
        double voltage, current, lag_degrees;
    };
    struct Case {
        Phase a, b, c;
        double hz;
    };
    const Case cases[] = {
        {{230, 5, 0}, {230, 5, 0}, {230, 5, 0}, 50},
        {{220, 7.5, 60}, {240, 1, -30}, {0, 0, 0}, 60},
        {{311.17, 14.141, 90}, {100, 0.25, 180}, {57.7, 12.5, -45}, 45},
        {{1, 0.01, 10}, {230, 14, 25.842}, {120, 3, 359}, 66},
    };
    // Per phase: RMS voltage, RMS current, active, reactive and apparent power.
    constexpr uint16_t VRMS[] = {0x43C1, 0x43C3, 0x43C5}, IRMS[] = {0x43C0, 0x43C2, 0x43C4};
    constexpr uint16_t WATT[] = {0xE513, 0xE514, 0xE515}, VAR[] = {0xE516, 0xE517, 0xE518};
    constexpr uint16_t VA[] = {0xE519, 0xE51A, 0xE51B};
    for (const Case &c : cases) {
        SimMains mains = sim_mains_balanced(0, 0, c.hz);
        const Phase phases[] = {c.a, c.b, c.c};
        for (int k = 0; k < 3; ++k)
            mains.phases[k] = {phases[k].voltage, phases[k].current, 120.0 * k,
                               120.0 * k - phases[k].lag_degrees};
        std::string why;
        ASSERT_TRUE(sim_ade7878_set_mains(mains, why)) << why;
        for (int k = 0; k < 3; ++k) {
            const Phase &p = phases[k];
            const double lag = p.lag_degrees * M_PI / 180;
            const double kva = p.voltage * p.current / 1000;
            SCOPED_TRACE(testing::Message() << "phase " << k << " at " << p.voltage << " V " << p.current
                                            << " A " << p.lag_degrees << " deg");
            // Half a count of each register, in the published unit.
            EXPECT_NEAR(volts(read32(VRMS[k])), p.voltage, sim_meter_volts_per_count() / 2 + 1e-5);
            EXPECT_NEAR(amps(read32(IRMS[k])), p.current, sim_meter_amps_per_count() / 2 + 1e-6);
            const float active = kilowatts(read32(WATT[k])), reactive = kilowatts(read32(VAR[k]));
            const float apparent = kilowatts(read32(VA[k]));
            const double count_kw = sim_meter_watts_per_count() / 1000;
            EXPECT_NEAR(active, kva * std::cos(lag), count_kw / 2 + 1e-7);
            EXPECT_NEAR(reactive, kva * std::sin(lag), count_kw / 2 + 1e-7);
            EXPECT_NEAR(apparent, kva, count_kw / 2 + 1e-7);
            if (apparent > 0.01f) {
                EXPECT_NEAR(active / apparent, std::cos(lag), 1e-4);
            }
        }
        // Half the step between neighbouring periods, f^2 / the period clock.
        EXPECT_NEAR(hertz(read(0xE607, 16)), c.hz, c.hz * c.hz / SIM_METER_PERIOD_CLOCK_HZ / 2 * 1.01);
    }
}

TEST_F(SimAde7878Test, PeriodAndAnglesFollowTheSelectedPhase) {
    start_up();
    SimMains mains = sim_mains_balanced(230, 5, 50);
    mains.phases[0].current_angle = -36; // lags 36 degrees: a tenth of 5120 clocks
    std::string why;
    ASSERT_TRUE(sim_ade7878_set_mains(mains, why));
    EXPECT_EQ(read(0xE601, 16), 512u);
    EXPECT_EQ(read(0xE602, 16), 0u);
    mains.phases[0].voltage = 0;
    mains.phases[0].current = 0;
    ASSERT_TRUE(sim_ade7878_set_mains(mains, why));
    EXPECT_EQ(read(0xE607, 16), 0xFFFFu) << "no voltage on phase A: no zero crossings";
    EXPECT_EQ(hertz(0xFFFF), 0.0f);
    write(0xE700, 8, 0x01); // period measured on phase B
    EXPECT_EQ(read(0xE607, 16), 5119u);
    EXPECT_NEAR(amps(read32(0x43C6)), 5.0, sim_meter_amps_per_count() / 2 + 1e-6)
        << "without phase A, B and C leave their sum in the neutral";
}

TEST_F(SimAde7878Test, EnergiesAccumulateAtTheThresholdsWritten) {
    start_up();
    // 1.15 kW for an hour: 547462.04 counts * 16 * 8000 / (13 * 2^24 + 1626123) per second, 3600 s.
    pass_seconds(3600);
    const uint32_t active = read32(0xE400);
    EXPECT_NEAR(active, 1148093.5, 1.0);
    EXPECT_EQ(read32(0xE406), 0u) << "no reactive power";
    EXPECT_NEAR(read32(0xE40C), 1148093.5, 1.0);
    EXPECT_NEAR(read32(0xE401), 1148093.5, 1.0);
    EXPECT_EQ(read32(0xE400), active) << "with RSTREAD cleared a read does not reset";
    pass_seconds(0.5);
    EXPECT_NEAR(read32(0xE400), 1148093.5 + 159.457, 1.5);

    // Power flowing back: the signed register counts down through zero and wraps.
    SimMains mains = sim_mains_balanced(230, 5, 50);
    mains.phases[2].current_angle = 240 - 180;
    std::string why;
    ASSERT_TRUE(sim_ade7878_set_mains(mains, why));
    const uint32_t before = read32(0xE402), apparent_before = read32(0xE40E);
    pass_seconds(3600 * 2);
    const auto delta = static_cast<int32_t>(read32(0xE402) - before);
    EXPECT_NEAR(delta, -2 * 1148093.5, 2.0);
    EXPECT_GT(read32(0xE402), 0xFF000000u) << "an hour forward and two back leave the register below zero";
    EXPECT_NEAR(read32(0xE40E) - apparent_before, 2 * 1148093.5, 2.0) << "apparent energy only grows";
}

// On the board clock at speed 100 an hour of board time passes in 36 s and counts the hour's energy.
TEST_F(SimAde7878Test, EnergyOfABoardHourAtSpeedHundred) {
    start_up();
    sim_ade7878_set_clock(nullptr); // the board clock
    ASSERT_TRUE(sim_clock_set_speed_milli(100 * SIM_CLOCK_MILLI));
    // Each read is bracketed by board time stamps; the energy of the bracket is the tolerance.
    const auto read_at = [&](uint32_t &value) {
        const int64_t before = sim_clock_now_ns();
        value = read32(0xE400);
        return std::pair{before, sim_clock_now_ns()};
    };
    uint32_t first, last;
    const auto [first_before, first_after] = read_at(first);
    ASSERT_EQ(sim_clock_sleep_until(first_after + 3600LL * 1'000'000'000), 0);
    const auto [last_before, last_after] = read_at(last);
    const double per_second = 1148093.5 / 3600;
    const double shortest = static_cast<double>(last_before - first_after) / 1e9;
    const double longest = static_cast<double>(last_after - first_before) / 1e9;
    EXPECT_GE(shortest, 3600.0);
    EXPECT_GE(static_cast<double>(last - first), shortest * per_second - 1.0);
    EXPECT_LE(static_cast<double>(last - first), longest * per_second + 1.0);
    EXPECT_LT(longest - shortest, 1.0) << "the reads stand a board second apart at most";
    sim_clock_reset();
}

TEST_F(SimAde7878Test, ReadWithResetWhileRstreadIsSet) {
    // The calibration and Run, but LCYCMODE left at its reset value 0x78 (RSTREAD set), and no
    // apparent-energy threshold.
    writes(default_calibration_writes());
    writes({{0x43A9, 32, 0}, {0x43AA, 32, 0}, {0xE228, 16, 1}});
    pass_seconds(10);
    EXPECT_NEAR(read32(0xE400), 3189.1, 1.0);
    EXPECT_EQ(read32(0xE400), 0u);
    pass_seconds(1);
    EXPECT_NEAR(read32(0xE400), 318.9, 1.0);
    EXPECT_EQ(read32(0xE406), 0u);
    // Without the apparent-energy threshold the IC counts once per 8 kHz sample.
    pass_seconds(1);
    EXPECT_EQ(read32(0xE40C), 8000u * 12);
}

TEST_F(SimAde7878Test, GainsAndOffsetsActOnTheReadings) {
    start_up();
    // A cleared calibration: every gain 0, as an uncalibrated IC.
    std::vector<Write> cleared = default_calibration_writes();
    for (Write &w : cleared)
        if (w.address < 0x43A9) w.value = 0;
    writes(cleared);
    EXPECT_NEAR(read32(0x43C1), 3098432.69 / (1 + 307254 / 8388608.0), 1.0);
    EXPECT_NEAR(read32(0x43C0), 1482183.0 / (1 - 4070686 / 8388608.0), 1.0);
    EXPECT_NEAR(read32(0xE513), 547462.04 / (1 + 307254 / 8388608.0) / (1 - 4070686 / 8388608.0), 1.0);

    writes(default_calibration_writes());
    EXPECT_EQ(read32(0x43C1), 3098433u);
    write(0x4391, 32, 0x400000); // AWGAIN +50%
    EXPECT_NEAR(read32(0xE513), 547462.04 * 1.5, 1.0);
    write(0x4391, 32, 0xFFC00000); // -50%, sign-extended
    EXPECT_NEAR(read32(0xE513), 547462.04 * 0.5, 1.0);
    write(0x4392, 32, 1600); // AWATTOS: 1600 counts of the power filter are 100 of the register
    EXPECT_NEAR(read32(0xE513), 547462.04 * 0.5 + 100, 1.0);
    write(0x4387, 32, 0xFFFFFF00); // AIRMSOS -256: rms^2 - 32768 under the root
    EXPECT_NEAR(read32(0x43C0), std::sqrt(1482183.0 * 1482183.0 - 32768), 1.0);
}

TEST_F(SimAde7878Test, ResetLineHoldsAndRestartsTheIc) {
    start_up();
    sim_ade7878_reset_line(false);
    EXPECT_EQ(read32(0x43C1), 0u) << "held in reset the IC answers nothing";
    write(0xE60D, 16, 0x1234);
    const SimMeterState held = sim_ade7878_state();
    EXPECT_TRUE(held.held_in_reset);
    EXPECT_EQ(held.writes.total, start_up_writes().size()) << "writes in reset are not taken";
    EXPECT_EQ(held.faults.total, 2u);
    sim_ade7878_reset_line(true);
    const SimMeterState s = sim_ade7878_state();
    EXPECT_FALSE(s.held_in_reset);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.hardware_resets, 1u);
    EXPECT_EQ(read(0xE228, 16), 0u);
    EXPECT_EQ(read32(0x43C1), 0u);
    EXPECT_EQ(read(0xE60D, 16), 0xFFFFu);
    EXPECT_EQ(read32(0xE503), 0x8000u) << "RSTDONE";
    EXPECT_EQ(read(0xEC01, 8), 0u) << "a hardware reset clears CONFIG2 too";

    start_up();
    EXPECT_EQ(recorded_writes(start_up_writes().size()), start_up_writes());
    EXPECT_EQ(sim_ade7878_state().writes.recent.back().resets, 3u) << "a hardware and two software resets";
    pass_seconds(60);
    EXPECT_GT(read32(0xE400), 0u);
    sim_ade7878_reset();
    EXPECT_EQ(sim_ade7878_state().hardware_resets, 2u);
    EXPECT_EQ(read32(0xE400), 0u);
    EXPECT_EQ(read(0xE702, 8), 0x78u);
}

TEST_F(SimAde7878Test, FailingBusLeavesTheReceiveBufferAlone) {
    start_up();
    sim_ade7878_set_failing(true);
    const uint8_t tx[7] = {0x01, 0x43, 0xC1, 0, 0, 0, 0};
    uint8_t rx[7];
    std::memset(rx, 0x77, sizeof rx);
    EXPECT_EQ(transfer(tx, rx, 7, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(rx[3], 0x77);
    sim_ade7878_set_failing(false);
    EXPECT_EQ(read32(0x43C1), 3098433u);
}

TEST(SimMains, RefusesWhatTheIcCannotMeasure) {
    std::string why;
    EXPECT_TRUE(sim_mains_check(sim_mains_balanced(230, 5, 50), why));
    EXPECT_TRUE(sim_mains_check(sim_mains_balanced(311.17, 14.141, 66), why));
    EXPECT_TRUE(sim_mains_check(sim_mains_balanced(0, 0, 45), why));
    struct Case {
        SimMains mains;
        const char *mentions;
    };
    SimMains angle = sim_mains_balanced(230, 5, 50);
    angle.phases[1].current_angle = 400;
    SimMains nan_current = sim_mains_balanced(230, 5, 50);
    nan_current.phases[2].current = NAN;
    const Case cases[] = {
        {sim_mains_balanced(400, 5, 50), "voltage"},
        {sim_mains_balanced(-1, 5, 50), "voltage"},
        {sim_mains_balanced(230, 15, 50), "current"},
        {sim_mains_balanced(230, 5, 44.9), "frequency"},
        {sim_mains_balanced(230, 5, NAN), "frequency"},
        {angle, "phase b"},
        {nan_current, "phase c"},
    };
    for (const Case &c : cases) {
        why.clear();
        EXPECT_FALSE(sim_mains_check(c.mains, why)) << c.mentions;
        EXPECT_NE(why.find(c.mentions), std::string::npos) << why;
    }
    const SimPhasePower p = sim_mains_power({230, 5, 0, -60});
    EXPECT_NEAR(p.active, 575, 1e-9);
    EXPECT_NEAR(p.reactive, 1150 * std::sqrt(3) / 2, 1e-9);
    EXPECT_NEAR(p.power_factor, 0.5, 1e-12);
}

} // namespace
