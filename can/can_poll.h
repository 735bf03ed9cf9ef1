// The expansion poll cycle: a fixed table of rows, each a Modbus-like request to one CAN expansion
// module, cut into frames with an acknowledgement after each full one, and the module's answer,
// pulled segment by segment, checked by its CRC and written into the register map.
#pragma once

#include "can/can_link.h"
#include "core/register_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct CanPollItem {
    uint8_t node;            // the module; the low byte of every identifier sent for the row
    uint8_t function_code;   // Modbus-like function of the request
    uint16_t local_index;    // zero-based index of the first bit or register in the board's table
    uint16_t remote_address; // address of the first bit or register in the module
    uint16_t count;          // number of bits or registers
};

// The zero-based index in its table of the register or bit with reference `reference`.
constexpr uint16_t can_table_index(uint16_t reference, uint16_t table_first) {
    return static_cast<uint16_t>(reference - table_first);
}

constexpr std::array<CanPollItem, 5> can_poll_table = {{
    // module 1's registers 0..3 into input registers 30201..30204
    {1, 4, can_table_index(REF_CAN_NODE1_INPUTS, REF_INPUT_FIRST), 0, 4},
    // holding registers 40201..40202 to module 1's registers 0..1
    {1, 16, can_table_index(REF_CAN_NODE1_HOLDING, REF_HOLDING_FIRST), 0, 2},
    // module 2's inputs 0..3 into discrete inputs 10001..10004
    {2, 2, can_table_index(REF_CAN_NODE2_INPUTS, REF_DISCRETE_FIRST), 0, 4},
    // coils 1..4 to module 2's coils 0..3
    {2, 15, can_table_index(REF_CAN_NODE2_COILS, REF_COIL_FIRST), 0, 4},
    // module 3's registers 0..7 into input registers 30209..30216
    {3, 4, can_table_index(REF_CAN_NODE3_INPUTS, REF_INPUT_FIRST), 0, 8},
}};

constexpr size_t CAN_BUFFER_SIZE = 256;
constexpr int CAN_SEGMENT_TIMEOUT_MS = 500;
constexpr int CAN_POLL_PAUSE_MS = 200;
constexpr size_t CAN_SEGMENT_SIZE = 8;

// The request being sent; used by the poll thread only.
extern uint8_t can_tx_buffer[CAN_BUFFER_SIZE];

enum class CanCodeKind { READ_BITS, READ_REGISTERS, WRITE_COILS, WRITE_REGISTERS, UNHANDLED };

// What a function code asks for. Codes 0x80..0x8F read registers like 3 and 4; codes 0x90..0x9F
// write them like 16.
constexpr CanCodeKind can_code_kind(uint8_t code) {
    if (code == 1 || code == 2) return CanCodeKind::READ_BITS;
    if (code == 3 || code == 4 || (code >> 4) == 0x8) return CanCodeKind::READ_REGISTERS;
    if (code == 15) return CanCodeKind::WRITE_COILS;
    if (code == 16 || (code >> 4) == 0x9) return CanCodeKind::WRITE_REGISTERS;
    return CanCodeKind::UNHANDLED;
}

// Bytes that `count` bits take packed eight to a byte.
constexpr size_t can_packed_bits_size(uint16_t count) {
    return (count + 7u) / 8u;
}

// The board's table index of a row's i-th value in `index`; false past 65535, where no table reaches.
constexpr bool can_local_index(const CanPollItem &row, uint32_t i, uint16_t &index) {
    const uint32_t at = row.local_index + i;
    index = static_cast<uint16_t>(at);
    return at <= 0xFFFF;
}

// Writes the request for a row into `out`, without CRC: its length (4 or more), or 0 for a function
// code that is not handled or a request that does not fit `out`.
size_t can_build_request(const CanPollItem &row, std::span<uint8_t> out);

// Builds the row's request with its CRC and sends it segment by segment. 1 when the whole request went
// out (or there was nothing to send); 0 when an acknowledgement did not come or no row is given.
int can_send_request(const CanPollItem *row);

// Collects the row's response from the module, checks it and applies it. 1 when a response with a
// correct CRC was applied, 0 otherwise.
int can_receive_response(const CanPollItem *row);

// Thread entry of the poll cycle; returns a null pointer once a stop is requested (core/stop.h).
void *can_poll_thread(void *);
