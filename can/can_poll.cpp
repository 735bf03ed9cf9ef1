// The expansion poll cycle: requests cut into acknowledged segments, responses pulled segment by
// segment with remote frames.
#include "can/can_poll.h"

#include "can/can_response.h"
#include "core/crc16.h"
#include "core/regmap.h"
#include "core/stop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

uint8_t can_tx_buffer[CAN_BUFFER_SIZE];

namespace {} // namespace

size_t can_build_request(const CanPollItem &row, std::span<uint8_t> out) {
    const CanCodeKind kind = can_code_kind(row.function_code);
    size_t values = 0;
    if (kind == CanCodeKind::WRITE_COILS)
        values = can_packed_bits_size(row.count);
    else if (kind == CanCodeKind::WRITE_REGISTERS)
        values = 2u * row.count;
    else if (kind == CanCodeKind::UNHANDLED)
        return 0;
    if (4 + values > out.size()) return 0;

    out[0] = row.function_code;
    out[1] = static_cast<uint8_t>(row.remote_address >> 8);
    out[2] = static_cast<uint8_t>(row.remote_address);
    out[3] = static_cast<uint8_t>(row.count);
    uint8_t *value_bytes = out.data() + 4;
    // One snapshot of the values, so a master's multi-register write is sent whole.
    RegmapLock lock(regmap_mutex());
    uint16_t index;
    if (kind == CanCodeKind::WRITE_COILS) {
        std::fill_n(value_bytes, values, 0);
        for (uint32_t i = 0; i < row.count; ++i)
            if (can_local_index(row, i, index) && coil_get(index, INDEX) != 0)
                value_bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    } else if (kind == CanCodeKind::WRITE_REGISTERS) {
        for (uint32_t i = 0; i < row.count; ++i) {
            const uint16_t value = can_local_index(row, i, index) ? holding_get(index, INDEX) : 0;
            value_bytes[2 * i] = static_cast<uint8_t>(value >> 8);
            value_bytes[2 * i + 1] = static_cast<uint8_t>(value);
        }
    }
    return 4 + values;
}

int can_send_request(const CanPollItem *row) {
    if (row == nullptr) return 0;
    // Room is kept for the CRC.
    size_t length = can_build_request(*row, std::span<uint8_t>(can_tx_buffer, CAN_BUFFER_SIZE - 2));
    if (length == 0) return 1;
    const uint16_t crc = crc16_modbus(can_tx_buffer, static_cast<uint16_t>(length));
    can_tx_buffer[length++] = static_cast<uint8_t>(crc >> 8);
    can_tx_buffer[length++] = static_cast<uint8_t>(crc);

    uint32_t id = row->node;
    for (size_t sent = 0;;) {
        const size_t segment = std::min(CAN_SEGMENT_SIZE, length - sent);
        can_frame frame = {};
        frame.can_id = id;
        frame.can_dlc = static_cast<uint8_t>(segment);
        std::memcpy(frame.data, can_tx_buffer + sent, segment);
        can_send(&frame);
        sent += segment;
        if (segment < CAN_SEGMENT_SIZE) return 1;
        if (can_wait(CAN_SEGMENT_TIMEOUT_MS) != 0) return 0;
        // Any frame releases the next segment; only the module's acknowledgement moves the
        // message on to the following-segment identifier.
        can_frame reply = {};
        if (can_receive(&reply) == sizeof reply && reply.can_id == CAN_ACK_ID)
            id = CAN_CONTINUATION + row->node;
    }
}

int can_receive_response(const CanPollItem *row) {
    if (row == nullptr) return 0;
    CanCollection collection = {};
    // Each segment has its own 500 ms; frames skipped on the way do not lengthen it, so foreign
    // traffic cannot hold the cycle.
    int64_t deadline = can_clock_ms() + CAN_SEGMENT_TIMEOUT_MS;
    for (;;) {
        const int64_t left = deadline - can_clock_ms();
        if (left <= 0 || can_wait(static_cast<int>(left)) != 0) break;
        can_frame frame = {};
        const ssize_t read_length = can_receive(&frame);
        const CanCollectStep step = can_collect_frame(collection, frame, read_length);
        if (step == CAN_COLLECT_END) break;
        if (step == CAN_COLLECT_NEXT) {
            can_request_next(row->node);
            deadline = can_clock_ms() + CAN_SEGMENT_TIMEOUT_MS;
        }
    }
    return can_finish_response(*row, collection);
}

void *can_poll_thread(void *) {
    can_open();
    while (!stop_requested()) {
        for (const CanPollItem &row : can_poll_table)
            if (can_send_request(&row) == 1) can_receive_response(&row);
        stop_wait_us(CAN_POLL_PAUSE_MS * 1000L);
    }
    can_close();
    return nullptr;
}
