// The metering IC on /dev/spidev0.0: opening it and its six register accesses, each one full-duplex
// SPI transfer. The bottom of the metering chain: it calls nothing above it.
#pragma once

#include <cstdint>

constexpr const char *METER_DEVICE_PATH = "/dev/spidev0.0";
constexpr uint8_t METER_SPI_MODE = 3; // clock idle high, data taken on the second edge
constexpr uint8_t METER_SPI_BITS = 8;
constexpr uint32_t METER_SPI_MAX_SPEED_HZ = 800000; // reads and 8-bit writes run at it
constexpr uint16_t METER_RUN = 0xE228;

// The clock of the 16-bit and 32-bit writes.
extern const uint32_t meter_write_speed_hz;

// The metering IC's descriptor; 0 or less means not open. Set on the main thread at bring-up, before
// any other thread exists; no transfer goes to any other descriptor.
extern int meter_fd;

// Register reads: the value the IC returned, or 0 when the transfer fails or fd is not the device
// that meter_fd holds.
uint8_t meter_read8(int fd, uint16_t address);
uint16_t meter_read16(int fd, uint16_t address);
uint32_t meter_read32(int fd, uint16_t address);

// Register writes; nothing is sent to a descriptor that is not the device meter_fd holds.
void meter_write8(int fd, uint16_t address, uint8_t value);
void meter_write16(int fd, uint16_t address, uint16_t value);
void meter_write32(int fd, uint16_t address, uint32_t value);

// Opens and configures /dev/spidev0.0 and makes it meter_fd: the descriptor, or -1 (meter_fd then 0)
// with the refused step's message.
int meter_spi_open();
