// The request engine for function codes 1, 2, 3, 4, 5, 6, 15 and 16, and its RTU layer.
#include "modbus/engine.h"

#include "core/crc16.h"
#include "core/regmap.h"
#include "modbus/service_function.h"

#include <algorithm>
#include <cstring>

static_assert(RTU_RESPONSE_MAX >= SERVICE_RESPONSE_MAX + 2 && RTU_RESPONSE_MAX >= MODBUS_RESPONSE_MAX + 2);

namespace {

// Unit, function, starting address and quantity (or value): what every served code needs.
constexpr uint16_t REQUEST_HEADER_LENGTH = 6;
// Functions 15 and 16 (multiple coils and registers) add the byte count before their data.
constexpr uint16_t WRITE_DATA_OFFSET = 7;
constexpr uint16_t COIL_ON = 0xFF00;
constexpr uint16_t COIL_OFF = 0x0000;

using BitGet = uint16_t (*)(uint16_t, AddressMode);
using RegisterGet = uint16_t (*)(uint16_t, AddressMode);

uint16_t be16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint16_t read_bits(const uint8_t *request, uint8_t *response, BitGet get) {
    const uint16_t start = be16(request + 2);
    const uint16_t quantity = std::min(be16(request + 4), MAX_READ_BITS);
    const auto count = static_cast<uint8_t>((quantity + 7) / 8);
    response[2] = count;
    std::memset(response + 3, 0, count);
    for (uint16_t i = 0; i < quantity; ++i)
        response[3 + i / 8] |= static_cast<uint8_t>(get(static_cast<uint16_t>(start + i), INDEX) << (i % 8));
    return static_cast<uint16_t>(3 + count);
}

uint16_t read_registers(const uint8_t *request, uint8_t *response, RegisterGet get) {
    const uint16_t start = be16(request + 2);
    const uint16_t quantity = std::min(be16(request + 4), MAX_READ_REGISTERS);
    response[2] = static_cast<uint8_t>(2 * quantity);
    uint8_t *out = response + 3;
    for (uint16_t i = 0; i < quantity; ++i, out += 2) {
        const uint16_t value = get(static_cast<uint16_t>(start + i), INDEX);
        out[0] = static_cast<uint8_t>(value >> 8);
        out[1] = static_cast<uint8_t>(value);
    }
    return static_cast<uint16_t>(3 + 2 * quantity);
}

uint16_t write_coil(const uint8_t *request) {
    const uint16_t value = be16(request + 4);
    if (value != COIL_ON && value != COIL_OFF) return 0;
    coil_put(be16(request + 2), value == COIL_ON ? 1 : 0, INDEX);
    return REQUEST_HEADER_LENGTH;
}

uint16_t write_register(const uint8_t *request) {
    holding_put(be16(request + 2), be16(request + 4), INDEX);
    return REQUEST_HEADER_LENGTH;
}

// The byte count is not examined, but the data the quantity claims must all have been received.
uint16_t write_coils(const uint8_t *request, uint16_t length) {
    const uint16_t start = be16(request + 2);
    const uint16_t quantity = be16(request + 4);
    if (length < WRITE_DATA_OFFSET + (quantity + 7u) / 8) return 0;
    const uint8_t *data = request + WRITE_DATA_OFFSET;
    for (uint32_t i = 0; i < quantity; ++i)
        coil_put(static_cast<uint16_t>(start + i),
                 static_cast<uint16_t>((unsigned{data[i / 8]} >> (i % 8)) & 1u), INDEX);
    return REQUEST_HEADER_LENGTH;
}

uint16_t write_registers(const uint8_t *request, uint16_t length) {
    const uint16_t start = be16(request + 2);
    const uint16_t quantity = be16(request + 4);
    if (length < WRITE_DATA_OFFSET + 2u * quantity) return 0;
    const uint8_t *data = request + WRITE_DATA_OFFSET;
    for (uint32_t i = 0; i < quantity; ++i)
        holding_put(static_cast<uint16_t>(start + i), be16(data + 2 * i), INDEX);
    return REQUEST_HEADER_LENGTH;
}

} // namespace

uint16_t modbus_respond(const uint8_t *request, uint8_t *response, uint16_t length) {
    if (request == nullptr || length < REQUEST_HEADER_LENGTH) return 0;
    const uint8_t function = request[1];
    RegmapLock lock(regmap_mutex());
    uint16_t result;
    switch (function) {
    case FC_READ_COILS:
        result = read_bits(request, response, coil_get);
        break;
    case FC_READ_DISCRETE_INPUTS:
        result = read_bits(request, response, discrete_get);
        break;
    case FC_READ_HOLDING_REGISTERS:
        result = read_registers(request, response, holding_get);
        break;
    case FC_READ_INPUT_REGISTERS:
        result = read_registers(request, response, input_get);
        break;
    case FC_WRITE_SINGLE_COIL:
        result = write_coil(request);
        break;
    case FC_WRITE_SINGLE_REGISTER:
        result = write_register(request);
        break;
    case FC_WRITE_MULTIPLE_COILS:
        result = write_coils(request, length);
        break;
    case FC_WRITE_MULTIPLE_REGISTERS:
        result = write_registers(request, length);
        break;
    default:
        return 0;
    }
    if (result == 0) return 0;
    // Reads answer with the unit and the code; writes echo the first six request bytes.
    std::memcpy(response, request, function <= FC_READ_INPUT_REGISTERS ? 2 : REQUEST_HEADER_LENGTH);
    return result;
}

uint16_t rtu_respond(const uint8_t *frame, uint8_t *response, uint16_t length) {
    constexpr uint16_t CRC_LENGTH = 2;
    if (frame == nullptr || length < CRC_LENGTH + 2) return 0;
    const uint16_t n = frame[1] == SERVICE_FUNCTION
                           ? service_respond(frame, response, static_cast<uint16_t>(length - CRC_LENGTH))
                           : modbus_respond(frame, response, static_cast<uint16_t>(length - CRC_LENGTH));
    if (n == 0) return 0;
    const uint16_t crc = crc16_modbus(response, n);
    response[n] = static_cast<uint8_t>(crc >> 8);
    response[n + 1] = static_cast<uint8_t>(crc);
    return static_cast<uint16_t>(n + CRC_LENGTH);
}
