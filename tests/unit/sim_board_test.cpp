// The simulated board's own pieces: root layout, device registry, watchdog, RTC, clock.
#include "platform/board.h"
#include "sim/chips/rtc.h"
#include "sim/chips/watchdog.h"
#include "sim/runtime/board_clock.h"
#include "sim/seam/board_root.h"
#include "sim/seam/devices.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class SimBoardTest : public ::testing::Test {
  protected:
    void SetUp() override { sim_devices_reset(); }
    void TearDown() override { sim_devices_reset(); }
    const TempDir dir{"ioboard-unit"};
    const std::string root = dir.path();
};

TEST_F(SimBoardTest, FramImageIsCreatedOnceAndNeverRewritten) {
    ASSERT_TRUE(sim_root_prepare(root + "/board"));
    const std::string fram = root + "/board/dev/fram";
    ASSERT_EQ(fs::file_size(fram), 131072u);
    {
        std::fstream f(fram, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4000);
        f.put('\x5A');
    }
    ASSERT_TRUE(sim_root_prepare(root + "/board"));
    std::ifstream f(fram, std::ios::binary);
    f.seekg(4000);
    EXPECT_EQ(f.get(), 0x5A);
    EXPECT_EQ(fs::file_size(fram), 131072u);
    EXPECT_TRUE(fs::is_directory(root + "/board/serial"));
    EXPECT_TRUE(fs::is_directory(root + "/board/sys/class/leds/green"));
}

TEST_F(SimBoardTest, ShortFramImageIsExtendedKeepingItsBytes) {
    fs::create_directories(root + "/dev");
    { std::ofstream(root + "/dev/fram", std::ios::binary) << "abc"; }
    ASSERT_TRUE(sim_root_prepare(root));
    std::ifstream f(root + "/dev/fram", std::ios::binary);
    std::string head(3, '\0');
    f.read(head.data(), 3);
    EXPECT_EQ(head, "abc");
    EXPECT_EQ(fs::file_size(root + "/dev/fram"), 131072u);
}

TEST_F(SimBoardTest, BoardPathsLiveUnderTheRoot) {
    sim_root_set(root);
    const std::string canonical = fs::canonical(root).string();
    EXPECT_EQ(std::string(board_path("/sys/class/leds/red/brightness")),
              canonical + "/sys/class/leds/red/brightness");
    EXPECT_EQ(board_path("/dev/ttyS1"), board_path("/dev/ttyS1")); // the same text each time
    // A path that no model answers is a real file under the root.
    fs::create_directories(root + "/sys/class/leds/red");
    { std::ofstream(root + "/sys/class/leds/red/brightness") << "0\n"; }
    const int fd = board_open("/sys/class/leds/red/brightness", O_RDWR);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(board_write(fd, "1\n", 2), 2);
    board_close(fd);
    std::ifstream f(root + "/sys/class/leds/red/brightness");
    std::string text;
    f >> text;
    EXPECT_EQ(text, "1");
    EXPECT_EQ(board_open("/dev/nothing-here", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimBoardTest, DeviceCallsReachTheirModelAndRefuseWhatItLacks) {
    sim_watchdog_install(0);
    sim_rtc_install();
    const int rtc = board_open("/dev/rtc0", O_RDWR);
    ASSERT_GT(rtc, 0);
    char byte;
    EXPECT_EQ(board_read(rtc, &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(board_ioctl(rtc, WDIOC_KEEPALIVE, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(board_close(rtc), 0);
    // After closing, the descriptor is an ordinary one again: the model no longer sees it.
    EXPECT_EQ(board_ioctl(rtc, RTC_RD_TIME, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SimBoardTest, WatchdogCountsKeepAlivesAndBitesWhenTheyStop) {
    sim_watchdog_install(1);
    const int fd = board_open("/dev/watchdog", O_RDWR);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(board_open("/dev/watchdog", O_RDWR), -1); // one opener at a time
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(board_ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
    const auto before_last_keepalive = std::chrono::steady_clock::now();
    EXPECT_EQ(board_write(fd, "k", 1), 1);
    int timeout = 0;
    EXPECT_EQ(board_ioctl(fd, WDIOC_GETTIMEOUT, &timeout), 0);
    EXPECT_EQ(timeout, 1);
    EXPECT_EQ(sim_watchdog_state().keepalives, 2u);
    static std::atomic<int> resets;
    resets = 0;
    sim_watchdog_on_bite([] { ++resets; });
    // Checked as the supervisor does, a few times a second: no check bites within the second after
    // the keep-alive, and one does after it.
    auto check_ended = std::chrono::steady_clock::now();
    eventually(
        [&] {
            sim_watchdog_check();
            check_ended = std::chrono::steady_clock::now();
            return resets != 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    EXPECT_GE(check_ended - before_last_keepalive, std::chrono::seconds(1)) << "bit early";
    sim_watchdog_check();
    EXPECT_EQ(sim_watchdog_state().bites, 1u);
    EXPECT_EQ(resets, 1);
    sim_watchdog_on_bite(nullptr);
    board_close(fd);
}

TEST_F(SimBoardTest, RtcRecordsValidTimesOnly) {
    sim_rtc_install();
    const int fd = board_open("/dev/rtc0", O_RDWR);
    ASSERT_GT(fd, 0);
    struct rtc_time t = {};
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 12;
    t.tm_yday = 59;
    EXPECT_EQ(board_ioctl(fd, RTC_SET_TIME, &t), 0);
    struct rtc_time bad = t;
    bad.tm_mon = 12;
    EXPECT_EQ(board_ioctl(fd, RTC_SET_TIME, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    bad = t;
    bad.tm_year = 123; // 2023-02-29 does not exist
    EXPECT_EQ(board_ioctl(fd, RTC_SET_TIME, &bad), -1);
    const SimRtcState state = sim_rtc_state();
    EXPECT_EQ(state.sets, 1u);
    EXPECT_EQ(state.last.tm_year, 124);
    EXPECT_EQ(state.last.tm_mday, 29);
    EXPECT_EQ(state.last.tm_yday, 59);
    board_close(fd);
}

TEST_F(SimBoardTest, SettingTheBoardClockLeavesTheHostClock) {
    sim_clock_reset();
    const struct timespec when = {1700000000, 0};
    ASSERT_EQ(board_set_time(&when), 0);
    struct timespec board, host;
    board_time(&board);
    clock_gettime(CLOCK_REALTIME, &host);
    EXPECT_NEAR(static_cast<double>(board.tv_sec), 1700000000.0, 2.0);
    EXPECT_GT(host.tv_sec, 1700000000 + 86400); // the host clock still reads its own time
    const struct timespec bad = {0, 1000000000};
    EXPECT_EQ(board_set_time(&bad), -1);
    sim_clock_reset();
    EXPECT_EQ(sim_clock_offset_ns(), 0);
}

} // namespace
