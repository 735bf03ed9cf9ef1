// The panel's picture as the control interface hands it out: PNG bytes that libpng reads back.
#include "platform/board.h"
#include "sim/chips/ssd1306.h"
#include "sim/control/assets/png.h"
#include "sim/seam/devices.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <png.h>
#include <vector>

namespace {

struct Decoded {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> grey;
};

// Reads a PNG file with libpng into 8-bit grey pixels; false when libpng refuses it.
bool decode(const std::string &png, Decoded &out) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    image.format = PNG_FORMAT_GRAY;
    out.width = image.width;
    out.height = image.height;
    out.grey.assign(PNG_IMAGE_SIZE(image), 0);
    return png_image_finish_read(&image, nullptr, out.grey.data(), 0, nullptr) != 0;
}

TEST(SimControlPng, GreyImageIsScaledAndReadsBack) {
    const uint8_t pixels[2 * 3] = {0, 255, 48, 151, 7, 0}; // 3 wide, 2 high
    const std::string png = control_png_grey(pixels, 3, 2, 4);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    Decoded d;
    ASSERT_TRUE(decode(png, d));
    EXPECT_EQ(d.width, 12u);
    EXPECT_EQ(d.height, 8u);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 12; ++x)
            ASSERT_EQ(d.grey[y * 12 + x], pixels[(y / 4) * 3 + x / 4]) << x << "," << y;

    for (uint32_t bad_scale : {0u, CONTROL_PNG_MAX_SCALE + 1})
        EXPECT_TRUE(control_png_grey(pixels, 3, 2, bad_scale).empty()) << bad_scale;
    EXPECT_TRUE(control_png_grey(pixels, 0, 2, 1).empty());
}

TEST(SimControlPng, PanelPictureShowsWhatTheRamHolds) {
    sim_devices_reset();
    sim_ssd1306_install("/dev/spidev0.1", [] { return true; }); // D/C high: every byte is data
    const int fd = board_open("/dev/spidev0.1", O_RDWR);
    ASSERT_GT(fd, 0);
    uint32_t speed = SIM_OLED_SPEED_HZ;
    ASSERT_EQ(board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    for (uint8_t b : {0x01, 0x80, 0xFF}) // columns 0..2 of page 0
        ASSERT_EQ(board_write(fd, &b, 1), 1);
    board_close(fd);
    sim_devices_reset();

    // Straight after power-up the display is off: a dark picture of the right size.
    SimOledState s = sim_ssd1306_state();
    Decoded dark;
    ASSERT_TRUE(
        decode(control_png_grey(sim_ssd1306_picture(s).data(), SIM_OLED_COLUMNS, SIM_OLED_ROWS, 4), dark));
    EXPECT_EQ(dark.width, 512u);
    EXPECT_EQ(dark.height, 256u);
    EXPECT_EQ(std::count(dark.grey.begin(), dark.grey.end(), 0), 512 * 256);

    // Switched on the way the board does it, the bits show at their pixels, each a 4 x 4 square.
    s.display_on = s.charge_pump = s.segment_remap = s.com_reversed = true;
    const SimOledPicture picture = sim_ssd1306_picture(s);
    Decoded lit;
    ASSERT_TRUE(decode(control_png_grey(picture.data(), SIM_OLED_COLUMNS, SIM_OLED_ROWS, 4), lit));
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 512; ++x)
            ASSERT_EQ(lit.grey[y * 512 + x], picture[(y / 4) * SIM_OLED_COLUMNS + x / 4]) << x << "," << y;
    auto on = [&](int x, int y) { return lit.grey[(y * 4 + 1) * 512 + x * 4 + 2] != 0; };
    EXPECT_TRUE(on(0, 0));
    EXPECT_FALSE(on(0, 1));
    EXPECT_TRUE(on(1, 7));
    for (int y = 0; y < 8; ++y)
        EXPECT_TRUE(on(2, y)) << y;
    EXPECT_EQ(std::count_if(lit.grey.begin(), lit.grey.end(), [](uint8_t g) { return g != 0; }), 10 * 16);
}

} // namespace
