// The Modbus traffic counts: one table of rows and one of latency histograms under one mutex, taken
// briefly by the service threads, the serial relays and the readers.
#include "sim/runtime/modbus_traffic.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

namespace {

constexpr size_t MBAP_HEADER = 6; // transaction, protocol, length
constexpr uint8_t EXCEPTION_BIT = 0x80;
constexpr int LINES_MAX = 8; // more than the board has

struct RowKey {
    SimModbusPort port;
    uint16_t unit, function;
    bool operator<(const RowKey &other) const {
        return std::tie(port.transport, port.number, unit, function) <
               std::tie(other.port.transport, other.port.number, other.unit, other.function);
    }
};

struct Counts {
    uint64_t requests = 0, replies = 0;
    std::map<uint8_t, uint64_t> exceptions;
};

struct Histogram {
    uint64_t in_bucket[SIM_MODBUS_LATENCY_BUCKETS + 1] = {}; // the last: above every bound
    uint64_t count = 0;
    double sum_s = 0;
};

// A serial line's last request and last reply, until they are paired. The relay may end a reply's
// frame before the request's when it looks late at both, so either may come first; the times on the
// line decide.
struct Frame {
    bool open = false;
    uint8_t unit = 0, function = 0;
    int64_t at_ns = 0; // a request's end, a reply's start
};
struct Exchange {
    Frame request, reply;
};

std::mutex mutex; // guards what follows
std::map<RowKey, Counts> rows;
std::map<SimModbusPort, Histogram> latencies;
Exchange exchanges[LINES_MAX];

Counts &row_of(SimModbusPort port, uint8_t unit, uint8_t function) {
    const RowKey key = {port, unit, function};
    auto found = rows.find(key);
    if (found != rows.end()) return found->second;
    if (rows.size() < SIM_MODBUS_ROWS_MAX) return rows[key];
    return rows[{port, SIM_MODBUS_OTHER, SIM_MODBUS_OTHER}];
}

void count_request(SimModbusPort port, uint8_t unit, uint8_t function) {
    ++row_of(port, unit, function).requests;
}

// A reply's unit and function byte, with its exception code when it carries one.
void count_reply(SimModbusPort port, const uint8_t *unit_and_pdu, size_t length) {
    const uint8_t function = unit_and_pdu[1];
    Counts &counts = row_of(port, unit_and_pdu[0], function & static_cast<uint8_t>(~EXCEPTION_BIT));
    ++counts.replies;
    if ((function & EXCEPTION_BIT) != 0 && length >= 3) ++counts.exceptions[unit_and_pdu[2]];
}

// `replies` replies that each took `seconds`.
void observe(SimModbusPort port, double seconds, uint64_t replies = 1) {
    Histogram &histogram = latencies[port];
    const double *bound = std::lower_bound(std::begin(SIM_MODBUS_LATENCY_BOUNDS_S),
                                           std::end(SIM_MODBUS_LATENCY_BOUNDS_S), seconds);
    histogram.in_bucket[bound - std::begin(SIM_MODBUS_LATENCY_BOUNDS_S)] += replies;
    histogram.count += replies;
    histogram.sum_s += seconds * static_cast<double>(replies);
}

} // namespace

bool sim_mbap_next(const uint8_t *bytes, size_t length, size_t &at, SimMbapAdu &adu) {
    if (at >= length || length - at <= MBAP_HEADER) return false;
    const uint8_t *header = bytes + at;
    const auto unit_and_pdu = static_cast<size_t>(header[4] << 8 | header[5]);
    if (unit_and_pdu < 2 || length - at - MBAP_HEADER < unit_and_pdu) return false;
    adu = {header + MBAP_HEADER, unit_and_pdu};
    at += MBAP_HEADER + unit_and_pdu;
    return true;
}

void sim_modbus_traffic_tcp(uint16_t local_port, const uint8_t *requests, size_t requests_length,
                            const uint8_t *replies, size_t replies_length, int64_t service_ns) {
    const SimModbusPort port = {SimModbusTransport::TCP, local_port};
    const double seconds = static_cast<double>(std::max<int64_t>(service_ns, 0)) / 1e9;
    std::lock_guard lock(mutex);
    SimMbapAdu adu;
    for (size_t at = 0; sim_mbap_next(requests, requests_length, at, adu);)
        count_request(port, adu.unit_and_pdu[0], adu.unit_and_pdu[1]);
    uint64_t timed = 0;
    for (size_t at = 0; sim_mbap_next(replies, replies_length, at, adu); ++timed)
        count_reply(port, adu.unit_and_pdu, adu.length);
    // Every reply of one receive was made in the same time.
    if (timed > 0) observe(port, seconds, timed);
}

void sim_modbus_traffic_rtu(int line, bool from_board, const uint8_t *frame, size_t length, int64_t start_ns,
                            int64_t end_ns) {
    if (line < 0 || line >= LINES_MAX || length < 2) return;
    const SimModbusPort port = {SimModbusTransport::SERIAL, static_cast<uint16_t>(line)};
    std::lock_guard lock(mutex);
    Exchange &exchange = exchanges[line];
    const auto function = static_cast<uint8_t>(frame[1] & ~EXCEPTION_BIT);
    if (from_board) {
        count_reply(port, frame, length);
        exchange.reply = {true, frame[0], function, start_ns};
    } else {
        count_request(port, frame[0], frame[1]);
        exchange.request = {true, frame[0], function, end_ns};
        exchange.reply.open = exchange.reply.open && exchange.reply.at_ns >= end_ns;
    }
    const Frame &request = exchange.request, &reply = exchange.reply;
    if (!request.open || !reply.open || request.unit != reply.unit || request.function != reply.function ||
        reply.at_ns < request.at_ns)
        return;
    observe(port, static_cast<double>(reply.at_ns - request.at_ns) / 1e9);
    exchange = {};
}

void sim_modbus_traffic_clear() {
    std::lock_guard lock(mutex);
    rows.clear();
    latencies.clear();
    for (Exchange &exchange : exchanges)
        exchange = {};
}

std::vector<SimModbusRow> sim_modbus_traffic_rows() {
    std::lock_guard lock(mutex);
    std::vector<SimModbusRow> out;
    out.reserve(rows.size());
    for (const auto &[key, counts] : rows)
        out.push_back({key.port,
                       key.unit,
                       key.function,
                       counts.requests,
                       counts.replies,
                       {counts.exceptions.begin(), counts.exceptions.end()}});
    return out;
}

std::vector<SimModbusLatency> sim_modbus_traffic_latencies() {
    std::lock_guard lock(mutex);
    std::vector<SimModbusLatency> out;
    for (const auto &[port, histogram] : latencies) {
        SimModbusLatency latency = {port, {}, histogram.count, histogram.sum_s};
        uint64_t so_far = 0;
        for (size_t i = 0; i < SIM_MODBUS_LATENCY_BUCKETS; ++i)
            latency.at_most[i] = so_far += histogram.in_bucket[i];
        out.push_back(latency);
    }
    return out;
}
