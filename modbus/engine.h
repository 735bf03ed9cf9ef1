// The Modbus request engine: one request (unit identifier and PDU) in, its response out, against the
// register map. The engine itself sends no exception responses: a request is answered, answered with
// clamped values, or not answered at all. The one exception on the wire comes from the secure port's
// rights gate before the engine: tcp_stream answers a request outside the master's role with
// exception 01 (illegal function) on port 802.
#pragma once

#include <cstdint>

// The function codes the engine serves, and the board's own calibration function (RTU only).
constexpr uint8_t FC_READ_COILS = 0x01;
constexpr uint8_t FC_READ_DISCRETE_INPUTS = 0x02;
constexpr uint8_t FC_READ_HOLDING_REGISTERS = 0x03;
constexpr uint8_t FC_READ_INPUT_REGISTERS = 0x04;
constexpr uint8_t FC_WRITE_SINGLE_COIL = 0x05;
constexpr uint8_t FC_WRITE_SINGLE_REGISTER = 0x06;
constexpr uint8_t FC_WRITE_MULTIPLE_COILS = 0x0F;
constexpr uint8_t FC_WRITE_MULTIPLE_REGISTERS = 0x10;
constexpr uint8_t SERVICE_FUNCTION = 0x89;

// A read of bits is cut to what a one-byte byte count can carry (255 bytes); a read of registers
// to 127 registers.
constexpr uint16_t MAX_READ_BITS = 2040;
constexpr uint16_t MAX_READ_REGISTERS = 127;

// The longest response of modbus_respond: unit, function, byte count and 255 bytes of bits.
constexpr uint16_t MODBUS_RESPONSE_MAX = 3 + MAX_READ_BITS / 8;
// The longest reply of rtu_respond: the service function's calibration read (264 bytes) and the CRC.
constexpr uint16_t RTU_RESPONSE_MAX = 266;

// Answers the length bytes of request (unit identifier, then the PDU) into response, which has room
// for MODBUS_RESPONSE_MAX bytes and does not overlap the request. Nothing past length is read.
// Returns the response length; 0 means no response is to be sent (and nothing was written to the map).
// The whole request runs under the register map lock.
uint16_t modbus_respond(const uint8_t *request, uint8_t *response, uint16_t length);

// Answers an RTU frame of length bytes, its CRC included (already checked by the caller), into
// response (room for RTU_RESPONSE_MAX bytes): function 0x89 goes to the service function, every other
// code to modbus_respond, and the reply gets its CRC. Returns the reply length with the CRC, 0 for
// no response.
uint16_t rtu_respond(const uint8_t *frame, uint8_t *response, uint16_t length);
