// The settings of a serial line's two ends as their UARTs would have them: the board's, set by the
// board program on its side of the line, and the master's, set by the program on the user-side
// terminal. A pseudo-terminal keeps a program's speed, stop bits, PARODD and input flags but not
// its character size or parity bit (Linux sets CS8 and clears PARENB at every change), so parity
// is read from PARODD (odd) and INPCK, on with parity as the board and libmodbus set it, and the
// board's data bits from the line command it last applied. A terminal whose speed is still B0,
// as the relay leaves a fresh one, was never set by a program: its master's settings are unknown.
#pragma once

#include "sim/lines/uart_bits.h"

#include <cstdint>
#include <termios.h>

// The format a termios record shows, 8 data bits where a pseudo-terminal dropped them.
SimUartFormat sim_serial_termios_format(const struct termios &attributes);

struct SimLineEnd {
    bool known;
    SimUartFormat format;
    tcflag_t iflag; // what the end's tty does with bytes received in error
};
// The master's end, read from the master side of the user-side terminal.
SimLineEnd sim_serial_master_end(int user_master);

// A line command's codes in the register map (port p at 40120 + 10p: speed, data bits, stop bits,
// parity); `valid` is false for a line without command registers or before the map is bound.
struct SimLineCodes {
    bool valid;
    uint16_t speed;
    uint8_t data_bits, stop_bits, parity;
};
SimLineCodes sim_serial_line_codes(int line);

// The character format of the line command the board last applied: its data-bits and parity codes.
struct SimBoardCodes {
    bool taken;
    uint8_t data_bits, parity;
};
// When the board has just set its line: `codes` read from the map now, taken where they are what
// its side's termios shows (speed, stop bits, parity checking and sense); otherwise `kept` stays,
// so that a command the board refused, or codes written without the trigger, are not taken.
SimBoardCodes sim_serial_board_codes(const SimBoardCodes &kept, const SimLineCodes &codes,
                                     const struct termios &attributes);
// The board's format: its side's termios, with the data bits and parity of `codes` while the
// termios still agrees with them.
SimUartFormat sim_serial_board_format(const struct termios &attributes, const SimBoardCodes &codes);
