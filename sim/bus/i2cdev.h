// The Linux i2c-dev interface on the simulated board: /dev/i2c-N buses with chip models at their
// addresses, reached with I2C_SLAVE and read/write (or I2C_RDWR), as on the board.
#pragma once

#include <cstddef>
#include <cstdint>

struct SimI2cChip {
    void *context;
    // A write or read transaction addressed to the chip: the byte count, or a negative errno.
    int (*write)(void *context, const uint8_t *data, size_t count);
    int (*read)(void *context, uint8_t *data, size_t count);
};

// Registers the bus device `path` (e.g. "/dev/i2c-1"). The path text must outlive the process.
void sim_i2c_bus_install(const char *path);

// Puts a chip on an installed bus at a 7-bit address.
void sim_i2c_attach(const char *path, uint16_t address, SimI2cChip chip);

// The adapter settings last written with I2C_RETRIES and I2C_TIMEOUT (units of 10 ms), for tests.
struct SimI2cBusSettings {
    long retries;
    long timeout;
};
SimI2cBusSettings sim_i2c_bus_settings(const char *path);
