// Model of the board's 8-channel SPI analog converter: each 16-bit word carries a control byte
// (start bit, channel code, single-ended, no power-down) and is answered, during the next word,
// with the count of the channel it named.
#pragma once

#include "sim/chips/traffic_log.h"

#include <array>
#include <cstdint>
#include <string>

constexpr int SIM_ADC_CHANNELS = 8;
constexpr uint32_t SIM_ADC_SPEED_HZ = 600000; // the clock the board runs the converter at

// The input stage of each channel: the loop current flows through a shunt whose voltage an
// amplifier brings to the converter, which measures it against its reference over its 16-bit
// range. The stage gives 168.9375 mV per mA with -0.75 mV of offset, so 4 mA converts to 10800,
// 12 mA to 32424 and 20 mA to 54048; from about 24.25 mA up the converter reads its full scale.
constexpr double SIM_ADC_STAGE_MILLIVOLTS_PER_MILLIAMP = 168.9375;
constexpr double SIM_ADC_STAGE_OFFSET_MILLIVOLTS = -0.75;
constexpr double SIM_ADC_REFERENCE_MILLIVOLTS = 4096.0;
constexpr double SIM_ADC_COUNTS_PER_REFERENCE = 65536.0;
// The loop current of one count, in milliamps.
constexpr double sim_adc_milliamps_per_count() {
    return SIM_ADC_REFERENCE_MILLIVOLTS / SIM_ADC_COUNTS_PER_REFERENCE /
           SIM_ADC_STAGE_MILLIVOLTS_PER_MILLIAMP;
}

// A channel's own error on top of the stage above, as a real channel's resistor tolerance and
// amplifier offset give it: the gain is off by `gain_percent`, and `offset_millivolts` is added
// at the converter's input. Both 0 on a fresh converter.
struct SimAdcError {
    double gain_percent;
    double offset_millivolts;
};
constexpr double SIM_ADC_GAIN_ERROR_LIMIT_PERCENT = 20.0;
constexpr double SIM_ADC_OFFSET_ERROR_LIMIT_MILLIVOLTS = 100.0;

// One word the converter received and what it answered during it.
struct SimAdcWord {
    uint16_t tx;    // the word received
    uint16_t rx;    // the count clocked out during it (for the previous word's channel)
    int8_t channel; // the channel this word starts converting, -1 if it starts none
};

struct SimAdcState {
    std::array<uint16_t, SIM_ADC_CHANNELS> counts;      // what each channel converts to
    std::array<double, SIM_ADC_CHANNELS> milliamps;     // the loop current at each input
    std::array<SimAdcError, SIM_ADC_CHANNELS> errors;   // each channel's own error
    std::array<uint64_t, SIM_ADC_CHANNELS> conversions; // conversions started per channel
    SimLog<SimAdcWord, 256> words;                      // every word received
    SimFaultLog faults;                                 // refused frames and malformed words
    bool failing;                                       // true: every transfer fails with EIO
};

// Serves `path` (e.g. "/dev/spidev1.0") with a freshly powered converter whose channels all
// convert to `count`.
void sim_adc_install(const char *path, uint16_t count);

// Sets one channel (0..7) by what it converts to (the loop current becomes the one that converts
// to it), or by its loop current (mA), or changes its error (the loop current stays, so the count
// moves); other channels are left alone. False for a bad channel or an error beyond the limits.
bool sim_adc_set_count(int channel, uint16_t count);
bool sim_adc_set_milliamps(int channel, double milliamps);
bool sim_adc_set_error(int channel, const SimAdcError &error);
void sim_adc_set_counts(const std::array<uint16_t, SIM_ADC_CHANNELS> &counts);

// The count a loop current (mA) converts to through a channel with `error`, rounded and clamped
// to 0..65535; without `error`, through the stage alone.
uint16_t sim_adc_count_of_milliamps(double milliamps, const SimAdcError &error = {});
// The loop current (mA) that converts to `count` through a channel with `error`.
double sim_adc_milliamps_of_count(uint16_t count, const SimAdcError &error = {});

// Makes every transfer fail (as a converter on a broken bus would), or work again.
void sim_adc_set_failing(bool failing);

SimAdcState sim_adc_state();
