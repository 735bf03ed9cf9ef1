// The board program's console: without --console the terminal shows the sim's own lines and the
// board's errors alone, and the board's lines are in ROOT/console.log and GET /api/console; with
// --console they show on the terminal too. A wildcard control address is printed as a working link.
#include "modbus_master.h"
#include "tests/support/modbus_frames.h"
#include "tests/support/sim_process.h"

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;

// The RTU service opens RS-232-1 last: its line says the board has started all of its lines.
constexpr const char *LINES_OPEN = "232-1 open device successful.";

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has_line(const std::string &text, const std::string &line) {
    std::istringstream in(text);
    for (std::string each; std::getline(in, each);)
        if (each.find(line) != std::string::npos) return true;
    return false;
}

// The console's line of `stream` with `text`, from the whole ring; null when there is none yet.
json console_line(SimProcess &sim, const std::string &stream, const std::string &text) {
    const json console = sim.get("/api/console?since=0&limit=2000");
    for (const json &line : console["lines"])
        if (line["stream"] == stream && line["text"] == text) return line;
    return nullptr;
}

// A parity the board refuses, set through its line-settings command block: it says so on standard error.
void ask_for_a_refused_parity(SimProcess &sim) {
    Master master = connect_master(sim);
    ASSERT_NE(master, nullptr);
    const uint16_t rejected[5] = {1, 9600, 3, 0, 3};
    ASSERT_EQ(modbus_write_registers(master.get(), 40120 - 40001, 5, rejected), 5);
}

TEST(Console, QuietByDefaultWithTheBoardsLinesInTheLogAndTheApi) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path(), {}, false, {"TZ=America/New_York"});
    ASSERT_TRUE(eventually([&] { return !console_line(*sim, "stdout", LINES_OPEN).is_null(); }, 20s));
    ask_for_a_refused_parity(*sim);
    // The board's errors always reach the terminal, and they are in the console too.
    EXPECT_TRUE(sim->wait_for_line("Unsupported parity", 10s, false));
    ASSERT_TRUE(
        eventually([&] { return !console_line(*sim, "stderr", "Unsupported parity").is_null(); }, 10s));

    const json whole = sim->get("/api/console?since=0&limit=2000");
    const json &lines = whole["lines"];
    ASSERT_FALSE(lines.empty());
    // Numbered one after another; the board's local time in New York, with its offset.
    const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}-0[45]:00)");
    uint64_t seq = lines[0]["seq"];
    EXPECT_EQ(seq, 0u);
    for (const json &line : lines) {
        EXPECT_EQ(line["seq"], seq++);
        EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), local_time)) << line;
        EXPECT_TRUE(line["stream"] == "stdout" || line["stream"] == "stderr") << line;
        EXPECT_EQ(line["text"].get<std::string>().find('\n'), std::string::npos) << line;
    }
    EXPECT_GE(whole["next"].get<uint64_t>(), seq);
    // Asked from `next`, only what came later; asked for the newest line, the last one.
    const uint64_t next = whole["next"];
    const json later = sim->get("/api/console?since=" + std::to_string(next));
    for (const json &line : later["lines"])
        EXPECT_GE(line["seq"].get<uint64_t>(), next);
    const json newest = sim->get("/api/console?limit=1");
    ASSERT_EQ(newest["lines"].size(), 1u);
    EXPECT_EQ(newest["next"], newest["lines"][0]["seq"].get<uint64_t>() + 1);
    // A bad `since` is refused as on every log.
    httplib::Client client("127.0.0.1", sim->control_port());
    const auto refused = client.Get("/api/console?since=-1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json::parse(refused->body, nullptr, false).value("error", ""),
              "'since' is a sequence number from 0");

    ASSERT_EQ(sim->kill_and_wait(SIGTERM), 0);
    const std::vector<std::string> out = sim->stdout_lines();
    ASSERT_FALSE(out.empty());
    for (const std::string &line : out)
        EXPECT_EQ(line.rfind("ioboard-sim: ", 0), 0u) << "a line not of the sim on standard output: " << line;
    const std::string log = file_text(root.path() + "/console.log");
    EXPECT_TRUE(has_line(log, std::string(" stdout ") + LINES_OPEN)) << log;
    EXPECT_TRUE(has_line(log, " stderr Unsupported parity")) << log;
    EXPECT_FALSE(has_line(log, "ioboard-sim: ")) << "the sim's own lines are not the board's";
}

TEST(Console, WithTheConsoleOptionTheBoardsLinesShowOnTheTerminalToo) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path(), {}, true);
    EXPECT_TRUE(sim->wait_for_line(LINES_OPEN, 20s));
    EXPECT_TRUE(eventually([&] { return !console_line(*sim, "stdout", LINES_OPEN).is_null(); }, 10s));
    ASSERT_EQ(sim->kill_and_wait(SIGTERM), 0);
    EXPECT_TRUE(has_line(file_text(root.path() + "/console.log"), LINES_OPEN));
}

TEST(Console, WildcardControlAddressIsPrintedAsALoopbackLink) {
    TempDir root;
    // The later --control is the one taken.
    auto sim = SimProcess::start_sim(root.path(), {"--control", "0.0.0.0:0"});
    const std::string port = std::to_string(sim->control_port());
    bool panel_link = false;
    for (const std::string &line : sim->stdout_lines())
        panel_link = panel_link || line == "ioboard-sim: front panel http://127.0.0.1:" + port + "/";
    EXPECT_TRUE(panel_link);
    EXPECT_TRUE(sim->wait_for_line("not on loopback", 1s, false)) << "the warning stays";
    // The printed link answers.
    EXPECT_TRUE(sim->get("/api").contains("endpoints"));
}

// A master on one user-side terminal that sends the calibration tool's "recalibrate the meter"
// request (each one makes the board print its header and a line) and waits for each answer.
// Returns the requests answered; stops at the first that is not, when `enough` is set or after `limit`.
int recalibrate_until(const std::string &terminal, const std::atomic<bool> &enough, int limit = INT_MAX) {
    const int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct termios attributes;
    if (tcgetattr(fd, &attributes) == 0) {
        cfmakeraw(&attributes);
        tcsetattr(fd, TCSANOW, &attributes);
    }
    const std::vector<uint8_t> request = with_crc({0x01, 0x89, 0x00, 0xF0, 0x05, 0x00, 0x00, 0x00});
    int answered = 0;
    while (!enough.load() && answered < limit) {
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
        size_t got = 0;
        while (got < request.size()) { // the answer echoes the header, with its CRC
            struct pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, 10000) != 1) break;
            uint8_t buffer[64];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) got += static_cast<size_t>(n);
        }
        if (got < request.size()) break;
        ++answered;
    }
    close(fd);
    return answered;
}

// A console log that is a FIFO nobody reads is refused with one line: the board's output, well
// past what the pipes and the FIFO would hold, never waits for it; RTU and TCP go on answering, the
// console stays in GET /api/console, and SIGTERM stops the sim.
TEST(Console, AFifoAsTheConsoleLogIsRefusedAndTheBoardNeverWaitsForIt) {
    TempDir root;
    const std::string log = root.path() + "/console.log";
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    // Held open and never read: a writer's open does not wait, its writes stop once the FIFO is full.
    const int idle_reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(idle_reader, 0);
    auto sim = SimProcess::start_sim(root.path(), {}, true);
    EXPECT_TRUE(sim->wait_for_line("ioboard-sim: cannot open the console log " + log +
                                       ": it is not a regular file; the board's lines are kept for GET "
                                       "/api/console alone",
                                   1s, false));
    ASSERT_TRUE(sim->wait_for_line(LINES_OPEN, 20s));
    // Every line at 57600 bit/s, 8N1: 40120 + 10 per line, one request.
    {
        Master master = connect_master(*sim);
        ASSERT_NE(master, nullptr);
        uint16_t commands[45] = {};
        for (int line = 0; line < 5; ++line) {
            const uint16_t settings[5] = {1, 57600, 3, 0, 4};
            std::copy(std::begin(settings), std::end(settings), commands + 10 * line);
        }
        ASSERT_EQ(modbus_write_registers(master.get(), 40120 - 40001, 45, commands), 45);
    }
    ASSERT_TRUE(eventually(
        [&] {
            const json serial = sim->get("/api/serial");
            for (int line = 0; line < 5; ++line)
                if (serial["lines"][line]["diagnostics"]["baud"] != 57600) return false;
            return true;
        },
        20s));

    // Well over the 1 MB of the console's pipe and the 64 KB of the FIFO.
    constexpr size_t OUTPUT_BYTES = 1'300'000;
    std::atomic<bool> enough{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> masters;
    for (const char *terminal : {"rs485-1", "rs485-2", "rs485-3", "rs485-4", "rs232-1"})
        masters.emplace_back([&, terminal] {
            answered += recalibrate_until(root.path() + "/serial/" + terminal, enough);
            enough = true; // a line that stopped answering ends the run
        });
    const auto board_output = [&] {
        size_t bytes = 0;
        for (const std::string &line : sim->stdout_lines())
            if (line.rfind("ioboard-sim: ", 0) != 0) bytes += line.size() + 1;
        return bytes;
    };
    EXPECT_TRUE(eventually([&] { return enough.load() || board_output() >= OUTPUT_BYTES; }, 300s, 100ms));
    const bool stopped_answering = enough.exchange(true);
    for (std::thread &master : masters)
        master.join();
    EXPECT_FALSE(stopped_answering) << "a line stopped answering after " << answered << " requests and "
                                    << board_output() << " bytes of board output";
    EXPECT_GE(board_output(), OUTPUT_BYTES);

    // Still answering on every path; the console has the latest lines.
    const std::atomic<bool> never{false};
    EXPECT_EQ(recalibrate_until(root.path() + "/serial/rs485-2", never, 1), 1);
    Master master = connect_master(*sim);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(modbus_write_register(master.get(), 9, 4321), 1);
    EXPECT_EQ(sim->read_register(40010), 4321);
    EXPECT_TRUE(eventually([&] { return !console_line(*sim, "stdout", "cfg init com.").is_null(); }, 10s));
    EXPECT_EQ(sim->kill_and_wait(SIGTERM), 0);
    close(idle_reader);
}

} // namespace
