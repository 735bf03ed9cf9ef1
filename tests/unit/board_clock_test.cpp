// The simulated board's clock at a ratio to host time: board time and the wall clock, the waits and
// timers of the board program planned on it, a change of speed waking the waiters, and the watchdog
// counting board time.
#include "core/monotonic.h"
#include "core/pause.h"
#include "core/stop.h"
#include "core/thread_timer.h"
#include "platform/board.h"
#include "sim/chips/watchdog.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/uptime.h"
#include "sim/seam/devices.h"
#include "tests/support/eventually.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/watchdog.h>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using HostClock = std::chrono::steady_clock;

constexpr int64_t MS = 1'000'000;
constexpr int64_t S = 1'000'000'000;

double host_s_since(HostClock::time_point since) {
    return std::chrono::duration<double>(HostClock::now() - since).count();
}

class BoardClockTest : public ::testing::Test {
  protected:
    void TearDown() override { sim_clock_reset(); }
};

TEST_F(BoardClockTest, BoardTimeRunsAtTheSpeedAndStaysContinuousAcrossChanges) {
    EXPECT_EQ(sim_clock_speed_milli(), SIM_CLOCK_MILLI);
    ASSERT_TRUE(sim_clock_set_speed_milli(100 * SIM_CLOCK_MILLI));
    const auto host_before = HostClock::now();
    const int64_t board_before = monotonic_ns();
    pause_us(2'000'000); // two board seconds
    const int64_t board_after = monotonic_ns();
    const double host_s = host_s_since(host_before);
    EXPECT_GE(board_after - board_before, 2 * S);
    EXPECT_GE(host_s, 0.02 * 0.99) << "never shorter than the board time over the speed";
    EXPECT_LT(host_s, 1.0) << "a hundredth of two seconds, not two seconds";

    // Each change bends the line at now: board time never jumps or runs back.
    int64_t last = monotonic_ns();
    for (const int64_t speed : {SIM_CLOCK_SPEED_MIN_MILLI, 1000 * SIM_CLOCK_MILLI, SIM_CLOCK_MILLI / 2,
                                SIM_CLOCK_SPEED_MAX_MILLI, SIM_CLOCK_MILLI}) {
        ASSERT_TRUE(sim_clock_set_speed_milli(speed));
        const int64_t now = monotonic_ns();
        EXPECT_GE(now, last) << speed;
        EXPECT_LT(now - last, 100 * MS) << speed;
        last = now;
    }
    for (const int64_t refused :
         {int64_t{0}, SIM_CLOCK_SPEED_MIN_MILLI - 1, SIM_CLOCK_SPEED_MAX_MILLI + 1, int64_t{-1000}})
        EXPECT_FALSE(sim_clock_set_speed_milli(refused)) << refused;
    EXPECT_EQ(sim_clock_speed_milli(), SIM_CLOCK_MILLI);
}

TEST_F(BoardClockTest, TheWallClockRunsAtTheSpeedFromWhereTheBoardSetIt) {
    ASSERT_TRUE(sim_clock_set_speed_milli(1000 * SIM_CLOCK_MILLI));
    const struct timespec new_year = {1798761590, 0}; // 2026-12-31 23:59:50 UTC
    ASSERT_EQ(board_set_time(&new_year), 0);
    pause_us(20'000'000);
    struct timespec board, host;
    board_time(&board);
    clock_gettime(CLOCK_REALTIME, &host);
    EXPECT_GE(board.tv_sec, new_year.tv_sec + 20) << "past midnight";
    EXPECT_LT(board.tv_sec, new_year.tv_sec + 20 + 60);
    EXPECT_GT(host.tv_sec, new_year.tv_sec + 86400) << "the host clock keeps its own time";
    struct timespec realtime;
    ASSERT_EQ(board_clock_gettime(CLOCK_REALTIME, &realtime), 0);
    EXPECT_GE(realtime.tv_sec, board.tv_sec);
}

TEST_F(BoardClockTest, PollAndEpollTimeOutsAreBoardTimeAndReadinessEndsThemAtOnce) {
    ASSERT_TRUE(sim_clock_set_speed_milli(100 * SIM_CLOCK_MILLI));
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    struct pollfd watch = {pipe_fds[0], POLLIN, 0};
    int64_t before = monotonic_ns();
    EXPECT_EQ(board_poll(&watch, 1, 1000), 0);
    EXPECT_GE(monotonic_ns() - before, 1000 * MS);

    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll_fd, 0);
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = pipe_fds[0];
    ASSERT_EQ(epoll_ctl(epoll_fd, EPOLL_CTL_ADD, pipe_fds[0], &event), 0);
    struct epoll_event got[4];
    before = monotonic_ns();
    EXPECT_EQ(board_epoll_wait(epoll_fd, got, 4, 500), 0);
    EXPECT_GE(monotonic_ns() - before, 500 * MS);

    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    EXPECT_EQ(board_poll(&watch, 1, -1), 1);
    EXPECT_EQ(watch.revents, POLLIN);
    ASSERT_EQ(board_epoll_wait(epoll_fd, got, 4, -1), 1);
    EXPECT_EQ(got[0].data.fd, pipe_fds[0]);
    struct pollfd none = {-1, POLLIN, 0};
    EXPECT_EQ(board_poll(&none, 1, 0), 0) << "a zero time-out looks once";
    close(epoll_fd);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(BoardClockTest, AChangeOfSpeedWakesEveryWaiterToPlanAgain) {
    // A thousand board seconds would take a thousand host seconds at speed 1; at the top speed they
    // take a tenth of one. Each kind of wait must notice the change, not sleep its old plan out.
    std::atomic<int> started{0}, done{0};
    const int64_t start = monotonic_ns();
    std::thread sleeper([&] {
        ++started;
        pause_us(1'000'000'000);
        ++done;
    });
    std::thread poller([&] {
        ++started;
        struct pollfd none = {-1, POLLIN, 0};
        board_poll(&none, 1, 1'000'000);
        ++done;
    });
    std::thread paced([&] {
        ++started;
        stop_wait_us(1'000'000'000);
        ++done;
    });
    std::thread absolute([&] {
        ++started;
        struct timespec until;
        board_clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 1000;
        while (board_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
        ++done;
    });
    // Once they are on their way to wait (one that plans after the change is quick as well).
    ASSERT_TRUE(eventually([&] { return started.load() == 4; }, 60s, 1ms));
    EXPECT_EQ(done.load(), 0);
    ASSERT_TRUE(sim_clock_set_speed_milli(SIM_CLOCK_SPEED_MAX_MILLI));
    EXPECT_TRUE(eventually([&] { return done.load() == 4; }, 60s)) << done.load() << " of 4 woke";
    sleeper.join();
    poller.join();
    paced.join();
    absolute.join();
    EXPECT_GE(monotonic_ns() - start, 1000 * S) << "each waited its thousand board seconds";
}

std::atomic<int> expiries{0};
void count_expiry(union sigval) {
    ++expiries;
}

TEST_F(BoardClockTest, TimersExpireInBoardTimeAndFollowAChangeOfSpeed) {
    ASSERT_TRUE(sim_clock_set_speed_milli(100 * SIM_CLOCK_MILLI));
    expiries = 0;
    ThreadTimer *timer = thread_timer_create(count_expiry, 0);
    ASSERT_NE(timer, nullptr);
    const int64_t armed = monotonic_ns();
    ASSERT_EQ(thread_timer_arm(timer, 0, 500'000'000, 1), 1);
    ASSERT_TRUE(eventually([&] { return expiries.load() >= 20; }, 60s, 1ms));
    const int64_t board_ms = (monotonic_ns() - armed) / MS;
    EXPECT_GE(board_ms, 20 * 500 - 5) << "twenty half-seconds of board time";

    // A period of a thousand board seconds, then the top speed: it comes in a tenth of a second.
    ASSERT_TRUE(sim_clock_set_speed_milli(SIM_CLOCK_MILLI));
    ASSERT_EQ(thread_timer_arm(timer, 1000, 0, 0), 1);
    const int before = expiries.load();
    ASSERT_TRUE(sim_clock_set_speed_milli(SIM_CLOCK_SPEED_MAX_MILLI));
    EXPECT_TRUE(eventually([&] { return expiries.load() > before; }, 60s, 1ms));
    thread_timer_delete(timer);
}

class BoardClockWatchdogTest : public BoardClockTest {
  protected:
    void SetUp() override { sim_devices_reset(); }
    void TearDown() override {
        sim_watchdog_on_bite(nullptr);
        sim_devices_reset();
        BoardClockTest::TearDown();
    }
};

TEST_F(BoardClockWatchdogTest, SixtyBoardSecondsWithoutKeepAliveBiteAfterAHundredthOfThemAtSpeedHundred) {
    sim_watchdog_install(60);
    ASSERT_TRUE(sim_clock_set_speed_milli(100 * SIM_CLOCK_MILLI));
    const int fd = board_open("/dev/watchdog", O_RDWR);
    ASSERT_GT(fd, 0);
    static std::atomic<int> bites;
    bites = 0;
    sim_watchdog_on_bite([] { ++bites; });
    ASSERT_EQ(board_ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
    const auto host_kept = HostClock::now();
    const int64_t board_kept = sim_now_ns();
    // The sim's supervisor checks every quarter of a board second.
    int64_t board_bit = 0;
    double host_bit = 0;
    while (bites == 0 && host_s_since(host_kept) < 60) {
        stop_wait_us(250'000);
        sim_watchdog_check();
        board_bit = sim_now_ns();
        host_bit = host_s_since(host_kept);
    }
    ASSERT_EQ(bites.load(), 1);
    EXPECT_GE(board_bit - board_kept, 60 * S);
    EXPECT_GE(host_bit, 0.6 * 0.99) << "sixty board seconds take 0.6 s at speed 100, never less";
    EXPECT_LT(host_bit, 30.0) << "not the sixty seconds of host time";
    board_close(fd);
}

} // namespace
