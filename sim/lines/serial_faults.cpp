// Cutting a serial line's traffic into frames and putting each onto the wire with its faults.
#include "sim/lines/serial_faults.h"

#include <algorithm>
#include <cstring>
#include <utility>

const char *const SIM_SERIAL_FAULT_NAMES[SIM_FAULT_KINDS] = {
    "drop_replies", "corrupt_replies", "delay_ms", "split_replies", "noise_bytes", "corrupt_requests",
};

namespace {

// The silence after injected noise: long enough for any Modbus receiver to end a frame there
// (3.5 characters, or 1.75 ms above 19200 bit/s), also one that waits tens of milliseconds for a
// late hand-over of a frame's rest, so the request after it is found.
constexpr int64_t NOISE_SILENCE_MIN_NS = 200'000'000;
int64_t noise_silence_ns(int64_t char_ns) {
    return std::max<int64_t>(4 * char_ns, NOISE_SILENCE_MIN_NS);
}

bool take(uint32_t &armed) {
    if (armed == 0) return false;
    --armed;
    return true;
}

} // namespace

void sim_faults_change(SimFaultRecord &record, const SimSerialFaultChange &change) {
    SimSerialFaults &faults = record.status.faults;
    for (int k = 0; k < SIM_FAULT_KINDS; ++k)
        if (change.armed[k]) faults.armed[k] = *change.armed[k];
    if (change.split_gap_chars) faults.split_gap_chars = *change.split_gap_chars;
    if (change.set_random) {
        faults.random = change.probability > 0;
        faults.probability = change.probability;
        faults.seed = change.seed;
        faults.random_kinds = change.random_kinds & SIM_FAULT_RANDOM_KINDS;
        for (uint32_t direction = 0; direction < 2; ++direction) {
            std::seed_seq seq{change.seed, direction};
            record.draws[direction].seed(seq);
        }
    }
}

void sim_faults_clear(SimFaultRecord &record) {
    record.status.faults = {};
}

bool sim_faults_frame_starts(const SimFaultFrame &frame, int64_t now_ns, int64_t char_ns) {
    return !frame.started || sim_frame_silence_ended(frame.sender_end_ns, now_ns, char_ns);
}

SimFaultPlan sim_faults_plan(SimFaultRecord &record, bool from_board) {
    SimSerialFaultStatus &s = record.status;
    SimSerialFaults &f = s.faults;
    SimFaultPlan plan = {};
    ++(from_board ? s.replies : s.requests);

    // One draw per frame of the direction decides whether it is hit, a second which kind it takes.
    int drawn = -1;
    const uint32_t direction_kinds = from_board ? (1u << SIM_FAULT_DROP_REPLIES) |
                                                      (1u << SIM_FAULT_CORRUPT_REPLIES) |
                                                      (1u << SIM_FAULT_SPLIT_REPLIES)
                                                : 1u << SIM_FAULT_CORRUPT_REQUESTS;
    const uint32_t kinds = f.random ? f.random_kinds & direction_kinds : 0;
    if (kinds != 0) {
        std::mt19937 &draws = record.draws[from_board ? 1 : 0];
        if (std::uniform_real_distribution<double>(0.0, 1.0)(draws) < f.probability) {
            int choices[SIM_FAULT_KINDS], n = 0;
            for (int k = 0; k < SIM_FAULT_KINDS; ++k)
                if (kinds & (1u << k)) choices[n++] = k;
            drawn = n == 1 ? choices[0] : choices[std::uniform_int_distribution<int>(0, n - 1)(draws)];
        }
    }

    if (!from_board) {
        plan.corrupt = take(f.armed[SIM_FAULT_CORRUPT_REQUESTS]) || drawn == SIM_FAULT_CORRUPT_REQUESTS;
        if (plan.corrupt) ++s.injected[SIM_FAULT_CORRUPT_REQUESTS];
        plan.noise = std::exchange(f.armed[SIM_FAULT_NOISE_BYTES], 0);
        s.injected[SIM_FAULT_NOISE_BYTES] += plan.noise;
        return plan;
    }
    plan.drop = take(f.armed[SIM_FAULT_DROP_REPLIES]) || drawn == SIM_FAULT_DROP_REPLIES;
    if (plan.drop) {
        ++s.injected[SIM_FAULT_DROP_REPLIES];
        return plan;
    }
    plan.corrupt = take(f.armed[SIM_FAULT_CORRUPT_REPLIES]) || drawn == SIM_FAULT_CORRUPT_REPLIES;
    if (plan.corrupt) ++s.injected[SIM_FAULT_CORRUPT_REPLIES];
    plan.split =
        f.split_gap_chars > 0 && (take(f.armed[SIM_FAULT_SPLIT_REPLIES]) || drawn == SIM_FAULT_SPLIT_REPLIES);
    if (plan.split) {
        ++s.injected[SIM_FAULT_SPLIT_REPLIES];
        plan.split_gap_chars = f.split_gap_chars;
    }
    plan.delay_ns = int64_t{f.armed[SIM_FAULT_DELAY]} * 1'000'000;
    if (plan.delay_ns > 0) ++s.injected[SIM_FAULT_DELAY];
    return plan;
}

void sim_faults_begin(SimFaultFrame &frame, const SimFaultPlan &plan) {
    frame.started = true;
    frame.index = 0;
    frame.split_at = 0;
    frame.plan = plan;
}

size_t sim_faults_reserve(const SimFaultRecord &record) {
    return record.status.faults.armed[SIM_FAULT_NOISE_BYTES];
}

namespace {

void push_planned(SimFaultFrame &frame, SimWire &wire, const uint8_t *data, size_t n, int64_t now_ns,
                  int64_t char_ns) {
    frame.sender_end_ns = std::max(now_ns, frame.sender_end_ns) + static_cast<int64_t>(n) * char_ns;
    SimFaultPlan &plan = frame.plan;
    const uint64_t first = frame.index;
    frame.index += n;
    if (plan.drop) return;

    int64_t at = now_ns + plan.delay_ns;
    if (plan.noise > 0) {
        uint8_t noise[SIM_FAULT_NOISE_MAX];
        const size_t count = std::min<size_t>(plan.noise, sizeof noise);
        for (size_t i = 0; i < count; ++i)
            noise[i] = static_cast<uint8_t>(frame.noise());
        sim_wire_push(wire, noise, count, at, char_ns);
        at = wire.free_ns + noise_silence_ns(char_ns);
        plan.noise = 0;
    }

    uint8_t bytes[SIM_WIRE_CAPACITY];
    n = std::min(n, sizeof bytes);
    std::memcpy(bytes, data, n);
    // The flipped byte is the fourth, past the address, function code and the byte that may give
    // the length, so the receiver reads the frame whole and finds its CRC wrong.
    if (plan.corrupt) {
        bytes[std::min<size_t>(SIM_FAULT_CORRUPT_AT, n - 1)] ^= 0xFF;
        plan.corrupt = false;
    }
    const int64_t gap_ns = int64_t{plan.split_gap_chars} * char_ns;
    if (plan.split) {
        frame.split_at = first + std::max<size_t>(1, n / 2);
        plan.split = false;
    }
    if (frame.split_at > first && frame.split_at < first + n) {
        const size_t part = static_cast<size_t>(frame.split_at - first);
        sim_wire_push(wire, bytes, part, at, char_ns);
        sim_wire_push(wire, bytes + part, n - part, wire.free_ns + gap_ns, char_ns);
        return;
    }
    if (frame.split_at == first && first > 0) at = std::max(at, wire.free_ns + gap_ns);
    sim_wire_push(wire, bytes, n, at, char_ns);
}

} // namespace

void sim_faults_push(SimFaultFrame &frame, SimWire &wire, const uint8_t *data, size_t n, int64_t now_ns,
                     int64_t char_ns) {
    if (n == 0) return;
    const size_t before = wire.count;
    push_planned(frame, wire, data, n, now_ns, char_ns);
    // What a delay holds back is dropped when the faults are cleared, not sent late.
    if (frame.plan.delay_ns > 0) sim_wire_hold(wire, before);
}

void sim_faults_release(SimFaultFrame &frame, SimWire &wire, int64_t now_ns) {
    if (sim_wire_release(wire, now_ns) > 0) frame.plan.drop = true; // the rest of a reply whose start went
    frame.plan.delay_ns = 0;
}
