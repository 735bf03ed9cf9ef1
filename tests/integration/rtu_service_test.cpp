// The Modbus RTU service of the real ioboard-sim, driven through the user-side serial terminals by
// libmodbus masters and by raw writes of what libmodbus would not send: fragments, bad CRCs,
// frames glued together or kept apart by a silence. And the voice prompt on RS-485-4.
#include "modbus_master.h"
#include "tests/support/modbus_frames.h"
#include "tests/support/raw_line.h"
#include "tests/support/sim_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Port {
    const char *terminal;
    const char *name; // in the reception message
};
constexpr Port PORTS[] = {
    {"serial/rs485-1", "rs485-1"}, {"serial/rs485-2", "rs485-2"}, {"serial/rs485-3", "rs485-3"},
    {"serial/rs485-4", "rs485-4"}, {"serial/rs232-1", "rs232-1"},
};
constexpr int RS232 = 4;

const Bytes READ_40001 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};

std::unique_ptr<SimProcess> start_rtu_sim(const TempDir &root) {
    auto sim = SimProcess::start_sim(root.path());
    // RS-232-1 is the last port the service opens.
    EXPECT_TRUE(sim->wait_for_line("232-1 open device successful.", 20s));
    return sim;
}

std::vector<std::string> reception_lines(SimProcess &sim) {
    std::vector<std::string> lines;
    const std::vector<std::string> all = sim.stdout_lines();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].rfind("recv ", 0) != 0) continue;
        lines.push_back(all[i]);
        if (all[i].rfind("recv rs232-1:", 0) == 0 && i + 1 < all.size()) lines.push_back(all[i + 1]);
    }
    return lines;
}

bool has_lines(SimProcess &sim, const std::vector<std::string> &expected) {
    return reception_lines(sim) == expected;
}

nlohmann::json control_line(SimProcess &sim, int index) {
    return sim.get("/api/dido/lines")["lines"][index];
}

// The line's diagnostics: the frames the board was handed, cut at each 3.5-character silence at the
// line's present speed, and those that do not check.
nlohmann::json line_diagnostics(SimProcess &sim, int index) {
    return sim.get("/api/serial")["lines"][index]["diagnostics"];
}

bool diagnostics_are(SimProcess &sim, int index, uint64_t frames, uint64_t bad) {
    const nlohmann::json d = line_diagnostics(sim, index);
    return d["frames"] == frames && d["bad_crc_frames"] == bad;
}

TEST(RtuService, LineDiagnosticsCountFramesAndTheBadOnesAtTheLinesSpeed) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    RawLine line(root.path() + "/serial/rs485-2");
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line_diagnostics(*sim, 1),
              nlohmann::json({{"frames", 0}, {"bad_crc_frames", 0}, {"baud", 9600}}));

    // A whole request in one go is one good frame, answered.
    ASSERT_TRUE(line.send(READ_40001));
    EXPECT_EQ(line.receive(7, 10s).size(), 7u);
    EXPECT_TRUE(eventually([&] { return diagnostics_are(*sim, 1, 1, 0); }, 10s)) << line_diagnostics(*sim, 1);

    // A CRC that does not check: one frame more, and a bad one.
    ASSERT_TRUE(line.send({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0B}));
    EXPECT_TRUE(eventually([&] { return diagnostics_are(*sim, 1, 2, 1); }, 10s)) << line_diagnostics(*sim, 1);

    // A master slower than the line: a silence of more than 3.5 characters at 9600 bit/s after every
    // byte (each byte goes once the line has ended the frame before), so the line sees eight frames
    // of one byte, none of them a frame that checks. (The board's own framer may still join them.)
    for (size_t i = 0; i < READ_40001.size(); ++i) {
        ASSERT_TRUE(line.send({READ_40001[i]}));
        ASSERT_TRUE(eventually([&] { return diagnostics_are(*sim, 1, 3 + i, 2 + i); }, 10s))
            << "byte " << i << ": " << line_diagnostics(*sim, 1);
    }

    // The speed is the line's present one: RS-485-2 set to 19200 bit/s by its command registers.
    Master master = connect_master(*sim);
    ASSERT_TRUE(master);
    const uint16_t settings[4] = {19200, 3, 0, 0};
    ASSERT_EQ(modbus_write_registers(master.get(), 40131 - 40001, 4, settings), 4);
    ASSERT_EQ(modbus_write_register(master.get(), 40130 - 40001, 1), 1);
    EXPECT_TRUE(eventually([&] { return line_diagnostics(*sim, 1)["baud"] == 19200; }, 10s))
        << line_diagnostics(*sim, 1);
    EXPECT_EQ(line_diagnostics(*sim, 0)["baud"], 9600) << "the other lines keep theirs";
}

TEST(RtuService, OpensItsPortsAndRaisesItsControlLines) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    std::vector<std::string> opened;
    for (const std::string &line : sim->stdout_lines())
        if (line.find("open device successful.") != std::string::npos) opened.push_back(line);
    EXPECT_EQ(opened,
              (std::vector<std::string>{"rs485-1 open device successful.", "rs485-2 open device successful.",
                                        "rs485-3 open device successful.", "rs485-4 open device successful.",
                                        "232-1 open device successful."}));
    const nlohmann::json voice = control_line(*sim, 0), start = control_line(*sim, 1);
    EXPECT_EQ(voice["level"], 1);
    EXPECT_EQ(start["level"], 1);
    ASSERT_EQ(voice["history"].size(), 1u);
    ASSERT_EQ(start["history"].size(), 1u);
    EXPECT_LE(voice["history"][0]["t_ms"].get<double>(), start["history"][0]["t_ms"].get<double>())
        << "voice_prompt_line first, then rtu_start_line";
    // The service took its own use of the device, and its second opens applied the line timing.
    EXPECT_EQ(sim->get("/api/serial")["lines"][0]["settings"]["vtime"], 10);
}

TEST(RtuService, EveryPortReadsAndWritesTheMapAndReportsEachFrame) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    std::vector<std::string> expected;
    for (int p = 0; p < 5; ++p) {
        SCOPED_TRACE(PORTS[p].name);
        Master master = rtu_master(root.path() + "/" + PORTS[p].terminal, 17 + p);
        ASSERT_TRUE(master) << modbus_strerror(errno);
        const int address = 10 + p;
        ASSERT_EQ(modbus_write_register(master.get(), address, 1000 + p), 1) << modbus_strerror(errno);
        EXPECT_EQ(sim->read_register(static_cast<uint16_t>(40001 + address)), 1000 + p);
        const uint16_t values[3] = {uint16_t(p), 0xBEEF, 0x1234};
        ASSERT_EQ(modbus_write_registers(master.get(), 100, 3, values), 3) << modbus_strerror(errno);
        uint16_t back[4] = {};
        ASSERT_EQ(modbus_read_registers(master.get(), 99, 4, back), 4) << modbus_strerror(errno);
        EXPECT_EQ(back[1], p);
        EXPECT_EQ(back[2], 0xBEEF);
        const uint8_t coils[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 1};
        ASSERT_EQ(modbus_write_bits(master.get(), 20 * p, 10, coils), 10) << modbus_strerror(errno);
        uint8_t coils_back[10] = {};
        ASSERT_EQ(modbus_read_bits(master.get(), 20 * p, 10, coils_back), 10) << modbus_strerror(errno);
        EXPECT_EQ(Bytes(coils_back, coils_back + 10), Bytes(coils, coils + 10));

        // Each frame reported with its length: 8 for the fixed-length requests, 7 + 6 + 2 for 3
        // registers, 7 + 2 + 2 for 10 coils; RS-232 adds each frame's bytes.
        const std::string prefix = std::string("recv ") + PORTS[p].name + ":";
        for (int length : {8, 15, 8, 11, 8}) {
            expected.push_back(prefix + std::to_string(length));
            if (p == RS232) expected.push_back("");
        }
    }
    ASSERT_TRUE(eventually([&] { return reception_lines(*sim).size() == expected.size(); }, 10s));
    std::vector<std::string> got = reception_lines(*sim);
    for (size_t i = 0; i < got.size(); ++i)
        if (expected[i].empty()) got[i] = ""; // the dumps are checked in the next test
    EXPECT_EQ(got, expected);
}

TEST(RtuService, PortsReadyTogetherAreAllServed) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    for (int p = 0; p < 5; ++p)
        sim->write_register(static_cast<uint16_t>(40011 + p), static_cast<uint16_t>(0x0100 + p));
    std::vector<std::unique_ptr<RawLine>> lines;
    for (const Port &port : PORTS) {
        lines.push_back(std::make_unique<RawLine>(root.path() + "/" + port.terminal));
        ASSERT_TRUE(lines.back()->ok());
    }
    for (int p = 0; p < 5; ++p) {
        const Bytes request = with_crc({0x01, 0x03, 0x00, static_cast<uint8_t>(10 + p), 0x00, 0x01});
        ASSERT_TRUE(lines[p]->send(request));
    }
    for (int p = 0; p < 5; ++p)
        EXPECT_EQ(lines[p]->receive(7, 10s), with_crc({0x01, 0x03, 0x02, 0x01, static_cast<uint8_t>(p)}))
            << PORTS[p].name;
}

TEST(RtuService, ShortFramesAndBadCrcsAndTheRs232Dump) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    RawLine rs485(root.path() + "/serial/rs485-1"), rs232(root.path() + "/serial/rs232-1");
    ASSERT_TRUE(rs485.ok() && rs232.ok());
    const Bytes three = {0x01, 0x03, 0x00};
    Bytes bad_crc = READ_40001;
    bad_crc[7] ^= 0xFF;

    // Three bytes on RS-485 are reported with their count and not answered.
    ASSERT_TRUE(rs485.send(three));
    EXPECT_TRUE(eventually([&] { return has_lines(*sim, {"recv rs485-1:3"}); }, 10s));
    EXPECT_TRUE(rs485.receive(1, 300ms).empty());
    // On RS-232 they are not even reported, and a bad CRC goes unreported on both.
    ASSERT_TRUE(rs232.send(three));
    EXPECT_TRUE(rs232.receive(1, 300ms).empty());
    ASSERT_TRUE(rs485.send(bad_crc));
    ASSERT_TRUE(rs232.send(bad_crc));
    EXPECT_TRUE(rs485.receive(1, 300ms).empty());
    EXPECT_TRUE(rs232.receive(1, 300ms).empty());

    // The RS-232 message and its dump, then the answer.
    sim->write_register(40001, 0x0012);
    ASSERT_TRUE(rs232.send(READ_40001));
    EXPECT_EQ(rs232.receive(7, 10s), with_crc({0x01, 0x03, 0x02, 0x00, 0x12}));
    EXPECT_TRUE(eventually(
        [&] {
            return has_lines(*sim, {"recv rs485-1:3", "recv rs232-1:8", "1 3 0 0 0 1 84 a "});
        },
        10s))
        << testing::PrintToString(reception_lines(*sim));
    EXPECT_EQ(sim->get("/api/serial")["lines"][0]["from_board"]["bytes"], 0) << "RS-485-1 answered nothing";
}

TEST(RtuService, RequestHandedOverInPiecesIsAnsweredOnce) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    Master master = rtu_master(root.path() + "/serial/rs485-2");
    ASSERT_TRUE(master);
    // 7 + 40 + 2 = 49 bytes: the FIFO hands them over in four pieces.
    uint16_t values[20];
    for (uint16_t i = 0; i < 20; ++i)
        values[i] = static_cast<uint16_t>(0x4000 + i);
    ASSERT_EQ(modbus_write_registers(master.get(), 300, 20, values), 20) << modbus_strerror(errno);
    uint16_t back[20] = {};
    ASSERT_EQ(modbus_read_registers(master.get(), 300, 20, back), 20) << modbus_strerror(errno);
    EXPECT_EQ(std::vector<uint16_t>(back, back + 20), std::vector<uint16_t>(values, values + 20));

    // The relay counts a reply's last piece once it has handed it over, a moment after the master
    // may have read it.
    EXPECT_TRUE(eventually(
        [&] { return sim->get("/api/serial")["lines"][1]["from_board"]["bytes"].get<int>() >= 8 + 45; },
        10s));
    const nlohmann::json line = sim->get("/api/serial")["lines"][1];
    EXPECT_EQ(line["to_board"]["bytes"], 49 + 8);
    EXPECT_EQ(line["to_board"]["max_piece"], 16);
    EXPECT_GE(line["to_board"]["pieces"].get<int>(), 4 + 1);
    EXPECT_EQ(line["from_board"]["bytes"], 8 + 45) << "one answer to each request";
    EXPECT_TRUE(eventually(
        [&] {
            return has_lines(*sim, {"recv rs485-2:49", "recv rs485-2:8"});
        },
        10s))
        << testing::PrintToString(reception_lines(*sim));
}

TEST(RtuService, SilenceSeparatesFramesAndItsAbsenceJoinsThem) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    RawLine line(root.path() + "/serial/rs485-3");
    ASSERT_TRUE(line.ok());
    sim->write_register(40001, 0x0077);
    const Bytes fragment = {0x01, 0x03, 0x00};
    const Bytes reply = with_crc({0x01, 0x03, 0x02, 0x00, 0x77});

    // Without a silence between them, a fragment and a request are one frame with a bad CRC.
    ASSERT_TRUE(line.send(fragment + READ_40001));
    EXPECT_TRUE(line.receive(1, 500ms).empty());

    // With a silence between them they are two frames: the request goes out once the board has
    // reported the fragment as a frame of its own.
    ASSERT_TRUE(line.send(fragment));
    ASSERT_TRUE(eventually([&] { return has_lines(*sim, {"recv rs485-3:3"}); }, 10s))
        << "waited for the fragment's report; " << testing::PrintToString(reception_lines(*sim));
    ASSERT_TRUE(line.send(READ_40001));
    EXPECT_EQ(line.receive(7, 10s), reply);
    EXPECT_TRUE(eventually(
        [&] {
            return has_lines(*sim, {"recv rs485-3:3", "recv rs485-3:8"});
        },
        10s))
        << testing::PrintToString(reception_lines(*sim));

    // Two requests in one write, with no silence between them, are both answered.
    ASSERT_TRUE(line.send(READ_40001 + READ_40001));
    EXPECT_EQ(line.receive(14, 10s), reply + reply);
}

// Long writes, in many pieces, back to back on a line whose pace is not the default.
void exchange_long_writes(modbus_t *master, const char *line) {
    // 7 + 120 + 2 = 129 bytes in nine pieces.
    uint16_t values[60];
    for (uint16_t i = 0; i < 60; ++i)
        values[i] = static_cast<uint16_t>(0x6000 + 3 * i);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(std::string(line) + " round " + std::to_string(round));
        values[0] = static_cast<uint16_t>(round);
        ASSERT_EQ(modbus_write_registers(master, 500, 60, values), 60) << modbus_strerror(errno);
        uint16_t back[60] = {};
        ASSERT_EQ(modbus_read_registers(master, 500, 60, back), 60) << modbus_strerror(errno);
        EXPECT_EQ(std::vector<uint16_t>(back, back + 60), std::vector<uint16_t>(values, values + 60));
    }
}

TEST(RtuService, ServesAtTheSpeedAndFormatTheLineIsSetTo) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    // RS-485-1 at 19200 bit/s with two stop bits, through its command registers (the simulated
    // lines carry 8-bit characters without parity).
    for (const auto &[ref, value] : {std::pair{40121, 19200}, {40122, 3}, {40123, 2}, {40124, 4}, {40120, 1}})
        sim->write_register(static_cast<uint16_t>(ref), static_cast<uint16_t>(value));
    ASSERT_TRUE(eventually(
        [&] {
            const nlohmann::json settings = sim->get("/api/serial")["lines"][0]["settings"];
            return settings["speed"] == 19200 && settings["stop_bits"] == 2;
        },
        10s));
    // The board side of RS-485-3 at 115200 bit/s, which the command registers cannot ask for: the
    // relay and the service both follow the line's attributes, however they were set.
    {
        const int board_side = open((root.path() + "/dev/ttyS3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(board_side, 0);
        struct termios attributes;
        ASSERT_EQ(tcgetattr(board_side, &attributes), 0);
        cfsetspeed(&attributes, B115200);
        ASSERT_EQ(tcsetattr(board_side, TCSANOW, &attributes), 0);
        close(board_side);
    }
    EXPECT_EQ(sim->get("/api/serial")["lines"][2]["settings"]["speed"], 115200);

    Master rs485_1(modbus_new_rtu((root.path() + "/serial/rs485-1").c_str(), 19200, 'N', 8, 2));
    ASSERT_TRUE(rs485_1 && modbus_connect(rs485_1.get()) == 0);
    modbus_set_slave(rs485_1.get(), 1);
    modbus_set_response_timeout(rs485_1.get(), 10, 0);
    exchange_long_writes(rs485_1.get(), "RS-485-1 at 19200 8N2");
    Master rs485_3(modbus_new_rtu((root.path() + "/serial/rs485-3").c_str(), 115200, 'N', 8, 1));
    ASSERT_TRUE(rs485_3 && modbus_connect(rs485_3.get()) == 0);
    modbus_set_slave(rs485_3.get(), 1);
    modbus_set_response_timeout(rs485_3.get(), 10, 0);
    exchange_long_writes(rs485_3.get(), "RS-485-3 at 115200");
}

TEST(RtuService, VoicePromptGoesOutOnRs4854AndOtherPortsAreServedMeanwhile) {
    TempDir root;
    auto sim = start_rtu_sim(root);
    Master rs485_4 = rtu_master(root.path() + "/serial/rs485-4");
    Master rs485_1 = rtu_master(root.path() + "/serial/rs485-1");
    ASSERT_TRUE(rs485_4 && rs485_1);
    // Written on RS-485-4 itself: the echo goes out there first, and the greeting must follow it as
    // a frame of its own.
    ASSERT_EQ(modbus_write_register(rs485_4.get(), 200, 7), 1) << modbus_strerror(errno);
    ASSERT_TRUE(eventually([&] { return control_line(*sim, 0)["history"].size() >= 2; }, 10s))
        << "waited for the prompt to pull its line low: " << control_line(*sim, 0).dump();

    // While the prompt holds its line low, another port is answered: before the line goes up again.
    uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(rs485_1.get(), 200, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 7) << "40201 is cleared only when the prompt is over";
    EXPECT_EQ(control_line(*sim, 0)["history"].size(), 2u) << "answered after the prompt";

    ASSERT_TRUE(eventually([&] { return sim->read_register(40201) == 0; }, 10s));
    const nlohmann::json line = control_line(*sim, 0);
    EXPECT_EQ(line["level"], 1);
    ASSERT_EQ(line["history"].size(), 3u) << line.dump();
    EXPECT_EQ(line["history"][1]["level"], 0);
    EXPECT_EQ(line["history"][2]["level"], 1);
    EXPECT_EQ(control_line(*sim, 1)["history"].size(), 1u) << "rtu_start_line is driven once";

    const nlohmann::json frames = sim->get("/api/voice")["frames"];
    nlohmann::json greeting;
    for (const nlohmann::json &frame : frames)
        if (frame["valid"] == true) greeting = frame;
    ASSERT_TRUE(greeting.is_object()) << frames.dump();
    EXPECT_EQ(greeting["bytes"], "FD 00 0B 01 00 BB B6 D3 AD B9 E2 C1 D9 C7");
    EXPECT_EQ(greeting["length"], 14);
    EXPECT_EQ(frames[0]["bytes"], "01 06 00 C8 00 07 49 F6") << "the echo, apart from the greeting";
    const double low_ms = line["history"][1]["t_ms"], high_ms = line["history"][2]["t_ms"];
    const double frame_ms = greeting["t_ms"];
    // The line returns to 1 a second after the frame was written; the frame's time is when the
    // line model put it on the wire, a little after the write.
    EXPECT_LT(low_ms, frame_ms);
    EXPECT_GE(high_ms - low_ms, 1000.0);
    EXPECT_GT(high_ms - frame_ms, 950.0);
    EXPECT_LT(high_ms - frame_ms, 1300.0);
    EXPECT_TRUE(eventually(
        [&] {
            return has_lines(*sim, {"recv rs485-4:8", "recv rs485-1:8"});
        },
        10s))
        << testing::PrintToString(reception_lines(*sim));
}

} // namespace

namespace {

// Ready means the serial lines serve too: the board opens them before the sim says so, so a
// master's first request, sent the moment the ready line comes, is neither lost nor flushed.
TEST(RtuService, AFirstRequestSentAtTheReadyLineIsAnswered) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    for (const char *line : {"rs485-1", "rs485-2", "rs485-3", "rs485-4", "rs232-1"}) {
        Master master = rtu_master(root.path() + "/serial/" + line);
        ASSERT_TRUE(master) << line;
        modbus_set_response_timeout(master.get(), 5, 0);
        uint16_t mac[6] = {};
        EXPECT_EQ(modbus_read_registers(master.get(), 80, 6, mac), 6)
            << line << ": " << modbus_strerror(errno);
        EXPECT_EQ(mac[0], 0x02) << line;
    }
}

} // namespace
