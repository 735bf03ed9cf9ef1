// The Modbus TCP diagnostics: ADUs walked, read ranges checked against the map's tags.
#include "sim/runtime/tcp_diagnostics.h"

#include "core/register_export.h"
#include "core/register_table.h"
#include "sim/runtime/modbus_traffic.h"

#include <atomic>
#include <vector>

namespace {

constexpr uint8_t MAX_READ_FUNCTION = 4;

std::atomic<uint64_t> unmapped_reads{0}, unsupported_functions{0};

// For each table, in the order of the read functions' tables, how many of the addresses below a
// given one a tag covers: the addresses start..end-1 are all mapped when the difference is end-start.
struct MappedCounts {
    std::vector<uint32_t> below[4];
};

RegisterTable table_of_function(uint8_t function) {
    switch (function) {
    case 1:
        return RegisterTable::coil;
    case 2:
        return RegisterTable::discrete_input;
    case 3:
        return RegisterTable::holding_register;
    default:
        return RegisterTable::input_register;
    }
}

const MappedCounts &mapped_counts() {
    static const MappedCounts counts = [] {
        MappedCounts made;
        std::vector<bool> mapped[4];
        for (size_t t = 0; t < 4; ++t)
            mapped[t].assign(register_table_size(static_cast<RegisterTable>(t)), false);
        for (const RegisterTag &tag : register_tags()) {
            std::vector<bool> &table = mapped[static_cast<size_t>(tag.table)];
            for (uint32_t a = tag.address; a < tag.address + uint32_t{tag.count} && a < table.size(); ++a)
                table[a] = true;
        }
        for (size_t t = 0; t < 4; ++t) {
            made.below[t].assign(mapped[t].size() + 1, 0);
            for (size_t a = 0; a < mapped[t].size(); ++a)
                made.below[t][a + 1] = made.below[t][a] + (mapped[t][a] ? 1 : 0);
        }
        return made;
    }();
    return counts;
}

// Whether the read of `quantity` from `start`, as the master asked it, reaches an address no tag
// covers or one past the end of its table.
bool reads_unmapped(uint8_t function, uint16_t start, uint16_t quantity) {
    const uint32_t end = uint32_t{start} + quantity;
    const std::vector<uint32_t> &below =
        mapped_counts().below[static_cast<size_t>(table_of_function(function))];
    if (end >= below.size()) return end > start; // past the table's last address
    return below[end] - below[start] != end - start;
}

bool supported(uint8_t function) {
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 15:
    case 16:
        return true;
    default:
        return false;
    }
}

} // namespace

void sim_tcp_diagnostics_count(const uint8_t *requests, size_t length) {
    SimMbapAdu adu;
    for (size_t at = 0; sim_mbap_next(requests, length, at, adu);) {
        const uint8_t *pdu = adu.unit_and_pdu + 1;
        const uint8_t function = pdu[0];
        if (!supported(function)) {
            unsupported_functions.fetch_add(1, std::memory_order_relaxed);
        } else if (function <= MAX_READ_FUNCTION && adu.length >= 6) {
            const auto start = static_cast<uint16_t>(pdu[1] << 8 | pdu[2]);
            const auto quantity = static_cast<uint16_t>(pdu[3] << 8 | pdu[4]);
            if (reads_unmapped(function, start, quantity))
                unmapped_reads.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

SimTcpDiagnostics sim_tcp_diagnostics() {
    return {unmapped_reads.load(std::memory_order_relaxed),
            unsupported_functions.load(std::memory_order_relaxed)};
}
