// The metering IC's view of the plant: the mains values a user sets, and what the IC's converters
// and DSP make of them through its gain and offset registers, at the IC's own scales.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The rms values that drive the inputs to full scale, read as SIM_METER_RMS_FULL_SCALE_COUNTS by the
// RMS registers.
constexpr double SIM_METER_FULL_SCALE_VOLTS = 311.17;
constexpr double SIM_METER_FULL_SCALE_AMPS = 14.141;
constexpr double SIM_MAINS_MIN_HZ = 45.0; // the line frequencies the IC measures
constexpr double SIM_MAINS_MAX_HZ = 66.0;

// The resolution of the measurement registers, from the same full scales: what one count of an RMS
// register is in volts or amperes, of a power register (WATT, VAR, VA, PMAX / 16 at full-scale
// inputs) in watts, and the clock the PERIOD register counts.
constexpr double SIM_METER_RMS_FULL_SCALE_COUNTS = 4191910.0; // an RMS register at a full-scale sine
// The power registers hold PMAX (the DSP's power at full-scale inputs) / 16 at full scale.
constexpr double SIM_METER_POWER_FULL_SCALE_COUNTS = 33516139.0 / 16.0;
constexpr double SIM_METER_PERIOD_CLOCK_HZ = 256000.0; // PERIOD and ANGLEx count this clock
constexpr double sim_meter_volts_per_count() {
    return SIM_METER_FULL_SCALE_VOLTS / SIM_METER_RMS_FULL_SCALE_COUNTS;
}
constexpr double sim_meter_amps_per_count() {
    return SIM_METER_FULL_SCALE_AMPS / SIM_METER_RMS_FULL_SCALE_COUNTS;
}
constexpr double sim_meter_watts_per_count() {
    return SIM_METER_FULL_SCALE_VOLTS * SIM_METER_FULL_SCALE_AMPS / SIM_METER_POWER_FULL_SCALE_COUNTS;
}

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

// The calibration registers that shape a measurement, as their 24-bit signed values.
struct SimMeterGains {
    struct Phase {
        int32_t igain, vgain, irmsos, vrmsos, vagain, wgain, wattos, vargain, varos;
    };
    std::array<Phase, 3> phases; // A, B, C
    int32_t nigain, nirmsos;
    size_t period_phase; // the phase whose zero crossings the period register times (MMODE)
};

// One phase as the IC measures it: its register words, and its powers in power-register counts
// before rounding, which drive the energy accumulation.
struct SimMeterPhaseReading {
    uint32_t irms, vrms, watt, var, va; // watt, var and va sign-extended to 32 bits
    uint16_t angle;                     // the voltage-to-current zero-crossing delay, in clocks
    double active, reactive, apparent;
};

struct SimMeterReading {
    std::array<SimMeterPhaseReading, 3> phases;
    uint32_t nirms;
    uint16_t period; // 0xFFFF without a voltage to time
};

// What the IC's measurement registers hold for these mains values and gains.
SimMeterReading sim_meter_measure(const SimMains &mains, const SimMeterGains &gains);
