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

// The front end of each channel: the loop current flows through a shunt, and the converter measures
// the voltage across it against its reference over its 16-bit range. With these values 4 mA
// converts to 10816 and 20 mA to 54080; from 24.24 mA up the converter reads its full scale.
constexpr double SIM_ADC_SHUNT_OHMS = 169.0;
constexpr double SIM_ADC_REFERENCE_VOLTS = 4.096;
constexpr double SIM_ADC_COUNTS_PER_REFERENCE = 65536.0;
// The loop current of one count, in milliamps.
constexpr double sim_adc_milliamps_per_count() {
    return SIM_ADC_REFERENCE_VOLTS / SIM_ADC_COUNTS_PER_REFERENCE / SIM_ADC_SHUNT_OHMS * 1000.0;
}

// One word the converter received and what it answered during it.
struct SimAdcWord {
    uint16_t tx;    // the word received
    uint16_t rx;    // the count clocked out during it (for the previous word's channel)
    int8_t channel; // the channel this word starts converting, -1 if it starts none
};

struct SimAdcState {
    std::array<uint16_t, SIM_ADC_CHANNELS> counts;      // what each channel converts to
    std::array<uint64_t, SIM_ADC_CHANNELS> conversions; // conversions started per channel
    SimLog<SimAdcWord, 256> words;                      // every word received
    SimFaultLog faults;                                 // refused frames and malformed words
    bool failing;                                       // true: every transfer fails with EIO
};

// Serves `path` (e.g. "/dev/spidev1.0") with a freshly powered converter whose channels all
// convert to `count`.
void sim_adc_install(const char *path, uint16_t count);

// Sets what one channel (0..7) converts to; other channels are left alone. False for a bad channel.
bool sim_adc_set_count(int channel, uint16_t count);
void sim_adc_set_counts(const std::array<uint16_t, SIM_ADC_CHANNELS> &counts);

// The count a loop current (mA) converts to, rounded and clamped to 0..65535.
uint16_t sim_adc_count_of_milliamps(double milliamps);
// The loop current (mA) that converts to `count`.
double sim_adc_milliamps_of_count(uint16_t count);

// Makes every transfer fail (as a converter on a broken bus would), or work again.
void sim_adc_set_failing(bool failing);

SimAdcState sim_adc_state();
