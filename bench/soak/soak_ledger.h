// What the soak wrote into the board: the units written as one request, the pattern that tells a
// whole unit from a torn one, and per point the last acknowledged value and the values in flight.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A range written by one request (FC16 or FC6 for holding registers, FC15 or FC5 for coils) and
// read back by one request.
struct SoakUnit {
    bool coils;     // coils, one bit per point; otherwise holding registers
    uint16_t ref;   // first reference number
    uint16_t count; // points
    int owner;      // the flow that alone writes it; SOAK_SHARED: several flows write it
};
constexpr int SOAK_SHARED = -1;

// The points of unit `index` written with `tag`: registers tag ^ mask(point), coils the tag's bits
// then their complement. A single point is always whole.
std::vector<uint16_t> soak_unit_values(const SoakUnit &unit, size_t index, uint16_t tag);
bool soak_unit_whole(const SoakUnit &unit, size_t index, const uint16_t *values);

// One point: the last acknowledged value and what was sent since without an acknowledgement
// (timed-out requests, requests cut by a kill): any of them may read back.
struct SoakPoint {
    bool known = false;
    uint16_t acked = 0;
    std::vector<uint16_t> pending;
    bool uncertain = false; // too many values in flight to keep: any value is taken
};

// The ledger of every point that one flow owns. Every change carries the run generation (one per
// start of the sim); a change of an earlier generation is dropped, as the restart's read-back has
// replaced what it knew.
struct SoakLedger {
    std::mutex mutex;
    uint64_t generation = 0;
    std::map<uint32_t, SoakPoint> points; // by key: coil reference, or holding reference | 0x10000
};

uint32_t soak_key(bool coils, uint16_t ref);
void soak_ledger_send(SoakLedger &ledger, uint64_t generation, bool coils, uint16_t ref,
                      const std::vector<uint16_t> &values);
void soak_ledger_ack(SoakLedger &ledger, uint64_t generation, bool coils, uint16_t ref,
                     const std::vector<uint16_t> &values);

enum class SoakVerdict { ACKED, IN_FLIGHT, UNWRITTEN, WRONG };
// How a value read at a point stands against the ledger.
SoakVerdict soak_ledger_check(SoakLedger &ledger, bool coils, uint16_t ref, uint16_t value,
                              std::string *expected = nullptr);
// After a restart: what the board holds becomes what is known, nothing is in flight.
void soak_ledger_rebase(SoakLedger &ledger, uint64_t generation, bool coils, uint16_t ref, uint16_t value);
void soak_ledger_set_generation(SoakLedger &ledger, uint64_t generation);
