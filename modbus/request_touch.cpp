// The tables and addresses a request reaches, as the engine serves it.
#include "modbus/request_touch.h"

#include "modbus/engine.h"

#include <algorithm>

namespace {

// Unit, function, starting address and quantity (or value).
constexpr uint16_t REQUEST_HEADER_LENGTH = 6;
// Functions 15 and 16 add the byte count before their data.
constexpr uint16_t WRITE_DATA_OFFSET = 7;
constexpr uint16_t COIL_ON = 0xFF00;
constexpr uint16_t COIL_OFF = 0x0000;
constexpr uint32_t ADDRESS_SPACE = 65536;

uint16_t be16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

struct Shape {
    ModbusTable table;
    bool writes;
};

Shape shape_of(uint8_t function) {
    switch (function) {
    case FC_READ_COILS:
        return {ModbusTable::coils, false};
    case FC_READ_DISCRETE_INPUTS:
        return {ModbusTable::discrete_inputs, false};
    case FC_READ_HOLDING_REGISTERS:
        return {ModbusTable::holding_registers, false};
    case FC_READ_INPUT_REGISTERS:
        return {ModbusTable::input_registers, false};
    case FC_WRITE_SINGLE_COIL:
    case FC_WRITE_MULTIPLE_COILS:
        return {ModbusTable::coils, true};
    case FC_WRITE_SINGLE_REGISTER:
    case FC_WRITE_MULTIPLE_REGISTERS:
        return {ModbusTable::holding_registers, true};
    default:
        return {ModbusTable::none, false};
    }
}

} // namespace

ModbusTouch modbus_request_touch(const uint8_t *request, uint16_t length) {
    if (request == nullptr || length < 2) return {false, false, ModbusTable::none, 0, 0};
    const uint8_t function = request[1];
    const Shape shape = shape_of(function);
    ModbusTouch touch = {false, shape.writes, shape.table, 0, 0};
    if (shape.table == ModbusTable::none || length < REQUEST_HEADER_LENGTH) return touch;
    const uint16_t start = be16(request + 2);
    const uint16_t field = be16(request + 4); // quantity, or the value of a single write
    uint16_t count;
    switch (function) {
    case FC_READ_COILS:
    case FC_READ_DISCRETE_INPUTS:
        count = std::min(field, MAX_READ_BITS);
        break;
    case FC_READ_HOLDING_REGISTERS:
    case FC_READ_INPUT_REGISTERS:
        count = std::min(field, MAX_READ_REGISTERS);
        break;
    case FC_WRITE_SINGLE_COIL:
        if (field != COIL_ON && field != COIL_OFF) return touch;
        count = 1;
        break;
    case FC_WRITE_SINGLE_REGISTER:
        count = 1;
        break;
    case FC_WRITE_MULTIPLE_COILS:
        // The byte count is not examined, but the data the quantity claims must all be there.
        if (length < WRITE_DATA_OFFSET + (field + 7u) / 8) return touch;
        count = field;
        break;
    default: // FC_WRITE_MULTIPLE_REGISTERS
        if (length < WRITE_DATA_OFFSET + 2u * field) return touch;
        count = field;
        break;
    }
    touch.served = true;
    touch.start = start;
    touch.count = count;
    return touch;
}

bool modbus_touch_meets(const ModbusTouch &touch, uint32_t first, uint32_t length) {
    if (touch.count == 0 || length == 0) return false;
    const auto overlaps = [](uint32_t a, uint32_t a_end, uint32_t b, uint32_t b_end) {
        return a < b_end && b < a_end;
    };
    const uint32_t end = uint32_t{touch.start} + touch.count;
    if (end <= ADDRESS_SPACE) return overlaps(touch.start, end, first, first + length);
    // The range wraps: [start, 65536) and [0, end - 65536).
    return overlaps(touch.start, ADDRESS_SPACE, first, first + length) ||
           overlaps(0, end - ADDRESS_SPACE, first, first + length);
}
