// Two UARTs at any settings and any bytes between them: the receiver never finds more characters
// than the bound, the tty's hand-over never writes past its room, and at equal settings every byte
// arrives as it was sent.
#include "sim/lines/uart_bits.h"

#include <cstdint>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr uint32_t RATES[] = {300, 1200, 4800, 9600, 19200, 38400, 57600, 115200, 4000000, 7};

SimUartFormat format_of(uint8_t a, uint8_t b) {
    return {RATES[a % (sizeof RATES / sizeof RATES[0])], static_cast<uint8_t>(5 + (b & 3)),
            static_cast<SimUartParity>((b >> 2) % 3), static_cast<uint8_t>(1 + ((b >> 4) & 1))};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const SimUartFormat sender = format_of(data[0], data[1]);
    const SimUartFormat receiver = format_of(data[2], data[3]);
    const tcflag_t iflag =
        static_cast<tcflag_t>(data[4]) & (INPCK | IGNPAR | PARMRK | ISTRIP | IGNBRK | BRKINT);
    const size_t room = data[5];
    const uint8_t *bytes = data + 6;
    const size_t n = size - 6;

    std::vector<SimUartChar> chars(n * SIM_UART_CHARS_PER_BYTE);
    const size_t found = sim_uart_receive(sender, receiver, bytes, n, chars.data(), chars.size());
    check(found <= chars.size());
    // One more slot than the room, to catch a write past it.
    std::vector<uint8_t> out(room + 1, 0xA5);
    const size_t delivered = sim_uart_deliver(chars.data(), found, iflag, out.data(), room);
    check(delivered <= room && out[room] == 0xA5);

    std::vector<SimUartChar> same(n * SIM_UART_CHARS_PER_BYTE);
    const size_t echoed = sim_uart_receive(sender, sender, bytes, n, same.data(), same.size());
    check(echoed == n);
    for (size_t i = 0; i < n; ++i)
        check(same[i].error == SIM_UART_OK && same[i].value == (bytes[i] & ((1u << sender.data_bits) - 1)));
    return 0;
}
