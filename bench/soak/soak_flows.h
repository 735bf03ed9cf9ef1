// The soak's flows: Modbus TCP masters, Modbus RTU masters on the serial lines, the plant changed
// through the control interface and its readers and event streams, all beside one another against
// the running sim, and what they count.
#pragma once

#include "soak_ledger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <modbus/modbus.h>
#include <mutex>
#include <string>
#include <vector>

// Where the sim serves and whether it does. A flow talks to the sim of the generation it saw up;
// `up` goes false before a kill and the generation grows after it, so a connection made while the
// generation stayed the same and up is one to the sim that was started for it.
struct SoakBoard {
    std::mutex mutex;
    std::condition_variable changed;
    bool up = false;
    bool finished = false; // the flows end
    uint64_t generation = 0;
    uint16_t modbus_port = 0;
    uint16_t control_port = 0;
    std::string root;
};

struct SoakSession {
    uint64_t generation;
    uint16_t modbus_port;
    uint16_t control_port;
};

// Waits until the sim is up; false once the flows are to end.
bool soak_board_wait_up(SoakBoard &board, SoakSession &session);
bool soak_board_still(SoakBoard &board, const SoakSession &session);

// Request latencies from 1 µs to 100 s in buckets of 1 µs below 1 ms, 10 µs below 100 ms, 1 ms above.
struct SoakLatency {
    std::vector<uint64_t> buckets = std::vector<uint64_t>(BUCKETS);
    uint64_t max_us = 0;
    uint64_t count = 0;
    static constexpr size_t BUCKETS = 1000 + 9900 + 99900;
};
void soak_latency_add(SoakLatency &latency, uint64_t us);
void soak_latency_merge(SoakLatency &into, const SoakLatency &from);
uint64_t soak_latency_percentile(const SoakLatency &latency, double p);

// What one flow did. Counters are atomics: the main thread reads them while the flows run.
struct SoakCounts {
    std::atomic<uint64_t> requests{0};    // answered
    std::atomic<uint64_t> errors{0};      // failed while the sim was up (not a time-out)
    std::atomic<uint64_t> timeouts{0};    // no answer in time while the sim was up
    std::atomic<uint64_t> interrupted{0}; // failed because the sim was killed
    std::atomic<uint64_t> by_function[17] = {};
};

// The failures of correctness the soak saw: each is counted and the first ones are kept in words.
struct SoakFailures {
    std::mutex mutex;
    std::vector<std::string> messages;
    uint64_t torn = 0;           // a unit read with parts of different writes
    uint64_t lost = 0;           // an acknowledged write that did not read back
    uint64_t wrong = 0;          // any other reply or value that cannot be
    uint64_t in_flight_read = 0; // values of unacknowledged writes read back (allowed)
};
enum class SoakFailure { TORN, LOST, WRONG };
void soak_fail(SoakFailures &failures, SoakFailure kind, const std::string &message);

struct SoakConfig {
    std::vector<SoakUnit> units;
    int tcp_masters = 4;
    int timeout_ms = 5000;
    uint32_t seed = 1;
    std::chrono::steady_clock::time_point deadline;
};

// Everything the flows share.
struct SoakWorld {
    SoakConfig config;
    SoakBoard board;
    SoakLedger ledger;
    SoakFailures failures;
};

// Flow numbers: TCP masters 0..tcp_masters-1, then the two RTU lines, then the plant and the
// pipelining TCP master, then the control readers and the event stream client.
constexpr int SOAK_RTU_LINES = 2;
constexpr int SOAK_CONTROL_READERS = 8;
int soak_rtu_flow(const SoakConfig &config, int line);

// The units of every flow: blocks, 32-bit pairs, single registers, coil blocks and single coils.
std::vector<SoakUnit> soak_units(int tcp_masters);

// A master's loop until the deadline; `latency` is filled by TCP masters only and read only after
// the thread has ended.
void soak_master_flow(SoakWorld &world, int flow, SoakCounts &counts, SoakLatency &latency);
void soak_plant_flow(SoakWorld &world, SoakCounts &counts);
// A raw Modbus TCP master that sends several ADUs in one segment (reads of any unit, whole writes of
// the shared pairs) and checks that the replies come in order, complete and whole.
void soak_pipelined_flow(SoakWorld &world, SoakCounts &counts);
// A keep-alive client of the control interface that loops over its read-only routes without a
// pause (`reader` picks where it starts), checking that each answer is the state asked for.
void soak_control_reader_flow(SoakWorld &world, int reader, SoakCounts &counts);
// Opens GET /api/events, reads a few events, closes, and again: each stream read is one request.
void soak_event_stream_flow(SoakWorld &world, SoakCounts &counts);

// Checks a read of `count` points from `ref`: every unit inside it must be whole, and the units
// that `flow` owns must read as the ledger says (`flow` SOAK_SHARED: every owned unit).
void soak_check_read(SoakWorld &world, int flow, bool coils, uint16_t ref, const uint16_t *values, int count,
                     const char *who);

// A fresh master of the main thread, for seeding and verifying; null when it cannot connect.
modbus_t *soak_tcp_connect(uint16_t port, int timeout_ms);
// Reads the points of every unit on `master` into `values` (by key); false on a failed request.
bool soak_read_all(modbus_t *master, const std::vector<SoakUnit> &units,
                   std::vector<std::vector<uint16_t>> &values);
// Writes every unit whole with a fresh tag, acknowledged into the ledger; false on a failed request.
bool soak_write_units(SoakWorld &world, modbus_t *master, uint64_t generation,
                      const std::vector<size_t> &which);
