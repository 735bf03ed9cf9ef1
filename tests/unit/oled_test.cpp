// The OLED panel driver against the panel controller model, its D/C and reset lines on the
// digital I/O model, as on the board.
#include "display/font_6x8.h"
#include "display/font_8x16.h"
#include "display/oled.h"

#include "core/log.h"
#include "io/dido.h"
#include "platform/board.h"
#include "sim/bus/spidev.h"
#include "sim/chips/dido.h"
#include "sim/chips/ssd1306.h"
#include "sim/seam/devices.h"
#include "temp_root.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int PANEL_RESET_LINE = 3;
constexpr int PANEL_DC_LINE = 5;

bool panel_dc_level() {
    return sim_dido_control_level(PANEL_DC_LINE) != 0;
}
void follow_reset_line(int index, uint32_t level) {
    if (index == PANEL_RESET_LINE) sim_ssd1306_reset_line(level != 0);
}

Bytes glyph_6x8(char ch) {
    const uint8_t *g = oled_font_6x8[static_cast<uint8_t>(ch) - OLED_FONT_6X8_FIRST];
    return {g, g + OLED_FONT_6X8_WIDTH};
}
Bytes glyph_8x16(char ch) {
    const uint8_t *g = oled_font_8x16[static_cast<uint8_t>(ch) - OLED_FONT_8X16_FIRST];
    return {g, g + 2 * OLED_FONT_8X16_WIDTH};
}

class OledTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_devices_reset();
        sim_dido_install();
        sim_dido_on_control(follow_reset_line);
        sim_ssd1306_install(OLED_DEVICE_PATH, panel_dc_level);
    }
    void TearDown() override {
        if (fd > 0) board_close(fd);
        while (dido_device_state().use_count > 0)
            dido_close();
        sim_devices_reset();
    }

    void open_panel() {
        log_capture_begin();
        fd = oled_open();
        log_capture_end();
        ASSERT_GT(fd, 0);
        sim_ssd1306_clear_log();
    }
    // `count` RAM bytes of a page from a column on.
    static Bytes ram(uint8_t page, uint8_t column, size_t count) {
        const SimOledState s = sim_ssd1306_state();
        return {s.ram[page].begin() + column, s.ram[page].begin() + column + count};
    }
    // An 8 x 16 glyph as it lies in RAM: its upper page, then its lower page.
    static Bytes ram_8x16(uint8_t page, uint8_t column) {
        Bytes upper = ram(page, column, OLED_FONT_8X16_WIDTH);
        const Bytes lower = ram(static_cast<uint8_t>(page + 1), column, OLED_FONT_8X16_WIDTH);
        upper.insert(upper.end(), lower.begin(), lower.end());
        return upper;
    }
    static uint64_t dc_drives() { return sim_dido_state().controls[PANEL_DC_LINE].drives; }

    TempRoot root;
    int fd = -1;
};

TEST_F(OledTest, OpenResetsSetsUpAndBlanksThePanel) {
    log_capture_begin();
    fd = oled_open();
    const std::string out = log_capture_end().out;
    ASSERT_GT(fd, 0);
    EXPECT_EQ(out, "spi mode: 0\nbits per word: 8\nmax speed: 1000000 Hz (1000 KHz)\n");

    const SimSpiSettings spi = sim_spidev_settings(OLED_DEVICE_PATH);
    EXPECT_EQ(spi.mode, SPI_MODE_0);
    EXPECT_EQ(spi.bits_per_word, 8);
    EXPECT_EQ(spi.max_speed_hz, 1000000u);

    const SimOledState s = sim_ssd1306_state();
    EXPECT_TRUE(s.faults.empty()) << s.faults.front();
    EXPECT_EQ(s.resets, 1u);
    EXPECT_GE(s.last_reset_low_us, 3000u);
    const std::vector<SimDidoDrive> &reset = sim_dido_state().controls[PANEL_RESET_LINE].history;
    ASSERT_EQ(reset.size(), 2u);
    EXPECT_EQ(reset[0].level, 0u);
    EXPECT_EQ(reset[1].level, 1u);

    // The 29 set-up commands, then each page's position before its 128 blank columns.
    Bytes expected = {0xAE, 0x00, 0x10, 0x40, 0xB0, 0x81, 0xFF, 0xA1, 0xC8, 0xA6,
                      0xA8, 0x3F, 0xD3, 0x00, 0xD5, 0x80, 0xD9, 0xF1, 0xDA, 0x12,
                      0xDB, 0x40, 0x20, 0x02, 0x8D, 0x14, 0xA4, 0xA6, 0xAF};
    ASSERT_EQ(expected.size(), size_t{OLED_INIT_COMMAND_COUNT});
    for (uint8_t page = 0; page < 8; ++page)
        expected.insert(expected.end(), {static_cast<uint8_t>(0xB0 + page), 0x00, 0x10});
    EXPECT_EQ(s.commands, expected);
    EXPECT_EQ(s.data_bytes, 1024u);
    EXPECT_EQ(dc_drives(), expected.size() + 1024) << "the D/C line is driven before every byte";
    EXPECT_TRUE(s.display_on);
    EXPECT_TRUE(s.charge_pump);
    EXPECT_EQ(s.addressing, SIM_OLED_PAGE);
    EXPECT_EQ(s.contrast, 0xFF);
}

TEST_F(OledTest, ClearBlanksWhatWasDrawn) {
    open_panel();
    oled_draw_text(fd, 0, 0, "####################", OLED_FONT_8X16);
    oled_draw_text(fd, 0, 6, "########################", OLED_FONT_6X8);
    oled_clear(fd);
    const SimOledState s = sim_ssd1306_state();
    for (const auto &page : s.ram)
        EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(OledTest, APanelThatCannotBeOpenedIsNotOpenAndGetsNoBytes) {
    sim_devices_reset();
    sim_dido_install();
    log_capture_begin();
    fd = oled_open();
    EXPECT_EQ(log_capture_end().out, "can't open device");
    EXPECT_EQ(fd, -1);

    const uint64_t before = dc_drives();
    oled_draw_text(fd, 0, 0, "Tarvo", OLED_FONT_8X16);
    oled_draw_number(fd, 0, 4, 12, OLED_FONT_6X8);
    oled_clear(fd);
    oled_display_on(fd);
    EXPECT_EQ(dc_drives(), before);
    oled_write_data(1, 0xFF);
    EXPECT_EQ(dc_drives(), before);
}

TEST_F(OledTest, AFailedSettingGivesNotOpenAndTheDescriptorBack) {
    sim_devices_reset();
    sim_dido_install();
    std::ofstream(root.path() + OLED_DEVICE_PATH).put('\0'); // a plain file answers no SPI request
    // The open takes the digital I/O device for the reset line: held first, it cannot take the
    // probe's number.
    dido_open();
    const int probe = board_open(OLED_DEVICE_PATH, O_RDWR);
    ASSERT_GT(probe, 0);
    board_close(probe);

    log_capture_begin();
    fd = oled_open();
    EXPECT_EQ(log_capture_end().out, "can't set spi mode");
    EXPECT_EQ(fd, -1);
    const int next = board_open(OLED_DEVICE_PATH, O_RDWR);
    EXPECT_EQ(next, probe) << "the descriptor of the failed open was closed";
    board_close(next);
}

TEST_F(OledTest, PositioningSendsPageThenColumnNibbles) {
    open_panel();
    struct Case {
        uint8_t column, page;
        Bytes commands;
    };
    for (const Case &c : {Case{200, 3, {0xB3, 0x1C, 0x08}}, Case{0, 0, {0xB0, 0x10, 0x00}},
                          Case{127, 7, {0xB7, 0x17, 0x0F}}, Case{0x5A, 1, {0xB1, 0x15, 0x0A}}}) {
        sim_ssd1306_clear_log();
        oled_set_position(fd, c.column, c.page);
        EXPECT_EQ(sim_ssd1306_state().commands, c.commands) << int(c.column) << "," << int(c.page);
    }
    oled_set_position(fd, 37, 5);
    oled_write_data(fd, 0x5A);
    EXPECT_EQ(ram(5, 37, 1), Bytes{0x5A});
}

TEST_F(OledTest, GivenGlyphsLandInTheirColumnsAndPages) {
    open_panel();
    struct Case6 {
        char ch;
        Bytes glyph;
    };
    for (const Case6 &c :
         {Case6{' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, Case6{'!', {0x00, 0x00, 0x00, 0x2F, 0x00, 0x00}},
          Case6{'0', {0x00, 0x3E, 0x51, 0x49, 0x45, 0x3E}}, Case6{'A', {0x00, 0x7C, 0x12, 0x11, 0x12, 0x7C}},
          Case6{'{', {0x14, 0x14, 0x14, 0x14, 0x14, 0x14}}}) {
        oled_draw_char(fd, 50, 6, '#', OLED_FONT_6X8); // so that a blank glyph shows too
        oled_draw_char(fd, 50, 6, c.ch, OLED_FONT_6X8);
        EXPECT_EQ(ram(6, 50, 6), c.glyph) << c.ch;
    }
    struct Case16 {
        char ch;
        Bytes glyph;
    };
    for (const Case16 &c : {Case16{'A',
                                   {0x00, 0x00, 0xC0, 0x38, 0xE0, 0x00, 0x00, 0x00, 0x20, 0x3C, 0x23, 0x02,
                                    0x02, 0x27, 0x38, 0x20}},
                            Case16{'T',
                                   {0x18, 0x08, 0x08, 0xF8, 0x08, 0x08, 0x18, 0x00, 0x00, 0x00, 0x20, 0x3F,
                                    0x20, 0x00, 0x00, 0x00}},
                            Case16{'0',
                                   {0x00, 0xE0, 0x10, 0x08, 0x08, 0x10, 0xE0, 0x00, 0x00, 0x0F, 0x10, 0x20,
                                    0x20, 0x10, 0x0F, 0x00}}}) {
        oled_draw_char(fd, 64, 2, c.ch, OLED_FONT_8X16);
        EXPECT_EQ(ram_8x16(2, 64), c.glyph) << c.ch;
    }
}

TEST_F(OledTest, EveryByteIsOneDcDriveAndOneTransfer) {
    open_panel();
    const uint64_t drives = dc_drives();
    oled_draw_char(fd, 16, 0, 'T', OLED_FONT_8X16);
    const SimDidoState d = sim_dido_state();
    ASSERT_EQ(d.controls[PANEL_DC_LINE].drives, drives + 22);
    std::vector<uint32_t> levels;
    const auto &history = d.controls[PANEL_DC_LINE].history;
    for (size_t i = history.size() - 22; i < history.size(); ++i)
        levels.push_back(history[i].level);
    std::vector<uint32_t> expected = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(levels, expected);
    const SimOledState s = sim_ssd1306_state();
    EXPECT_EQ(s.commands, (Bytes{0xB0, 0x11, 0x00, 0xB1, 0x11, 0x00}));
    EXPECT_EQ(s.data_bytes, 1024u + 16);
}

TEST_F(OledTest, NumbersHaveFiveDigitsASignAndATrailingSpace) {
    open_panel();
    oled_draw_text(fd, 0, 0, "#######################", OLED_FONT_6X8);
    oled_draw_number(fd, 0, 0, -42, OLED_FONT_6X8);
    // "-" at 0, the digits 0 0 0 4 2 at 6..30, the space at 36.
    Bytes expected;
    for (char ch : std::string("-00042 "))
        for (uint8_t b : glyph_6x8(ch))
            expected.push_back(b);
    EXPECT_EQ(ram(0, 0, 42), expected);
    EXPECT_EQ(ram(0, 42, 6), glyph_6x8('#')) << "nothing past the space";

    oled_draw_number(fd, 8, 4, 12345, OLED_FONT_8X16);
    const std::string digits = "12345 ";
    for (size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(ram_8x16(4, static_cast<uint8_t>(8 + 8 * i)), glyph_8x16(digits[i])) << i;

    // The most negative value has a magnitude too; its first "digit" is code 12, drawn blank.
    oled_draw_number(fd, 0, 2, INT32_MIN, OLED_FONT_6X8);
    expected.clear();
    for (char ch : std::string("-\x0c"
                               "3648 "))
        for (uint8_t b : ch == '\x0c' ? Bytes(6, 0) : glyph_6x8(ch))
            expected.push_back(b);
    EXPECT_EQ(ram(2, 0, 42), expected);
}

TEST_F(OledTest, CharactersOutsideAFontDrawBlank) {
    open_panel();
    for (char ch : {'\x01', '\x1f', '|', '}', '~', '\x7f', '\x80', '\xff'}) {
        oled_draw_char(fd, 12, 1, '#', OLED_FONT_6X8);
        const uint64_t data = sim_ssd1306_state().data_bytes;
        oled_draw_char(fd, 12, 1, ch, OLED_FONT_6X8);
        EXPECT_EQ(ram(1, 12, 6), Bytes(6, 0)) << int(static_cast<uint8_t>(ch));
        EXPECT_EQ(sim_ssd1306_state().data_bytes, data + 6);
    }
    for (char ch : {'\x01', '\x1f', '\x7f', '\x80', '\xc8', '\xff'}) {
        oled_draw_char(fd, 40, 4, '#', OLED_FONT_8X16);
        const uint64_t data = sim_ssd1306_state().data_bytes;
        oled_draw_char(fd, 40, 4, ch, OLED_FONT_8X16);
        EXPECT_EQ(ram_8x16(4, 40), Bytes(16, 0)) << int(static_cast<uint8_t>(ch));
        EXPECT_EQ(sim_ssd1306_state().data_bytes, data + 16);
    }
    // The codes the 8 x 16 font has beyond the 6 x 8 one are drawn.
    oled_draw_char(fd, 40, 4, '~', OLED_FONT_8X16);
    EXPECT_EQ(ram_8x16(4, 40), glyph_8x16('~'));
}

TEST_F(OledTest, WrappedTextContinuesOnTheNextLine) {
    open_panel();
    // Sixteen 8 x 16 characters fill a line; the seventeenth starts the next one, two pages down.
    const std::string text = "ABCDEFGHIJKLMNOPQ";
    oled_draw_text(fd, 0, 0, text.c_str(), OLED_FONT_8X16);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(ram_8x16(0, static_cast<uint8_t>(8 * i)), glyph_8x16(text[i])) << i;
    EXPECT_EQ(ram_8x16(2, 0), glyph_8x16('Q'));
    EXPECT_EQ(ram(4, 0, 8), Bytes(8, 0));

    // The 6 x 8 font: from column 120 the second character starts at 126, the third at column 0
    // of the next page.
    oled_draw_text(fd, 120, 5, "XYZ", OLED_FONT_6X8);
    EXPECT_EQ(ram(5, 120, 6), glyph_6x8('X'));
    const Bytes y = glyph_6x8('Y');
    EXPECT_EQ(ram(5, 126, 2), Bytes(y.begin(), y.begin() + 2));
    EXPECT_EQ(ram(6, 0, 6), glyph_6x8('Z'));

    // One character past column 120 moves to column 0 of the next line in either font.
    oled_draw_char(fd, 121, 4, 'W', OLED_FONT_8X16);
    EXPECT_EQ(ram_8x16(6, 0), glyph_8x16('W'));
    oled_draw_char(fd, 125, 6, 'M', OLED_FONT_6X8);
    EXPECT_EQ(ram(7, 0, 6), glyph_6x8('M'));
}

TEST_F(OledTest, AnotherFontSelectorDrawsNothing) {
    open_panel();
    const uint64_t drives = dc_drives();
    oled_draw_text(fd, 0, 0, "Tarvo", 3);
    EXPECT_EQ(dc_drives(), drives);
    EXPECT_TRUE(sim_ssd1306_state().commands.empty());

    oled_draw_char(fd, 10, 1, 'T', 3);
    EXPECT_EQ(sim_ssd1306_state().commands, (Bytes{0xB1, 0x10, 0x0A}));
    sim_ssd1306_clear_log();
    oled_draw_number(fd, 10, 1, -5, 0);
    EXPECT_EQ(sim_ssd1306_state().commands, (Bytes{0xB1, 0x10, 0x0A}));
    EXPECT_EQ(sim_ssd1306_state().data_bytes, 1024u);
}

TEST_F(OledTest, DisplayOnAndOff) {
    open_panel();
    oled_display_off(fd);
    SimOledState s = sim_ssd1306_state();
    EXPECT_EQ(s.commands, (Bytes{0x8D, 0x10, 0xAE}));
    EXPECT_FALSE(s.display_on);
    EXPECT_FALSE(s.charge_pump);
    sim_ssd1306_clear_log();
    oled_display_on(fd);
    s = sim_ssd1306_state();
    EXPECT_EQ(s.commands, (Bytes{0x8D, 0x14, 0xAF}));
    EXPECT_TRUE(s.display_on);
    EXPECT_TRUE(s.charge_pump);
}

// Each code has a glyph of its own, and only the space is blank: no glyph was left out or pasted
// twice. The 6 x 8 glyphs keep their first column as the space between characters.
TEST(OledFonts, EveryCodeHasItsOwnGlyph) {
    // Keyed by strings of the glyphs' bytes: GCC 12 at -O3 reports a false stringop-overread inside the
    // <=> of vector<uint8_t>, where a pragma here cannot reach it.
    std::set<std::string> seen;
    for (int g = 0; g < OLED_FONT_6X8_GLYPHS; ++g) {
        const Bytes glyph(oled_font_6x8[g], oled_font_6x8[g] + OLED_FONT_6X8_WIDTH);
        const char ch = static_cast<char>(OLED_FONT_6X8_FIRST + g);
        EXPECT_EQ(std::count(glyph.begin(), glyph.end(), 0) == 6, ch == ' ') << ch;
        EXPECT_TRUE(seen.emplace(glyph.begin(), glyph.end()).second) << ch;
        if (ch != '{') {
            EXPECT_EQ(glyph[0], 0) << ch;
        }
    }
    seen.clear();
    for (int g = 0; g < OLED_FONT_8X16_GLYPHS; ++g) {
        const Bytes glyph(oled_font_8x16[g], oled_font_8x16[g] + 2 * OLED_FONT_8X16_WIDTH);
        const char ch = static_cast<char>(OLED_FONT_8X16_FIRST + g);
        EXPECT_EQ(std::count(glyph.begin(), glyph.end(), 0) == 16, ch == ' ') << ch;
        EXPECT_TRUE(seen.emplace(glyph.begin(), glyph.end()).second) << ch;
    }
}

} // namespace
