// The write log: every write that reached the register map, or was refused before it, with where it
// came from, in a bounded ring that the control interface, the panel and tests read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The ring keeps the latest SIM_WRITE_LOG_RECORDS writes, and fewer when their values would pass
// SIM_WRITE_LOG_WORDS words (a Modbus request counts its bytes halved): under 3 MB in all.
constexpr size_t SIM_WRITE_LOG_RECORDS = 4096;
constexpr size_t SIM_WRITE_LOG_WORDS = 262144;

struct SimWrite {
    uint64_t n = 0;          // the log's sequence number, from 0; given by sim_write_log_add
    int64_t time_ns = 0;     // sim_now_ns()
    int64_t clock_ms = 0;    // the board clock, milliseconds since 1970
    std::string port;        // "tcp", "rs485-1".."rs485-4", "rs232-1", "control" or "scenario"
    uint16_t local_port = 0; // "tcp": the board's port the master reached (the plain or the secure one)
    std::string peer;        // a TCP master's address and port ("127.0.0.1:40112"); "" for none
    std::string role;        // a secure-port master's role, where it is known; "" otherwise
    // A Modbus request: its bytes (unit identifier, then the PDU), whether the board answered it and
    // the exception code a gate answered in its place (0: it reached the engine).
    std::vector<uint8_t> request;
    bool answered = false;
    uint8_t refusal = 0;
    // A write of the control interface or a scenario: the words or bits written from `ref` on.
    uint16_t ref = 0;
    std::vector<uint16_t> values;
};

// Appends a write (its n is set here), dropping the oldest beyond the bounds.
void sim_write_log_add(SimWrite write);

// The writes with n >= since, oldest first, at most `limit`; *next is the n the next write will get.
std::vector<SimWrite> sim_write_log_since(uint64_t since, size_t limit, uint64_t *next);
// The n the next write will get.
uint64_t sim_write_log_next();
// Writes dropped from the ring since the start.
uint64_t sim_write_log_dropped();
