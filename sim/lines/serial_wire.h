// One direction of a simulated serial line: each byte takes one character time on the wire, then
// lands in the receiving UART's 16-byte FIFO, which hands the bytes over in pieces: when the FIFO
// holds 16, or when the line has stayed idle for one character time after the last byte.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SIM_UART_FIFO_BYTES = 16;
constexpr size_t SIM_WIRE_CAPACITY = 1024; // bytes queued on one direction before the sender waits

struct SimWire {
    uint8_t bytes[SIM_WIRE_CAPACITY];
    int64_t start_ns[SIM_WIRE_CAPACITY]; // when the byte's start bit begins
    int64_t done_ns[SIM_WIRE_CAPACITY];  // when its last stop bit ends
    bool held[SIM_WIRE_CAPACITY];        // held back by a fault, to be dropped when it is cleared
    size_t head;
    size_t count;
    int64_t free_ns; // when the wire is free for the next byte
};

// The time of one character in nanoseconds: start bit, data bits, parity bit, stop bits.
int64_t sim_char_ns(uint32_t bit_rate, int data_bits, bool parity, int stop_bits);

// The silence that ends a frame on a serial line, by which every receiver and device model on
// it cuts frames: 3.5 character times.
int64_t sim_frame_silence_ns(int64_t char_ns);
// Whether a line silent since last_end_ns has ended its frame by now_ns.
bool sim_frame_silence_ended(int64_t last_end_ns, int64_t now_ns, int64_t char_ns);

// Bytes the wire can still take.
size_t sim_wire_room(const SimWire &wire);

// Queues bytes sent at now_ns, each char_ns long, behind those on the wire. Returns how many were
// taken (no more than the room).
size_t sim_wire_push(SimWire &wire, const uint8_t *data, size_t n, int64_t now_ns, int64_t char_ns);

// Marks the bytes from the `from`-th on the wire to its end as held back by a fault.
void sim_wire_hold(SimWire &wire, size_t from);

// Drops the held bytes that have not begun by now_ns and everything queued behind them; a frame
// already begun ends whole. Returns how many bytes were dropped.
size_t sim_wire_release(SimWire &wire, int64_t now_ns);

// When the next piece is handed over; INT64_MAX when the wire is empty.
int64_t sim_wire_due_ns(const SimWire &wire);

// Takes the next piece if it is due at now_ns: up to 16 bytes into piece and their end times
// into done_ns (may be null). Returns its length, 0 when nothing is due. A piece taken after it
// was due delays the bytes after a silence behind it by as much, keeping the silence.
size_t sim_wire_take(SimWire &wire, int64_t now_ns, uint8_t *piece, int64_t *done_ns);
