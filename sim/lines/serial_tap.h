// What a serial line carries, for the capture: the bytes each receiver is handed, cut into frames
// as a receiver would cut them (a 3.5-character silence at the line's present speed), each with a
// note of the faults injected on it. One tap per direction of a line, the relay thread's own.
#pragma once

#include "sim/lines/serial_faults.h"
#include "sim/lines/serial_wire.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SIM_TAP_FRAME_MAX = 512; // a longer run is handed over in parts

struct SimSerialTap {
    uint8_t bytes[SIM_TAP_FRAME_MAX];
    size_t length;       // of the frame under way
    int64_t last_end_ns; // when its last byte ended on the line
    std::string note;    // the faults injected on the frame under way, or on the next one
    int64_t dropped_ns;  // when a reply that will not come was dropped, not noted yet; 0 for none
};

// Takes bytes handed to the receiver, each with its end time, cutting a frame at each silence.
void sim_tap_take(SimSerialTap &tap, int line, bool from_board, const uint8_t *data, const int64_t *done_ns,
                  size_t n, int64_t char_ns);
// Hands over what a line's two taps hold that is due by now_ns (the request, the reply, the note
// of a dropped reply: a frame once the line has been silent long enough after it and nothing
// close behind it is still on its wire) in the order they fell due, however late the relay looks.
// `stopping`: the line stops, and everything held goes.
void sim_tap_flush_line(SimSerialTap &request, const SimWire &to_board, SimSerialTap &reply,
                        const SimWire &from_board, int line, int64_t now_ns, int64_t char_ns, bool stopping);
// When the frame under way may end; INT64_MAX when none is, or while `wire` still carries bytes
// (their hand-over is the next time to look).
int64_t sim_tap_due_ns(const SimSerialTap &tap, const SimWire &wire, int64_t char_ns);
// Notes the faults a frame starting now is planned with. A dropped reply, which nothing will
// carry, is noted by a packet of its own that says so, due 4 character times on, after the
// request it answers has been cut.
void sim_tap_fault(SimSerialTap &tap, const SimFaultPlan &plan);
// Adds `text` to the comment of the frame under way, or of the next one, unless it says it already.
void sim_tap_note(SimSerialTap &tap, const std::string &text);
