// The soak's ledger of written points and the patterns of its units.
#include "soak_ledger.h"

#include <algorithm>

namespace {

// Values kept in flight per point; beyond that the point takes any value (and says so).
constexpr size_t MAX_PENDING = 32;

// Distinct and never 0 past the first point, so that two writes with different tags never make a
// whole-looking mix and a zero-filled unit is never whole.
uint16_t point_mask(size_t unit, size_t point) {
    if (point == 0) return 0;
    return static_cast<uint16_t>(((point * 0x9E37u) ^ (unit * 0x3C6Bu)) | 0x0100u);
}

} // namespace

std::vector<uint16_t> soak_unit_values(const SoakUnit &unit, size_t index, uint16_t tag) {
    std::vector<uint16_t> values(unit.count);
    if (unit.count == 1) {
        values[0] = unit.coils ? tag & 1u : tag;
        return values;
    }
    for (size_t i = 0; i < unit.count; ++i) {
        if (unit.coils) {
            const size_t half = unit.count / 2;
            const uint16_t bit = (tag >> (i % half % 16)) & 1u;
            values[i] = i < half ? bit : bit ^ 1u;
        } else {
            values[i] = static_cast<uint16_t>(tag ^ point_mask(index, i));
        }
    }
    return values;
}

bool soak_unit_whole(const SoakUnit &unit, size_t index, const uint16_t *values) {
    if (unit.count == 1) return true;
    const uint16_t tag = unit.coils ? 0 : values[0];
    if (unit.coils) {
        const size_t half = unit.count / 2;
        for (size_t i = 0; i < half; ++i)
            if (values[i] > 1 || values[half + i] != (values[i] ^ 1u)) return false;
        for (size_t i = 16; i < half; ++i) // points past 16 repeat the tag's bits
            if (values[i] != values[i % 16]) return false;
        return true;
    }
    for (size_t i = 1; i < unit.count; ++i)
        if (values[i] != static_cast<uint16_t>(tag ^ point_mask(index, i))) return false;
    return true;
}

uint32_t soak_key(bool coils, uint16_t ref) {
    return coils ? ref : 0x10000u | ref;
}

void soak_ledger_send(SoakLedger &ledger, uint64_t generation, bool coils, uint16_t ref,
                      const std::vector<uint16_t> &values) {
    std::lock_guard lock(ledger.mutex);
    if (generation != ledger.generation) return;
    for (size_t i = 0; i < values.size(); ++i) {
        SoakPoint &point = ledger.points[soak_key(coils, static_cast<uint16_t>(ref + i))];
        if (point.pending.size() >= MAX_PENDING)
            point.uncertain = true;
        else
            point.pending.push_back(values[i]);
    }
}

void soak_ledger_ack(SoakLedger &ledger, uint64_t generation, bool coils, uint16_t ref,
                     const std::vector<uint16_t> &values) {
    std::lock_guard lock(ledger.mutex);
    if (generation != ledger.generation) return;
    for (size_t i = 0; i < values.size(); ++i) {
        SoakPoint &point = ledger.points[soak_key(coils, static_cast<uint16_t>(ref + i))];
        point.known = true;
        point.acked = values[i];
        // This request's own entry; entries of requests that were never acknowledged stay.
        const auto own = std::find(point.pending.rbegin(), point.pending.rend(), values[i]);
        if (own != point.pending.rend()) point.pending.erase(std::next(own).base());
    }
}

SoakVerdict soak_ledger_check(SoakLedger &ledger, bool coils, uint16_t ref, uint16_t value,
                              std::string *expected) {
    std::lock_guard lock(ledger.mutex);
    const auto found = ledger.points.find(soak_key(coils, ref));
    if (found == ledger.points.end()) return SoakVerdict::UNWRITTEN;
    const SoakPoint &point = found->second;
    if (point.known && point.acked == value) return SoakVerdict::ACKED;
    if (point.uncertain ||
        std::find(point.pending.begin(), point.pending.end(), value) != point.pending.end())
        return SoakVerdict::IN_FLIGHT;
    if (!point.known && point.pending.empty()) return SoakVerdict::UNWRITTEN;
    if (expected != nullptr) {
        *expected = point.known ? std::to_string(point.acked) : "nothing acknowledged";
        if (!point.pending.empty())
            *expected += " (or one of " + std::to_string(point.pending.size()) + " in flight)";
    }
    return SoakVerdict::WRONG;
}

void soak_ledger_rebase(SoakLedger &ledger, uint64_t generation, bool coils, uint16_t ref, uint16_t value) {
    std::lock_guard lock(ledger.mutex);
    ledger.generation = generation;
    SoakPoint &point = ledger.points[soak_key(coils, ref)];
    point.known = true;
    point.acked = value;
    point.pending.clear();
    point.uncertain = false;
}

void soak_ledger_set_generation(SoakLedger &ledger, uint64_t generation) {
    std::lock_guard lock(ledger.mutex);
    ledger.generation = generation;
}
