// The bit stream of a serial line between two UARTs, and the tty's hand-over of what was received.
#include "sim/lines/uart_bits.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace {

// Times count in units of 1 / (2 x sender rate x receiver rate) s, so that a sender's bit, a
// receiver's bit and half a receiver's bit are all whole numbers of units.
struct Stream {
    const uint8_t *data;
    size_t n;
    SimUartFormat format;
    int64_t bit; // one sender bit, in units
    int bits;    // per character: start, data, parity, stop
};

int parity_bit(uint8_t value, int data_bits, SimUartParity parity) {
    const int ones = std::popcount(static_cast<unsigned>(value & ((1u << data_bits) - 1)));
    return parity == SIM_UART_PARITY_EVEN ? ones & 1 : (ones & 1) ^ 1;
}

// The level of the sender's g-th bit from the start of the stream: 1 (idle) outside it.
int level_of_bit(const Stream &s, int64_t g) {
    if (g < 0) return 1;
    const int64_t k = g / s.bits;
    if (static_cast<uint64_t>(k) >= s.n) return 1;
    const int j = static_cast<int>(g % s.bits);
    const uint8_t value = s.data[k];
    if (j == 0) return 0;
    if (j <= s.format.data_bits) return (value >> (j - 1)) & 1;
    if (j == s.format.data_bits + 1 && s.format.parity != SIM_UART_PARITY_NONE)
        return parity_bit(value, s.format.data_bits, s.format.parity);
    return 1;
}

int level_at(const Stream &s, int64_t t) {
    return t < 0 ? 1 : level_of_bit(s, t / s.bit);
}

// The first falling edge at or after t; -1 when the line stays idle.
int64_t falling_edge(const Stream &s, int64_t t) {
    const int64_t last = static_cast<int64_t>(s.n) * s.bits;
    for (int64_t g = std::max<int64_t>(0, (t + s.bit - 1) / s.bit); g < last; ++g)
        if (level_of_bit(s, g) == 0 && level_of_bit(s, g - 1) == 1) return g * s.bit;
    return -1;
}

} // namespace

bool sim_uart_same(const SimUartFormat &a, const SimUartFormat &b) {
    return a.bit_rate == b.bit_rate && a.data_bits == b.data_bits && a.parity == b.parity &&
           a.stop_bits == b.stop_bits;
}

std::string sim_uart_text(const SimUartFormat &format) {
    static constexpr char PARITY[] = {'N', 'E', 'O'};
    return std::to_string(format.bit_rate) + " " + std::to_string(format.data_bits) +
           PARITY[format.parity <= SIM_UART_PARITY_ODD ? format.parity : 0] +
           std::to_string(format.stop_bits);
}

size_t sim_uart_receive(const SimUartFormat &sender, const SimUartFormat &receiver, const uint8_t *data,
                        size_t n, SimUartChar *out, size_t max) {
    if (sender.bit_rate == 0 || receiver.bit_rate == 0 || data == nullptr) return 0;
    const Stream s = {data, n, sender, 2 * static_cast<int64_t>(receiver.bit_rate),
                      1 + sender.data_bits + (sender.parity != SIM_UART_PARITY_NONE ? 1 : 0) +
                          sender.stop_bits};
    const int64_t bit = 2 * static_cast<int64_t>(sender.bit_rate); // one receiver bit
    const int data_bits = std::clamp<int>(receiver.data_bits, 5, 8);
    const bool parity = receiver.parity != SIM_UART_PARITY_NONE;
    size_t count = 0;
    int64_t hunt = 0;
    while (count < max) {
        const int64_t edge = falling_edge(s, hunt);
        if (edge < 0) break;
        // Each bit is sampled in its middle; a start bit that is high again was a glitch.
        const auto sample = [&](int index) { return level_at(s, edge + bit / 2 + index * bit); };
        if (sample(0) != 0) {
            hunt = edge + bit / 2 + 1;
            continue;
        }
        uint8_t value = 0;
        for (int i = 0; i < data_bits; ++i)
            value = static_cast<uint8_t>(value | (sample(1 + i) << i));
        const int parity_sample = parity ? sample(1 + data_bits) : 0;
        const int stop_index = 1 + data_bits + (parity ? 1 : 0);
        const int stop = sample(stop_index); // only the first stop bit is checked
        SimUartError error = SIM_UART_OK;
        if (value == 0 && parity_sample == 0 && stop == 0)
            error = SIM_UART_BREAK;
        else if (parity && parity_sample != parity_bit(value, data_bits, receiver.parity))
            error = SIM_UART_PARITY_ERROR;
        else if (stop == 0)
            error = SIM_UART_FRAMING_ERROR;
        out[count++] = {value, error};
        hunt = edge + bit / 2 + stop_index * bit;
    }
    return count;
}

size_t sim_uart_deliver(const SimUartChar *chars, size_t n, tcflag_t iflag, uint8_t *out, size_t max) {
    size_t used = 0;
    const auto put = [&](std::initializer_list<uint8_t> bytes) {
        if (used + bytes.size() > max) return false;
        for (const uint8_t b : bytes)
            out[used++] = b;
        return true;
    };
    for (size_t i = 0; i < n; ++i) {
        SimUartChar c = chars[i];
        bool fits = true;
        if (c.error == SIM_UART_BREAK && (iflag & (IGNBRK | BRKINT | PARMRK))) {
            // Ignored; or the tty flushes and signals, and nothing arrives; or marked.
            if (!(iflag & (IGNBRK | BRKINT))) fits = put({0xFF, 0x00, 0x00});
        } else if ((c.error == SIM_UART_PARITY_ERROR || c.error == SIM_UART_FRAMING_ERROR) &&
                   (iflag & INPCK)) {
            if (iflag & IGNPAR) continue;
            fits = (iflag & PARMRK) ? put({0xFF, 0x00, c.value}) : put({0x00});
        } else {
            // A break the driver does not look for, and an error nobody checks, arrive as data.
            if (c.error == SIM_UART_BREAK) c.value = 0;
            if (iflag & ISTRIP) c.value &= 0x7F;
            fits = (c.value == 0xFF && (iflag & PARMRK)) ? put({0xFF, 0xFF}) : put({c.value});
        }
        if (!fits) break;
    }
    return used;
}

size_t sim_uart_translate(const SimUartFormat &sender, const SimUartFormat &receiver, tcflag_t receiver_iflag,
                          const uint8_t *data, size_t n, uint8_t *out, size_t max) {
    std::vector<SimUartChar> chars(n * SIM_UART_CHARS_PER_BYTE);
    const size_t got = sim_uart_receive(sender, receiver, data, n, chars.data(), chars.size());
    return sim_uart_deliver(chars.data(), got, receiver_iflag, out, max);
}
