// What a master sent on a serial line, as the board's receiver got it: the bytes handed over cut
// into frames at each 3.5-character silence at the line's present speed, and the frames that do
// not check as a Modbus RTU frame (too short, too long, or a CRC that does not check). A master at
// a slower speed than the line's leaves such silences inside its frames, which then count as bad.
// One count per line and direction, the relay thread's own; the frames that check go to the line's
// Modbus traffic counts (modbus_traffic.h) as they end.
#pragma once

#include "sim/lines/serial_wire.h"

#include <cstddef>
#include <cstdint>

constexpr size_t SIM_RTU_FRAME_MAX = 256; // the longest Modbus RTU frame

struct SimRtuFrames {
    int line = -1;           // whose traffic counts take the frames that check; -1 for none
    bool from_board = false; // the frames are the board's replies (else what it was handed)
    uint8_t bytes[SIM_RTU_FRAME_MAX];
    size_t length;          // of the frame under way, up to SIM_RTU_FRAME_MAX
    bool overlong;          // the frame under way ran past SIM_RTU_FRAME_MAX
    int64_t first_start_ns; // when its first byte started on the line
    int64_t last_end_ns;    // when its last byte ended on the line
    uint64_t frames;        // frames ended
    uint64_t bad_frames;    // of them, the ones that do not check
};

// Takes bytes handed to the receiver, each with its end time, ending a frame at each silence.
void sim_rtu_frames_take(SimRtuFrames &frames, const uint8_t *data, const int64_t *done_ns, size_t n,
                         int64_t char_ns);
// Ends the frame under way once the line has been silent long enough by now_ns and nothing close
// behind it is still on `wire`.
void sim_rtu_frames_flush(SimRtuFrames &frames, const SimWire &wire, int64_t now_ns, int64_t char_ns);
// When the frame under way may end; INT64_MAX when none is, or while `wire` still carries bytes.
int64_t sim_rtu_frames_due_ns(const SimRtuFrames &frames, const SimWire &wire, int64_t char_ns);
