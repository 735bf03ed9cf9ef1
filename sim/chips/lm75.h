// Model of the board's temperature sensor: an LM75-style chip with a one-byte register pointer,
// register 0 the temperature (16-bit two's complement, 1/256 degC, high byte first), register 1
// the configuration.
#pragma once

#include <cstdint>
#include <vector>

// The temperatures the sensor is set to, in whole degrees within what its register holds.
constexpr double SIM_LM75_MIN_CELSIUS = -128;
constexpr double SIM_LM75_MAX_CELSIUS = 127;

struct SimTemperatureState {
    double celsius;
    bool answering;                           // false: the chip does not acknowledge
    uint8_t configuration[2];                 // the bytes last written to register 1
    std::vector<std::vector<uint8_t>> writes; // every write transaction, in order
};

// Puts the sensor on `bus` (an installed i2c bus path) at `address`.
void sim_lm75_install(const char *bus, uint16_t address, double celsius);

void sim_lm75_set(double celsius, bool answering);
SimTemperatureState sim_lm75_state();
