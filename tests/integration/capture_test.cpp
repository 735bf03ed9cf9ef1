// Capture of the real ioboard-sim's buses, read back by tshark with its default preferences and
// with the profile the sim ships: the file of --capture with Modbus TCP, RTU on two lines, a fault
// and the CAN poll in it; the buses --capture-buses chooses, with the Zigbee module's and the voice
// module's frames decoded by the shipped dissectors; the live stream of GET /api/capture read by
// tshark -i -; and a live reader that stops reading, which the board does not wait for.
#include "modbus_master.h"
#include "tests/support/raw_socket.h"
#include "tests/support/sim_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
using Row = std::vector<std::string>;

const std::vector<std::string> FIELDS = {
    "frame.interface_name", "frame.time_epoch", "frame.packet_flags_direction", "modbus.func_code",
    "mbtcp.unit_id",        "mbrtu.unit_id",    "modbus.reference_num",         "can.id",
    "frame.comment",        "ip.src",           "mbrtu.crc16.status",           "_ws.col.Info",
};
enum Field {
    INTERFACE,
    TIME,
    DIRECTION,
    FUNCTION,
    TCP_UNIT,
    RTU_UNIT,
    REFERENCE,
    CAN_ID,
    COMMENT,
    IP_SOURCE,
    CRC_STATUS,
    INFO
};
const std::string INBOUND = "0x00000001", OUTBOUND = "0x00000002";

// A personal Wireshark folder of a test's own: empty, tshark runs with its default preferences;
// after with_profile(), with the profile "ioboard" and the dissectors as the sim's command puts them.
struct WiresharkHome {
    TempDir home{"ioboard-wireshark"};
    std::string environment() const {
        return "HOME='" + home.path() + "' XDG_CONFIG_HOME='" + home.path() + "/config' ";
    }
    bool with_profile() const {
        const std::string command =
            environment() + "'" + IOBOARD_WIRESHARK_DIR + "/ioboard-sim-wireshark-profile' >/dev/null";
        return std::system(command.c_str()) == 0;
    }
};

// Every packet of the capture as tshark decodes it, one row of `fields` each, in file order; with
// the options given (none: Wireshark's defaults).
std::vector<Row> tshark_rows(const std::string &file, const WiresharkHome &home,
                             const std::string &options = "",
                             const std::vector<std::string> &fields = FIELDS) {
    std::string command = home.environment() + "tshark -r '" + file + "' " + options +
                          " -T fields -E separator=/t -E occurrence=f";
    for (const std::string &field : fields)
        command += " -e " + field;
    command += " 2>/dev/null";
    std::vector<Row> rows;
    FILE *out = popen(command.c_str(), "r");
    if (out == nullptr) return rows;
    char line[4096];
    while (fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        Row row;
        std::stringstream stream(text);
        std::string cell;
        while (std::getline(stream, cell, '\t'))
            row.push_back(cell);
        row.resize(fields.size());
        rows.push_back(row);
    }
    EXPECT_EQ(pclose(out), 0) << command;
    return rows;
}

std::vector<Row> tshark_rows(const std::string &file) {
    const WiresharkHome defaults;
    return tshark_rows(file, defaults);
}

// A request as the masters sent it: unit, function code, address.
struct Sent {
    int unit, function, address;
    bool operator==(const Sent &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Sent &s) {
    return out << "{unit " << s.unit << ", function " << s.function << ", address " << s.address << "}";
}

// The requests (inbound) of one interface, decoded; and its replies' function codes (outbound).
std::vector<Sent> requests_on(const std::vector<Row> &rows, const std::string &interface) {
    std::vector<Sent> out;
    for (const Row &r : rows) {
        if (r[INTERFACE] != interface || r[DIRECTION] != INBOUND) continue;
        const std::string &unit = interface == "tcp" ? r[TCP_UNIT] : r[RTU_UNIT];
        if (unit.empty() || r[FUNCTION].empty() || r[REFERENCE].empty()) {
            ADD_FAILURE() << interface << ": a request not decoded";
            continue;
        }
        out.push_back({std::stoi(unit), std::stoi(r[FUNCTION]), std::stoi(r[REFERENCE])});
    }
    return out;
}

std::vector<Sent> replies_on(const std::vector<Row> &rows, const std::string &interface) {
    std::vector<Sent> out;
    for (const Row &r : rows) {
        if (r[INTERFACE] != interface || r[DIRECTION] != OUTBOUND) continue;
        const std::string &unit = interface == "tcp" ? r[TCP_UNIT] : r[RTU_UNIT];
        out.push_back(
            {unit.empty() ? -1 : std::stoi(unit), r[FUNCTION].empty() ? -1 : std::stoi(r[FUNCTION]), 0});
    }
    return out;
}

// Reads two holding registers at each address, then writes one; the requests as sent.
std::vector<Sent> exchange(modbus_t *master, int unit, std::initializer_list<int> addresses) {
    std::vector<Sent> sent;
    for (int address : addresses) {
        uint16_t values[2];
        EXPECT_EQ(modbus_read_registers(master, address, 2, values), 2) << modbus_strerror(errno);
        sent.push_back({unit, 3, address});
    }
    EXPECT_EQ(modbus_write_register(master, 9, 0x1234), 1) << modbus_strerror(errno);
    sent.push_back({unit, 6, 9});
    return sent;
}

TEST(CaptureFile, EveryBusDecodesInOneTimeline) {
    TempDir root;
    const std::string file = root.path() + "/buses.pcapng";
    auto sim = SimProcess::start_sim(root.path(), {"--capture", file});
    ASSERT_TRUE(sim->wait_for_line("232-1 open device successful.", 20s));

    Master tcp = connect_master(*sim);
    ASSERT_TRUE(tcp);
    modbus_set_slave(tcp.get(), 1);
    Master line1 = rtu_master(root.path() + "/serial/rs485-1");
    Master line2 = rtu_master(root.path() + "/serial/rs485-2");
    ASSERT_TRUE(line1 && line2);
    const std::vector<Sent> tcp_sent = exchange(tcp.get(), 1, {0, 10, 20});
    const std::vector<Sent> line1_sent = exchange(line1.get(), 1, {1, 2});
    const std::vector<Sent> line2_sent = exchange(line2.get(), 1, {3, 4, 5});

    // One reply of line 1 corrupted on its way to the master: on the wire with a note.
    sim->put("/api/serial/rs485-1/faults", {{"corrupt_replies", 1}});
    uint16_t values[2];
    EXPECT_EQ(modbus_read_registers(line1.get(), 7, 2, values), -1);
    std::vector<Sent> line1_all = line1_sent;
    line1_all.push_back({1, 3, 7});

    // The poll's frames, as the bus recorded them while the capture ran.
    ASSERT_TRUE(
        eventually([&] { return sim->get("/api/can/frames?since=0")["last"].get<uint64_t>() >= 20; }, 20s));
    std::set<int> polled_ids;
    const json frames = sim->get("/api/can/frames?since=0&limit=100000")["frames"];
    for (const json &frame : frames)
        polled_ids.insert(frame["id"].get<int>());
    // The capture counts what it took; this light traffic costs it nothing.
    const json capture = sim->get("/api/status")["capture"];
    EXPECT_GE(capture["packets"].get<uint64_t>(),
              2 * (tcp_sent.size() + line1_all.size() + line2_sent.size()))
        << capture;
    EXPECT_EQ(capture["queue_lost"].get<uint64_t>(), 0u) << capture;
    ASSERT_EQ(sim->kill_and_wait(SIGTERM), 0);

    // Wireshark's defaults: Modbus TCP whole (the board's end is port 502) between IPv4 addresses,
    // every RTU frame decoded, the CAN poll.
    const WiresharkHome defaults;
    const std::vector<Row> rows = tshark_rows(file, defaults);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(requests_on(rows, "tcp"), tcp_sent);
    EXPECT_EQ(tshark_rows(file, defaults, "-Y 'ip.src==127.0.0.1 && mbtcp'").size(), 2 * tcp_sent.size());
    for (const Row &r : rows) {
        if (r[INTERFACE] == "tcp" && !r[TCP_UNIT].empty()) {
            EXPECT_EQ(r[IP_SOURCE], "127.0.0.1");
        }
        if (r[INTERFACE] != "rs485-1" && r[INTERFACE] != "rs485-2") continue;
        EXPECT_FALSE(r[RTU_UNIT].empty() || r[FUNCTION].empty()) << r[INTERFACE] << ": a frame not decoded";
        // Reads tell their requests from their replies by their length alone.
        if (r[FUNCTION] == "3") {
            EXPECT_EQ(r[INFO].find(r[DIRECTION] == INBOUND ? "Query" : "Response"),
                      r[INFO].find_first_not_of(' '))
                << r[INFO];
        }
    }
    std::set<int> captured_ids;
    std::set<std::string> senders;
    for (const Row &r : rows) {
        if (r[INTERFACE] != "can") continue;
        captured_ids.insert(std::stoi(r[CAN_ID]));
        senders.insert(r[COMMENT]);
    }
    for (int id : polled_ids)
        EXPECT_TRUE(captured_ids.count(id)) << "CAN identifier " << id << " polled but not captured";
    EXPECT_TRUE(senders.count("sent by board"));
    EXPECT_TRUE(senders.count("sent by node 1"));
    for (size_t i = 1; i < rows.size(); ++i)
        ASSERT_GE(std::stod(rows[i][TIME]), std::stod(rows[i - 1][TIME]))
            << "packet " << i + 1 << " goes back";

    // The shipped profile: each RTU request and reply told apart whatever its function, and every
    // CRC checked, the corrupted reply's found bad.
    WiresharkHome profiled;
    ASSERT_TRUE(profiled.with_profile());
    const std::vector<Row> checked = tshark_rows(file, profiled, "-C ioboard");
    EXPECT_EQ(requests_on(checked, "tcp"), tcp_sent);
    EXPECT_EQ(requests_on(checked, "rs485-1"), line1_all);
    EXPECT_EQ(requests_on(checked, "rs485-2"), line2_sent);
    // Each reply with the unit and function code of its request.
    for (const auto &[interface, sent] :
         {std::pair{"tcp", tcp_sent}, std::pair{"rs485-1", line1_all}, std::pair{"rs485-2", line2_sent}}) {
        std::vector<Sent> expected;
        for (const Sent &s : sent)
            expected.push_back({s.unit, s.function, 0});
        EXPECT_EQ(replies_on(checked, interface), expected) << interface;
    }
    size_t noted = 0, bad_crc = 0, good_crc = 0;
    for (const Row &r : checked) {
        if (r[INTERFACE] != "rs485-1" && r[INTERFACE] != "rs485-2") continue;
        const bool corrupted = r[COMMENT].find("fault injected: byte 4 flipped") != std::string::npos;
        if (corrupted && r[INTERFACE] == "rs485-1" && r[DIRECTION] == OUTBOUND) ++noted;
        EXPECT_EQ(r[CRC_STATUS], corrupted ? "0" : "1") << r[INTERFACE] << " " << r[INFO];
        ++(r[CRC_STATUS] == "0" ? bad_crc : good_crc);
    }
    EXPECT_EQ(noted, 1u);
    EXPECT_EQ(bad_crc, 1u);
    EXPECT_EQ(good_crc, 2 * (line1_all.size() + line2_sent.size()) - 1);
}

TEST(CaptureFile, AKilledSimLeavesAFileThatReadsUpToItsLastFlush) {
    TempDir root;
    const std::string file = root.path() + "/killed.pcapng";
    auto sim = SimProcess::start_sim(root.path(), {"--capture", file});
    Master tcp = connect_master(*sim);
    ASSERT_TRUE(tcp);
    modbus_set_slave(tcp.get(), 1);
    uint16_t values[2];
    ASSERT_EQ(modbus_read_registers(tcp.get(), 77, 2, values), 2);
    const auto request_in_file = [&] {
        for (const Row &r : tshark_rows(file))
            if (r[INTERFACE] == "tcp" && r[DIRECTION] == INBOUND && r[REFERENCE] == "77") return true;
        return false;
    };
    ASSERT_TRUE(eventually(request_in_file, 10s));
    EXPECT_EQ(sim->kill_and_wait(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(request_in_file()); // tshark reads the file whole: it exits 0
}

TEST(CaptureFile, ADroppedReplyIsNotedAfterItsRequestAndNotTakenForAFrame) {
    TempDir root;
    const std::string file = root.path() + "/dropped.pcapng";
    auto sim = SimProcess::start_sim(root.path(), {"--capture", file});
    // The board opens its lines after it is ready; a request sent before is not read.
    ASSERT_TRUE(sim->wait_for_line("232-1 open device successful.", 20s));
    Master line = rtu_master(root.path() + "/serial/rs485-1");
    ASSERT_TRUE(line);
    uint16_t values[2];
    ASSERT_EQ(modbus_read_registers(line.get(), 1, 2, values), 2) << modbus_strerror(errno);
    sim->put("/api/serial/rs485-1/faults", {{"drop_replies", 1}});
    // The master waits for a reply that never comes. A loaded board may answer after the master
    // gives up: the next request goes once the sim has dropped that reply, as the file shows it.
    modbus_set_response_timeout(line.get(), 0, 500000);
    EXPECT_EQ(modbus_read_registers(line.get(), 2, 2, values), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_TRUE(eventually(
        [&] { return sim->get("/api/serial/rs485-1/faults")["injected"]["drop_replies"] == 1; }, 20s));
    modbus_set_response_timeout(line.get(), 10, 0);
    ASSERT_EQ(modbus_read_registers(line.get(), 3, 2, values), 2) << modbus_strerror(errno);
    ASSERT_EQ(sim->kill_and_wait(SIGTERM), 0);

    // The line as tshark shows it: each request, then its reply or the note that it was dropped,
    // a packet that the RTU dissector never takes for a frame.
    std::vector<std::string> seen;
    for (const Row &r : tshark_rows(file)) {
        if (r[INTERFACE] != "rs485-1") continue;
        if (!r[RTU_UNIT].empty())
            seen.push_back((r[DIRECTION] == INBOUND ? "request " : "reply ") + r[FUNCTION]);
        else
            seen.push_back((r[DIRECTION] == INBOUND ? "in: " : "out: ") + r[COMMENT]);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"request 3", "reply 3", "request 3",
                                              "out: fault injected: the board's reply dropped", "request 3",
                                              "reply 3"}));
}

TEST(CaptureFile, TheBusesAskedForAloneWithTheBoardsSerialDevicesDecodedByTheProfile) {
    TempDir root;
    const std::string file = root.path() + "/devices.pcapng";
    auto sim = SimProcess::start_sim(root.path(), {"--capture", file, "--capture-buses", "zigbee,rs485-4"});
    ASSERT_TRUE(sim->wait_for_line("ioboard-sim: capture " + file + " of rs485-4, zigbee", 20s));
    // Modbus TCP and the CAN poll go on beside, unrecorded.
    Master tcp = connect_master(*sim);
    ASSERT_TRUE(tcp);
    uint16_t values[2];
    ASSERT_EQ(modbus_read_registers(tcp.get(), 5, 2, values), 2);

    WiresharkHome profiled;
    ASSERT_TRUE(profiled.with_profile());
    const std::vector<std::string> fields = {
        "frame.interface_name", "xbee_api.frame_type",       "xbee_api.at_command",
        "xbee_api.at_status",   "xbee_api.modem_status",     "xbee_api.checksum.status",
        "voice_module.text",    "voice_module.check.status", "xbee_api.text"};
    enum { BUS, TYPE, COMMAND, STATUS, MODEM, CHECKSUM, VOICE_TEXT, VOICE_CHECK, TEXT };
    const auto rows = [&] { return tshark_rows(file, profiled, "-C ioboard", fields); };
    // Waits until the file (written out at least every second) has a packet that `holds`.
    const auto in_file = [&](auto holds) {
        return eventually(
            [&] {
                for (const Row &r : rows())
                    if (holds(r)) return true;
                return false;
            },
            20s);
    };
    // The module answers the board's AT commands, then refuses them, then answers with bad
    // checksums; the board greets on the voice module's line.
    ASSERT_TRUE(in_file([&](const Row &r) { return r[TYPE] == "0x88" && r[STATUS] == "0"; }));
    sim->put("/api/zigbee", {{"reply", "bad_status"}});
    ASSERT_TRUE(in_file([&](const Row &r) { return r[TYPE] == "0x88" && r[STATUS] == "1"; }));
    sim->put("/api/zigbee", {{"reply", "bad_checksum"}});
    ASSERT_TRUE(in_file([&](const Row &r) { return r[TYPE] == "0x88" && r[CHECKSUM] == "0"; }));
    sim->put("/api/registers/40201", {{"value", 1}});
    ASSERT_TRUE(in_file([&](const Row &r) { return !r[VOICE_TEXT].empty(); }));
    ASSERT_EQ(sim->kill_and_wait(SIGTERM), 0);

    std::set<std::string> buses, commands, modem;
    std::set<std::string> voice;
    for (const Row &r : rows()) {
        buses.insert(r[BUS]);
        if (r[TYPE] == "0x08") commands.insert(r[COMMAND]);
        if (r[TYPE] == "0x8a") modem.insert(r[MODEM]);
        if (!r[VOICE_TEXT].empty()) voice.insert(r[VOICE_TEXT] + " check " + r[VOICE_CHECK]);
        // Every packet of the Zigbee line is decoded: API frames, or command mode's text when the
        // board falls back to it.
        if (r[BUS] == "zigbee") {
            EXPECT_TRUE(!r[TYPE].empty() || !r[TEXT].empty()) << "a Zigbee packet not decoded";
        }
    }
    EXPECT_EQ(buses, (std::set<std::string>{"rs485-4", "zigbee"}));
    EXPECT_TRUE(commands.count("AP")) << "the board's AT command not decoded";
    EXPECT_TRUE(modem.count("0x00")) << "the module's reset not decoded";
    EXPECT_EQ(voice, (std::set<std::string>{"\u6b22\u8fce\u5149\u4e34 check 1"}));
}

TEST(CaptureFile, BusListsThatNameNoBusAreRefusedWithStatus2) {
    TempDir root;
    const std::string file = root.path() + "/refused.pcapng";
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--capture", file, "--capture-buses", "tcp,rs485-9"},
         "--capture-buses takes bus names joined by commas"},
        {{"--capture", file, "--capture-buses", ""},
         "of tcp, rs485-1, rs485-2, rs485-3, rs485-4, rs232-1, zigbee, can"},
        {{"--capture", file, "--capture-buses", "tcp,"}, "not tcp,"},
        {{"--capture", file, "--capture-buses", "TCP"}, "not TCP"},
        {{"--capture-buses", "tcp"}, "--capture-buses runs with --capture FILE"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--root", root.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimProcess sim(IOBOARD_SIM_PROGRAM, args);
        EXPECT_EQ(sim.wait_exit(SIM_STOP_BOUND), 2) << c.says;
        const std::vector<std::string> err = sim.stderr_lines();
        ASSERT_EQ(err.size(), 1u) << c.says;
        EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(CaptureLive, TsharkReadsARequestSentAfterTheStreamOpened) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    ChildProcess tshark;
    ChildOptions options;
    options.with_input = true;
    ASSERT_TRUE(tshark.start(
        "/usr/bin/tshark",
        {"-i", "-", "-l", "-T", "fields", "-e", "frame.interface_name", "-e", "modbus.reference_num"},
        options));
    std::atomic<bool> opened{false};
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", sim->control_port());
        client.Get("/api/capture?bus=tcp,rs485-1", [&](const char *data, size_t n) {
            opened = true;
            return tshark.send_input(std::string(data, n));
        });
    });
    ASSERT_TRUE(eventually([&] { return opened.load(); }, 10s));

    Master tcp = connect_master(*sim);
    ASSERT_TRUE(tcp);
    uint16_t values[2];
    ASSERT_EQ(modbus_read_registers(tcp.get(), 123, 2, values), 2);
    EXPECT_TRUE(tshark.wait_for_line("tcp\t123", 20s)) << tshark.output_text();

    ASSERT_EQ(sim->kill_and_wait(SIGTERM), 0);
    reader.join();
    tshark.close_input();
    EXPECT_EQ(tshark.wait_exit(20s), 0) << tshark.output_text();
}

TEST(CaptureLive, AnUnknownBusIsRefused) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    httplib::Client client("127.0.0.1", sim->control_port());
    for (const char *query : {"?bus=tcp,rs485-9", "?bus=", "?bus=can,"}) {
        auto res = client.Get(std::string("/api/capture") + query);
        ASSERT_TRUE(res) << query;
        EXPECT_EQ(res->status, 400) << query;
        EXPECT_NE(res->body.find("the buses are tcp, rs485-1"), std::string::npos) << res->body;
    }
}

TEST(CaptureLive, AReaderThatStopsReadingDoesNotHoldUpReplies) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // A client that asks for the stream, with a small receive buffer, and never reads it.
    const int stalled = raw_connect(sim->control_port(), 4096);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(
        raw_send_all(stalled, std::string_view("GET /api/capture HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    ASSERT_TRUE(
        eventually([&] { return sim->get("/api/status")["control"]["streams"].get<int>() == 1; }, 10s));

    // Far more than the reader's share and the socket buffers hold; every reply comes within the
    // master's time-out.
    Master tcp = connect_master(*sim);
    ASSERT_TRUE(tcp);
    for (int i = 0; i < 20000; ++i) {
        uint16_t values[8];
        ASSERT_EQ(modbus_read_registers(tcp.get(), i % 100, 8, values), 8)
            << "request " << i << ": " << modbus_strerror(errno);
    }
    close(stalled);
}

} // namespace
