// Faults a serial line injects between its user-side terminal and the board: what a sender writes
// is cut into frames as a receiver would (bytes in one direction ended by a 3.5-character silence),
// and each frame goes onto the wire as it was sent, or dropped, with a byte flipped, held back,
// split in two, or preceded by noise, as armed by a count of frames or drawn per frame from a
// seeded generator. The relay (serial_relay.cpp) keeps one record per line under its mutex and
// one frame cutter per direction on its thread.
#pragma once

#include "sim/lines/serial_wire.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>

enum SimSerialFaultKind {
    SIM_FAULT_DROP_REPLIES,     // replies not passed to the master
    SIM_FAULT_CORRUPT_REPLIES,  // replies with one byte flipped
    SIM_FAULT_DELAY,            // every reply held back this many ms (not a count)
    SIM_FAULT_SPLIT_REPLIES,    // replies delivered in two parts
    SIM_FAULT_NOISE_BYTES,      // noise bytes sent to the board before the next request
    SIM_FAULT_CORRUPT_REQUESTS, // requests with one byte flipped
    SIM_FAULT_KINDS
};
// The kinds' names in the control interface, in the order above.
extern const char *const SIM_SERIAL_FAULT_NAMES[SIM_FAULT_KINDS];
// Kinds the seeded generator may pick for a frame: those that act on one whole frame.
constexpr uint32_t SIM_FAULT_RANDOM_KINDS =
    (1u << SIM_FAULT_DROP_REPLIES) | (1u << SIM_FAULT_CORRUPT_REPLIES) | (1u << SIM_FAULT_SPLIT_REPLIES) |
    (1u << SIM_FAULT_CORRUPT_REQUESTS);
// The byte of a frame that a corruption flips (the last of a shorter first piece).
constexpr size_t SIM_FAULT_CORRUPT_AT = 3;
constexpr size_t SIM_FAULT_NOISE_MAX = 256;

struct SimSerialFaults {
    uint32_t armed[SIM_FAULT_KINDS]; // frames still to hit; for SIM_FAULT_DELAY the ms; noise in bytes
    uint32_t split_gap_chars;        // the silence inside a split reply, in character times
    bool random;                     // also hit each frame with `probability`
    double probability;
    uint32_t seed;
    uint32_t random_kinds; // bits of SimSerialFaultKind
};

struct SimSerialFaultStatus {
    SimSerialFaults faults;
    uint64_t injected[SIM_FAULT_KINDS]; // frames hit (delayed replies for SIM_FAULT_DELAY, noise bytes)
    uint64_t requests, replies;         // frames cut so far
};

// A change to what is armed; members left empty stay as they are.
struct SimSerialFaultChange {
    std::optional<uint32_t> armed[SIM_FAULT_KINDS];
    std::optional<uint32_t> split_gap_chars;
    bool set_random; // with probability, seed, random_kinds: arms the draws anew from the seed
    double probability;
    uint32_t seed;
    uint32_t random_kinds;
};

// One line's faults: guarded by the relay's line mutex.
struct SimFaultRecord {
    SimSerialFaultStatus status;
    std::mt19937 draws[2]; // [0] requests, [1] replies: each direction's own sequence from the seed
};

// What is done to one frame, decided as it starts.
struct SimFaultPlan {
    bool drop, corrupt;
    bool split;
    int64_t delay_ns;
    uint32_t split_gap_chars;
    uint32_t noise;
};

// The frame cutter of one direction: the relay thread's own.
struct SimFaultFrame {
    bool started;          // a frame has been seen
    int64_t sender_end_ns; // when the sender's last byte ends on the line, faults aside
    uint64_t index;        // bytes of the frame under way so far
    uint64_t split_at;     // where its split falls; 0 for none
    SimFaultPlan plan;
    std::minstd_rand noise; // the noise's bytes
};

void sim_faults_change(SimFaultRecord &record, const SimSerialFaultChange &change);
// Disarms everything; the counts stay.
void sim_faults_clear(SimFaultRecord &record);

// Whether bytes a sender writes at now_ns start a new frame: the line was silent 3.5 character
// times since its last byte.
bool sim_faults_frame_starts(const SimFaultFrame &frame, int64_t now_ns, int64_t char_ns);
// Decides what to do to a frame starting in the given direction, using up what is armed and
// counting it.
SimFaultPlan sim_faults_plan(SimFaultRecord &record, bool from_board);
// Starts a frame with `plan`.
void sim_faults_begin(SimFaultFrame &frame, const SimFaultPlan &plan);
// Bytes the wire must keep free for what `record` may add before the next request (its noise).
size_t sim_faults_reserve(const SimFaultRecord &record);
// Puts n bytes of the frame under way, written at now_ns, onto the wire as its plan says. The
// wire has room for them and for the reserve.
void sim_faults_push(SimFaultFrame &frame, SimWire &wire, const uint8_t *data, size_t n, int64_t now_ns,
                     int64_t char_ns);
// After the faults are cleared: the replies a delay still holds back are dropped, never sent late
// (a master that timed out would take a late reply for the answer to its next request), and the
// frame under way goes on without delay (or is dropped with its start).
void sim_faults_release(SimFaultFrame &frame, SimWire &wire, int64_t now_ns);
