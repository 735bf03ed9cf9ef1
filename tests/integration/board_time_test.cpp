// The board clock at a ratio to real time: the behaviours that depend on time, on the real
// ioboard-sim at speed 1 and at speed 100, measured in board time (the control interface's times
// are board milliseconds), and the clock's jumps ahead.
#include "modbus_master.h"
#include "tests/support/modbus_frames.h"
#include "tests/support/raw_line.h"
#include "tests/support/raw_socket.h"
#include "tests/support/sim_process.h"
#include "waits.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus/modbus.h>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

// The high ratio of the runs: 100, or IOBOARD_TEST_HIGH_SPEED's (to find the highest that holds).
int high_speed() {
    const char *given = std::getenv("IOBOARD_TEST_HIGH_SPEED");
    const int speed = given != nullptr ? std::atoi(given) : 0;
    return speed > 1 ? speed : 100;
}

std::unique_ptr<SimProcess> start_at(const TempDir &root, int speed, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--speed", std::to_string(speed)});
    return SimProcess::start_sim(root.path(), extra);
}

std::vector<int> registers(SimProcess &sim, uint16_t ref, int count) {
    return sim.get("/api/registers/" + std::to_string(ref) + "?count=" + std::to_string(count))["values"]
        .get<std::vector<int>>();
}

double board_s(SimProcess &sim) {
    return sim.get("/api/clock")["board_s"].get<double>();
}

constexpr int HIGH_SCENARIO_SPEED = 100;

class BoardTime : public ::testing::TestWithParam<int> {};

TEST_P(BoardTime, TheClockRunsAtItsSpeed) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    // Two board seconds pass in 2 / speed seconds of the test's clock, or later, never earlier.
    const auto host_before = std::chrono::steady_clock::now();
    const json clock = sim->get("/api/clock");
    EXPECT_EQ(clock["speed"].get<double>(), GetParam());
    const double before = clock["board_s"].get<double>();
    ASSERT_TRUE(eventually([&] { return board_s(*sim) >= before + 2.0; }, 20s, 1ms));
    const double host_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host_before).count();
    EXPECT_GE(host_s * GetParam(), 2.0 * 0.99);
}

TEST_P(BoardTime, LedsAlternateEveryHalfBoardSecond) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    json history;
    // More ticks at a high speed, where they come quickly, so that a change the watch missed (below)
    // moves the mean little.
    const size_t changes = GetParam() == 1 ? 24 : 120;
    ASSERT_TRUE(eventually(
        [&] {
            history = sim->get("/api/leds?" + std::string(WHOLE_LOG))["history"];
            return history.size() >= changes;
        },
        30s, 5ms));
    std::vector<double> red;
    std::vector<std::string> values;
    for (const json &change : history) {
        if (change["led"] != "red") continue;
        red.push_back(change["t_ms"].get<double>());
        values.push_back(change["value"].get<std::string>());
    }
    ASSERT_GE(red.size(), 10u);
    // The sim learns of each write from the LED file's change: at a high speed two writes come a few
    // host milliseconds apart, and a watch delayed by a loaded host reads them as one, so the toggle
    // itself is judged at speed 1 and the rhythm at both.
    if (GetParam() == 1) {
        for (size_t i = 1; i < values.size(); ++i)
            EXPECT_NE(values[i], values[i - 1]) << "tick " << i << " toggles";
    }
    // The timer's expiries are planned in board time: half a second apart on average. Each write of
    // the LED comes after its expiry by the host's scheduling delay, which counts `speed` times over
    // in board time, so single gaps say little at a high speed; over the run it averages out.
    const double mean = (red.back() - red.front()) / static_cast<double>(red.size() - 1);
    EXPECT_NEAR(mean, 500.0, 75.0);
    for (size_t i = 1; i < red.size(); ++i)
        EXPECT_GT(red[i] - red[i - 1], 0.0) << "tick " << i;
}

TEST_P(BoardTime, TheIoScanAndItsKeepAliveComeOncePerBoardSecond) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    json times;
    ASSERT_TRUE(eventually(
        [&] {
            times = sim->get("/api/watchdog")["keepalive_times_ms"];
            return times.size() >= 8;
        },
        30s, 5ms));
    // The loop sleeps a board second after each pass: never less between keep-alives. The pass's own
    // work takes host time, which counts `speed` times over in board time.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i].get<double>() - times[i - 1].get<double>(), 999.0) << "keep-alive " << i;
    // A pause in host time would put `speed` board seconds between them; the bound allows a quarter
    // of a host second of work per pass, and still tells the two apart at a high speed.
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(times[i].get<double>() - times[i - 1].get<double>());
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 1000.0 + 250.0 * GetParam()) << "the median gap";

    // A digital input reaches the map.
    sim->put("/api/dido/inputs/5", {{"value", 1}});
    EXPECT_TRUE(eventually([&] { return sim->read_register(30025) == 1; }, 20s, 5ms));
}

TEST_P(BoardTime, RtuRequestsAreFramedAndAnswered) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    sim->write_register(40001, 0x1234);
    Master master = rtu_master(root.path() + "/serial/rs485-1");
    ASSERT_TRUE(master);
    for (int i = 0; i < 20; ++i) {
        uint16_t value = 0;
        ASSERT_EQ(modbus_read_registers(master.get(), 0, 1, &value), 1)
            << i << ": " << modbus_strerror(errno);
        EXPECT_EQ(value, 0x1234);
        const uint16_t written = static_cast<uint16_t>(0x100 + i);
        ASSERT_EQ(modbus_write_register(master.get(), 1, written), 1) << i << ": " << modbus_strerror(errno);
    }
    EXPECT_EQ(sim->read_register(40002), 0x100 + 19);
}

TEST_P(BoardTime, CanPassesAndASilentNodesTimeOutsInBoardTime) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    sim->put("/api/can/nodes/1", {{"silent", true}});
    const uint64_t since = sim->get("/api/can/frames?since=0")["last"].get<uint64_t>();
    json pass;
    // Node 1's read waits 500 ms for its response, then its write 500 ms for the acknowledgement.
    ASSERT_TRUE(eventually(
        [&] {
            const json frames =
                sim->get("/api/can/frames?since=" + std::to_string(since) + "&limit=100000")["frames"];
            for (size_t i = 0; i + 2 < frames.size(); ++i)
                if (frames[i]["id"] == 1 && frames[i]["dlc"] == 6 && frames[i + 1]["id"] == 1 &&
                    frames[i + 1]["dlc"] == 8) {
                    pass = {frames[i], frames[i + 1], frames[i + 2]};
                    return true;
                }
            return false;
        },
        30s, 5ms));
    const auto gap_ms = [&](int a, int b) {
        return static_cast<double>(pass[b]["time_us"].get<int64_t>() - pass[a]["time_us"].get<int64_t>()) /
               1000;
    };
    // Each frame is stamped when the bus takes it, after the board's write by the host's scheduling
    // delay, which counts `speed` times over: the bound allows the first stamp half a host
    // millisecond late, and still tells a time-out from none.
    const double shortest_ms = 450 - 0.5 * (GetParam() - 1);
    EXPECT_GE(gap_ms(0, 1), shortest_ms) << pass.dump();
    // A time-out in host time would be `speed` times longer; the bound allows the board's poll a
    // second late at speed 1, a tenth of a host second at a high speed.
    EXPECT_LT(gap_ms(0, 1), 1500 + 100.0 * GetParam()) << pass.dump();
    EXPECT_EQ(pass[2]["id"], 2) << "node 2's read follows: " << pass.dump();
    EXPECT_GE(gap_ms(1, 2), shortest_ms) << pass.dump();

    // A node that answers comes back into the map.
    sim->put("/api/can/nodes/1", {{"silent", false}, {"input_registers", {500, 501, 502, 503}}});
    EXPECT_TRUE(eventually(
        [&] {
            return registers(*sim, 30201, 4) == std::vector<int>{500, 501, 502, 503};
        },
        30s, 5ms));
}

TEST_P(BoardTime, TheClockRollsOverMidnightAndTheYearInTheMap) {
    setenv("TZ", "UTC0", 1); // the sim's zone, inherited
    TempDir root;
    auto sim = start_at(root, GetParam());
    // 31 December 2030, 23:59:57, through the clock command registers: a new year that the
    // board's clock cannot show before the set.
    const std::vector<uint16_t> fields = {30, 12, 31, 2, 23, 59, 57};
    for (uint16_t k = 0; k < 7; ++k)
        sim->write_register(static_cast<uint16_t>(40171 + k), fields[k]);
    sim->write_register(40170, 1);
    std::vector<int> published;
    ASSERT_TRUE(eventually(
        [&] {
            published = registers(*sim, 30101, 7);
            return published[0] == 31;
        },
        30s, 5ms));
    EXPECT_EQ(std::vector<int>(published.begin(), published.begin() + 5), (std::vector<int>{31, 1, 1, 3, 0}))
        << "1 January 2031, a Wednesday, hour 0";
    EXPECT_EQ(published[5], 0);
    EXPECT_LT(published[6], 30);
}

using Bytes = std::vector<uint8_t>;

// The board's reports of the frames it took on RS-485-1, one line each, after the reply.
size_t rs485_1_reports(SimProcess &sim) {
    const std::vector<std::string> lines = sim.stdout_lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
        return line.rfind("recv rs485-1:", 0) == 0;
    }));
}

std::string last_rs485_1_report(SimProcess &sim) {
    const std::vector<std::string> lines = sim.stdout_lines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string &line) {
        return line.rfind("recv rs485-1:", 0) == 0;
    });
    return last == lines.rend() ? std::string() : *last;
}

Bytes be16_bytes(uint32_t value) {
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// A request PDU (unit first) of `function` at `address` with a 16-bit `field` (quantity or value).
Bytes request(uint8_t unit, uint8_t function, uint16_t address, uint16_t field) {
    return Bytes{unit, function} + be16_bytes(address) + be16_bytes(field);
}

// A write of `quantity` registers (or coils) with the data bytes `data`, the byte count taken from it.
Bytes write_multiple(uint8_t function, uint16_t address, uint16_t quantity, const Bytes &data) {
    return request(1, function, address, quantity) + Bytes{static_cast<uint8_t>(data.size())} + data;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + 7 * i);
    return out;
}

// The board's UARTs hand received bytes over in pieces of at most a FIFO's worth.
constexpr size_t UART_FIFO_BYTES = 16;

struct DifferentialCase {
    const char *what;
    Bytes pdu; // unit first
};

// Reads and writes of every served function, and what the board refuses to serve, on addresses
// whose values stay put while the test runs (plain FRAM words, the inputs, the counters). A write
// of 124 registers has no place here: its ADU is longer than Modbus TCP carries.
std::vector<DifferentialCase> differential_cases() {
    return {
        {"write one register", request(1, 6, 300, 0xBEEF)},
        {"write registers", write_multiple(16, 301, 10, pattern(20, 3))},
        {"write 123 registers", write_multiple(16, 320, 123, pattern(246, 9))},
        {"write no register", write_multiple(16, 302, 0, {})},
        {"write registers, fewer data than the quantity", write_multiple(16, 303, 4, pattern(6, 5))},
        {"write registers wrapping at 65535", write_multiple(16, 65534, 4, pattern(8, 11))},
        {"write three registers", write_multiple(16, 310, 3, pattern(6, 21))},
        {"write two registers wrapping at 65535", write_multiple(16, 65535, 2, pattern(4, 13))},
        {"read holding registers", request(1, 3, 300, 12)},
        {"read 125 holding registers", request(1, 3, 300, 125)},
        {"read 127 holding registers, the board's most", request(1, 3, 300, 127)},
        {"read 128 holding registers, cut to 127", request(1, 3, 300, 128)},
        {"read no holding register", request(1, 3, 300, 0)},
        {"read holding registers past the table", request(1, 3, 60000, 3)},
        {"read holding registers wrapping at 65535", request(1, 3, 65534, 4)},
        {"read input registers", request(1, 4, 20, 12)},
        {"read the counter registers", request(1, 4, 80, 12)},
        {"read input registers past the table", request(1, 4, 1100, 2)},
        {"read input registers wrapping at 65535", request(1, 4, 65535, 3)},
        {"write one coil on", request(1, 5, 200, 0xFF00)},
        {"write one coil off", request(1, 5, 201, 0x0000)},
        {"write one coil with a bad value", request(1, 5, 202, 0x1234)},
        {"write coils", write_multiple(15, 210, 20, {0xA5, 0x3C, 0x05})},
        {"write 1968 coils", write_multiple(15, 1000, 1968, pattern(246, 2))},
        {"write 1969 coils, one past the usual most", write_multiple(15, 1000, 1969, pattern(247, 4))},
        {"write no coil", write_multiple(15, 230, 0, {})},
        {"write coils wrapping at 65535", write_multiple(15, 65530, 12, {0xFF, 0x0F})},
        {"read coils", request(1, 1, 200, 40)},
        {"read 2000 coils", request(1, 1, 1000, 2000)},
        {"read 2040 coils, the board's most", request(1, 1, 1000, 2040)},
        {"read 2041 coils, cut to 2040", request(1, 1, 1000, 2041)},
        {"read no coil", request(1, 1, 200, 0)},
        {"read coils past the table", request(1, 1, 5000, 16)},
        {"read coils wrapping at 65535", request(1, 1, 65530, 20)},
        {"read discrete inputs", request(1, 2, 100, 30)},
        {"read discrete inputs past the table", request(1, 2, 4200, 9)},
        {"read discrete inputs wrapping at 65535", request(1, 2, 65535, 9)},
        {"another unit", request(247, 3, 300, 2)},
        {"an unknown function", Bytes{1, 0x07}},
        {"an unknown function with data", Bytes{1, 0x2B, 0x0E, 0x01, 0x00}},
        {"an exception's function code", request(1, 0x83, 300, 1)},
        {"a read too short for its function", Bytes{1, 3, 0x01, 0x2C}},
        {"read holding registers after it all", request(1, 3, 300, 127)},
    };
}

// The PDU of a Modbus TCP reply (unit first; empty for the 6-byte header alone), or nullopt when
// none came or its header is not this request's.
std::optional<Bytes> tcp_reply(int fd, uint16_t transaction) {
    const Bytes header = raw_receive(fd, 6, 10s);
    if (header.size() != 6 || header[0] != transaction >> 8 || header[1] != (transaction & 0xFF) ||
        header[2] != 0 || header[3] != 0)
        return std::nullopt;
    const size_t length = static_cast<size_t>(header[4] << 8 | header[5]);
    const Bytes pdu = raw_receive(fd, length, 10s);
    if (pdu.size() != length) return std::nullopt;
    return pdu;
}

// The same requests over Modbus TCP and as RTU frames on RS-485-1 get the same reply PDUs, at the
// board's ratio as at 1. A request the board does not serve has no reply on either: the 6-byte
// header alone on TCP, silence on the line (a stray reply would come before the next one's).
TEST_P(BoardTime, RtuAndTcpAnswerEveryRequestAlike) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    ASSERT_TRUE(sim->wait_for_line("232-1 open device successful.", 20s));
    sim->put("/api/dido/inputs/3", {{"value", 1}});
    sim->put("/api/dido/counters/2", {{"value", 70000}});
    ASSERT_TRUE(eventually([&] { return sim->read_register(30087) == 70000 - 65536; }, 20s));
    // The counters' one-second increments fall back to 0 once a pass has gone by without pulses.
    ASSERT_TRUE(eventually([&] { return sim->read_register(30082) == 0; }, 20s));

    const int tcp = raw_connect(sim->modbus_port());
    ASSERT_GE(tcp, 0);
    RawLine line(root.path() + "/serial/rs485-1", B9600);
    ASSERT_TRUE(line.ok());
    size_t reports = rs485_1_reports(*sim);
    uint16_t transaction = 0x100;
    for (const DifferentialCase &c : differential_cases()) {
        SCOPED_TRACE(c.what);
        // A request longer than the UART's 16-byte FIFO reaches the board in pieces, a FIFO's worth
        // of characters apart. The board's reads of them come late by the host's scheduling delay,
        // which counts `speed` times over in board time: above speed 1 a loaded host can put more
        // than the framer's 50 board ms of late hand-over between two pieces (half a millisecond of
        // real time at 100), and the frame is split. So only at speed 1 do these go on the line.
        if (GetParam() > 1 && c.pdu.size() + 2 > UART_FIFO_BYTES) continue;
        ++transaction;
        ASSERT_TRUE(raw_send_all(tcp, adu(transaction, c.pdu)));
        const std::optional<Bytes> over_tcp = tcp_reply(tcp, transaction);
        ASSERT_TRUE(over_tcp.has_value());

        ASSERT_TRUE(line.send(with_crc(c.pdu)));
        // The board reports each frame after its reply; the next goes once this one is reported,
        // so a silence separates them however the board answered.
        ASSERT_TRUE(eventually([&] { return rs485_1_reports(*sim) >= reports + 1; }, 20s, 1ms))
            << sim->get("/api/serial")["lines"][0].dump();
        ++reports;
        if (over_tcp->empty()) continue;
        const Bytes over_rtu = line.receive(over_tcp->size() + 2, 20s);
        ASSERT_EQ(over_rtu.size(), over_tcp->size() + 2);
        EXPECT_EQ(Bytes(over_rtu.begin(), over_rtu.end() - 2), *over_tcp);
        EXPECT_EQ(with_crc(*over_tcp), over_rtu) << "the reply's CRC";
    }
    close(tcp);
    // What the table wrote shows in the map.
    EXPECT_EQ(sim->read_register(40301), 0xBEEF);
    if (GetParam() > 1) return;
    EXPECT_EQ(sim->read_register(40001 + 320 + 122), ((9 + 7 * 244) & 0xFF) << 8 | ((9 + 7 * 245) & 0xFF));
}

uint32_t counter_total(SimProcess &sim, int counter) {
    const std::vector<int> words = registers(sim, static_cast<uint16_t>(30085 + 2 * (counter - 1)), 2);
    return static_cast<uint32_t>(words[0]) | static_cast<uint32_t>(words[1]) << 16;
}

// Pulses at a known board rate, given by a scenario (its times are board seconds, one step
// between two passes of the I/O scan): 37 a second on counter 1 through the control interface's
// counter, and DI2 on and off, one pulse each two seconds on counter 2. After ten board seconds the
// totals are the same at any speed, and so is what a pass publishes as the last second's pulses.
TEST_P(BoardTime, PulseCountersCountAtTheBoardsRate) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    ASSERT_TRUE(wait_for_supervision_loop(*sim));
    ASSERT_EQ(counter_total(*sim, 1), 0u);
    ASSERT_EQ(counter_total(*sim, 2), 0u);
    httplib::Client client("127.0.0.1", sim->control_port());
    const auto started = client.Post("/api/scenario?name=pulses",
                                     "steps:\n"
                                     "  - repeat: 5\n"
                                     "    steps:\n"
                                     "      - after: 1\n"
                                     "        set:\n"
                                     "          /api/dido/counters/1: {add: 37}\n"
                                     "          /api/dido/inputs/2: {value: 1}\n"
                                     "      - after: 1\n"
                                     "        set:\n"
                                     "          /api/dido/counters/1: {add: 37}\n"
                                     "          /api/dido/inputs/2: {value: 0}\n",
                                     "application/yaml");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    // While it runs, each pass publishes the pulses of the board second before it: 37 on counter 1.
    std::vector<int> increments_seen;
    bool done = false;
    ASSERT_TRUE(eventually(
        [&] {
            done = sim->get("/api/scenario")["state"] == "done";
            increments_seen.push_back(registers(*sim, 30081, 1)[0]);
            return done;
        },
        60s, 1ms));
    EXPECT_NE(std::find(increments_seen.begin(), increments_seen.end(), 37), increments_seen.end())
        << testing::PrintToString(increments_seen);
    // The steps come a board second apart, the passes a little more than one apart (the pass's own
    // work takes host time, which counts `speed` times over), so a pass may take in two steps, or
    // on a loaded host a few; never the pulses of a host second, which at a high speed would be the
    // whole run's.
    for (int seen : increments_seen)
        EXPECT_TRUE(seen % 37 == 0 && seen <= 4 * 37) << testing::PrintToString(increments_seen);
    // The last step's pulses reach the map at the pass after it.
    EXPECT_TRUE(eventually([&] { return counter_total(*sim, 1) == 370u; }, 20s, 5ms))
        << counter_total(*sim, 1);
    EXPECT_TRUE(eventually([&] { return counter_total(*sim, 2) == 5u; }, 20s, 5ms)) << counter_total(*sim, 2);
    EXPECT_TRUE(eventually([&] { return registers(*sim, 30081, 1)[0] == 0; }, 20s, 5ms))
        << "no pulses in the board second after the run";
    EXPECT_EQ(counter_total(*sim, 1), 370u);
    EXPECT_EQ(counter_total(*sim, 3), 0u);
}

// The line's frames as its receiver cut them (at each 3.5-character silence).
uint64_t line_frames(SimProcess &sim) {
    return sim.get("/api/serial")["lines"][0]["diagnostics"]["frames"].get<uint64_t>();
}

// A request whose second piece comes after a silence longer than 3.5 characters, but within the
// framer's 50 ms of late hand-over, in board time, is still one frame, answered. The gap is 20
// board ms: 20 ms of real time at speed 1, 0.2 ms at 100. As the README says, what comes from
// outside lives in real time, and at 100 a pause of a few milliseconds inside a frame splits it:
// the test's own pause is a host sleep, and on a loaded host it (or the board's read of the
// second piece) may come late by more than the half millisecond. Such a try ends as two frames
// (the first reported alone) and another is made; the late join must be seen in one of them.
TEST_P(BoardTime, ARequestsSecondPieceAfterAShortGapJoinsIt) {
    TempDir root;
    auto sim = start_at(root, GetParam());
    ASSERT_TRUE(sim->wait_for_line("232-1 open device successful.", 20s));
    sim->write_register(40001, 0x0077);
    RawLine line(root.path() + "/serial/rs485-1", B9600);
    ASSERT_TRUE(line.ok());
    const Bytes read_40001 = with_crc(request(1, 3, 0, 1));
    const Bytes first(read_40001.begin(), read_40001.begin() + 3),
        rest(read_40001.begin() + 3, read_40001.end());
    const Bytes reply = with_crc({0x01, 0x03, 0x02, 0x00, 0x77});
    const auto gap = std::chrono::microseconds(20'000 / GetParam());

    std::vector<std::string> outcomes;
    const bool joined = eventually(
        [&] {
            const size_t reports = rs485_1_reports(*sim);
            const uint64_t frames = line_frames(*sim);
            if (!line.send(first)) return false;
            std::this_thread::sleep_for(gap);
            if (!line.send(rest)) return false;
            if (!eventually([&] { return rs485_1_reports(*sim) > reports; }, 20s, 1ms)) {
                outcomes.push_back("no report");
                return false;
            }
            const std::string report = last_rs485_1_report(*sim);
            // Both pieces through the line's receiver: cut as one frame the gap was no silence.
            const bool cut_twice = eventually([&] { return line_frames(*sim) >= frames + 2; }, 1s, 1ms);
            if (report == "recv rs485-1:8") {
                const Bytes got = line.receive(reply.size(), 20s);
                outcomes.push_back(std::string(cut_twice ? "joined" : "no gap") +
                                   (got == reply ? "" : ", bad reply"));
                return cut_twice && got == reply;
            }
            outcomes.push_back(report);
            // Split: the second piece, a frame of its own with a bad CRC, is dropped once the line
            // has been silent 3.5 characters after it; 100 board ms covers that and the allowance.
            const double now = board_s(*sim);
            EXPECT_TRUE(eventually([&] { return board_s(*sim) >= now + 0.1; }, 20s, 1ms));
            return false;
        },
        120s, 0ms);
    EXPECT_TRUE(joined) << testing::PrintToString(outcomes);
    for (const std::string &outcome : outcomes)
        EXPECT_TRUE(outcome == "joined" || outcome == "recv rs485-1:3" || outcome == "no gap")
            << testing::PrintToString(outcomes);
}

INSTANTIATE_TEST_SUITE_P(Speeds, BoardTime, ::testing::Values(1, high_speed()),
                         [](const testing::TestParamInfo<int> &speed) {
                             // Appended rather than "x" + ..., which GCC 12 at -O3 misreads as an overlap.
                             std::string name = "x";
                             name += std::to_string(speed.param);
                             return name;
                         });

TEST(BoardClock, SpeedIsSetAtRunTimeAndBadValuesAreRefused) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    EXPECT_EQ(sim->get("/api/clock")["speed"].get<double>(), 1.0);
    EXPECT_EQ(sim->put("/api/clock", {{"speed", 50}})["speed"].get<double>(), 50.0);
    const double before = board_s(*sim);
    ASSERT_TRUE(eventually([&] { return board_s(*sim) >= before + 5.0; }, 10s, 1ms));
    EXPECT_EQ(sim->put("/api/clock", {{"speed", 1}})["speed"].get<double>(), 1.0);

    httplib::Client client("127.0.0.1", sim->control_port());
    for (const char *body :
         {R"({"speed": 0})", R"({"speed": -3})", R"({"speed": 20000})", R"({"speed": "fast"})",
          R"({"advance": "1y"})", R"({"advance": "-1h"})", R"({"advance": "1.2.3h"})", R"({"advance": 0})",
          R"({"advance": "400d"})", R"({})", R"({"speed": 2, "x": 1})"}) {
        const auto reply = client.Put("/api/clock", body, "application/json");
        ASSERT_TRUE(reply) << body;
        EXPECT_EQ(reply->status, 400) << body << " " << reply->body;
    }
    EXPECT_EQ(sim->get("/api/clock")["speed"].get<double>(), 1.0);
}

TEST(BoardClock, ScenarioTimesAreBoardSeconds) {
    TempDir root;
    auto sim = start_at(root, HIGH_SCENARIO_SPEED);
    const double before = board_s(*sim);
    httplib::Client client("127.0.0.1", sim->control_port());
    const auto started = client.Post(
        "/api/scenario?name=board-time",
        "steps:\n  - after: 600\n    set:\n      /api/dido/inputs/2: {value: 1}\n", "application/yaml");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    // Ten board minutes at speed 100 take six seconds; at speed 1 the bound would run out first.
    ASSERT_TRUE(eventually([&] { return sim->get("/api/scenario")["state"] == "done"; }, 60s));
    EXPECT_GE(board_s(*sim) - before, 600.0);
    // The input reaches the map at the board's next pass after the step.
    EXPECT_TRUE(eventually([&] { return sim->read_register(30022) == 1; }, 10s));
}

TEST(BoardClock, AdvanceRunsTheBoardAnHourAheadWithItsEnergyAndReturnsWhenThere) {
    setenv("TZ", "UTC0", 1);
    TempDir root;
    auto sim = SimProcess::start_sim(root.path(), {"--mains-voltage", "230", "--mains-current", "5"});
    const auto energy = [&] { return sim->get("/api/metering/registers/AWATTHR")["value"].get<double>(); };
    ASSERT_TRUE(eventually([&] { return energy() > 0; }, 20s));
    const double energy_before = energy();
    const double before = board_s(*sim);
    // The answer comes once the board is there: 36 s at speed 100, the bound is for a loaded machine.
    httplib::Client client("127.0.0.1", sim->control_port());
    client.set_read_timeout(std::chrono::minutes(15));
    const auto reply = client.Put("/api/clock", R"({"advance": "1h"})", "application/json");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json after = json::parse(reply->body);
    EXPECT_GE(after["board_s"].get<double>(), before + 3600.0);
    EXPECT_EQ(after["speed"].get<double>(), 1.0) << "the speed before comes back";
    EXPECT_EQ(after["advancing_s"].get<double>(), 0.0);
    const double board_elapsed = board_s(*sim) - before;
    const double counted = energy() - energy_before;
    // 1.15 kW on phase A counts 1148093.5 an hour at the board's thresholds; the two reads around
    // the jump stand a little apart in board time.
    EXPECT_NEAR(counted / board_elapsed * 3600.0, 1148093.5, 1148093.5 * 0.005);
    EXPECT_LT(board_elapsed, 3600.0 * 1.01);
}

} // namespace
