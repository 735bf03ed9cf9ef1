// Cutting the bytes a master sent into frames and checking each as a Modbus RTU frame.
#include "sim/lines/serial_frames.h"

#include "core/crc16.h"
#include "sim/lines/serial_faults.h"
#include "sim/runtime/modbus_traffic.h"

#include <climits>

namespace {

// Unit, function and the two CRC bytes: nothing shorter is a frame.
constexpr size_t RTU_FRAME_MIN = 4;

void end_frame(SimRtuFrames &frames) {
    const bool good = !frames.overlong && frames.length >= RTU_FRAME_MIN &&
                      crc16_modbus(frames.bytes, static_cast<uint16_t>(frames.length)) == 0;
    ++frames.frames;
    if (!good) ++frames.bad_frames;
    if (good && frames.line >= 0)
        sim_modbus_traffic_rtu(frames.line, frames.from_board, frames.bytes, frames.length,
                               frames.first_start_ns, frames.last_end_ns);
    frames.length = 0;
    frames.overlong = false;
}

} // namespace

void sim_rtu_frames_take(SimRtuFrames &frames, const uint8_t *data, const int64_t *done_ns, size_t n,
                         int64_t char_ns) {
    for (size_t i = 0; i < n; ++i) {
        const bool under_way = frames.length > 0 || frames.overlong;
        if (under_way && sim_frame_silence_ended(frames.last_end_ns, done_ns[i] - char_ns, char_ns))
            end_frame(frames);
        if (frames.length == 0 && !frames.overlong) frames.first_start_ns = done_ns[i] - char_ns;
        if (frames.length < SIM_RTU_FRAME_MAX)
            frames.bytes[frames.length++] = data[i];
        else
            frames.overlong = true;
        frames.last_end_ns = done_ns[i];
    }
}

void sim_rtu_frames_flush(SimRtuFrames &frames, const SimWire &wire, int64_t now_ns, int64_t char_ns) {
    if ((frames.length == 0 && !frames.overlong) ||
        !sim_frame_silence_ended(frames.last_end_ns, now_ns, char_ns))
        return;
    // Bytes still in the receiver's FIFO, or on their way close behind, belong to this frame.
    if (wire.count > 0 && !sim_frame_silence_ended(frames.last_end_ns, wire.start_ns[wire.head], char_ns))
        return;
    end_frame(frames);
}

int64_t sim_rtu_frames_due_ns(const SimRtuFrames &frames, const SimWire &wire, int64_t char_ns) {
    const bool under_way = frames.length > 0 || frames.overlong;
    return under_way && wire.count == 0 ? frames.last_end_ns + sim_frame_silence_ns(char_ns) : INT64_MAX;
}
