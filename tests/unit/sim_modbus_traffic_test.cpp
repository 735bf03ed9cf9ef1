// The Modbus traffic counts: TCP receives walked ADU by ADU, serial requests paired with their
// replies by the times on the line, the latency buckets' bounds and the cap on the table's rows.
#include "sim/runtime/modbus_traffic.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

constexpr uint16_t PORT = 1502;
constexpr int LINE = 1;

// One ADU: MBAP header (transaction 1, protocol 0, length) and unit, function, data. Sized at once,
// which GCC 12 at -O2 reads without a false bounds error.
std::vector<uint8_t> adu(uint8_t unit, const std::vector<uint8_t> &pdu) {
    std::vector<uint8_t> bytes(7 + pdu.size());
    bytes[1] = 1;
    bytes[5] = static_cast<uint8_t>(pdu.size() + 1);
    bytes[6] = unit;
    std::copy(pdu.begin(), pdu.end(), bytes.begin() + 7);
    return bytes;
}

std::vector<uint8_t> operator+(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    std::vector<uint8_t> joined(a.size() + b.size());
    std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), joined.begin()));
    return joined;
}

void tcp(const std::vector<uint8_t> &requests, const std::vector<uint8_t> &replies, int64_t service_ns,
         uint16_t port = PORT) {
    sim_modbus_traffic_tcp(port, requests.data(), requests.size(), replies.data(), replies.size(),
                           service_ns);
}

std::optional<SimModbusRow> row(SimModbusTransport transport, uint16_t number, uint16_t unit,
                                uint16_t function) {
    for (const SimModbusRow &r : sim_modbus_traffic_rows())
        if (r.port.transport == transport && r.port.number == number && r.unit == unit &&
            r.function == function)
            return r;
    return std::nullopt;
}

std::optional<SimModbusLatency> latency(SimModbusTransport transport, uint16_t number) {
    for (const SimModbusLatency &l : sim_modbus_traffic_latencies())
        if (l.port.transport == transport && l.port.number == number) return l;
    return std::nullopt;
}

class SimModbusTraffic : public ::testing::Test {
  protected:
    void SetUp() override { sim_modbus_traffic_clear(); }
};

TEST_F(SimModbusTraffic, AReceiveCountsEachRequestAndReplyByUnitAndFunctionAndEachExceptionByCode) {
    const auto requests =
        adu(1, {3, 0, 0, 0, 2}) + adu(7, {16, 0, 10, 0, 1, 2, 0, 5}) + adu(1, {3, 0, 4, 0, 1});
    const auto replies = adu(1, {3, 4, 0, 1, 0, 2}) + adu(7, {0x90, 2}) + adu(1, {3, 2, 0, 9});
    tcp(requests, replies, 20'000);
    const auto read = row(SimModbusTransport::TCP, PORT, 1, 3);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->requests, 2u);
    EXPECT_EQ(read->replies, 2u);
    EXPECT_TRUE(read->exceptions.empty());
    const auto write = row(SimModbusTransport::TCP, PORT, 7, 16);
    ASSERT_TRUE(write) << "an exception reply counts under its function without the exception bit";
    EXPECT_EQ(write->requests, 1u);
    EXPECT_EQ(write->replies, 1u);
    EXPECT_EQ(write->exceptions, (std::vector<std::pair<uint8_t, uint64_t>>{{2, 1}}));
    EXPECT_FALSE(row(SimModbusTransport::TCP, PORT, 7, 0x90));
    const auto timed = latency(SimModbusTransport::TCP, PORT);
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->count, 3u) << "each reply is timed";
    EXPECT_DOUBLE_EQ(timed->sum_s, 3 * 20e-6);
}

TEST_F(SimModbusTraffic, BytesThatAreNoWholeAduAreNotCounted) {
    const auto whole = adu(1, {3, 0, 0, 0, 1});
    struct Case {
        const char *what;
        std::vector<uint8_t> requests;
        uint64_t counted;
    } cases[] = {
        {"a header alone", {0, 1, 0, 0, 0, 6}, 0},
        {"a length of 1 (no function)", {0, 1, 0, 0, 0, 1, 1}, 0},
        {"a length past the bytes", {0, 1, 0, 0, 0, 9, 1, 3, 0, 0}, 0},
        {"a whole ADU before a cut one", whole + std::vector<uint8_t>{0, 2, 0, 0, 0, 6, 1, 3}, 1},
        {"a length of 0 stops the walk", std::vector<uint8_t>{0, 1, 0, 0, 0, 0} + whole, 0},
    };
    for (const Case &c : cases) {
        sim_modbus_traffic_clear();
        tcp(c.requests, {}, 0);
        const auto read = row(SimModbusTransport::TCP, PORT, 1, 3);
        EXPECT_EQ(read ? read->requests : 0, c.counted) << c.what;
    }
}

TEST_F(SimModbusTraffic, ALatencyOnABucketsBoundCountsInThatBucket) {
    tcp(adu(1, {3, 0, 0, 0, 1}), adu(1, {3, 2, 0, 0}), 1'000'000); // 1 ms exactly
    tcp(adu(1, {3, 0, 0, 0, 1}), adu(1, {3, 2, 0, 0}), 1'000'001);
    tcp(adu(1, {3, 0, 0, 0, 1}), adu(1, {3, 2, 0, 0}), 60'000'000'000); // past every bound
    const auto timed = latency(SimModbusTransport::TCP, PORT);
    ASSERT_TRUE(timed);
    for (size_t i = 0; i < SIM_MODBUS_LATENCY_BUCKETS; ++i) {
        const double bound = SIM_MODBUS_LATENCY_BOUNDS_S[i];
        const uint64_t expected = bound < 0.001 ? 0 : bound == 0.001 ? 1 : bound < 60 ? 2 : 3;
        EXPECT_EQ(timed->at_most[i], expected) << "le=" << bound;
    }
    EXPECT_EQ(timed->count, 3u);
}

// A serial frame with its start and end on the line, in milliseconds.
struct LineFrame {
    bool from_board;
    std::vector<uint8_t> bytes;
    double start_ms, end_ms;
};

void on_line(const LineFrame &f) {
    sim_modbus_traffic_rtu(LINE, f.from_board, f.bytes.data(), f.bytes.size(),
                           static_cast<int64_t>(f.start_ms * 1e6), static_cast<int64_t>(f.end_ms * 1e6));
}

TEST_F(SimModbusTraffic, ASerialReplyIsTimedFromItsRequestsEndWhicheverFrameEndedFirst) {
    // CRCs are not checked here: the line hands over only frames that check.
    const LineFrame request = {false, {1, 3, 0, 0, 0, 1, 0x84, 0x0A}, 0, 8};
    const LineFrame reply = {true, {1, 3, 2, 0, 5, 0x78, 0x47}, 10.5, 17.5};
    const LineFrame exception = {true, {1, 0x83, 2, 0xC0, 0xF1}, 9, 14};
    const LineFrame other_unit = {true, {2, 3, 2, 0, 5, 0x78, 0x47}, 10.5, 17.5};
    const LineFrame stale_reply = {true, {1, 3, 2, 0, 5, 0x78, 0x47}, -20, -13};
    struct Case {
        const char *what;
        std::vector<LineFrame> frames;
        uint64_t timed;
        double seconds;
    } cases[] = {
        {"request, then reply", {request, reply}, 1, 0.0025},
        {"the reply's frame ended first", {reply, request}, 1, 0.0025},
        {"an exception reply", {request, exception}, 1, 0.001},
        {"a reply of another unit", {request, other_unit}, 0, 0},
        {"a reply from before the request", {stale_reply, request}, 0, 0},
        {"one reply times one request", {request, reply, reply}, 1, 0.0025},
    };
    for (const Case &c : cases) {
        sim_modbus_traffic_clear();
        for (const LineFrame &f : c.frames)
            on_line(f);
        const auto timed = latency(SimModbusTransport::SERIAL, LINE);
        EXPECT_EQ(timed ? timed->count : 0, c.timed) << c.what;
        if (timed && c.timed) {
            EXPECT_NEAR(timed->sum_s, c.seconds, 1e-9) << c.what;
        }
    }
    sim_modbus_traffic_clear();
    on_line(request);
    on_line(exception);
    const auto counted = row(SimModbusTransport::SERIAL, LINE, 1, 3);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->requests, 1u);
    EXPECT_EQ(counted->replies, 1u);
    EXPECT_EQ(counted->exceptions, (std::vector<std::pair<uint8_t, uint64_t>>{{2, 1}}));
}

TEST_F(SimModbusTraffic, PastTheRowCapNewUnitsAndFunctionsCountInTheirPortsOtherRow) {
    // A master sweeping units and functions: 4 functions of 256 units fill the table.
    for (unsigned unit = 0; unit < 256; ++unit)
        for (uint8_t function : {1, 2, 3, 4})
            tcp(adu(static_cast<uint8_t>(unit), {function, 0, 0, 0, 1}), {}, 0);
    ASSERT_EQ(sim_modbus_traffic_rows().size(), SIM_MODBUS_ROWS_MAX);
    tcp(adu(9, {5, 0, 0, 0xFF, 0}), {}, 0);
    tcp(adu(9, {6, 0, 0, 0, 1}), {}, 0);
    tcp(adu(9, {3, 0, 0, 0, 1}), {}, 0);
    tcp(adu(1, {3, 0, 0, 0, 1}), {}, 0, 1802);
    EXPECT_EQ(sim_modbus_traffic_rows().size(), SIM_MODBUS_ROWS_MAX + 2) << "one folded row per port";
    const auto other = row(SimModbusTransport::TCP, PORT, SIM_MODBUS_OTHER, SIM_MODBUS_OTHER);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->requests, 2u);
    EXPECT_EQ(row(SimModbusTransport::TCP, PORT, 9, 3)->requests, 2u)
        << "a row already there counts in place";
    EXPECT_TRUE(row(SimModbusTransport::TCP, 1802, SIM_MODBUS_OTHER, SIM_MODBUS_OTHER));
}

} // namespace
