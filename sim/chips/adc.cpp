// The 8-channel analog converter model behind spidev.
#include "sim/chips/adc.h"

#include "sim/bus/spidev.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <linux/spi/spidev.h>
#include <mutex>

namespace {

constexpr uint8_t CONTROL_START = 0x80;
constexpr uint8_t CONTROL_MODE_MASK = 0x0F; // bit 3 unused, bit 2 single-ended, bits 1..0 power-down
constexpr uint8_t CONTROL_MODE = 0x04;      // single-ended, powered down between conversions

std::mutex state_mutex;
SimAdcState state;
int pending_channel = -1; // the channel the previous word named, answered during the next word

// The channel a control byte starts converting: the start bit, then the channel code with
// channel bit 0 in bit 6 and channel bits 2..1 in bits 5..4.
int channel_of(uint8_t control) {
    return ((control >> 6) & 1) | (((control >> 4) & 3) << 1);
}

// Checks one word's control byte and returns the channel it starts, or -1.
int decode(uint16_t word) {
    const auto control = static_cast<uint8_t>(word >> 8);
    if ((control & CONTROL_START) == 0) return -1; // no start bit: the word only clocks out data
    if ((control & CONTROL_MODE_MASK) != CONTROL_MODE) {
        sim_fault(state.faults,
                  "control byte 0x%02X: the converter is run single-ended, powered down between "
                  "conversions (low nibble 0100)",
                  static_cast<unsigned>(control));
        return -1;
    }
    if ((word & 0xFF) != 0)
        sim_fault(state.faults, "word 0x%04X: the byte after the control byte must be 0",
                  static_cast<unsigned>(word));
    return channel_of(control);
}

int adc_frame(void *, const SimSpiSettings &device, const SimSpiTransfer *transfers, size_t count) {
    std::lock_guard lock(state_mutex);
    if (state.failing) return -EIO;
    if (device.mode != SPI_MODE_0) {
        sim_fault(state.faults, "device in mode %u: the converter needs mode 0",
                  static_cast<unsigned>(device.mode));
        return -EINVAL;
    }
    if (count != 1) {
        sim_fault(state.faults, "%u transfers under one chip select: each word is a frame of its own",
                  static_cast<unsigned>(count));
        return -EINVAL;
    }
    const SimSpiTransfer &t = transfers[0];
    if (t.bits_per_word != 16) {
        sim_fault(state.faults, "transfer of %u bits per word: the converter takes 16-bit words",
                  static_cast<unsigned>(t.bits_per_word));
        return -EINVAL;
    }
    if (t.speed_hz != SIM_ADC_SPEED_HZ) {
        sim_fault(state.faults, "transfer at %u Hz: the converter is clocked at %u Hz", t.speed_hz,
                  SIM_ADC_SPEED_HZ);
        return -EINVAL;
    }
    if (t.len != 2) {
        sim_fault(state.faults, "transfer of %u bytes: each frame is one 16-bit word", t.len);
        return -EINVAL;
    }
    uint16_t tx = 0;
    if (t.tx != nullptr) std::memcpy(&tx, t.tx, sizeof tx);
    // decode gives -1 or a channel of the three channel bits, 0..7.
    const uint16_t rx = pending_channel < 0 ? 0 : state.counts[static_cast<size_t>(pending_channel)];
    if (t.rx != nullptr) std::memcpy(t.rx, &rx, sizeof rx);
    pending_channel = decode(tx);
    if (pending_channel >= 0) ++state.conversions[static_cast<size_t>(pending_channel)];
    sim_log_add(state.words, SimAdcWord{tx, rx, static_cast<int8_t>(pending_channel)});
    return 0;
}

} // namespace

void sim_adc_install(const char *path, uint16_t count) {
    {
        std::lock_guard lock(state_mutex);
        state = {};
        state.counts.fill(count);
        state.milliamps.fill(sim_adc_milliamps_of_count(count));
        pending_channel = -1;
    }
    sim_spidev_install(path, {nullptr, adc_frame});
}

bool sim_adc_set_count(int channel, uint16_t count) {
    if (channel < 0 || channel >= SIM_ADC_CHANNELS) return false;
    const auto c = static_cast<size_t>(channel); // checked above
    std::lock_guard lock(state_mutex);
    state.counts[c] = count;
    state.milliamps[c] = sim_adc_milliamps_of_count(count, state.errors[c]);
    return true;
}

bool sim_adc_set_milliamps(int channel, double milliamps) {
    if (channel < 0 || channel >= SIM_ADC_CHANNELS || !std::isfinite(milliamps)) return false;
    const auto c = static_cast<size_t>(channel); // checked above
    std::lock_guard lock(state_mutex);
    state.milliamps[c] = milliamps;
    state.counts[c] = sim_adc_count_of_milliamps(milliamps, state.errors[c]);
    return true;
}

bool sim_adc_set_error(int channel, const SimAdcError &error) {
    if (channel < 0 || channel >= SIM_ADC_CHANNELS ||
        !(std::fabs(error.gain_percent) <= SIM_ADC_GAIN_ERROR_LIMIT_PERCENT) ||
        !(std::fabs(error.offset_millivolts) <= SIM_ADC_OFFSET_ERROR_LIMIT_MILLIVOLTS))
        return false;
    const auto c = static_cast<size_t>(channel); // checked above
    std::lock_guard lock(state_mutex);
    state.errors[c] = error;
    state.counts[c] = sim_adc_count_of_milliamps(state.milliamps[c], error);
    return true;
}

void sim_adc_set_counts(const std::array<uint16_t, SIM_ADC_CHANNELS> &counts) {
    std::lock_guard lock(state_mutex); // all eight at once: no sampling meets half of them
    state.counts = counts;
    for (size_t c = 0; c < SIM_ADC_CHANNELS; ++c)
        state.milliamps[c] = sim_adc_milliamps_of_count(counts[c], state.errors[c]);
}

uint16_t sim_adc_count_of_milliamps(double milliamps, const SimAdcError &error) {
    const double millivolts =
        milliamps * SIM_ADC_STAGE_MILLIVOLTS_PER_MILLIAMP * (1 + error.gain_percent / 100) +
        SIM_ADC_STAGE_OFFSET_MILLIVOLTS + error.offset_millivolts;
    const double count = std::round(millivolts / SIM_ADC_REFERENCE_MILLIVOLTS * SIM_ADC_COUNTS_PER_REFERENCE);
    if (!(count > 0)) return 0; // NaN included
    return count >= 65535 ? 65535 : static_cast<uint16_t>(count);
}

double sim_adc_milliamps_of_count(uint16_t count, const SimAdcError &error) {
    const double millivolts = count / SIM_ADC_COUNTS_PER_REFERENCE * SIM_ADC_REFERENCE_MILLIVOLTS;
    return (millivolts - SIM_ADC_STAGE_OFFSET_MILLIVOLTS - error.offset_millivolts) /
           (SIM_ADC_STAGE_MILLIVOLTS_PER_MILLIAMP * (1 + error.gain_percent / 100));
}

void sim_adc_set_failing(bool failing) {
    std::lock_guard lock(state_mutex);
    state.failing = failing;
}

SimAdcState sim_adc_state() {
    std::lock_guard lock(state_mutex);
    return state;
}
