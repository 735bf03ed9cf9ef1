// The request engine for function codes 1, 2, 3, 4, 5, 6, 15 and 16, and its RTU layer.
#include "modbus/engine.h"

#include "core/crc16.h"
#include "core/regmap.h"
#include "modbus/request_touch.h"
#include "modbus/service_function.h"
#include "platform/board.h"

#include <cstring>

static_assert(RTU_RESPONSE_MAX >= SERVICE_RESPONSE_MAX + 2 && RTU_RESPONSE_MAX >= MODBUS_RESPONSE_MAX + 2);

namespace {

// Unit, function, starting address and quantity (or value).
constexpr uint16_t REQUEST_HEADER_LENGTH = 6;
// Functions 15 and 16 (multiple coils and registers) add the byte count before their data.
constexpr uint16_t WRITE_DATA_OFFSET = 7;
constexpr uint16_t COIL_ON = 0xFF00;

using BitGet = uint16_t (*)(uint16_t, AddressMode);
using RegisterGet = uint16_t (*)(uint16_t, AddressMode);

uint16_t be16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint16_t read_bits(const ModbusTouch &touch, uint8_t *response, BitGet get) {
    const auto count = static_cast<uint8_t>((touch.count + 7) / 8);
    response[2] = count;
    std::memset(response + 3, 0, count);
    for (uint16_t i = 0; i < touch.count; ++i)
        response[3 + i / 8] |= static_cast<uint8_t>(get(modbus_touch_address(touch, i), INDEX) << (i % 8));
    return static_cast<uint16_t>(3 + count);
}

uint16_t read_registers(const ModbusTouch &touch, uint8_t *response, RegisterGet get) {
    response[2] = static_cast<uint8_t>(2 * touch.count);
    uint8_t *out = response + 3;
    for (uint16_t i = 0; i < touch.count; ++i, out += 2) {
        const uint16_t value = get(modbus_touch_address(touch, i), INDEX);
        out[0] = static_cast<uint8_t>(value >> 8);
        out[1] = static_cast<uint8_t>(value);
    }
    return static_cast<uint16_t>(3 + 2 * touch.count);
}

void write_coils(const ModbusTouch &touch, const uint8_t *data) {
    for (uint32_t i = 0; i < touch.count; ++i)
        coil_put(modbus_touch_address(touch, i),
                 static_cast<uint16_t>((unsigned{data[i / 8]} >> (i % 8)) & 1u), INDEX);
}

void write_registers(const ModbusTouch &touch, const uint8_t *data) {
    for (uint32_t i = 0; i < touch.count; ++i)
        holding_put(modbus_touch_address(touch, i), be16(data + 2 * i), INDEX);
}

} // namespace

namespace {

uint16_t serve(const ModbusTouch &touch, const uint8_t *request, uint8_t *response) {
    const uint8_t function = request[1];
    RegmapLock lock(regmap_mutex());
    uint16_t result = REQUEST_HEADER_LENGTH;
    switch (function) {
    case FC_READ_COILS:
        result = read_bits(touch, response, coil_get);
        break;
    case FC_READ_DISCRETE_INPUTS:
        result = read_bits(touch, response, discrete_get);
        break;
    case FC_READ_HOLDING_REGISTERS:
        result = read_registers(touch, response, holding_get);
        break;
    case FC_READ_INPUT_REGISTERS:
        result = read_registers(touch, response, input_get);
        break;
    case FC_WRITE_SINGLE_COIL:
        coil_put(touch.start, be16(request + 4) == COIL_ON ? 1 : 0, INDEX);
        break;
    case FC_WRITE_SINGLE_REGISTER:
        holding_put(touch.start, be16(request + 4), INDEX);
        break;
    case FC_WRITE_MULTIPLE_COILS:
        write_coils(touch, request + WRITE_DATA_OFFSET);
        break;
    default: // FC_WRITE_MULTIPLE_REGISTERS: a served touch has no other code
        write_registers(touch, request + WRITE_DATA_OFFSET);
        break;
    }
    // Reads answer with the unit and the code; writes echo the first six request bytes.
    std::memcpy(response, request, function <= FC_READ_INPUT_REGISTERS ? 2 : REQUEST_HEADER_LENGTH);
    return result;
}

} // namespace

uint16_t modbus_respond(const uint8_t *request, uint8_t *response, uint16_t length) {
    const ModbusTouch touch = modbus_request_touch(request, length);
    const uint16_t result = touch.served ? serve(touch, request, response) : 0;
    if (touch.writes) board_trace_modbus_write(request, length, result != 0, 0);
    return result;
}

uint16_t rtu_respond(const uint8_t *frame, uint8_t *response, uint16_t length) {
    constexpr uint16_t CRC_LENGTH = 2;
    if (frame == nullptr || length < CRC_LENGTH + 2) return 0;
    const auto request_length = static_cast<uint16_t>(length - CRC_LENGTH);
    const bool service = frame[1] == SERVICE_FUNCTION;
    const uint16_t n = service ? service_respond(frame, response, request_length)
                               : modbus_respond(frame, response, request_length);
    if (service && service_changes_calibration(frame, request_length))
        board_trace_modbus_write(frame, request_length, n != 0, 0);
    if (n == 0) return 0;
    const uint16_t crc = crc16_modbus(response, n);
    response[n] = static_cast<uint8_t>(crc >> 8);
    response[n + 1] = static_cast<uint8_t>(crc);
    return static_cast<uint16_t>(n + CRC_LENGTH);
}
