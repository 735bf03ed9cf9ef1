// What Modbus TCP masters asked of the board that its map or its service does not serve, counted
// from the board's trace of each receive: reads that reach an address no tag of the map covers,
// and requests with a function code the service does not carry.
#pragma once

#include <cstddef>
#include <cstdint>

struct SimTcpDiagnostics {
    uint64_t unmapped_reads;        // reads (1..4) of which at least one address has no tag
    uint64_t unsupported_functions; // requests whose function is none of 1, 2, 3, 4, 5, 6, 15, 16
};

// Counts the whole request ADUs of one receive (MBAP header, unit, PDU, one after the other).
void sim_tcp_diagnostics_count(const uint8_t *requests, size_t length);
SimTcpDiagnostics sim_tcp_diagnostics();
