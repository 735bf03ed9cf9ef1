// Model of the three-phase metering IC (ADE7878 family) behind spidev: its register file, the SPI
// frames of its register accesses, and RMS, power, energy, angle and period registers produced from
// mains values set for the plant.
#pragma once

#include "sim/chips/traffic_log.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The rms values that drive the inputs to full scale, read as 4191910 by the RMS registers.
constexpr double SIM_METER_FULL_SCALE_VOLTS = 311.17;
constexpr double SIM_METER_FULL_SCALE_AMPS = 14.141;
constexpr double SIM_MAINS_MIN_HZ = 45.0; // the line frequencies the IC measures
constexpr double SIM_MAINS_MAX_HZ = 66.0;

struct SimMainsPhase {
    double voltage;       // V rms
    double current;       // A rms
    double voltage_angle; // degrees
    double current_angle; // degrees; the current lags the voltage by voltage_angle - current_angle
};

struct SimMains {
    std::array<SimMainsPhase, 3> phases; // A, B, C
    double frequency;                    // Hz
};

// What the plant draws on one phase: W, var (positive when the current lags), VA, and W / VA.
struct SimPhasePower {
    double active, reactive, apparent, power_factor;
};

// Three phases at 0, 120 and 240 degrees with the currents in phase with their voltages.
SimMains sim_mains_balanced(double volts, double amps, double hz);
// Whether the IC can measure these values; if not, `why` says what is wrong.
bool sim_mains_check(const SimMains &mains, std::string &why);
SimPhasePower sim_mains_power(const SimMainsPhase &phase);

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
