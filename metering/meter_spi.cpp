// Register accesses of the metering IC over spidev and the device's opening.
#include "metering/meter_spi.h"

#include "core/log.h"
#include "platform/board.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/spi/spidev.h>

const uint32_t meter_write_speed_hz = 1000000;
int meter_fd = 0;

namespace {

constexpr uint8_t FRAME_READ = 0x01;
constexpr uint8_t FRAME_WRITE = 0x00;
constexpr uint32_t HEADER_LENGTH = 3; // read or write byte, address high, address low
constexpr uint32_t FRAME_MAX = HEADER_LENGTH + 4;

// One access as one full-duplex transfer. The receive buffer is cleared first and again when the
// transfer fails, so a failed read yields 0 rather than an earlier frame's bytes.
void transfer(int fd, const uint8_t *tx, uint8_t *rx, uint32_t length, uint32_t speed_hz) {
    std::memset(rx, 0, length);
    if (fd <= 0 || fd != meter_fd) return;
    spi_ioc_transfer t;
    std::memset(&t, 0, sizeof t);
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<uintptr_t>(rx);
    t.len = length;
    t.speed_hz = speed_hz;
    t.bits_per_word = METER_SPI_BITS;
    if (board_ioctl(fd, SPI_IOC_MESSAGE(1), &t) < 0) std::memset(rx, 0, length);
}

// A read of `bytes` bytes (1, 2 or 4) at the device's own speed: the value, most significant byte first.
uint32_t read_register(int fd, uint16_t address, uint32_t bytes) {
    const uint8_t tx[FRAME_MAX] = {FRAME_READ, static_cast<uint8_t>(address >> 8),
                                   static_cast<uint8_t>(address)};
    uint8_t rx[FRAME_MAX];
    transfer(fd, tx, rx, HEADER_LENGTH + bytes, 0);
    uint32_t value = 0;
    for (uint32_t i = HEADER_LENGTH; i < HEADER_LENGTH + bytes; ++i)
        value = value << 8 | rx[i];
    return value;
}

void write_register(int fd, uint16_t address, uint32_t value, uint32_t bytes, uint32_t speed_hz) {
    uint8_t tx[FRAME_MAX] = {FRAME_WRITE, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    for (uint32_t i = 0; i < bytes; ++i)
        tx[HEADER_LENGTH + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    uint8_t rx[FRAME_MAX];
    transfer(fd, tx, rx, HEADER_LENGTH + bytes, speed_hz);
}

// A setting the device refused: its message, and the descriptor goes, since nothing will use it.
int refuse(int fd, const char *message) {
    log_text(message);
    board_close(fd);
    return -1;
}

} // namespace

uint8_t meter_read8(int fd, uint16_t address) {
    return static_cast<uint8_t>(read_register(fd, address, 1));
}

uint16_t meter_read16(int fd, uint16_t address) {
    return static_cast<uint16_t>(read_register(fd, address, 2));
}

uint32_t meter_read32(int fd, uint16_t address) {
    return read_register(fd, address, 4);
}

void meter_write8(int fd, uint16_t address, uint8_t value) {
    write_register(fd, address, value, 1, 0);
}

void meter_write16(int fd, uint16_t address, uint16_t value) {
    write_register(fd, address, value, 2, meter_write_speed_hz);
}

void meter_write32(int fd, uint16_t address, uint32_t value) {
    write_register(fd, address, value, 4, meter_write_speed_hz);
}

int meter_spi_open() {
    meter_fd = 0;
    const int fd = board_open(METER_DEVICE_PATH, O_RDWR);
    if (fd <= 0) {
        log_text("can't open device");
        return -1;
    }
    uint8_t mode = METER_SPI_MODE, bits = METER_SPI_BITS;
    uint32_t speed = METER_SPI_MAX_SPEED_HZ;
    if (board_ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0) return refuse(fd, "can't set spi mode");
    if (board_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) return refuse(fd, "can't set bits per word");
    if (board_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) return refuse(fd, "can't set max speed hz");
    meter_fd = fd;
    return fd;
}
