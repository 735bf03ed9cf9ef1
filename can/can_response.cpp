// Collecting, checking and applying the response of an expansion module.
#include "can/can_response.h"

#include "core/crc16.h"
#include "core/regmap.h"

#include <cstring>

uint8_t can_rx_buffer[CAN_BUFFER_SIZE];

CanCollectStep can_collect_frame(CanCollection &collection, const can_frame &frame, ssize_t read_length) {
    if (read_length <= 0) return CAN_COLLECT_END;
    if (read_length != sizeof frame || frame.can_dlc > CAN_SEGMENT_SIZE) return CAN_COLLECT_SKIP;
    if (frame.can_id == CAN_RESPONSE_FIRST_ID)
        collection.length = 0; // a first segment always starts the response again
    else if (frame.can_id != CAN_RESPONSE_NEXT_ID)
        return CAN_COLLECT_SKIP;
    // Restarts count too, so a module cannot keep the board collecting for ever.
    if (collection.length + frame.can_dlc > CAN_BUFFER_SIZE ||
        ++collection.frames > CAN_MAX_RESPONSE_FRAMES) {
        collection.refused = true;
        return CAN_COLLECT_END;
    }
    std::memcpy(can_rx_buffer + collection.length, frame.data, frame.can_dlc);
    collection.length = static_cast<uint16_t>(collection.length + frame.can_dlc);
    return frame.can_dlc < CAN_SEGMENT_SIZE ? CAN_COLLECT_END : CAN_COLLECT_NEXT;
}

int can_finish_response(const CanPollItem &row, const CanCollection &collection) {
    if (collection.refused || collection.length < 2) return 0;
    if (crc16_modbus(can_rx_buffer, collection.length) != 0) return 0;
    return can_apply_response(row, std::span<const uint8_t>(can_rx_buffer, collection.length - 2u));
}

int can_apply_response(const CanPollItem &row, std::span<const uint8_t> values) {
    const CanCodeKind kind = can_code_kind(row.function_code);
    void (*put)(uint16_t, uint16_t, AddressMode);
    if (row.function_code == 1)
        put = coil_put;
    else if (row.function_code == 2)
        put = discrete_put;
    else if (row.function_code == 4)
        put = input_put;
    else if (kind == CanCodeKind::READ_REGISTERS)
        put = holding_put;
    else
        return 1; // a write's answer only confirms it
    const bool bits = kind == CanCodeKind::READ_BITS;
    if (values.size() < (bits ? can_packed_bits_size(row.count) : 2u * row.count)) return 0;

    // The row's values appear together to a master.
    RegmapLock lock(regmap_mutex());
    uint16_t index;
    for (uint32_t i = 0; i < row.count && can_local_index(row, i, index); ++i) {
        const uint16_t value = bits ? static_cast<uint16_t>((unsigned{values[i / 8]} >> (i % 8)) & 1u)
                                    : static_cast<uint16_t>(values[2 * i] << 8 | values[2 * i + 1]);
        put(index, value, INDEX);
    }
    return 1;
}
