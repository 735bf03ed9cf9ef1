// The Linux spidev interface on the simulated board: each /dev/spidevB.C path serves one chip model.
// The device keeps mode, bits per word and maximum speed as spidev does; every chip-select frame of
// an SPI_IOC_MESSAGE (or a plain read or write) is handed to the chip whole.
#pragma once

#include <cstddef>
#include <cstdint>

struct SimSpiSettings {
    uint8_t mode;          // SPI_MODE_0..3 (and any flag bits written with the mode)
    uint8_t bits_per_word; // 8 until set
    uint32_t max_speed_hz; // 0 until set
};

// One transfer with its effective word size and speed (the device's when the transfer gave 0).
// With more than 8 bits per word, buffers hold words in the CPU's byte order, as spidev gives them.
struct SimSpiTransfer {
    const uint8_t *tx; // null: zeros are shifted out
    uint8_t *rx;       // null: what the chip answers is dropped
    uint32_t len;
    uint32_t speed_hz;
    uint8_t bits_per_word;
    uint16_t delay_usecs;
};

struct SimSpiChip {
    void *context;
    // The transfers of one chip-select frame, in order; 0, or a negative errno to fail the request.
    int (*frame)(void *context, const SimSpiSettings &device, const SimSpiTransfer *transfers, size_t count);
};

// Serves `path` (e.g. "/dev/spidev0.0") with `chip`. The path text must outlive the process.
void sim_spidev_install(const char *path, SimSpiChip chip);

// The device's current settings, for tests.
SimSpiSettings sim_spidev_settings(const char *path);
