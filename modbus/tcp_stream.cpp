// The ADU walk over one connection's received bytes.
#include "modbus/tcp_stream.h"

#include "platform/board.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t be16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The exception response to a request: unit identifier, function code with its high bit, code.
uint16_t exception_response(const uint8_t *request, uint8_t *response, uint8_t code) {
    response[0] = request[0];
    response[1] = static_cast<uint8_t>(request[1] | 0x80);
    response[2] = code;
    return 3;
}

} // namespace

TcpWalk tcp_respond(const uint8_t *received, uint8_t *reply, uint16_t length, uint16_t capacity,
                    const TcpRequestGate *gate) {
    TcpWalk walk = {0, 0, false};
    // Every turn answers at least 8 bytes or stops, so the walk ends; offsets never pass length.
    while (length - walk.consumed >= MBAP_HEADER_LENGTH) {
        const uint8_t *adu = received + walk.consumed;
        const uint16_t field = be16(adu + 4);
        if (field < MBAP_LENGTH_MIN || field > MBAP_LENGTH_MAX) {
            walk.bad_length = true;
            break;
        }
        if (length - walk.consumed < MBAP_HEADER_LENGTH + field) break;
        if (capacity - walk.reply_length < MBAP_HEADER_LENGTH + MODBUS_RESPONSE_MAX) break;
        uint8_t *out = reply + walk.reply_length;
        const uint8_t *request = adu + MBAP_HEADER_LENGTH;
        const uint8_t refusal = gate != nullptr ? gate->check(gate->context, request, field) : 0;
        if (refusal != 0) board_trace_modbus_write(request, field, false, refusal);
        const uint16_t n = refusal != 0 ? exception_response(request, out + MBAP_HEADER_LENGTH, refusal)
                                        : modbus_respond(request, out + MBAP_HEADER_LENGTH, field);
        std::memcpy(out, adu, 4); // transaction and protocol identifiers
        out[4] = static_cast<uint8_t>(n >> 8);
        out[5] = static_cast<uint8_t>(n);
        walk.reply_length = static_cast<uint16_t>(walk.reply_length + MBAP_HEADER_LENGTH + n);
        walk.consumed = static_cast<uint16_t>(walk.consumed + MBAP_HEADER_LENGTH + field);
    }
    return walk;
}

uint16_t tcp_stream_room(const TcpStream &stream) {
    return static_cast<uint16_t>(TCP_RX_BUFFER_SIZE - stream.rx_length);
}

TcpWalk tcp_stream_receive(TcpStream *stream, uint16_t count, uint8_t *reply, const TcpRequestGate *gate) {
    const auto length = static_cast<uint16_t>(stream->rx_length + std::min(count, tcp_stream_room(*stream)));
    const TcpWalk walk = tcp_respond(stream->rx, reply, length, TCP_REPLY_CAPACITY, gate);
    stream->rx_length = static_cast<uint16_t>(length - walk.consumed);
    std::memmove(stream->rx, stream->rx + walk.consumed, stream->rx_length);
    return walk;
}
