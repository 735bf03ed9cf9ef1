#include "sim/lines/serial_relay.h"

#include "sim/lines/serial_wire.h"
#include "sim/lines/uart_bits.h"

#include "sim/modules/voice_module.h"
#include "sim/runtime/uptime.h"
#include "temp_root.h"
#include "tests/support/eventually.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Opens a terminal the way a program on it would: raw, at the given speed.
int open_terminal(const std::string &path, speed_t speed) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads until `n` bytes came or the time is up; returns them and when the last one came.
std::vector<uint8_t> read_bytes(int fd, size_t n, Clock::time_point &last,
                                std::chrono::milliseconds limit = 5s) {
    std::vector<uint8_t> got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < n && Clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[256];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) continue;
        got.insert(got.end(), buf, buf + r);
        last = Clock::now();
    }
    return got;
}

// Appended rather than indexed: GCC 12 at -O3 takes bytes[i] after vector(n) for a write past the
// end (a false stringop-overflow).
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes;
    bytes.reserve(n);
    for (size_t i = 0; i < n; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
    return bytes;
}

class SerialRelayTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sim_serial_start()); }
    void TearDown() override { sim_serial_stop(); }

    std::string board(int line) const { return root.path() + sim_serial_lines[line].device; }
    std::string user(int line) const { return root.path() + "/" + sim_serial_lines[line].terminal; }

    TempRoot root;
};

TEST_F(SerialRelayTest, BoardPathsAndUserTerminalsArePseudoTerminals) {
    for (int line = 0; line < SIM_SERIAL_LINES; ++line) {
        const SimSerialStatus status = sim_serial_status(line);
        EXPECT_TRUE(status.running) << line;
        EXPECT_EQ(status.device_path, board(line));
        struct stat st;
        ASSERT_EQ(lstat(board(line).c_str(), &st), 0) << board(line);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        const int fd = open(board(line).c_str(), O_RDWR | O_NOCTTY);
        EXPECT_TRUE(isatty(fd)) << board(line);
        close(fd);
        if (line == SIM_SERIAL_ZIGBEE) {
            EXPECT_TRUE(status.terminal_path.empty());
            continue;
        }
        EXPECT_EQ(status.terminal_path, user(line));
        const int user_fd = open(user(line).c_str(), O_RDWR | O_NOCTTY);
        EXPECT_TRUE(isatty(user_fd)) << user(line);
        close(user_fd);
    }
}

TEST_F(SerialRelayTest, RequestTakesTheLineTimeAt9600InPiecesOfAtMostSixteen) {
    const int board_fd = open_terminal(board(1), B9600);
    const int user_fd = open_terminal(user(1), B9600);
    const auto bytes = pattern(96); // 96 characters of 10 bits: 100 ms at 9600 bit/s
    const auto start = Clock::now();
    ASSERT_EQ(write(user_fd, bytes.data(), bytes.size()), 96);
    Clock::time_point last;
    EXPECT_EQ(read_bytes(board_fd, 96, last), bytes);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last - start).count();
    EXPECT_GE(took, 95);
    EXPECT_LE(took, 10000) << "the relay must go on handing bytes over";
    // The relay counts a piece just after handing it over.
    EXPECT_TRUE(eventually([] { return sim_serial_status(1).to_board.bytes == 96u; }, 20s, 10ms));
    const SimSerialStatus status = sim_serial_status(1);
    EXPECT_EQ(status.char_ns, sim_char_ns(9600, 8, false, 1)) << "the pace of the line";
    EXPECT_EQ(status.to_board.max_piece, 16u);
    EXPECT_EQ(status.to_board.pieces, 6u);
    EXPECT_EQ(status.to_board.overruns, 0u);
    close(board_fd);
    close(user_fd);
}

TEST_F(SerialRelayTest, BoardSpeedSetsThePaceOfBothDirections) {
    const int board_fd = open_terminal(board(2), B115200);
    const int user_fd = open_terminal(user(2), B115200); // a master at another speed would hear garbage
    const auto bytes = pattern(200);
    const auto start = Clock::now();
    ASSERT_EQ(write(board_fd, bytes.data(), bytes.size()), 200);
    Clock::time_point last;
    EXPECT_EQ(read_bytes(user_fd, 200, last), bytes);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last - start).count();
    EXPECT_GE(took, 16); // 200 characters at 115200 bit/s: 17.4 ms, at 9600 they would take 208 ms
    EXPECT_LE(took, 10000) << "the relay must go on handing bytes over";
    EXPECT_TRUE(eventually([] { return sim_serial_status(2).from_board.bytes == 200u; }, 20s, 10ms));
    const SimSerialStatus status = sim_serial_status(2);
    EXPECT_EQ(status.bit_rate, 115200u);
    EXPECT_EQ(status.char_ns, sim_char_ns(115200, 8, false, 1));
    EXPECT_EQ(status.from_board.max_piece, 16u);
    EXPECT_GE(status.from_board.pieces, 13u);
    close(board_fd);
    close(user_fd);
}

// A master at twice the board's speed: each end gets what its UART makes of the other's bits.
TEST_F(SerialRelayTest, EachEndHearsTheOtherAsItsOwnUartWouldAtOtherSettings) {
    const int board_fd = open_terminal(board(2), B9600);
    const int user_fd = open_terminal(user(2), B19200);
    const SimUartFormat board_format = {9600, 8, SIM_UART_PARITY_NONE, 1};
    const SimUartFormat master_format = {19200, 8, SIM_UART_PARITY_NONE, 1};
    const SimSerialStatus status = sim_serial_status(2);
    EXPECT_TRUE(status.master_known);
    EXPECT_TRUE(status.mismatch);
    EXPECT_EQ(sim_uart_text(status.master), "19200 8N1");
    EXPECT_EQ(sim_uart_text(status.board), "9600 8N1");

    const std::vector<uint8_t> request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    std::vector<uint8_t> heard(request.size() * SIM_UART_CHARS_PER_BYTE);
    heard.resize(sim_uart_translate(master_format, board_format, 0, request.data(), request.size(),
                                    heard.data(), heard.size()));
    ASSERT_FALSE(heard.empty());
    ASSERT_NE(heard, request);
    ASSERT_EQ(write(user_fd, request.data(), request.size()), 8);
    Clock::time_point last;
    EXPECT_EQ(read_bytes(board_fd, heard.size(), last), heard);

    const std::vector<uint8_t> reply = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};
    std::vector<uint8_t> garbled(reply.size() * SIM_UART_CHARS_PER_BYTE);
    garbled.resize(sim_uart_translate(board_format, master_format, 0, reply.data(), reply.size(),
                                      garbled.data(), garbled.size()));
    ASSERT_NE(garbled, reply);
    ASSERT_EQ(write(board_fd, reply.data(), reply.size()), 7);
    EXPECT_EQ(read_bytes(user_fd, garbled.size(), last), garbled);

    // At the board's speed the master is heard as it sent.
    struct termios t;
    ASSERT_EQ(tcgetattr(user_fd, &t), 0);
    cfsetspeed(&t, B9600);
    ASSERT_EQ(tcsetattr(user_fd, TCSANOW, &t), 0);
    EXPECT_FALSE(sim_serial_status(2).mismatch);
    ASSERT_EQ(write(user_fd, request.data(), request.size()), 8);
    EXPECT_EQ(read_bytes(board_fd, request.size(), last), request);
    close(board_fd);
    close(user_fd);
}

TEST_F(SerialRelayTest, ATerminalNoProgramSetIsServedAsMatching) {
    const int board_fd = open_terminal(board(1), B115200);
    const int user_fd = open(user(1).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(user_fd, 0);
    EXPECT_FALSE(sim_serial_status(1).master_known);
    EXPECT_FALSE(sim_serial_status(1).mismatch);
    const auto bytes = pattern(40);
    ASSERT_EQ(write(user_fd, bytes.data(), bytes.size()), 40);
    Clock::time_point last;
    EXPECT_EQ(read_bytes(board_fd, bytes.size(), last), bytes);
    close(board_fd);
    close(user_fd);
}

TEST_F(SerialRelayTest, BothDirectionsAtOnceKeepEveryByte) {
    const int board_fd = open_terminal(board(4), B57600);
    const int user_fd = open_terminal(user(4), B57600);
    const auto up = pattern(300), down = pattern(250);
    std::thread writer([&] { ASSERT_EQ(write(user_fd, up.data(), up.size()), 300); });
    ASSERT_EQ(write(board_fd, down.data(), down.size()), 250);
    Clock::time_point last;
    EXPECT_EQ(read_bytes(board_fd, 300, last), up);
    EXPECT_EQ(read_bytes(user_fd, 250, last), down);
    writer.join();
    close(board_fd);
    close(user_fd);
}

TEST_F(SerialRelayTest, UserMayCloseAndReopenTheTerminal) {
    const int board_fd = open_terminal(board(0), B115200);
    for (int round = 0; round < 3; ++round) {
        const int user_fd = open_terminal(user(0), B115200);
        const auto bytes = pattern(8 + round);
        ASSERT_EQ(write(user_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        Clock::time_point last;
        EXPECT_EQ(read_bytes(board_fd, bytes.size(), last), bytes) << "round " << round;
        ASSERT_EQ(write(board_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(read_bytes(user_fd, bytes.size(), last), bytes) << "round " << round;
        close(user_fd);
    }
    close(board_fd);
}

TEST_F(SerialRelayTest, WhatTheBoardSendsWhileNobodyListensIsLost) {
    const int board_fd = open_terminal(board(3), B115200);
    ASSERT_EQ(write(board_fd, "before", 6), 6);
    ASSERT_TRUE(eventually([] { return sim_serial_status(3).from_board.dropped == 6; }, 20s, 10ms));
    for (int round = 0; round < 2; ++round) {
        const int user_fd = open_terminal(user(3), B115200);
        ASSERT_EQ(write(board_fd, "now", 3), 3);
        Clock::time_point last;
        EXPECT_EQ(read_bytes(user_fd, 4, last, 300ms), (std::vector<uint8_t>{'n', 'o', 'w'})) << round;
        close(user_fd);
        ASSERT_EQ(write(board_fd, "after", 5), 5);
        ASSERT_TRUE(eventually(
            [&] { return sim_serial_status(3).from_board.dropped == 6 + 5 * (round + 1u); }, 20s, 10ms));
    }
    EXPECT_EQ(sim_serial_status(3).from_board.bytes, 6u);
    close(board_fd);
}

TEST_F(SerialRelayTest, VoiceModuleHearsWhatTheBoardSendsOnRs485Four) {
    sim_voice_install();
    const int board_fd = open_terminal(board(SIM_VOICE_LINE), B9600);
    const uint8_t frame[] = {0xFD, 0x00, 0x0B, 0x01, 0x00, 0xBB, 0xB6,
                             0xD3, 0xAD, 0xB9, 0xE2, 0xC1, 0xD9, 0xC7};
    ASSERT_EQ(write(board_fd, frame, sizeof frame), 14);
    // The second write goes once the module has taken the first as a whole frame.
    std::vector<SimVoiceFrame> frames;
    eventually([&] { return !(frames = sim_voice_frames(sim_now_ns())).empty(); }, 20s, 10ms);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(write(board_fd, frame, 5), 5);
    eventually([&] { return (frames = sim_voice_frames(sim_now_ns())).size() >= 2; }, 20s, 10ms);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(frame, frame + 14));
    EXPECT_TRUE(frames[0].valid);
    EXPECT_EQ(frames[1].length, 5u);
    // The frame took its line time: 14 characters at 9600 bit/s.
    EXPECT_NEAR(static_cast<double>(frames[0].end_ns - frames[0].start_ns) / 1e6, 13 * 1.0417, 0.01);
    sim_serial_listen(SIM_VOICE_LINE, nullptr);
    close(board_fd);
}

TEST_F(SerialRelayTest, ModelOnTheZigbeeLineHearsTheBoardAndAnswers) {
    static std::atomic<int> heard{0};
    heard = 0;
    sim_serial_listen(SIM_SERIAL_ZIGBEE, [](int, const uint8_t *, const int64_t *, size_t n, int64_t) {
        heard += static_cast<int>(n);
        const uint8_t reply[] = {'O', 'K', '\r'};
        if (heard == 3) sim_serial_send(SIM_SERIAL_ZIGBEE, reply, sizeof reply);
    });
    const int board_fd = open_terminal(board(SIM_SERIAL_ZIGBEE), B9600);
    ASSERT_EQ(write(board_fd, "+++", 3), 3);
    Clock::time_point last;
    EXPECT_EQ(read_bytes(board_fd, 3, last), (std::vector<uint8_t>{'O', 'K', '\r'}));
    EXPECT_EQ(heard.load(), 3);
    sim_serial_listen(SIM_SERIAL_ZIGBEE, nullptr);
    close(board_fd);
}

} // namespace
