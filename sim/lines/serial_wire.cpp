// The pacing of a simulated serial line and the receiving FIFO's hand-over rule.
#include "sim/lines/serial_wire.h"

#include <algorithm>
#include <climits>

namespace {

size_t slot(const SimWire &wire, size_t k) {
    return (wire.head + k) % SIM_WIRE_CAPACITY;
}

// The length of the next piece and when it is handed over; the wire is not empty.
size_t next_piece(const SimWire &wire, int64_t &due_ns) {
    const size_t limit = std::min(wire.count, SIM_UART_FIFO_BYTES);
    for (size_t j = 0;; ++j) {
        const size_t at = slot(wire, j);
        if (j + 1 == SIM_UART_FIFO_BYTES) { // the FIFO is full as this byte lands
            due_ns = wire.done_ns[at];
            return j + 1;
        }
        const int64_t idle_ns = wire.done_ns[at] + (wire.done_ns[at] - wire.start_ns[at]);
        if (j + 1 == limit || wire.start_ns[slot(wire, j + 1)] > idle_ns) {
            due_ns = idle_ns;
            return j + 1;
        }
    }
}

} // namespace

int64_t sim_char_ns(uint32_t bit_rate, int data_bits, bool parity, int stop_bits) {
    if (bit_rate == 0) bit_rate = 9600;
    const int64_t bits = 1 + data_bits + (parity ? 1 : 0) + stop_bits;
    return (bits * 1000000000 + bit_rate / 2) / bit_rate;
}

int64_t sim_frame_silence_ns(int64_t char_ns) {
    return (7 * char_ns) / 2;
}

bool sim_frame_silence_ended(int64_t last_end_ns, int64_t now_ns, int64_t char_ns) {
    return now_ns - last_end_ns >= sim_frame_silence_ns(char_ns);
}

size_t sim_wire_room(const SimWire &wire) {
    return SIM_WIRE_CAPACITY - wire.count;
}

size_t sim_wire_push(SimWire &wire, const uint8_t *data, size_t n, int64_t now_ns, int64_t char_ns) {
    n = std::min(n, sim_wire_room(wire));
    char_ns = std::max<int64_t>(char_ns, 1);
    int64_t start = std::max(now_ns, wire.free_ns);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = slot(wire, wire.count++);
        wire.bytes[at] = data[i];
        wire.held[at] = false;
        wire.start_ns[at] = start;
        start += char_ns;
        wire.done_ns[at] = start;
    }
    if (n > 0) wire.free_ns = start;
    return n;
}

void sim_wire_hold(SimWire &wire, size_t from) {
    for (size_t k = from; k < wire.count; ++k)
        wire.held[slot(wire, k)] = true;
}

size_t sim_wire_release(SimWire &wire, int64_t now_ns) {
    size_t cut = 0;
    while (cut < wire.count && !(wire.held[slot(wire, cut)] && wire.start_ns[slot(wire, cut)] > now_ns))
        ++cut;
    // The rest of a frame under way follows its last byte without a pause.
    while (cut > 0 && cut < wire.count && wire.start_ns[slot(wire, cut)] <= wire.done_ns[slot(wire, cut - 1)])
        ++cut;
    const size_t dropped = wire.count - cut;
    if (dropped == 0) return 0;
    wire.count = cut;
    wire.free_ns = cut > 0 ? wire.done_ns[slot(wire, cut - 1)] : std::min(wire.free_ns, now_ns);
    return dropped;
}

int64_t sim_wire_due_ns(const SimWire &wire) {
    if (wire.count == 0) return INT64_MAX;
    int64_t due;
    next_piece(wire, due);
    return due;
}

size_t sim_wire_take(SimWire &wire, int64_t now_ns, uint8_t *piece, int64_t *done_ns) {
    if (wire.count == 0) return 0;
    int64_t due;
    const size_t n = next_piece(wire, due);
    if (due > now_ns) return 0;
    for (size_t k = 0; k < n; ++k) {
        const size_t at = slot(wire, k);
        piece[k] = wire.bytes[at];
        if (done_ns != nullptr) done_ns[k] = wire.done_ns[at];
    }
    const int64_t last_done = wire.done_ns[slot(wire, n - 1)];
    wire.head = slot(wire, n);
    wire.count -= n;
    // A hand-over taken late (the relay was not scheduled in time) moves what follows a silence as
    // late, so that the silences the sender left stay silences at the receiver; bytes that follow
    // without one are handed over as soon as the relay catches up.
    const int64_t late = now_ns - due;
    const bool silence_follows = wire.count > 0 && wire.start_ns[wire.head] > last_done;
    if (late > 0 && silence_follows) {
        for (size_t k = 0; k < wire.count; ++k) {
            const size_t at = slot(wire, k);
            wire.start_ns[at] += late;
            wire.done_ns[at] += late;
        }
        wire.free_ns += late;
    }
    return n;
}
