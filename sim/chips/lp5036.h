// Model of the LP5036 LED driver: a register file written as (register, value) pairs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct SimLedDriverState {
    std::array<uint8_t, 0x40> registers;
    std::vector<std::array<uint8_t, 2>> writes; // every register write, in order
};

void sim_lp5036_install(const char *bus, uint16_t address);
SimLedDriverState sim_lp5036_state();
