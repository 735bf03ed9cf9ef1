// The temperature sensor model behind i2c-dev.
#include "sim/chips/lm75.h"

#include "sim/bus/i2cdev.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

namespace {

constexpr size_t MAX_RECORDED_WRITES = 256;

std::mutex state_mutex;
SimTemperatureState state;
uint8_t pointer = 0;

int lm75_write(void *, const uint8_t *data, size_t count) {
    std::lock_guard lock(state_mutex);
    if (!state.answering) return -ENXIO;
    if (count == 0) return 0;
    if (state.writes.size() < MAX_RECORDED_WRITES) state.writes.emplace_back(data, data + count);
    pointer = data[0] & 0x03;
    if (pointer == 1 && count >= 2) {
        state.configuration[0] = data[1];
        state.configuration[1] = count >= 3 ? data[2] : 0;
    }
    return static_cast<int>(count);
}

int lm75_read(void *, uint8_t *data, size_t count) {
    std::lock_guard lock(state_mutex);
    if (!state.answering) return -ENXIO;
    uint8_t reg[2] = {};
    if (pointer == 0) {
        const double scaled = std::clamp(std::round(state.celsius * 256.0), -32768.0, 32767.0);
        const auto raw = static_cast<uint16_t>(static_cast<int16_t>(scaled));
        reg[0] = static_cast<uint8_t>(raw >> 8);
        reg[1] = static_cast<uint8_t>(raw);
    } else if (pointer == 1) {
        reg[0] = state.configuration[0];
        reg[1] = state.configuration[1];
    }
    for (size_t i = 0; i < count; ++i)
        data[i] = reg[i % 2];
    return static_cast<int>(count);
}

} // namespace

void sim_lm75_install(const char *bus, uint16_t address, double celsius) {
    {
        std::lock_guard lock(state_mutex);
        state = {celsius, true, {0, 0}, {}};
        pointer = 0;
    }
    sim_i2c_attach(bus, address, {nullptr, lm75_write, lm75_read});
}

void sim_lm75_set(double celsius, bool answering) {
    std::lock_guard lock(state_mutex);
    state.celsius = celsius;
    state.answering = answering;
}

SimTemperatureState sim_lm75_state() {
    std::lock_guard lock(state_mutex);
    return state;
}
