// The metering IC's measurement of the plant: RMS, power, angle and period registers from the mains
// values, through the IC's gains and offsets, at the IC's full-scale codes and clock.
#include "sim/plant/ade7878_plant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

// The IC's scales, as its data sheet gives them.
constexpr double GAIN_ONE = 8388608.0; // 2^23: a gain register adds gain / 2^23 to 1
constexpr int64_t RMS_MAX = 0xFFFFFF, POWER_MIN = -0x800000, POWER_MAX = 0x7FFFFF;

// The calibration the board's firmware writes by default: at it, the front end's gains are undone
// and the registers read the plant at full scale exactly.
constexpr int32_t DEFAULT_CURRENT_GAIN = -4070686;
constexpr int32_t DEFAULT_VOLTAGE_GAIN = 307254;

double gain_factor(int32_t gain) {
    return 1.0 + gain / GAIN_ONE;
}

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

// An rms value with the IC's rms offset: rms^2 + 128 * offset under the root, in register counts.
double with_rms_offset(double value, double full_scale, int32_t offset) {
    if (offset == 0) return value;
    const double counts = value / full_scale * SIM_METER_RMS_FULL_SCALE_COUNTS;
    const double square = counts * counts + 128.0 * offset;
    return square <= 0 ? 0.0 : std::sqrt(square) / SIM_METER_RMS_FULL_SCALE_COUNTS * full_scale;
}

uint32_t rms_word(double value, double full_scale) {
    const double counts = value / full_scale * SIM_METER_RMS_FULL_SCALE_COUNTS;
    return static_cast<uint32_t>(std::clamp<int64_t>(std::llround(counts), 0, RMS_MAX));
}

uint32_t power_word(double counts) {
    const int64_t word = std::clamp<int64_t>(std::llround(counts), POWER_MIN, POWER_MAX);
    return static_cast<uint32_t>(static_cast<int32_t>(word)); // sign-extended to 32 bits
}

} // namespace

SimMains sim_mains_balanced(double volts, double amps, double hz) {
    SimMains mains{};
    double angle = 0; // phases A, B and C 120 degrees apart
    for (SimMainsPhase &phase : mains.phases) {
        phase = {volts, amps, angle, angle};
        angle += 120.0;
    }
    mains.frequency = hz;
    return mains;
}

bool sim_mains_check(const SimMains &mains, std::string &why) {
    constexpr const char *NAMES[] = {"a", "b", "c"};
    char text[160];
    if (!(mains.frequency >= SIM_MAINS_MIN_HZ && mains.frequency <= SIM_MAINS_MAX_HZ)) {
        snprintf(text, sizeof text, "the frequency must be from %g to %g Hz", SIM_MAINS_MIN_HZ,
                 SIM_MAINS_MAX_HZ);
        why = text;
        return false;
    }
    for (size_t k = 0; k < 3; ++k) {
        const SimMainsPhase &p = mains.phases[k];
        if (!(p.voltage >= 0 && p.voltage <= SIM_METER_FULL_SCALE_VOLTS)) {
            snprintf(text, sizeof text,
                     "phase %s: the voltage must be from 0 to %g V (the meter's full scale)", NAMES[k],
                     SIM_METER_FULL_SCALE_VOLTS);
        } else if (!(p.current >= 0 && p.current <= SIM_METER_FULL_SCALE_AMPS)) {
            snprintf(text, sizeof text,
                     "phase %s: the current must be from 0 to %g A (the meter's full scale)", NAMES[k],
                     SIM_METER_FULL_SCALE_AMPS);
        } else if (!(std::fabs(p.voltage_angle) <= 360 && std::fabs(p.current_angle) <= 360)) {
            snprintf(text, sizeof text, "phase %s: the angles must be from -360 to 360 degrees", NAMES[k]);
        } else {
            continue;
        }
        why = text;
        return false;
    }
    return true;
}

SimPhasePower sim_mains_power(const SimMainsPhase &phase) {
    const double apparent = phase.voltage * phase.current;
    const double lag = radians(phase.voltage_angle - phase.current_angle);
    const double active = apparent * std::cos(lag);
    return {active, apparent * std::sin(lag), apparent, apparent > 0 ? active / apparent : 0.0};
}

SimMeterReading sim_meter_measure(const SimMains &mains, const SimMeterGains &gains) {
    SimMeterReading out{};
    const double current_default = gain_factor(DEFAULT_CURRENT_GAIN);
    const double voltage_default = gain_factor(DEFAULT_VOLTAGE_GAIN);
    // Power-register counts per VA: full-scale voltage times full-scale current reads PMAX / 16.
    const double counts_per_va =
        SIM_METER_POWER_FULL_SCALE_COUNTS / (SIM_METER_FULL_SCALE_VOLTS * SIM_METER_FULL_SCALE_AMPS);
    const double hz = mains.frequency;
    double neutral_re = 0, neutral_im = 0;
    for (size_t k = 0; k < 3; ++k) {
        const SimMainsPhase &m = mains.phases[k];
        const SimMeterGains::Phase &g = gains.phases[k];
        SimMeterPhaseReading &r = out.phases[k];
        const double volts_in = m.voltage * gain_factor(g.vgain) / voltage_default;
        const double amps_in = m.current * gain_factor(g.igain) / current_default;
        const double volts = with_rms_offset(volts_in, SIM_METER_FULL_SCALE_VOLTS, g.vrmsos);
        const double amps = with_rms_offset(amps_in, SIM_METER_FULL_SCALE_AMPS, g.irmsos);
        r.vrms = rms_word(volts, SIM_METER_FULL_SCALE_VOLTS);
        r.irms = rms_word(amps, SIM_METER_FULL_SCALE_AMPS);

        const double lag = m.voltage_angle - m.current_angle;
        const double va = volts_in * amps_in;
        r.active = va * std::cos(radians(lag)) * gain_factor(g.wgain) * counts_per_va + g.wattos / 16.0;
        r.reactive = va * std::sin(radians(lag)) * gain_factor(g.vargain) * counts_per_va + g.varos / 16.0;
        r.apparent = volts * amps * gain_factor(g.vagain) * counts_per_va;
        r.watt = power_word(r.active);
        r.var = power_word(r.reactive);
        r.va = power_word(r.apparent);

        // The delay from the voltage's zero crossing to the current's, in period clocks.
        const double delay =
            std::fmod(std::fmod(lag, 360.0) + 360.0, 360.0) / 360.0 * SIM_METER_PERIOD_CLOCK_HZ / hz;
        r.angle = m.voltage > 0 && m.current > 0 ? static_cast<uint16_t>(std::lround(delay) & 0xFFFF) : 0;

        neutral_re += m.current * std::cos(radians(m.current_angle));
        neutral_im += m.current * std::sin(radians(m.current_angle));
    }
    const double neutral =
        with_rms_offset(std::hypot(neutral_re, neutral_im) * gain_factor(gains.nigain) / current_default,
                        SIM_METER_FULL_SCALE_AMPS, gains.nirmsos);
    out.nirms = rms_word(neutral, SIM_METER_FULL_SCALE_AMPS);

    // The period register counts the clock over one line cycle, less one, on the selected phase;
    // without a voltage there are no zero crossings.
    out.period = mains.phases[gains.period_phase].voltage > 0
                     ? static_cast<uint16_t>(
                           std::clamp<long>(std::lround(SIM_METER_PERIOD_CLOCK_HZ / hz) - 1, 0, 0xFFFE))
                     : 0xFFFF;
    return out;
}
