// The timer operations and the half-second tick against the sim's digital I/O device and LED files.
#include "io/timer.h"

#include "core/log.h"
#include "core/thread_timer.h"
#include "io/dido.h"
#include "io/peripherals.h"
#include "regmap_fixture.h"
#include "sim/bus/i2cdev.h"
#include "sim/chips/dido.h"
#include "sim/chips/lp5036.h"
#include "sim/seam/devices.h"
#include "temp_root.h"
#include "tests/support/eventually.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the timer functions below record.
std::atomic<int> calls{0};
std::atomic<int> last_value{-1};
std::atomic<int> running{0};
std::atomic<int> most_running{0};
ThreadTimer *self_deleting = nullptr;

void count_call(union sigval value) {
    last_value.store(value.sival_int);
    calls.fetch_add(1);
}

// Start and end of each slow run, as the runs themselves saw them.
struct Run {
    std::chrono::steady_clock::time_point start, end;
};
std::mutex runs_mutex;
std::vector<Run> slow_runs;

void slow_call(union sigval) {
    const auto start = std::chrono::steady_clock::now();
    const int now = running.fetch_add(1) + 1;
    int most = most_running.load();
    while (now > most && !most_running.compare_exchange_weak(most, now)) {}
    std::this_thread::sleep_for(40ms);
    running.fetch_sub(1);
    {
        std::lock_guard lock(runs_mutex);
        slow_runs.push_back({start, std::chrono::steady_clock::now()});
    }
    calls.fetch_add(1);
}

void delete_on_third_call(union sigval) {
    if (calls.fetch_add(1) + 1 == 3) thread_timer_delete(self_deleting);
}

class ThreadTimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.store(0);
        last_value.store(-1);
        running.store(0);
        most_running.store(0);
    }
};

TEST_F(ThreadTimerTest, RepeatingTimerRunsTheFunctionWithItsValueUntilDeleted) {
    ThreadTimer *timer = thread_timer_create(count_call, 42);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(calls.load(), 0) << "nothing before arming";
    ASSERT_EQ(thread_timer_arm(timer, 0, 10000000, 1), 1);
    EXPECT_TRUE(eventually([] { return calls.load() >= 5; }, 20s, 5ms));
    EXPECT_EQ(last_value.load(), 42);
    thread_timer_delete(timer);
    const int after_delete = calls.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls.load(), after_delete);
}

TEST_F(ThreadTimerTest, OneShotTimerFiresOnce) {
    ThreadTimer *timer = thread_timer_create(count_call, 0);
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(thread_timer_arm(timer, 0, 20000000, 0), 1);
    EXPECT_TRUE(eventually([] { return calls.load() == 1; }, 20s, 5ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
    thread_timer_delete(timer);
}

TEST_F(ThreadTimerTest, SlowRunsDelayTheNextAndNeverOverlap) {
    ThreadTimer *timer = thread_timer_create(slow_call, 0);
    ASSERT_NE(timer, nullptr);
    {
        std::lock_guard lock(runs_mutex);
        slow_runs.clear();
    }
    ASSERT_EQ(thread_timer_arm(timer, 0, 5000000, 1), 1); // 5 ms period, 40 ms runs
    EXPECT_TRUE(eventually([] { return calls.load() >= 5; }, 20s, 5ms))
        << "the timer goes on after slow runs";
    thread_timer_delete(timer);
    EXPECT_EQ(most_running.load(), 1);
    EXPECT_EQ(running.load(), 0) << "delete waited for the run in progress";
    // Runs never overlap: each starts after the one before it ended.
    std::lock_guard lock(runs_mutex);
    ASSERT_GE(slow_runs.size(), 5u);
    for (size_t i = 1; i < slow_runs.size(); ++i)
        EXPECT_GE(slow_runs[i].start, slow_runs[i - 1].end) << "run " << i << " overlapped the one before";
}

TEST_F(ThreadTimerTest, TimerMayDeleteItselfFromItsFunction) {
    self_deleting = thread_timer_create(delete_on_third_call, 0);
    ASSERT_NE(self_deleting, nullptr);
    ASSERT_EQ(thread_timer_arm(self_deleting, 0, 5000000, 1), 1);
    EXPECT_TRUE(eventually([] { return calls.load() >= 3; }, 20s, 5ms));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls.load(), 3);
    // Its slot is free again.
    ThreadTimer *next = thread_timer_create(count_call, 1);
    EXPECT_NE(next, nullptr);
    thread_timer_delete(next);
}

TEST_F(ThreadTimerTest, FailuresAreReportedWithTheBoardsTexts) {
    log_capture_begin();
    EXPECT_EQ(thread_timer_create(nullptr, 0), nullptr);
    EXPECT_EQ(log_capture_end().out, "you must set parament 1(void (*func)(union sigval v).\n");

    log_capture_begin();
    EXPECT_EQ(thread_timer_arm(nullptr, 0, 500000000, 1), 0);
    EXPECT_EQ(log_capture_end().err, "init timer: Invalid argument\n");

    ThreadTimer *timer = thread_timer_create(count_call, 0);
    ASSERT_NE(timer, nullptr);
    log_capture_begin();
    EXPECT_EQ(thread_timer_arm(timer, 0, 1000000000, 1), 0) << "nanoseconds past a second";
    EXPECT_EQ(log_capture_end().err, "init timer: Invalid argument\n");
    thread_timer_delete(timer);
    thread_timer_delete(nullptr);
}

TEST_F(ThreadTimerTest, RunningOutOfTimersIsACreationFailure) {
    std::vector<ThreadTimer *> made;
    ThreadTimer *timer;
    log_capture_begin();
    while (made.size() < 64 && (timer = thread_timer_create(count_call, 0)) != nullptr)
        made.push_back(timer);
    EXPECT_EQ(log_capture_end().err, "create timer: Resource temporarily unavailable\n");
    EXPECT_LT(made.size(), 64u);
    for (ThreadTimer *t : made)
        thread_timer_delete(t);
    timer = thread_timer_create(count_call, 0);
    EXPECT_NE(timer, nullptr);
    thread_timer_delete(timer);
}

class HalfSecondTickTest : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        sim_devices_reset();
        sim_dido_install();
        for (DidoLine &line : dido_input_lines)
            line.value = 0;
        for (const char *led : {"red", "green", "blue"}) {
            std::filesystem::create_directories(root.path() + "/sys/class/leds/" + led);
            std::ofstream(root.path() + "/sys/class/leds/" + led + "/brightness") << "0\n";
        }
        di_open();
        // The tick's state carries over from earlier tests in this process: start on an odd tick.
        if (io_timer_state().tick_count == 1) half_second_tick({});
        ASSERT_EQ(io_timer_state().tick_count, 0u);
    }
    void TearDown() override {
        while (dido_device_state().use_count > 0)
            dido_close();
        sim_devices_reset();
    }

    std::string led(const char *name) const {
        std::ifstream in(root.path() + "/sys/class/leds/" + name + "/brightness");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Two ticks: one counter step.
    static void one_second() {
        half_second_tick({});
        half_second_tick({});
    }

    TempRoot root;
};

TEST_F(HalfSecondTickTest, LedsAlternateTogether) {
    const uint8_t first = io_timer_state().heartbeat_state;
    for (int tick = 0; tick < 4; ++tick) {
        const bool on = (tick % 2 == 0) == (first != 0);
        half_second_tick({});
        EXPECT_EQ(led("red"), on ? "1\n" : "0\n") << tick;
        EXPECT_EQ(led("green"), led("red")) << tick;
        EXPECT_EQ(led("blue"), "0\n");
    }
}

TEST_F(HalfSecondTickTest, CountersArePublishedOnEverySecondTickOnly) {
    one_second();
    const uint32_t base = ref_read32(30085, LOW_WORD_FIRST);
    for (uint16_t r = 30081; r <= 30092; ++r)
        ref_write(r, 0xEEEE);
    sim_dido_add_pulses(0, 5);
    half_second_tick({});
    for (uint16_t r = 30081; r <= 30092; ++r)
        EXPECT_EQ(ref_read(r), 0xEEEE) << "odd tick wrote " << r;
    half_second_tick({});
    EXPECT_EQ(ref_read(30081), 5);
    EXPECT_EQ(ref_read32(30085, LOW_WORD_FIRST), base + 5);
    EXPECT_EQ(io_timer_state().counter_increment[0], 5u);
}

TEST_F(HalfSecondTickTest, SeventyThousandPulsesInASecondReadAs4464) {
    one_second();
    for (uint16_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const uint32_t total = ref_read32(static_cast<uint16_t>(30085 + 2 * n), LOW_WORD_FIRST);
        sim_dido_add_pulses(n, 70000);
        one_second();
        EXPECT_EQ(ref_read(static_cast<uint16_t>(30081 + n)), 4464);
        EXPECT_EQ(ref_read32(static_cast<uint16_t>(30085 + 2 * n), LOW_WORD_FIRST), total + 70000);
        EXPECT_EQ(io_timer_state().counter_increment[n], 70000u);
        one_second();
        EXPECT_EQ(ref_read(static_cast<uint16_t>(30081 + n)), 0) << "a quiet second";
    }
}

TEST_F(HalfSecondTickTest, CounterWrappingPast32BitsKeepsItsIncrement) {
    sim_dido_set_counter(1, 0xFFFFFFF0);
    one_second();
    EXPECT_EQ(ref_read(30087), 0xFFF0);
    EXPECT_EQ(ref_read(30088), 0xFFFF);
    sim_dido_set_counter(1, 0x10);
    one_second();
    EXPECT_EQ(ref_read(30082), 0x20);
    EXPECT_EQ(ref_read32(30087, LOW_WORD_FIRST), 0x10u);
}

// The four totals and increments of one step are published as one block: a reader holding the
// map lock sees all four totals from the same step, each pair whole.
TEST_F(HalfSecondTickTest, CounterPublicationIsWholeUnderTheMapLock) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            RegmapLock lock(regmap_mutex());
            const uint32_t first = ref_read32(30085, LOW_WORD_FIRST);
            bool whole = (first >> 16) == (first & 0xFFFF);
            for (uint16_t n = 1; n < 4; ++n)
                whole = whole && ref_read32(static_cast<uint16_t>(30085 + 2 * n), LOW_WORD_FIRST) == first;
            if (!whole) torn.fetch_add(1);
        }
    });
    for (uint32_t step = 1; step <= 300; ++step) {
        for (int n = 0; n < 4; ++n)
            sim_dido_set_counter(n, step * 0x00010001u);
        one_second();
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(ref_read32(30091, LOW_WORD_FIRST), 300u * 0x00010001u);
}

TEST_F(HalfSecondTickTest, StartArmsTheTimerStartsTheLedDriverAndClearsTheCounters) {
    sim_i2c_bus_install("/dev/i2c-0");
    sim_lp5036_install("/dev/i2c-0", LED_DRIVER_ADDRESS);
    for (int n = 0; n < 4; ++n)
        sim_dido_set_counter(n, 1000 + static_cast<uint32_t>(n));
    uint64_t mark = 0;
    sim_dido_requests(0, &mark);
    const uint8_t heartbeat = io_timer_state().heartbeat_state;

    const auto started = std::chrono::steady_clock::now();
    io_timer_start();
    ASSERT_NE(half_second_timer, nullptr);
    using Write = std::array<uint8_t, 2>;
    EXPECT_EQ(sim_lp5036_state().writes, (std::vector<Write>{{0x02, 0xFF}, {0x03, 0x0F}, {0x00, 0x40}}));
    int cleared = 0;
    for (const SimDidoRequest &r : sim_dido_requests(mark))
        if (r.request == DIDO_IOC_CLEAR_COUNTER && r.result == 0) ++cleared;
    EXPECT_EQ(cleared, 4);
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(sim_dido_state().counters[n], 0u);
    const IoTimerState state = io_timer_state();
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(state.counter_total[n], 0u);
        EXPECT_EQ(state.counter_increment[n], 0u);
    }

    // The first tick comes half a second later and writes the heartbeat level.
    EXPECT_TRUE(eventually([&] { return io_timer_state().heartbeat_state != heartbeat; }, 20s, 5ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
    EXPECT_EQ(led("red"), heartbeat ? "1\n" : "0\n");
    sim_dido_add_pulses(2, 3);
    EXPECT_TRUE(eventually([&] { return ref_read(30083) == 3; }, 20s, 5ms)) << "a counter step of the timer";
    thread_timer_delete(half_second_timer);
    half_second_timer = nullptr;
}

} // namespace
