// Model of the three-phase metering IC (ADE7878 family) behind spidev: its register file, the SPI
// frames of its register accesses, and RMS, power, energy, angle and period registers produced from
// mains values set for the plant (ade7878_plant.h).
#pragma once

#include "sim/plant/ade7878_plant.h"
#include "sim/chips/traffic_log.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One register access the IC took: its place among all accesses since install, the resets
// (hardware and software) before it, the register, the frame's width, the value written or
// answered, and the clock it ran at.
struct SimMeterAccess {
    uint64_t n;
    uint32_t resets;
    uint16_t address;
    uint8_t bits;
    uint32_t value;
    uint32_t speed_hz;
};

struct SimMeterRegister {
    uint16_t address;
    const char *name; // the data sheet's name
    uint8_t bits;     // the width of its frame
    uint32_t value;
};

struct SimMeterState {
    bool held_in_reset; // the reset line is low
    bool running;       // Run holds 1: the DSP measures and accumulates
    bool failing;       // every transfer fails with EIO
    uint32_t hardware_resets, software_resets;
    SimLog<SimMeterAccess, 4096> writes; // every write frame, in order
    SimLog<SimMeterAccess, 256> reads;
    SimFaultLog faults; // refused frames and accesses the IC cannot take as meant
};

// Serves `path` (e.g. "/dev/spidev0.0") with a freshly reset IC measuring `mains`, which must pass
// sim_mains_check.
void sim_ade7878_install(const char *path, const SimMains &mains);

// A pulse on the reset pin: the IC starts again from its reset state.
void sim_ade7878_reset();
// The level of the reset line: low holds the IC in reset (it answers nothing and takes no write);
// the rising edge starts it from its reset state.
void sim_ade7878_reset_line(bool high);

// Sets the plant's mains values; false (and `why`) when sim_mains_check refuses them.
bool sim_ade7878_set_mains(const SimMains &mains, std::string &why);
SimMains sim_ade7878_mains();

// Makes every transfer fail, as an IC on a broken bus would, or work again.
void sim_ade7878_set_failing(bool failing);

SimMeterState sim_ade7878_state();
// The register file, in address order, with the energies accumulated up to now.
std::vector<SimMeterRegister> sim_ade7878_registers();
// One register by name (e.g. "AVRMS") or address (e.g. "0x43C1" or "17345"); false if none.
bool sim_ade7878_register(const std::string &key, SimMeterRegister &out);

// The clock energies accumulate by, in nanoseconds; null restores the monotonic clock (for tests).
void sim_ade7878_set_clock(int64_t (*now_ns)());
