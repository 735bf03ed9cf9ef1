// Model of the voice module on RS-485-4: it hears what the board sends on the line and records
// each frame, a frame being the bytes between the line's frame silences (sim_frame_silence_ns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int SIM_VOICE_LINE = 3;           // RS-485-4
constexpr size_t SIM_VOICE_FRAME_MAX = 256; // bytes kept of one frame
constexpr size_t SIM_VOICE_FRAMES = 64;     // frames kept

struct SimVoiceFrame {
    uint64_t seq;     // from 0, in the order heard
    int64_t start_ns; // end of its first byte on the wire (sim_now_ns)
    int64_t end_ns;   // end of its last byte
    size_t length;    // bytes heard, also those past SIM_VOICE_FRAME_MAX
    std::vector<uint8_t> bytes;
    bool valid; // header FD, length, command bytes and XOR check as the module expects
};

// Clears the record and listens on RS-485-4.
void sim_voice_install();

// What the module hears: bytes with the end time of each on the wire and the line's character time.
void sim_voice_hear(const uint8_t *data, const int64_t *done_ns, size_t n, int64_t char_ns);

// The frames kept whose silence after them has passed by now_ns, oldest first.
std::vector<SimVoiceFrame> sim_voice_frames(int64_t now_ns);
