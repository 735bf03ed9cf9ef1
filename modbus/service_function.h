// Service function 0x89: the calibration tool's private function, offered on the serial ports.
// Group 0xA1 works on the analog-input calibration, group 0xF0 on the metering calibration and
// measurements. Every 32-bit word of its data is little-endian.
#pragma once

#include <cstdint>

constexpr uint16_t SERVICE_HEADER_LENGTH = 8;
// The longest answer: the header and the 256-byte analog calibration block.
constexpr uint16_t SERVICE_RESPONSE_MAX = 264;

constexpr uint8_t SERVICE_GROUP_AI = 0xA1;
constexpr uint8_t SERVICE_GROUP_METER = 0xF0;

constexpr uint8_t AI_CMD_SNAPSHOT = 1;
constexpr uint8_t AI_CMD_READ_CAL = 3;
constexpr uint8_t AI_CMD_WRITE_CAL = 4;
constexpr uint8_t AI_CMD_DEFAULTS = 5;

constexpr uint8_t METER_CMD_CLEAR = 0;
constexpr uint8_t METER_CMD_READ_RAW = 1;
constexpr uint8_t METER_CMD_READ_CAL = 3;
constexpr uint8_t METER_CMD_WRITE_CAL = 4;
constexpr uint8_t METER_CMD_RECALIBRATE = 5;
constexpr uint8_t METER_CMD_READ_VALUES = 16;

// The twenty metering calibration words a read or write carries, in frame order.
constexpr uint16_t METER_CAL_WORDS = 20;

// Answers the length bytes of a request of function 0x89 (the frame without its CRC) into response
// (room for SERVICE_RESPONSE_MAX bytes). Returns the response length without CRC, 0 for no response:
// an unknown group or command, a request shorter than its header, or a write shorter than its data
// (which then changes nothing).
uint16_t service_respond(const uint8_t *request, uint8_t *response, uint16_t length);

// Whether a request of function 0x89 (length bytes, no CRC) is a command that changes a calibration
// (a write, the defaults, a clear, a reload into the IC) rather than a read.
bool service_changes_calibration(const uint8_t *request, uint16_t length);
