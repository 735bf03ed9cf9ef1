// The board program's start-up, supervision loop and FRAM persistence, on the real process.
#include "tests/support/sim_process.h"
#include "waits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <regex>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint64_t keepalives(SimProcess &sim) {
    return sim.get("/api/watchdog")["keepalives"].get<uint64_t>();
}

// Waits until the supervision loop has run `passes` whole passes from now: each pass ends with its
// keep-alive, so the first keep-alive after now may end a pass that began before.
void wait_for_passes(SimProcess &sim, uint64_t passes) {
    const uint64_t before = keepalives(sim);
    uint64_t last = before;
    ASSERT_TRUE(eventually(
        [&] {
            last = keepalives(sim);
            return last >= before + passes + 1;
        },
        20s))
        << "waited for " << passes + 1 << " keep-alives after " << before << "; last " << last;
}

TEST(Supervision, ClearAllCommandClearsEveryTableOnce) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // References nothing publishes: the CAN poll writes discrete inputs 10001..10004 every pass.
    const uint16_t refs[] = {1, 4096, 10005, 14096, 30501, 31024, 40001, 42305, 42516, 49999};
    for (uint16_t ref : refs)
        sim->write_register(ref, ref < 20000 ? 1 : 0x1234);
    for (uint16_t ref : refs)
        ASSERT_NE(sim->read_register(ref), 0) << ref;

    sim->write_register(40100, 165);
    uint16_t last = 165;
    ASSERT_TRUE(eventually(
        [&] {
            last = sim->read_register(40100);
            return last == 0;
        },
        10s))
        << "waited for the clear-all to clear 40100; last " << last;
    for (uint16_t ref : refs)
        EXPECT_EQ(sim->read_register(ref), 0) << ref;

    // Once cleared, the command is gone: later values stay.
    sim->write_register(40001, 7);
    wait_for_passes(*sim, 2);
    EXPECT_EQ(sim->read_register(40001), 7);
}

TEST(Supervision, OtherValuesInClearAllRegisterDoNothing) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    for (uint16_t code : {164, 166}) {
        sim->write_register(40001, 99);
        sim->write_register(40100, code);
        wait_for_passes(*sim, 2);
        EXPECT_EQ(sim->read_register(40100), code);
        EXPECT_EQ(sim->read_register(40001), 99);
    }
}

TEST(Supervision, WatchdogIsKeptAliveOncePerSecond) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    // The intervals between keep-alives on the watchdog model's clock: one pass of the loop each,
    // its one-second pause and the work of the pass.
    nlohmann::json watchdog;
    ASSERT_TRUE(eventually(
        [&] {
            watchdog = sim->get("/api/watchdog");
            return watchdog["keepalive_times_ms"].size() >= 6;
        },
        20s))
        << "waited for 6 keep-alives; " << watchdog.dump();
    EXPECT_TRUE(watchdog["open"].get<bool>());
    EXPECT_EQ(watchdog["keepalives"], watchdog["keepalive_times_ms"].size());
    const Gaps gaps = gaps_between(watchdog["keepalive_times_ms"].get<std::vector<double>>());
    EXPECT_GE(gaps.min, 1000.0) << "the pause of the loop is a whole second; " << gaps.text;
    EXPECT_LE(gaps.median, 1500.0) << "a second and the work of one pass; " << gaps.text;
    EXPECT_EQ(watchdog["bites"].get<int>(), 0);
}

TEST(Supervision, FramPersistsAcrossRestartsAndKill9) {
    TempDir root;
    {
        auto sim = SimProcess::start_sim(root.path());
        sim->write_register(40010, 4242);
        sim->write_register(7, 1);
        sim->put("/api/registers/30501", {{"float", 21.5}});
        sim->kill_and_wait(SIGTERM);
    }
    {
        auto sim = SimProcess::start_sim(root.path());
        EXPECT_EQ(sim->read_register(40010), 4242);
        EXPECT_EQ(sim->read_register(7), 1);
        EXPECT_DOUBLE_EQ(sim->get("/api/registers/30501?as=float")["value"].get<double>(), 21.5);
        sim->write_register(40011, 777);
        EXPECT_EQ(sim->kill_and_wait(SIGKILL), 128 + SIGKILL);
    }
    auto sim = SimProcess::start_sim(root.path());
    EXPECT_EQ(sim->read_register(40010), 4242);
    EXPECT_EQ(sim->read_register(40011), 777);
    struct stat st;
    ASSERT_EQ(stat((root.path() + "/dev/fram").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 131072);
}

TEST(Supervision, FreshBoardRootHasZeroFram) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    std::ifstream fram(root.path() + "/dev/fram", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(fram)), {});
    ASSERT_EQ(bytes.size(), 131072u);
    // The board program may already have published into the map; the bytes past its tables stay zero.
    EXPECT_TRUE(std::all_of(bytes.begin() + 23070, bytes.end(), [](char c) { return c == 0; }));
}

TEST(Supervision, BoardWithoutFramReportsAndExits255) {
    // The board program on this host: no /dev/fram here.
    struct stat st;
    if (stat("/dev/fram", &st) == 0) GTEST_SKIP() << "this host has a /dev/fram";
    SimProcess board(IOBOARD_BOARD_PROGRAM, {});
    const auto status = board.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    EXPECT_TRUE(board.wait_for_line("open fram failed.", 1s));
}

TEST(Supervision, SimWithUnopenableFramSaysWhyAndExits1) {
    TempDir root;
    ASSERT_EQ(mkdir((root.path() + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.path() + "/dev/fram").c_str(), 0755), 0); // a folder cannot be opened read-write
    SimProcess sim(IOBOARD_SIM_PROGRAM, {"--root", root.path(), "--modbus-port", "0", "--tls-port", "0",
                                         "--control", "127.0.0.1:0"});
    const auto status = sim.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(sim.wait_for_line(
        "ioboard-sim: cannot open FRAM image " + root.path() + "/dev/fram: " + strerror(EISDIR), 1s, false));
}

TEST(Supervision, SimWithFramLinkToAMissingFileNamesTheLinkAndItsTargetAndExits1) {
    TempDir root, elsewhere;
    // The target as the link holds it, absolute or relative to the link's folder.
    const std::string targets[] = {elsewhere.path() + "/gone/fram", "../missing-fram"};
    for (const std::string &target : targets) {
        SCOPED_TRACE(target);
        const std::string image = root.path() + "/dev/fram";
        std::filesystem::create_directories(root.path() + "/dev");
        std::filesystem::remove(image);
        std::filesystem::create_symlink(target, image);
        SimProcess sim(IOBOARD_SIM_PROGRAM, {"--root", root.path(), "--modbus-port", "0", "--tls-port", "0",
                                             "--control", "127.0.0.1:0"});
        const auto status = sim.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        const std::vector<std::string> err = sim.stderr_lines();
        ASSERT_EQ(err.size(), 1u) << testing::PrintToString(err);
        EXPECT_EQ(err[0], "ioboard-sim: FRAM image " + image + " is a symbolic link to " + target +
                              ", which does not exist");
        // Nothing was made through the link, and the link is left as it was.
        EXPECT_TRUE(std::filesystem::is_symlink(image));
        EXPECT_FALSE(std::filesystem::exists(image));
    }
}

TEST(Supervision, ShortFramImageIsExtendedWithZerosSayingSoOnce) {
    TempDir root;
    ASSERT_EQ(mkdir((root.path() + "/dev").c_str(), 0755), 0);
    const std::string image = root.path() + "/dev/fram";
    {
        std::ofstream fram(image, std::ios::binary);
        const char held[6] = {0x2A, 0, 0, 0, 0, 0}; // coil 2, 4 and 6 set
        fram.write(held, sizeof held);
    }
    auto sim = SimProcess::start_sim(root.path());
    const auto says = [](const std::string &line) {
        return line.find("FRAM image") != std::string::npos && line.find("had 6 bytes") != std::string::npos;
    };
    const auto lines = sim->stderr_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), says), 1);
    EXPECT_EQ(sim->read_register(2), 1) << "what the short image held was lost";
    EXPECT_EQ(sim->read_register(3), 0);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 131072);
    // A full image on the next start: nothing to say.
    sim->kill_and_wait(SIGTERM);
    auto again = SimProcess::start_sim(root.path());
    const auto later = again->stderr_lines();
    EXPECT_EQ(std::count_if(later.begin(), later.end(), says), 0);
}

TEST(Supervision, FramImageTruncatedUnderTheRunningBoardEndsTheSimWithOneLine) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    sim->write_register(40001, 5);
    const std::string image = root.path() + "/dev/fram";
    ASSERT_EQ(truncate(image.c_str(), 0), 0);
    // The supervision loop writes into the map every second: its next pass meets the cut.
    const auto status = sim->wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "the sim runs on with its image cut";
    EXPECT_EQ(*status, 1);
    const auto lines = sim->stderr_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &line) {
                                return line == "ioboard-sim: FRAM image " + image +
                                                   " was truncated while the board ran; stopping";
                            }),
              1);
}

TEST(SimProgram, HelpDocumentsEveryOption) {
    SimProcess sim(IOBOARD_SIM_PROGRAM, {"--help"});
    ASSERT_EQ(sim.wait_exit(5s), 0); // its whole output is read by then
    std::string text;
    for (const std::string &line : sim.stdout_lines())
        text += line + "\n";
    for (const char *option : {"--root", "--modbus-port", "--control", "--watchdog-timeout", "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST(SimProgram, HelpPrintsWholeNumbersInDigits) {
    SimProcess sim(IOBOARD_SIM_PROGRAM, {"--help"});
    ASSERT_EQ(sim.wait_exit(5s), 0);
    std::string text;
    for (const std::string &line : sim.stdout_lines())
        text += line + "\n";
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\d[eE][+-]?\d)"))) << "a number with an exponent:\n"
                                                                          << text;
    for (const char *shown :
         {"1 to 1000000", "default 1024", "0 to 65535", "131072 zero bytes", "default 10800"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
}

TEST(SimProgram, ControlInterfaceRejectsBadRequests) {
    TempDir root;
    auto sim = SimProcess::start_sim(root.path());
    httplib::Client client("127.0.0.1", sim->control_port());
    const std::pair<std::string, std::string> bad[] = {
        {"/api/registers/70000", R"({"value":1})"},     {"/api/registers/40001", "not json"},
        {"/api/registers/40001", R"({"value":65536})"}, {"/api/registers/40001", R"({"value":-1})"},
        {"/api/registers/40001", R"({"values":[]})"},   {"/api/registers/40001", R"({"nothing":1})"},
    };
    for (const auto &[path, body] : bad) {
        auto res = client.Put(path.c_str(), body, "application/json");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path << " " << body;
    }
    EXPECT_EQ(sim->read_register(40001), 0);
    sim->put("/api/registers/40001", {{"values", {1, 2, 3}}});
    EXPECT_EQ(sim->get("/api/registers/40001?count=3")["values"], nlohmann::json({1, 2, 3}));
}

} // namespace
