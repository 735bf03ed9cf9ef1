// Bytes over SPI into the panel controller model, each with its D/C level, and the picture made.
#include "platform/board.h"
#include "sim/chips/ssd1306.h"
#include "sim/seam/devices.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/spi/spidev.h>

namespace {

bool dc = false;
bool dc_level() {
    return dc;
}

} // namespace

// Pairs of bytes: a control byte (bit 0 the D/C level, bit 1 a reset pulse first) and the byte sent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sim_devices_reset();
    sim_ssd1306_install("/dev/spidev0.1", dc_level);
    const int fd = board_open("/dev/spidev0.1", O_RDWR);
    if (fd <= 0) __builtin_trap();
    uint32_t speed = SIM_OLED_SPEED_HZ;
    board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
    for (size_t i = 0; i + 1 < size; i += 2) {
        if (data[i] & 2) sim_ssd1306_reset();
        dc = data[i] & 1;
        uint8_t byte = data[i + 1];
        spi_ioc_transfer t = {};
        t.tx_buf = reinterpret_cast<uintptr_t>(&byte);
        t.len = 1;
        board_ioctl(fd, SPI_IOC_MESSAGE(1), &t);
    }
    const SimOledState state = sim_ssd1306_state();
    const SimOledPicture picture = sim_ssd1306_picture(state);
    if (state.commands.size() > SIM_OLED_MAX_COMMANDS || state.page > 7 || state.column > 127)
        __builtin_trap();
    volatile uint8_t sink = picture[picture.size() - 1];
    (void)sink;
    board_close(fd);
    return 0;
}
