// What masters asked of the board over Modbus and what it answered, per port, unit and function,
// with the time the board took to answer: counted from the seam's trace of each TCP receive and from
// the frames each serial line carried. GET /metrics shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

enum class SimModbusTransport : uint8_t { TCP, SERIAL };

struct SimModbusPort {
    SimModbusTransport transport;
    uint16_t number; // TCP: the board's local port; serial: the line's index (serial_relay.h's order)
    bool operator<(const SimModbusPort &other) const {
        return transport != other.transport ? transport < other.transport : number < other.number;
    }
};

// A table of (port, unit, function) rows grows only this far: past it, a new unit or function is
// counted in its port's row for SIM_MODBUS_OTHER, so a master sweeping every unit and function
// cannot grow it (nor the metrics) without bound.
constexpr size_t SIM_MODBUS_ROWS_MAX = 1024;
constexpr uint16_t SIM_MODBUS_OTHER = 256; // the unit and function of the folded row

struct SimModbusRow {
    SimModbusPort port;
    uint16_t unit, function;                              // function without the exception bit
    uint64_t requests, replies;                           // the replies include the exceptions
    std::vector<std::pair<uint8_t, uint64_t>> exceptions; // replies by exception code, rising
};
std::vector<SimModbusRow> sim_modbus_traffic_rows();

// How long the board took to answer, in buckets by these upper bounds in seconds (+Inf apart).
// Over TCP: from the receive in hand to its replies made; on a serial line: from the end of the
// request on the line to the start of its reply (the line's own silences and injected delays
// included, as the master meets them).
constexpr double SIM_MODBUS_LATENCY_BOUNDS_S[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                  0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
constexpr size_t SIM_MODBUS_LATENCY_BUCKETS = std::size(SIM_MODBUS_LATENCY_BOUNDS_S);
struct SimModbusLatency {
    SimModbusPort port;
    uint64_t at_most[SIM_MODBUS_LATENCY_BUCKETS]; // replies within each bound (cumulative)
    uint64_t count;                               // every reply timed
    double sum_s;
};
std::vector<SimModbusLatency> sim_modbus_traffic_latencies();

// One receive of a Modbus TCP connection on the board's `local_port`: its whole request ADUs, the
// replies made for them and the time the service took, in nanoseconds.
void sim_modbus_traffic_tcp(uint16_t local_port, const uint8_t *requests, size_t requests_length,
                            const uint8_t *replies, size_t replies_length, int64_t service_ns);
// One frame that checks as Modbus RTU (CRC included) on serial line `line`: a request handed to the
// board, or a reply from it, with the start of its first byte and the end of its last on the line.
void sim_modbus_traffic_rtu(int line, bool from_board, const uint8_t *frame, size_t length, int64_t start_ns,
                            int64_t end_ns);

// Forgets every count (for tests).
void sim_modbus_traffic_clear();

// One ADU of a run of Modbus TCP bytes: the unit identifier, the function and its data.
struct SimMbapAdu {
    const uint8_t *unit_and_pdu;
    size_t length; // at least 2
};
// The ADU at `at` in a run of whole ADUs, moving `at` past it; false at the end of the run or at a
// header whose length no ADU can have or that runs past the end.
bool sim_mbap_next(const uint8_t *bytes, size_t length, size_t &at, SimMbapAdu &adu);
