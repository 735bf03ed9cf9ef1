// The LED driver model behind i2c-dev: a register pointer, then data bytes into consecutive registers.
#include "sim/chips/lp5036.h"

#include "sim/bus/i2cdev.h"

#include <cerrno>
#include <mutex>

namespace {

constexpr size_t MAX_RECORDED_WRITES = 1024;
constexpr uint8_t LAST_REGISTER = 0x38; // the reset register ends the LP5036 map

std::mutex state_mutex;
SimLedDriverState state;
uint8_t pointer = 0;

int lp5036_write(void *, const uint8_t *data, size_t count) {
    std::lock_guard lock(state_mutex);
    if (count == 0) return 0;
    pointer = data[0];
    for (size_t i = 1; i < count; ++i, ++pointer) {
        if (pointer > LAST_REGISTER) return -EIO; // the chip does not acknowledge past its map
        state.registers[pointer] = data[i];
        if (state.writes.size() < MAX_RECORDED_WRITES) state.writes.push_back({pointer, data[i]});
    }
    return static_cast<int>(count);
}

int lp5036_read(void *, uint8_t *data, size_t count) {
    std::lock_guard lock(state_mutex);
    for (size_t i = 0; i < count; ++i, ++pointer)
        data[i] = pointer <= LAST_REGISTER ? state.registers[pointer] : 0;
    return static_cast<int>(count);
}

} // namespace

void sim_lp5036_install(const char *bus, uint16_t address) {
    {
        std::lock_guard lock(state_mutex);
        state = {};
        pointer = 0;
    }
    sim_i2c_attach(bus, address, {nullptr, lp5036_write, lp5036_read});
}

SimLedDriverState sim_lp5036_state() {
    std::lock_guard lock(state_mutex);
    return state;
}
