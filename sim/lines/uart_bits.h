// What a UART makes of characters sent by a UART at other settings: the sender's bit stream (start
// bit, data bits LSB first, parity, stop bits, each at the sender's bit time, the line idle high
// between and after them) sampled by the receiver at its own bit time from each falling edge, then
// handed over as the Linux tty does by the receiver's input flags (INPCK, IGNPAR, PARMRK, ISTRIP,
// IGNBRK, BRKINT). Deterministic: the same bytes at the same settings give the same result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

enum SimUartParity : uint8_t { SIM_UART_PARITY_NONE, SIM_UART_PARITY_EVEN, SIM_UART_PARITY_ODD };

struct SimUartFormat {
    uint32_t bit_rate; // bit/s, above 0
    uint8_t data_bits; // 5..8
    SimUartParity parity;
    uint8_t stop_bits; // 1 or 2
};

bool sim_uart_same(const SimUartFormat &a, const SimUartFormat &b);
// "19200 8E1".
std::string sim_uart_text(const SimUartFormat &format);

enum SimUartError : uint8_t { SIM_UART_OK, SIM_UART_PARITY_ERROR, SIM_UART_FRAMING_ERROR, SIM_UART_BREAK };

struct SimUartChar {
    uint8_t value; // the data bits sampled, upper bits 0
    SimUartError error;
};

// The most characters a receiver can find per character sent (one per falling edge at most).
constexpr size_t SIM_UART_CHARS_PER_BYTE = 6;
// The most bytes the tty hands over per character received (PARMRK's three).
constexpr size_t SIM_UART_BYTES_PER_CHAR = 3;

// Samples `n` bytes sent back to back at `sender`'s settings, the line idle before and after, as a
// receiver at `receiver`'s settings does. Writes up to `max` characters into `out`; their number.
size_t sim_uart_receive(const SimUartFormat &sender, const SimUartFormat &receiver, const uint8_t *data,
                        size_t n, SimUartChar *out, size_t max);

// What the tty hands a reader for received characters under input flags `iflag`: good characters
// as they are, errors as INPCK, IGNPAR and PARMRK say (the character, 0, 0xFF 0 and the character,
// or nothing), a break as IGNBRK, BRKINT and PARMRK say. Up to `max` bytes into `out`; their number.
size_t sim_uart_deliver(const SimUartChar *chars, size_t n, tcflag_t iflag, uint8_t *out, size_t max);

// Both steps: the bytes a reader at `receiver`'s settings and input flags gets for `n` bytes sent
// at `sender`'s. Up to `max` bytes into `out`; their number.
size_t sim_uart_translate(const SimUartFormat &sender, const SimUartFormat &receiver, tcflag_t receiver_iflag,
                          const uint8_t *data, size_t n, uint8_t *out, size_t max);
