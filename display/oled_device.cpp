// The panel's bytes on the bus, its set-up after the reset pulse, clearing and positioning.
#include "display/oled.h"

#include "core/log.h"
#include "core/pause.h"
#include "io/dido.h"
#include "platform/board.h"

#include <atomic>
#include <fcntl.h>
#include <linux/spi/spidev.h>

namespace {

constexpr long OLED_RESET_LOW_US = 3000;

// The controller's set-up, in the order it is sent.
constexpr uint8_t oled_init_commands[OLED_INIT_COMMAND_COUNT] = {
    0xAE,       // display off
    0x00, 0x10, // column start 0
    0x40,       // display start line 0
    0xB0,       // page 0
    0x81, 0xFF, // contrast 255
    0xA1,       // column 127 on segment 0
    0xC8,       // COM scan reversed
    0xA6,       // not inverted
    0xA8, 0x3F, // multiplex ratio 64
    0xD3, 0x00, // display offset 0
    0xD5, 0x80, // clock divide ratio and oscillator
    0xD9, 0xF1, // pre-charge period
    0xDA, 0x12, // COM pins configuration
    0xDB, 0x40, // VCOMH deselect level
    0x20, 0x02, // page addressing
    0x8D, 0x14, // charge pump on
    0xA4,       // display follows the RAM
    0xA6,       // not inverted
    0xAF,       // display on
};

// The descriptor oled_open handed out (0 or less: not open): bytes go to no other.
std::atomic<int> panel_fd{0};

// One byte with the D/C line at `dc`: 0 command, 1 data. The transfer's speed 0 means the
// device's maximum, set by oled_open.
void transfer(int fd, uint8_t byte, uint8_t dc) {
    if (fd <= 0 || fd != panel_fd.load(std::memory_order_relaxed)) return;
    spi_ioc_transfer t = {};
    uint8_t received = 0;
    dido_set_line(&oled_dc_line, dc);
    t.tx_buf = reinterpret_cast<uintptr_t>(&byte);
    t.rx_buf = reinterpret_cast<uintptr_t>(&received);
    t.len = 1;
    t.bits_per_word = 8;
    board_ioctl(fd, SPI_IOC_MESSAGE(1), &t);
}

// Prints `message`, closes what was opened and reports the panel as not open.
int give_up(int fd, const char *message) {
    log_text(message);
    if (fd > 0) board_close(fd);
    return -1;
}

} // namespace

void oled_write_command(int fd, uint8_t command) {
    transfer(fd, command, 0);
}

void oled_write_data(int fd, uint8_t data) {
    transfer(fd, data, 1);
}

int oled_open() {
    panel_fd.store(0, std::memory_order_relaxed);
    dido_open();
    dido_set_line(&oled_reset_line, 0);
    pause_us(OLED_RESET_LOW_US);
    dido_set_line(&oled_reset_line, 1);

    const int fd = board_open(OLED_DEVICE_PATH, O_RDWR);
    if (fd <= 0) return give_up(fd, "can't open device");
    uint8_t mode = SPI_MODE_0;
    if (board_ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0) return give_up(fd, "can't set spi mode");
    uint8_t bits = 8;
    if (board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) return give_up(fd, "can't set bits per word");
    uint32_t speed = OLED_SPI_SPEED_HZ;
    if (board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) return give_up(fd, "can't set max speed hz");
    log_out("spi mode: %d\n", mode);
    log_out("bits per word: %d\n", bits);
    log_out("max speed: %d Hz (%d KHz)\n", static_cast<int>(speed), static_cast<int>(speed / 1000));
    panel_fd.store(fd, std::memory_order_relaxed);

    for (uint8_t command : oled_init_commands)
        oled_write_command(fd, command);
    oled_clear(fd);
    return fd;
}

void oled_clear(int fd) {
    for (uint8_t page = 0; page < OLED_PAGES; ++page) {
        oled_write_command(fd, static_cast<uint8_t>(0xB0 + page));
        oled_write_command(fd, 0x00);
        oled_write_command(fd, 0x10);
        for (int column = 0; column < OLED_COLUMNS; ++column)
            oled_write_data(fd, 0x00);
    }
}

void oled_set_position(int fd, uint8_t column, uint8_t page) {
    oled_write_command(fd, static_cast<uint8_t>(0xB0 + page));
    oled_write_command(fd, static_cast<uint8_t>(0x10 | (column >> 4)));
    oled_write_command(fd, static_cast<uint8_t>(column & 0x0F));
}

void oled_display_on(int fd) {
    oled_write_command(fd, 0x8D);
    oled_write_command(fd, 0x14);
    oled_write_command(fd, 0xAF);
}

void oled_display_off(int fd) {
    oled_write_command(fd, 0x8D);
    oled_write_command(fd, 0x10);
    oled_write_command(fd, 0xAE);
}
