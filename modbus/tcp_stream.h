// Modbus TCP framing of one connection's byte stream: each complete ADU (MBAP header, unit
// identifier, PDU) is answered in order; the start of an incomplete one waits for the rest.
#pragma once

#include "modbus/engine.h"

#include <cstdint>

constexpr uint16_t MBAP_HEADER_LENGTH = 6;
// The MBAP length counts the unit identifier and the PDU: from a lone function code up to the
// protocol's longest PDU of 253 bytes. Any other value can never frame an ADU.
constexpr uint16_t MBAP_LENGTH_MIN = 2;
constexpr uint16_t MBAP_LENGTH_MAX = 254;
constexpr uint16_t TCP_ADU_MAX = MBAP_HEADER_LENGTH + MBAP_LENGTH_MAX;

constexpr uint16_t TCP_RX_BUFFER_SIZE = 1024;
// Replies to a whole receive buffer. A 12-byte read of bits draws the most reply per byte received
// (264 bytes); the walk also keeps room for one longest reply before answering each ADU.
constexpr uint16_t TCP_SHORTEST_READ_ADU = 12;
constexpr uint16_t TCP_REPLY_CAPACITY = 24576;
static_assert(TCP_REPLY_CAPACITY >=
              (TCP_RX_BUFFER_SIZE / TCP_SHORTEST_READ_ADU + 1) * (MBAP_HEADER_LENGTH + MODBUS_RESPONSE_MAX));

struct TcpStream {
    uint8_t rx[TCP_RX_BUFFER_SIZE];
    uint16_t rx_length; // bytes at the start of rx not yet answered: the start of an incomplete ADU
};

// A check that a request ADU passes before the engine serves it, for a port that grants some masters
// less than the whole map: `check` gets the unit identifier and the PDU and returns 0 to serve the
// request, or the exception code answered in its place.
struct TcpRequestGate {
    uint8_t (*check)(const void *context, const uint8_t *request, uint16_t length);
    const void *context;
};

struct TcpWalk {
    uint16_t consumed;     // bytes of the ADUs answered
    uint16_t reply_length; // bytes of their replies
    bool bad_length;       // the next ADU's length field frames no ADU: the stream cannot go on
};

// Answers the complete ADUs at the start of received[0, length) in order, writing one reply ADU per
// request ADU into reply (room for capacity bytes); a request that draws no response gets its 6-byte
// header with length 0. Stops at an incomplete ADU, at a bad length field, or when capacity lacks
// room for a longest reply. Nothing past length is read. With a gate, a request it refuses is
// answered with its exception code and never reaches the map.
TcpWalk tcp_respond(const uint8_t *received, uint8_t *reply, uint16_t length, uint16_t capacity,
                    const TcpRequestGate *gate = nullptr);

// Room for the next receive, which goes to rx + rx_length: always more than TCP_RX_BUFFER_SIZE -
// TCP_ADU_MAX bytes.
uint16_t tcp_stream_room(const TcpStream &stream);

// Takes count bytes just received at rx + rx_length, answers every ADU now complete into reply
// (TCP_REPLY_CAPACITY bytes) and keeps the rest for the next receive. With bad_length set the
// replies before the bad ADU are still in reply, and the connection is to be closed.
TcpWalk tcp_stream_receive(TcpStream *stream, uint16_t count, uint8_t *reply,
                           const TcpRequestGate *gate = nullptr);
