// The simulated board's serial lines: each of dev/ttyS1..6 under the board root is a
// pseudo-terminal that the board program opens, relayed at the line's speed and format, through
// the receiving UART's FIFO (see serial_wire.h), to a user-side terminal or to a device model.
// What the board sends while no program has the user-side terminal open is lost, as on a line
// nobody listens to.
#pragma once

#include "sim/lines/serial_faults.h"
#include "sim/lines/uart_bits.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

constexpr int SIM_SERIAL_LINES = 6;
constexpr int SIM_SERIAL_ZIGBEE = 5; // ends in the radio module's model, no user-side terminal

struct SimSerialLineInfo {
    const char *name;     // "RS-485-1"
    const char *device;   // the board path, "/dev/ttyS1"
    const char *terminal; // the user side under the board root, "serial/rs485-1"; null for Zigbee
};
// The board's lines, in the board's wiring (sim/wiring.cpp).
extern const SimSerialLineInfo sim_serial_lines[SIM_SERIAL_LINES];

// Creates the pseudo-terminals of every line under the board root (sim_root), links the board
// paths and the user-side terminals to them, and starts one relay thread per line. Returns false
// with a message on standard error when a line cannot be made (the lines made so far then run).
bool sim_serial_start();
// Stops the relays, closes the terminals and removes their links (for tests).
void sim_serial_stop();

// A device model on a line hears every piece the board transmits there, with each byte's end
// time on the wire (sim_now_ns) and the line's character time. Called on the line's relay thread.
using SimSerialListener = void (*)(int line, const uint8_t *data, const int64_t *done_ns, size_t n,
                                   int64_t char_ns);
void sim_serial_listen(int line, SimSerialListener listener);

// Sends bytes to the board on a line as a device on it would, queued behind what is on the wire.
// Returns how many were queued (fewer when the queue is full).
size_t sim_serial_send(int line, const uint8_t *data, size_t n);

struct SimSerialFlow {
    uint64_t bytes;     // handed over to the receiver
    uint64_t pieces;    // hand-overs
    uint64_t max_piece; // the longest hand-over
    uint64_t overruns;  // bytes lost because the receiver took no more
    uint64_t dropped;   // bytes lost because no program had the user-side terminal open
};

// The frames the board's receiver was handed, cut at each 3.5-character silence at the line's
// speed (serial_frames.h), and those of them that do not check as Modbus RTU frames.
struct SimSerialFrames {
    uint64_t frames;
    uint64_t bad_crc_frames;
};

struct SimSerialStatus {
    bool running;
    std::string device_path;   // where the board program opens the line
    std::string terminal_path; // the user-side terminal, empty for Zigbee
    std::string board_pty;     // the pseudo-terminals behind them
    std::string user_pty;
    bool attributes_ok;
    struct termios attributes; // the board side's line settings
    uint32_t bit_rate;
    int64_t char_ns;
    SimSerialFlow to_board;
    SimSerialFlow from_board;
    SimSerialFrames to_board_frames;
    // The two ends' settings (serial_settings.h): where they differ, each end receives what its
    // UART makes of the other's bits. Unknown master settings are served as matching ones.
    SimUartFormat board;
    bool master_known;
    SimUartFormat master;
    bool mismatch;
};
SimSerialStatus sim_serial_status(int line);

// One piece a line carried, as the receiving UART handed it over.
constexpr size_t SIM_SERIAL_PIECES = 64; // pieces kept per line
struct SimSerialPiece {
    uint64_t seq;    // 1, 2, ... per line, in the order handed over
    int64_t time_ns; // sim_now_ns() of the hand-over
    bool from_board; // sent by the board program (else sent to it)
    uint8_t length;
    uint8_t bytes[16];
};
// Copies up to `max` kept pieces of a line with a sequence number above `since` (oldest first) into
// `out`; the number copied. `last` (may be null) receives the line's last sequence number.
size_t sim_serial_pieces(int line, uint64_t since, SimSerialPiece *out, size_t max, uint64_t *last);

// The faults a line injects between its user-side terminal and the board (serial_faults.h): what
// is armed, what was injected so far, the frames cut. Changing them takes effect from the next frame.
SimSerialFaultStatus sim_serial_faults(int line);
void sim_serial_faults_change(int line, const SimSerialFaultChange &change);
// Disarms every fault of a line; the counts stay.
void sim_serial_faults_clear(int line);

// The bit rate of a termios speed constant, 0 for B0 or an unknown one.
uint32_t sim_serial_bit_rate(speed_t speed);
// The data bits of a termios character size, 5..8.
int sim_serial_data_bits(tcflag_t cflag);
