// Request and reply on the Zigbee module's serial line: one write, then what comes back within the
// reply wait.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ZIGBEE_BUFFER_SIZE = 256; // the most one read takes

// The frame being sent and the reply, each used by the supervision thread alone. The reply
// buffer has one byte more, for the terminator zigbee_expect puts after a full reply.
extern uint8_t zigbee_tx_buffer[ZIGBEE_BUFFER_SIZE];
extern uint8_t zigbee_rx_buffer[ZIGBEE_BUFFER_SIZE + 1];

// Empties the port of what it already holds (nothing read before the command answers it), writes
// the bytes in one write, then waits up to two times timeout_ms for the port to become
// readable and reads once, at most 256 bytes, into `reply` (room for 256). Returns the count read,
// or 0 when nothing arrived or the read failed. A descriptor that is not open (0 or less) is
// neither written nor read, but its waits still run out.
int zigbee_exchange(int fd, const uint8_t *bytes, uint16_t length, uint8_t *reply, int timeout_ms);

// Exchanges the bytes and compares the beginning of the reply, in zigbee_rx_buffer, with the whole
// zero-terminated `expected` text: 1 when it matches or when nothing arrived, 0 when a different
// reply arrived. A reply that has so far been the text's beginning is read on, each wait up to
// timeout_ms, until it is as long as the text: the module answers several commands one by one.
int zigbee_expect(int fd, const uint8_t *bytes, uint16_t length, const char *expected, int timeout_ms);
