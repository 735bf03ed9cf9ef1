// The simulated line under any traffic: bytes pushed at any times and speeds, pieces taken at any
// times. Every byte arrives once, in order, in pieces of at most 16, never before it has crossed
// the line; the voice module hearing the pieces keeps a bounded record.
#include "sim/modules/voice_module.h"
#include "sim/lines/serial_wire.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool installed = (sim_voice_install(), true);
    (void)installed;
    auto wire = std::make_unique<SimWire>();
    std::vector<uint8_t> sent, received;
    int64_t now = 1'000'000'000, last_done = 0;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at++];
        const uint8_t arg = data[at++];
        now += static_cast<int64_t>(arg) * 50'000;
        if (op & 1) {
            const size_t n = std::min<size_t>(op >> 1, size - at);
            const int64_t char_ns =
                sim_char_ns(arg % 2 ? 9600 : 115200, 5 + arg % 4, arg & 4, 1 + (arg >> 7));
            const size_t taken = sim_wire_push(*wire, data + at, n, now, char_ns);
            check(taken <= n);
            sent.insert(sent.end(), data + at, data + at + taken);
            at += n;
        } else {
            uint8_t piece[SIM_UART_FIFO_BYTES];
            int64_t done[SIM_UART_FIFO_BYTES];
            for (size_t n; (n = sim_wire_take(*wire, now, piece, done)) > 0;) {
                check(n <= SIM_UART_FIFO_BYTES);
                for (size_t k = 0; k < n; ++k) {
                    check(done[k] <= now && done[k] >= last_done);
                    last_done = done[k];
                }
                received.insert(received.end(), piece, piece + n);
                sim_voice_hear(piece, done, n, 86'806);
            }
        }
        check(wire->count <= SIM_WIRE_CAPACITY);
    }
    check(received.size() + wire->count == sent.size());
    check(std::equal(received.begin(), received.end(), sent.begin()));
    check(sim_voice_frames(now).size() <= SIM_VOICE_FRAMES);
    return 0;
}
