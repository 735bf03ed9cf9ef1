// What a request will read or write in the register map: its table and its wire addresses, cut and
// wrapped exactly as the engine serves them. The engine walks these addresses, and the secure
// port's rights gate judges them, so the two can never disagree about a request.
#pragma once

#include <cstdint>

enum class ModbusTable : uint8_t { none, coils, discrete_inputs, input_registers, holding_registers };

// The addresses are start, start + 1, ... (count of them), modulo 65536: a range that runs past
// 65535 goes on at 0. Reads are cut to MAX_READ_BITS or MAX_READ_REGISTERS first.
struct ModbusTouch {
    bool served; // the engine answers it; false: no response, nothing read or written
    bool writes;
    ModbusTable table;
    uint16_t start;
    uint16_t count;
};

// The touch of one request (unit identifier, then the PDU; length bytes). A request the engine does
// not serve (too short, an unknown function, a bad coil value, data missing) touches nothing; its
// table and writes still say what it would have reached, for a code the engine knows.
ModbusTouch modbus_request_touch(const uint8_t *request, uint16_t length);

// The i-th address of a touch (i < count), with the 16-bit wrap.
inline uint16_t modbus_touch_address(const ModbusTouch &touch, uint32_t i) {
    return static_cast<uint16_t>(touch.start + i);
}

// Whether any address of the touch lies in the index range [first, first + length) of its table.
bool modbus_touch_meets(const ModbusTouch &touch, uint32_t first, uint32_t length);
