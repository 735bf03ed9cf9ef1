// The voice module's frame recorder.
#include "sim/modules/voice_module.h"

#include "sim/lines/serial_relay.h"
#include "sim/lines/serial_wire.h"

#include <mutex>

namespace {

struct Recorder {
    std::vector<SimVoiceFrame> frames; // the last SIM_VOICE_FRAMES, the newest perhaps still open
    uint64_t heard = 0;                // frames heard so far
    int64_t char_ns = 0;               // of the newest frame's last byte
};

std::mutex recorder_mutex;
Recorder recorder;

// FD 00 len 01 00 payload... check, where len counts from the command byte to the check byte and
// the check byte is the XOR of every byte before it.
bool frame_valid(const SimVoiceFrame &frame) {
    const std::vector<uint8_t> &b = frame.bytes;
    if (frame.length != b.size() || b.size() < 6 || b[0] != 0xFD || b[1] != 0x00 ||
        b[2] != static_cast<uint8_t>(b.size() - 3) || b[3] != 0x01)
        return false;
    uint8_t check = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i)
        check ^= b[i];
    return check == b.back();
}

void hear_listener(int, const uint8_t *data, const int64_t *done_ns, size_t n, int64_t char_ns) {
    sim_voice_hear(data, done_ns, n, char_ns);
}

} // namespace

void sim_voice_install() {
    {
        std::lock_guard lock(recorder_mutex);
        recorder = Recorder{};
    }
    sim_serial_listen(SIM_VOICE_LINE, hear_listener);
}

void sim_voice_hear(const uint8_t *data, const int64_t *done_ns, size_t n, int64_t char_ns) {
    std::lock_guard lock(recorder_mutex);
    for (size_t i = 0; i < n; ++i) {
        std::vector<SimVoiceFrame> &frames = recorder.frames;
        // The silence before this byte: from the end of the previous one to this one's start bit.
        const bool continues =
            !frames.empty() &&
            !sim_frame_silence_ended(frames.back().end_ns, done_ns[i] - char_ns, recorder.char_ns);
        if (!continues) {
            if (frames.size() == SIM_VOICE_FRAMES) frames.erase(frames.begin());
            frames.push_back({recorder.heard++, done_ns[i], done_ns[i], 0, {}, false});
        }
        SimVoiceFrame &frame = frames.back();
        if (frame.bytes.size() < SIM_VOICE_FRAME_MAX) frame.bytes.push_back(data[i]);
        ++frame.length;
        frame.end_ns = done_ns[i];
        frame.valid = frame_valid(frame);
        recorder.char_ns = char_ns;
    }
}

std::vector<SimVoiceFrame> sim_voice_frames(int64_t now_ns) {
    std::lock_guard lock(recorder_mutex);
    std::vector<SimVoiceFrame> frames = recorder.frames;
    if (!frames.empty() && !sim_frame_silence_ended(frames.back().end_ns, now_ns, recorder.char_ns))
        frames.pop_back();
    return frames;
}
