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

// Makes every transfer fail (as a converter on a broken bus would), or work again.
void sim_adc_set_failing(bool failing);

SimAdcState sim_adc_state();
