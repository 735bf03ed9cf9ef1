// The OLED panel controller model, driven through spidev byte by byte as the panel driver drives it.
#include "platform/board.h"
#include "sim/bus/spidev.h"
#include "sim/chips/ssd1306.h"
#include "sim/seam/devices.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<bool> dc_line{false};
bool dc_level() {
    return dc_line.load();
}

// The controller initialisation of the board's panel driver.
const Bytes INIT = {0xAE, 0x00, 0x10, 0x40, 0xB0, 0x81, 0xFF, 0xA1, 0xC8, 0xA6, 0xA8, 0x3F, 0xD3, 0x00, 0xD5,
                    0x80, 0xD9, 0xF1, 0xDA, 0x12, 0xDB, 0x40, 0x20, 0x02, 0x8D, 0x14, 0xA4, 0xA6, 0xAF};

// Glyphs of the board's fonts: 8 x 16 "A" and "T" (upper page, lower page), 6 x 8 "0".
const Bytes GLYPH_A = {0x00, 0x00, 0xC0, 0x38, 0xE0, 0x00, 0x00, 0x00,
                       0x20, 0x3C, 0x23, 0x02, 0x02, 0x27, 0x38, 0x20};
const Bytes GLYPH_T = {0x18, 0x08, 0x08, 0xF8, 0x08, 0x08, 0x18, 0x00,
                       0x00, 0x00, 0x20, 0x3F, 0x20, 0x00, 0x00, 0x00};
const Bytes GLYPH_ZERO_6X8 = {0x00, 0x3E, 0x51, 0x49, 0x45, 0x3E};

class SimSsd1306Test : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        dc_line = false;
        sim_ssd1306_install("/dev/spidev0.1", dc_level);
        fd = board_open("/dev/spidev0.1", O_RDWR);
        ASSERT_GT(fd, 0);
        uint8_t mode = SPI_MODE_0, bits = 8;
        uint32_t speed = SIM_OLED_SPEED_HZ;
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    }
    void TearDown() override {
        board_close(fd);
        sim_devices_reset();
    }

    // One byte as the driver sends it: D/C first, then a one-byte transfer at the device's speed.
    int transfer(uint8_t byte, bool data) {
        dc_line = data;
        uint8_t rx = 0xAA;
        spi_ioc_transfer t = {};
        t.tx_buf = reinterpret_cast<uintptr_t>(&byte);
        t.rx_buf = reinterpret_cast<uintptr_t>(&rx);
        t.len = 1;
        t.bits_per_word = 8;
        return board_ioctl(fd, SPI_IOC_MESSAGE(1), &t);
    }
    void commands(const Bytes &bytes) {
        for (uint8_t b : bytes)
            ASSERT_EQ(transfer(b, false), 1);
    }
    void data(const Bytes &bytes) {
        for (uint8_t b : bytes)
            ASSERT_EQ(transfer(b, true), 1);
    }
    void position(uint8_t column, uint8_t page) {
        commands({static_cast<uint8_t>(0xB0 + page), static_cast<uint8_t>(0x10 | (column >> 4)),
                  static_cast<uint8_t>(column & 0x0F)});
    }
    void clear() {
        for (uint8_t p = 0; p < 8; ++p) {
            commands({static_cast<uint8_t>(0xB0 + p), 0x00, 0x10});
            data(Bytes(128, 0x00));
        }
    }
    void initialise() {
        sim_ssd1306_reset();
        commands(INIT);
        clear();
    }
    void draw_8x16(uint8_t column, uint8_t page, const Bytes &glyph) {
        position(column, page);
        data(Bytes(glyph.begin(), glyph.begin() + 8));
        position(column, static_cast<uint8_t>(page + 1));
        data(Bytes(glyph.begin() + 8, glyph.end()));
    }
    static bool lit(const SimOledPicture &picture, int x, int y) {
        return picture[y * SIM_OLED_COLUMNS + x] != 0;
    }
    static int lit_count(const SimOledPicture &picture) {
        int n = 0;
        for (uint8_t p : picture)
            n += p != 0;
        return n;
    }

    int fd = -1;
};

TEST_F(SimSsd1306Test, InitialisationAndClearGiveABlankPanelInPageMode) {
    data({0xFF, 0x81}); // left in the RAM from before
    sim_ssd1306_reset_line(false);
    std::this_thread::sleep_for(std::chrono::microseconds(3000));
    sim_ssd1306_reset_line(true);
    SimOledState s = sim_ssd1306_state();
    EXPECT_EQ(s.resets, 1u);
    EXPECT_GE(s.last_reset_low_us, 3000u);
    EXPECT_EQ(s.ram[0][0], 0xFF) << "a reset keeps the RAM";
    EXPECT_FALSE(s.display_on);

    commands(INIT);
    s = sim_ssd1306_state();
    EXPECT_EQ(s.commands, INIT);
    EXPECT_TRUE(s.display_on);
    EXPECT_TRUE(s.charge_pump);
    EXPECT_EQ(s.contrast, 0xFF);
    EXPECT_TRUE(s.segment_remap);
    EXPECT_TRUE(s.com_reversed);
    EXPECT_FALSE(s.inverse);
    EXPECT_FALSE(s.entire_on);
    EXPECT_EQ(s.multiplex, 64);
    EXPECT_EQ(s.display_offset, 0);
    EXPECT_EQ(s.start_line, 0);
    EXPECT_EQ(s.clock_divide, 0x80);
    EXPECT_EQ(s.precharge, 0xF1);
    EXPECT_EQ(s.com_pins, 0x12);
    EXPECT_EQ(s.vcomh, 0x40);
    EXPECT_EQ(s.addressing, SIM_OLED_PAGE);
    EXPECT_EQ(lit_count(sim_ssd1306_picture(s)), 8 + 2) << "the old RAM shows until it is cleared";

    clear();
    s = sim_ssd1306_state();
    for (const auto &page : s.ram)
        for (uint8_t b : page)
            ASSERT_EQ(b, 0);
    EXPECT_EQ(s.data_bytes, 1024u);
    EXPECT_EQ(s.commands.size(), INIT.size() + 24);
    EXPECT_EQ(s.page, 7);
    EXPECT_EQ(s.column, 0) << "128 bytes bring the column round to 0 of the same page";
    EXPECT_EQ(lit_count(sim_ssd1306_picture(s)), 0);
    EXPECT_TRUE(s.faults.empty());
}

TEST_F(SimSsd1306Test, GlyphsLandAtTheirColumnsAndPagesAndShowUpright) {
    initialise();
    draw_8x16(0, 0, GLYPH_A);
    draw_8x16(120, 2, GLYPH_T);
    position(6, 4);
    data(GLYPH_ZERO_6X8);
    const SimOledState s = sim_ssd1306_state();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(s.ram[0][i], GLYPH_A[i]) << i;
        EXPECT_EQ(s.ram[1][i], GLYPH_A[8 + i]) << i;
        EXPECT_EQ(s.ram[2][120 + i], GLYPH_T[i]) << i;
        EXPECT_EQ(s.ram[3][120 + i], GLYPH_T[8 + i]) << i;
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(s.ram[4][6 + i], GLYPH_ZERO_6X8[i]) << i;

    // With segment remap and reversed COM scan, RAM column x, row y is the pixel (x, y).
    const SimOledPicture picture = sim_ssd1306_picture(s);
    for (int y = 0; y < SIM_OLED_ROWS; ++y)
        for (int x = 0; x < SIM_OLED_COLUMNS; ++x)
            ASSERT_EQ(lit(picture, x, y), ((s.ram[y / 8][x] >> (y % 8)) & 1) != 0) << x << "," << y;
    EXPECT_TRUE(lit(picture, 3, 3)); // the apex of the "A": column 3 holds 0x38
    EXPECT_FALSE(lit(picture, 3, 2));
    EXPECT_EQ(picture[3 * SIM_OLED_COLUMNS + 3], 255) << "full contrast";
}

TEST_F(SimSsd1306Test, PositioningBeyondTheRangesWrapsAsTheRegistersDo) {
    initialise();
    sim_ssd1306_clear_log();
    position(200, 3);
    SimOledState s = sim_ssd1306_state();
    EXPECT_EQ(s.commands, (Bytes{0xB3, 0x1C, 0x08}));
    EXPECT_EQ(s.page, 3);
    EXPECT_EQ(s.column, 72) << "seven column bits: 200 is 72";

    // In page mode the column wraps within its page.
    position(126, 5);
    data({0x11, 0x22, 0x33, 0x44});
    s = sim_ssd1306_state();
    EXPECT_EQ(s.ram[5][126], 0x11);
    EXPECT_EQ(s.ram[5][127], 0x22);
    EXPECT_EQ(s.ram[5][0], 0x33);
    EXPECT_EQ(s.ram[5][1], 0x44);
    EXPECT_EQ(s.ram[6][0], 0x00);
    EXPECT_EQ(s.page, 5);
}

TEST_F(SimSsd1306Test, HorizontalAndVerticalModesFollowTheirWindows) {
    initialise();
    commands({0x20, 0x00, 0x21, 10, 12, 0x22, 2, 3});
    position(0, 0); // page mode commands: no effect here
    data({1, 2, 3, 4, 5, 6, 7});
    SimOledState s = sim_ssd1306_state();
    EXPECT_EQ(s.addressing, SIM_OLED_HORIZONTAL);
    EXPECT_EQ((Bytes{s.ram[2][10], s.ram[2][11], s.ram[2][12], s.ram[3][10], s.ram[3][11], s.ram[3][12]}),
              (Bytes{7, 2, 3, 4, 5, 6}))
        << "the seventh byte starts the window again";
    EXPECT_EQ(s.ram[0][0], 0);

    commands({0x20, 0x01, 0x21, 100, 101, 0x22, 6, 7});
    data({1, 2, 3, 4, 5});
    s = sim_ssd1306_state();
    EXPECT_EQ((Bytes{s.ram[6][100], s.ram[7][100], s.ram[6][101], s.ram[7][101]}), (Bytes{5, 2, 3, 4}));

    commands({0x20, 0x03}); // invalid: the mode stays
    EXPECT_EQ(sim_ssd1306_state().addressing, SIM_OLED_VERTICAL);
}

TEST_F(SimSsd1306Test, PictureFollowsTheDisplaySettingsAsThePanelShowsThem) {
    struct Case {
        const char *name;
        Bytes settings; // after the initialisation, with RAM column 0, row 0 the only bit set
        int x, y;       // where that pixel shows, or -1: see count
        int count;      // pixels lit
    };
    const Case cases[] = {
        {"as initialised", {}, 0, 0, 1},
        {"segments not remapped", {0xA0}, 127, 0, 1},
        {"COM scan not reversed", {0xC0}, 0, 63, 1},
        {"both at their reset values", {0xA0, 0xC0}, 127, 63, 1},
        {"start line 8", {0x48}, 0, 56, 1},
        {"display offset 8", {0xD3, 0x08}, 0, 56, 1},
        {"32 rows multiplexed", {0xA8, 0x1F}, 0, 32, 1},
        {"sequential COM pins", {0xDA, 0x02}, 0, 0, 1},
        {"inverse", {0xA7}, -1, -1, 128 * 64 - 1},
        {"entire display on", {0xA5}, -1, -1, 128 * 64},
        {"entire display on, 32 rows", {0xA5, 0xA8, 0x1F}, -1, -1, 128 * 32},
        {"display off", {0xAE}, -1, -1, 0},
        {"charge pump off", {0x8D, 0x10}, -1, -1, 0},
    };
    for (const Case &c : cases) {
        initialise();
        position(0, 0);
        data({0x01});
        commands(c.settings);
        const SimOledPicture picture = sim_ssd1306_picture(sim_ssd1306_state());
        EXPECT_EQ(lit_count(picture), c.count) << c.name;
        if (c.x >= 0) {
            EXPECT_TRUE(lit(picture, c.x, c.y)) << c.name;
        }
    }

    // The sequential configuration spreads the rows over every other line of this panel.
    initialise();
    position(0, 0);
    data({0x02}); // row 1
    commands({0xDA, 0x02});
    EXPECT_TRUE(lit(sim_ssd1306_picture(sim_ssd1306_state()), 0, 2));
    // Brightness follows the contrast.
    commands({0xDA, 0x12, 0x81, 0x00});
    const SimOledPicture dim = sim_ssd1306_picture(sim_ssd1306_state());
    EXPECT_GT(dim[1 * SIM_OLED_COLUMNS], 0);
    EXPECT_LT(dim[1 * SIM_OLED_COLUMNS], 100);
}

TEST_F(SimSsd1306Test, ParameterAndDataBytesAreNeverTakenForCommands) {
    initialise();
    commands({0x81, 0xAE}); // contrast 0xAE, not display off
    data({0xAE, 0xA7});     // display data, whatever the value
    const SimOledState s = sim_ssd1306_state();
    EXPECT_EQ(s.contrast, 0xAE);
    EXPECT_TRUE(s.display_on);
    EXPECT_FALSE(s.inverse);
    EXPECT_EQ(s.ram[7][0], 0xAE);
    EXPECT_EQ(s.ram[7][1], 0xA7);
    // A data byte in the middle of a command's parameters is data; the parameter still follows.
    commands({0xA8});
    data({0x55});
    commands({0x1F});
    EXPECT_EQ(sim_ssd1306_state().multiplex, 32);
    EXPECT_EQ(sim_ssd1306_state().ram[7][2], 0x55);
}

TEST_F(SimSsd1306Test, TransfersOtherThanTheDriversAreRefusedAndRecorded) {
    initialise();
    sim_ssd1306_clear_log();
    const SimOledState before = sim_ssd1306_state();
    auto set = [&](uint8_t mode, uint8_t bits, uint32_t speed) {
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
        ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    };
    set(SPI_MODE_3, 8, SIM_OLED_SPEED_HZ);
    EXPECT_EQ(transfer(0xA7, false), -1);
    EXPECT_EQ(errno, EIO);
    set(SPI_MODE_0, 8, 500000);
    EXPECT_EQ(transfer(0xA7, false), -1);
    set(SPI_MODE_0, 8, SIM_OLED_SPEED_HZ);

    const uint8_t two[2] = {0xA7, 0xA5};
    spi_ioc_transfer t[2] = {};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(two);
    t[0].len = 2;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(1), t), -1) << "two bytes in one transfer";
    t[0].len = 1;
    t[1].tx_buf = reinterpret_cast<uintptr_t>(two + 1);
    t[1].len = 1;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(2), t), -1) << "two transfers under one chip select";
    t[0].speed_hz = 8000000;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(1), t), -1) << "a faster transfer";
    t[0].speed_hz = 0;
    t[0].bits_per_word = 7;
    EXPECT_EQ(board_ioctl(fd, SPI_IOC_MESSAGE(1), t), -1) << "7-bit words";
    sim_ssd1306_reset_line(false);
    EXPECT_EQ(transfer(0xA7, false), -1) << "held in reset";
    sim_ssd1306_reset_line(true);

    const SimOledState after = sim_ssd1306_state();
    EXPECT_EQ(after.refused, 7u);
    ASSERT_EQ(after.faults.size(), 7u);
    EXPECT_NE(after.faults[0].find("mode 3"), std::string::npos) << after.faults[0];
    EXPECT_NE(after.faults[1].find("500000 Hz"), std::string::npos) << after.faults[1];
    EXPECT_TRUE(after.commands.empty());
    EXPECT_EQ(after.ram, before.ram);

    // A plain one-byte write at the right settings is the same byte on the bus.
    dc_line = true;
    const uint8_t b = 0x3C;
    EXPECT_EQ(board_write(fd, &b, 1), 1);
    EXPECT_EQ(sim_ssd1306_state().data_bytes, 1u);
}

TEST_F(SimSsd1306Test, ResetRestoresTheRegistersAndStartsANewRecord) {
    initialise();
    commands({0x20, 0x00, 0xA7, 0x81, 0x10, 0x48});
    data({0x99});
    sim_ssd1306_reset_line(false);
    SimOledState s = sim_ssd1306_state();
    EXPECT_TRUE(s.in_reset);
    EXPECT_EQ(lit_count(sim_ssd1306_picture(s)), 0);
    sim_ssd1306_reset_line(true);
    s = sim_ssd1306_state();
    EXPECT_FALSE(s.display_on);
    EXPECT_FALSE(s.inverse);
    EXPECT_FALSE(s.charge_pump);
    EXPECT_FALSE(s.segment_remap);
    EXPECT_FALSE(s.com_reversed);
    EXPECT_EQ(s.contrast, 0x7F);
    EXPECT_EQ(s.addressing, SIM_OLED_PAGE);
    EXPECT_EQ(s.start_line, 0);
    EXPECT_EQ(s.page, 0);
    EXPECT_EQ(s.column, 0);
    EXPECT_EQ(s.ram[7][0], 0x99) << "written after the clear, at page 7; a reset keeps the RAM";
    EXPECT_TRUE(s.commands.empty());
    EXPECT_EQ(s.data_bytes, 0u);
    EXPECT_EQ(s.resets, 2u);

    // The record is bounded; what does not fit is counted.
    commands(Bytes(SIM_OLED_MAX_COMMANDS + 10, 0xE3));
    s = sim_ssd1306_state();
    EXPECT_EQ(s.commands.size(), SIM_OLED_MAX_COMMANDS);
    EXPECT_EQ(s.commands_dropped, 10u);
}

} // namespace
