// Cutting a serial line's delivered bytes into frames for the capture.
#include "sim/lines/serial_tap.h"

#include "sim/capture/capture.h"
#include "sim/runtime/uptime.h"

#include <climits>

namespace {

void hand_over(SimSerialTap &tap, int line, bool from_board) {
    sim_capture_serial(line, from_board, tap.bytes, tap.length, tap.note);
    tap.length = 0;
    tap.note.clear();
}

// A dropped reply is noted this long after it was dropped: by then the request before it, cut
// 3.5 character times after its last byte, has been handed over.
constexpr int64_t DROP_NOTE_CHARS = 4;

void add_note(std::string &note, const std::string &text) {
    note += note.empty() ? "fault injected: " : "; ";
    note += text;
}

} // namespace

void sim_tap_take(SimSerialTap &tap, int line, bool from_board, const uint8_t *data, const int64_t *done_ns,
                  size_t n, int64_t char_ns) {
    if (!sim_capture_on()) {
        tap.length = 0;
        tap.note.clear();
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const int64_t start = done_ns[i] - char_ns;
        if (tap.length == SIM_TAP_FRAME_MAX ||
            (tap.length > 0 && sim_frame_silence_ended(tap.last_end_ns, start, char_ns)))
            hand_over(tap, line, from_board);
        tap.bytes[tap.length++] = data[i];
        tap.last_end_ns = done_ns[i];
    }
}

namespace {

// When the frame a tap holds is to be handed over: once the line has been silent 3.5 character
// times after it, unless bytes still in the receiver's FIFO, or on their way close behind, belong
// to it. INT64_MAX for none; at the line's stop every frame held is due.
int64_t frame_due(const SimSerialTap &tap, const SimWire &wire, int64_t char_ns, bool stopping) {
    if (tap.length == 0) return INT64_MAX;
    if (!stopping && wire.count > 0 &&
        !sim_frame_silence_ended(tap.last_end_ns, wire.start_ns[wire.head], char_ns))
        return INT64_MAX;
    return tap.last_end_ns + (7 * char_ns) / 2;
}

int64_t note_due(const SimSerialTap &reply, int64_t char_ns) {
    return reply.dropped_ns != 0 ? reply.dropped_ns + DROP_NOTE_CHARS * char_ns : INT64_MAX;
}

} // namespace

void sim_tap_flush_line(SimSerialTap &request, const SimWire &to_board, SimSerialTap &reply,
                        const SimWire &from_board, int line, int64_t now_ns, int64_t char_ns, bool stopping) {
    for (;;) {
        // In the order they fell due; on a tie the request first, then its reply or note.
        const int64_t due[3] = {frame_due(request, to_board, char_ns, stopping),
                                frame_due(reply, from_board, char_ns, stopping), note_due(reply, char_ns)};
        int next = 0;
        for (int i = 1; i < 3; ++i)
            if (due[i] < due[next]) next = i;
        if (due[next] == INT64_MAX || (!stopping && due[next] > now_ns)) return;
        if (next == 0) {
            hand_over(request, line, false);
        } else if (next == 1) {
            hand_over(reply, line, true);
        } else {
            reply.dropped_ns = 0;
            sim_capture_serial_note(line, true, "the board's reply dropped (fault injected)",
                                    "fault injected: the board's reply dropped");
        }
    }
}

int64_t sim_tap_due_ns(const SimSerialTap &tap, const SimWire &wire, int64_t char_ns) {
    const int64_t frame = tap.length > 0 && wire.count == 0 ? tap.last_end_ns + (7 * char_ns) / 2 : INT64_MAX;
    const int64_t note = tap.dropped_ns != 0 ? tap.dropped_ns + DROP_NOTE_CHARS * char_ns : INT64_MAX;
    return frame < note ? frame : note;
}

void sim_tap_fault(SimSerialTap &tap, const SimFaultPlan &plan) {
    if (!sim_capture_on()) return;
    if (plan.drop) {
        tap.dropped_ns = sim_now_ns();
        return;
    }
    std::string note;
    if (plan.noise > 0) add_note(note, std::to_string(plan.noise) + " noise bytes ahead of the request");
    if (plan.corrupt) add_note(note, "byte " + std::to_string(SIM_FAULT_CORRUPT_AT + 1) + " flipped");
    if (plan.split)
        add_note(note, "split in two, " + std::to_string(plan.split_gap_chars) + " character times apart");
    if (plan.delay_ns > 0) add_note(note, "held back " + std::to_string(plan.delay_ns / 1'000'000) + " ms");
    if (note.empty()) return;
    tap.note = tap.note.empty() ? note : tap.note + "; " + note;
}

void sim_tap_note(SimSerialTap &tap, const std::string &text) {
    // Said once per frame, however many writes that delivered nothing came before it.
    if (!sim_capture_on() || tap.note.find(text) != std::string::npos) return;
    tap.note = tap.note.empty() ? text : tap.note + "; " + text;
}
