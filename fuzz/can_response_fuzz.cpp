// Arbitrary frame sequences fed to the collection of an expansion module's response, which is then
// checked and applied to the register map.
//
// Input: one byte choosing the row (below 0xF0: a row of the poll table; otherwise the next eight
// bytes make the row: node, function, local index, remote address, count, 16-bit values high byte
// first), then records of one byte for the read's length (below 0xE0: a whole 16-byte read;
// otherwise -1..30) and the 16 bytes of the frame.
#include "can/can_response.h"
#include "core/crc16.h"
#include "core/regmap.h"

#include <cstring>

namespace {

uint16_t u16_at(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    alignas(8) static uint8_t fram[FRAM_SIZE];
    static const bool bound = (regmap_bind(fram), true);
    (void)bound;
    if (size < 1) return 0;

    CanPollItem row = can_poll_table[data[0] % can_poll_table.size()];
    size_t at = 1;
    if (data[0] >= 0xF0 && size >= 9) {
        row = {data[1], data[2], u16_at(data + 3), u16_at(data + 5), u16_at(data + 7)};
        at = 9;
    }

    CanCollection collection = {};
    constexpr size_t RECORD = 1 + sizeof(can_frame);
    for (; at + RECORD <= size; at += RECORD) {
        const uint8_t selector = data[at];
        const ssize_t read_length = selector < 0xE0 ? 16 : static_cast<ssize_t>(selector - 0xE0) - 1;
        can_frame frame;
        std::memcpy(&frame, data + at + 1, sizeof frame);
        const CanCollectStep step = can_collect_frame(collection, frame, read_length);
        if (collection.length > CAN_BUFFER_SIZE || collection.frames > CAN_MAX_RESPONSE_FRAMES + 1)
            __builtin_trap();
        if (step == CAN_COLLECT_END) break;
    }

    const int applied = can_finish_response(row, collection);
    if (applied == 1 &&
        (collection.refused || collection.length < 2 || crc16_modbus(can_rx_buffer, collection.length) != 0))
        __builtin_trap(); // applied what it should have refused
    return 0;
}
