// The tests' own support library: the temporary folder, the wait, child processes, the loopback
// socket helpers and the hand-built Modbus frames, each on a case that shows it working and one that
// shows it failing.
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/modbus_frames.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TestSupport, TempDirIsRemovedWithItsContentsUnlessKept) {
    std::string removed, kept;
    {
        TempDir dir("ioboard-support");
        removed = dir.path();
        ASSERT_TRUE(fs::is_directory(removed));
        fs::create_directories(removed + "/a/b");
        std::ofstream(removed + "/a/b/file") << "x";
    }
    EXPECT_FALSE(fs::exists(removed));
    {
        TempDir dir("ioboard-support");
        kept = dir.path();
        dir.keep();
    }
    EXPECT_TRUE(fs::is_directory(kept));
    fs::remove_all(kept);
    EXPECT_NE(removed, kept);
}

TEST(TestSupport, EventuallyWaitsForTheConditionAndGivesUpAtTheBound) {
    int polls = 0;
    EXPECT_TRUE(eventually([&] { return ++polls == 3; }, 20s, 1ms));
    EXPECT_EQ(polls, 3);
    polls = 0;
    EXPECT_FALSE(eventually([&] { return ++polls < 0; }, 20ms, 1ms));
    EXPECT_GE(polls, 2) << "tried again at the deadline";
}

TEST(TestSupport, ChildOutputEnvironmentStatusAndReports) {
    ChildProcess child;
    ChildOptions options;
    options.environment = {"IOBOARD_SUPPORT_GREETING=hello"};
    ASSERT_TRUE(
        child.start("/bin/sh",
                    {"-c", "echo \"$IOBOARD_SUPPORT_GREETING\"; echo two; echo 'x: runtime error: y' >&2;"
                           " printf 'no newline' >&2; exit 3"},
                    options));
    EXPECT_TRUE(child.wait_for_line("two", 20s));
    EXPECT_EQ(child.wait_exit(20s), 3);
    EXPECT_EQ(child.lines(ChildStream::OUT), (std::vector<std::string>{"hello", "two"}));
    EXPECT_EQ(child.lines(ChildStream::ERR), (std::vector<std::string>{"x: runtime error: y", "no newline"}));
    EXPECT_EQ(child.reports(), (std::vector<std::string>{"x: runtime error: y"}));
    EXPECT_FALSE(child.wait_for_line("never", 20s)) << "the output has ended";
    const std::string text = child.output_text(1);
    EXPECT_NE(text.find("stderr: no newline"), std::string::npos) << text;
    EXPECT_NE(text.find("stdout: two"), std::string::npos) << text;
    EXPECT_EQ(text.find("hello"), std::string::npos) << "only the last stdout line: " << text;
}

TEST(TestSupport, ChildMergedOutputKeepsTheNewestLinesAndSeesEveryOne) {
    ChildProcess child;
    ChildOptions options;
    options.merge_error = true;
    options.keep_lines = 2;
    options.report_marks = {"mark"};
    std::atomic<int> seen{0}, ends{0};
    options.on_line = [&](ChildStream, const std::string *line) { ++(line != nullptr ? seen : ends); };
    ASSERT_TRUE(child.start("/bin/sh", {"-c", "echo 1; echo mark >&2; echo 3; echo 4"}, options));
    EXPECT_EQ(child.wait_exit(20s), 0);
    EXPECT_EQ(child.lines(ChildStream::OUT), (std::vector<std::string>{"3", "4"}));
    EXPECT_TRUE(child.lines(ChildStream::ERR).empty());
    EXPECT_EQ(child.reports(), (std::vector<std::string>{"mark"}));
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(ends, 1);
}

TEST(TestSupport, ChildWaitTimesOutThenASignalEndsIt) {
    ChildProcess child;
    ChildOptions options;
    options.with_input = true;
    ASSERT_TRUE(child.start("/bin/sh", {"-c", "read line; echo \"got $line\"; exec sleep 60"}, options));
    EXPECT_FALSE(child.wait_exit(50ms)) << "still running";
    EXPECT_TRUE(child.send_input("abc\n"));
    EXPECT_TRUE(child.wait_for_line("got abc", 20s));
    EXPECT_EQ(child.signal_and_wait(SIGTERM, 20s), 128 + SIGTERM);
    EXPECT_EQ(child.exit_status(), 128 + SIGTERM);
    EXPECT_FALSE(child.send_input("more\n")) << "the process has gone";
}

TEST(TestSupport, ChildThatCannotStartSaysSo) {
    ChildProcess child;
    if (!child.start("/nonexistent/program", {})) {
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(child.pid(), -1);
        EXPECT_FALSE(child.wait_exit(10ms));
    } else { // under a user-mode emulator the failed exec shows as status 127 instead
        EXPECT_EQ(child.wait_exit(20s), 127);
    }
}

TEST(TestSupport, RawSocketSendsReceivesAndSeesTheClose) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    const int client = raw_connect(port, 4096, true);
    ASSERT_GE(client, 0);
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(raw_send_all(client, std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(raw_receive(server, 5, 20s), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    uint8_t into[4];
    size_t got = 9;
    EXPECT_EQ(raw_receive_into(server, into, sizeof into, 20ms, &got), RawReceive::TIMED_OUT);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(raw_receive_some(client, 20ms).empty());
    ASSERT_TRUE(raw_send_all(server, std::vector<uint8_t>{9, 8}));
    ASSERT_TRUE(eventually(
        [&] {
            int pending = 0;
            return ioctl(client, FIONREAD, &pending) == 0 && pending == 2;
        },
        20s, 1ms));
    EXPECT_EQ(raw_receive_into(client, into, sizeof into, 50ms, &got), RawReceive::TIMED_OUT);
    EXPECT_EQ(got, 2u) << "what came before the deadline is kept";
    EXPECT_FALSE(raw_closed_by_peer(client, 20ms));
    ASSERT_TRUE(raw_send_all(server, std::vector<uint8_t>{7}));
    close(server);
    EXPECT_TRUE(raw_closed_by_peer(client, 20s)) << "data on the way is read past";
    EXPECT_EQ(raw_receive_into(client, into, sizeof into, 20s), RawReceive::CLOSED);
    close(client);
    close(listener);
    EXPECT_NE(raw_free_port(), 0);
}

TEST(TestSupport, ModbusFramesCarryTheirCrcAndHeader) {
    using Bytes = std::vector<uint8_t>;
    // Read holding register 40001 of unit 1, as every Modbus tool writes it.
    EXPECT_EQ(with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    EXPECT_EQ(with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x03}),
              (Bytes{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}));
    EXPECT_EQ(adu(0x1234, {1, 3, 0, 0, 0, 1}, 0xABCD),
              (Bytes{0x12, 0x34, 0xAB, 0xCD, 0, 6, 1, 3, 0, 0, 0, 1}));
    // A PDU longer than 255 bytes keeps the high byte of its length.
    const Bytes long_adu = adu(1, Bytes(300, 0x55));
    ASSERT_EQ(long_adu.size(), 306u);
    EXPECT_EQ(long_adu[4], 0x01);
    EXPECT_EQ(long_adu[5], 0x2C);
    EXPECT_EQ((Bytes{1, 2} + Bytes{} + Bytes{3}), (Bytes{1, 2, 3}));
}

} // namespace
