// A master on a user-side terminal at other settings than the board's line, on the real ioboard-sim:
// it gets no valid reply, the board counts bad frames, /api/serial and the capture say why, and
// setting the board's line to the master's through its registers makes it work. A program that
// never sets the terminal is served as before.
#include "modbus_master.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

// Where PATH finds `program`; the name itself when it does not.
std::string on_path(const std::string &program) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return program;
}

class SerialSettings : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    void start(const std::vector<std::string> &args) {
        sim = SimProcess::start_sim(root.path(), args);
        // RS-232-1 is the last port the RTU service opens.
        ASSERT_TRUE(sim->wait_for_line("232-1 open device successful.", 20s));
        sim->write_register(40001, 0x1234);
    }

    std::string terminal() const { return root.path() + "/serial/rs485-1"; }
    json line() { return sim->get("/api/serial")["lines"][0]; }

    // A libmodbus RTU master on RS-485-1 at the given settings.
    Master master_at(int baud, char parity) {
        Master master(modbus_new_rtu(terminal().c_str(), baud, parity, 8, 1));
        if (!master || modbus_connect(master.get()) != 0) return nullptr;
        modbus_set_slave(master.get(), 1);
        modbus_set_response_timeout(master.get(), 10, 0);
        return master;
    }

    // Sets a line (0 for RS-485-1) through its line command registers, over Modbus TCP, and waits
    // for the board to take the command. Without `trigger` only the settings are written.
    void set_board_line(uint16_t speed, uint16_t parity, uint16_t data_bits = 3, int port = 0,
                        bool trigger = true) {
        Master tcp = connect_master(*sim);
        ASSERT_TRUE(tcp);
        const uint16_t command[5] = {static_cast<uint16_t>(trigger ? 1 : 0), speed, data_bits, 0, parity};
        const int address = 40120 + 10 * port - 40001;
        ASSERT_EQ(modbus_write_registers(tcp.get(), address, 5, command), 5) << modbus_strerror(errno);
        const auto ref = static_cast<uint16_t>(40120 + 10 * port);
        ASSERT_TRUE(eventually([&] { return sim->read_register(ref) == 0; }, 10s));
    }

    TempDir root;
    std::unique_ptr<SimProcess> sim;
};

TEST_F(SerialSettings, AMasterAtAnotherSpeedAndParityGetsNoValidReplyAndIsToldWhy) {
    Master master = master_at(19200, 'E');
    ASSERT_TRUE(master);
    json status = line();
    EXPECT_EQ(status["master"], "19200 8E1");
    EXPECT_EQ(status["board"], "9600 8N1");
    EXPECT_EQ(status["mismatch"], true);
    EXPECT_EQ(status["line_check"],
              "master 19200 8E1 against board 9600 8N1: each end receives garbled bytes or none");

    // The board hears garbage and counts it; the master gets no valid reply in the end.
    modbus_set_response_timeout(master.get(), 1, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint16_t value = 0;
        EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), -1) << "attempt " << attempt;
    }
    ASSERT_TRUE(eventually([&] { return line()["diagnostics"]["bad_crc_frames"].get<uint64_t>() >= 3; }, 20s))
        << line();
    status = line();
    EXPECT_EQ(status["diagnostics"]["frames"], status["diagnostics"]["bad_crc_frames"]) << "no frame checked";
    EXPECT_GT(status["to_board"]["bytes"].get<uint64_t>(), 0u);

    // The board's line set to the master's settings through its registers: now it answers.
    set_board_line(19200, 0);
    ASSERT_TRUE(eventually([&] { return line()["board"] == "19200 8E1"; }, 10s)) << line();
    status = line();
    EXPECT_EQ(status["mismatch"], false);
    EXPECT_EQ(status["line_check"], "master and board both at 19200 8E1");
    EXPECT_EQ(status["settings"]["parity"], "even");
    EXPECT_EQ(status["settings"]["speed"], 19200);
    const uint64_t bad = status["diagnostics"]["bad_crc_frames"].get<uint64_t>();
    modbus_set_response_timeout(master.get(), 10, 0);
    modbus_flush(master.get());
    uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(line()["diagnostics"]["bad_crc_frames"], bad);
}

TEST_F(SerialSettings, AMasterAtTheBoardsSpeedButEvenParityGetsNoValidReply) {
    // The 8N1 board's reply reaches an even-parity master that checks parity as zeros.
    Master master = master_at(9600, 'E');
    ASSERT_TRUE(master);
    EXPECT_EQ(line()["mismatch"], true);
    modbus_set_response_timeout(master.get(), 1, 0);
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), -1);
    set_board_line(9600, 0);
    ASSERT_TRUE(eventually([&] { return line()["mismatch"] == false; }, 10s)) << line();
    modbus_set_response_timeout(master.get(), 10, 0);
    modbus_flush(master.get());
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 0x1234);
}

// The board's character format is the one of the line command it last applied, which its side of
// the pseudo-terminal cannot show all of (Linux keeps neither the character size nor PARENB there).
TEST_F(SerialSettings, TheBoardsFormatIsTheLineCommandItApplied) {
    set_board_line(9600, 2, 2); // 7 data bits, no parity with checking on
    ASSERT_TRUE(eventually([&] { return line()["board"] == "9600 7N1"; }, 10s)) << line();
    EXPECT_EQ(line()["settings"]["data_bits"], 7);

    // Settings written without the trigger are not applied, so not taken: the next pass of the
    // board's command loop (which serves RS-485-2's trigger) leaves RS-485-1 as it was.
    set_board_line(9600, 0, 3, 0, false);
    set_board_line(19200, 4, 3, 1);
    ASSERT_TRUE(eventually([&] { return sim->get("/api/serial")["lines"][1]["board"] == "19200 8N1"; }, 10s));
    EXPECT_EQ(line()["board"], "9600 7N1");

    // A refused parity: the board applies the speed, then keeps its format.
    set_board_line(19200, 3, 3);
    ASSERT_TRUE(eventually([&] { return line()["settings"]["speed"] == 19200; }, 10s)) << line();
    EXPECT_EQ(line()["board"], "19200 7N1");

    // Odd parity, 8 data bits: a master at the same settings is answered.
    set_board_line(19200, 1, 3);
    ASSERT_TRUE(eventually([&] { return line()["board"] == "19200 8O1"; }, 10s)) << line();
    Master master = master_at(19200, 'O');
    ASSERT_TRUE(master);
    EXPECT_EQ(line()["mismatch"], false) << line();
    uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(master.get(), 0, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 0x1234);
}

TEST_F(SerialSettings, MbpollWithItsDefaultsFailsAndAtTheBoardsSettingsReads) {
    const auto poll = [&](std::vector<std::string> settings) {
        std::vector<std::string> args = {"-m", "rtu", "-a", "1",  "-t", "4", "-r",
                                         "1",  "-c",  "1",  "-1", "-o", "1"};
        args.insert(args.end(), settings.begin(), settings.end());
        args.push_back(terminal());
        auto mbpoll = std::make_unique<ChildProcess>();
        ChildOptions options;
        options.merge_error = true;
        EXPECT_TRUE(mbpoll->start(on_path("mbpoll"), args, options)) << strerror(errno);
        EXPECT_TRUE(mbpoll->wait_exit(60s).has_value());
        std::string output;
        for (const std::string &text : mbpoll->lines(ChildStream::OUT))
            output += text + "\n";
        return output;
    };
    // mbpoll's defaults: 19200 bit/s, even parity.
    const std::string defaults = poll({});
    EXPECT_EQ(defaults.find("[1]: \t4660"), std::string::npos) << defaults;
    // libmodbus puts the terminal's settings back as it closes.
    EXPECT_EQ(line()["line_check"], "master settings unknown");
    EXPECT_TRUE(eventually([&] { return line()["diagnostics"]["bad_crc_frames"].get<uint64_t>() > 0; }, 20s));
    const std::string matching = poll({"-b", "9600", "-P", "none"});
    EXPECT_NE(matching.find("[1]: \t4660"), std::string::npos) << matching;
}

TEST_F(SerialSettings, AProgramThatNeverSetsTheTerminalIsServedAsBefore) {
    EXPECT_TRUE(line()["master"].is_null());
    EXPECT_EQ(line()["line_check"], "master settings unknown");
    EXPECT_EQ(line()["mismatch"], false);
    const int fd = open(terminal().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    ASSERT_EQ(write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
    std::vector<uint8_t> reply;
    while (reply.size() < 7) {
        struct pollfd ready = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10'000), 1) << "the reply came in part: " << reply.size();
        uint8_t bytes[16];
        const ssize_t got = read(fd, bytes, sizeof bytes);
        ASSERT_GT(got, 0);
        reply.insert(reply.end(), bytes, bytes + got);
    }
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}));
    EXPECT_EQ(line()["line_check"], "master settings unknown");

    // Once the program sets its speed, its settings are known.
    struct termios attributes;
    ASSERT_EQ(tcgetattr(fd, &attributes), 0);
    cfsetspeed(&attributes, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &attributes), 0);
    EXPECT_EQ(line()["master"], "9600 8N1");
    EXPECT_EQ(line()["line_check"], "master and board both at 9600 8N1");
    close(fd);
}

TEST_F(SerialSettings, TheCaptureSaysWhyTheBoardHeardGarbage) {
    sim.reset();
    const std::string file = root.path() + "/mismatch.pcapng";
    start({"--capture", file});
    Master master = master_at(19200, 'E');
    ASSERT_TRUE(master);
    modbus_set_response_timeout(master.get(), 1, 0);
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), -1);
    ASSERT_TRUE(
        eventually([&] { return line()["diagnostics"]["bad_crc_frames"].get<uint64_t>() >= 1; }, 20s));
    ASSERT_EQ(sim->kill_and_wait(SIGTERM), 0);

    const std::string command =
        "tshark -r '" + file +
        "' -T fields -E separator=/t -e frame.interface_name -e frame.comment 2>/dev/null";
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> comments;
    char text[4096];
    while (fgets(text, sizeof text, out) != nullptr) {
        const std::string row(text);
        if (row.rfind("rs485-1\t", 0) == 0 && row.size() > 9) comments.push_back(row.substr(8));
    }
    EXPECT_EQ(pclose(out), 0);
    ASSERT_FALSE(comments.empty());
    EXPECT_NE(comments[0].find("line settings differ: master 19200 8E1, board 9600 8N1"), std::string::npos)
        << comments[0];
}

} // namespace
