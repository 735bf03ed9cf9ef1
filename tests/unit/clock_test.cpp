// The clock fields against the sim's board clock and RTC model, in a fixed time zone three hours
// west of UTC without daylight saving, so that local time and UTC differ.
#include "io/clock.h"
#include "tests/support/scoped_time_zone.h"

#include "core/log.h"
#include "platform/board.h"
#include "sim/chips/rtc.h"
#include "sim/runtime/board_clock.h"
#include "sim/seam/devices.h"
#include "temp_root.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<int> as_vector(const ClockFields &f) {
    return {f.yy, f.mm, f.dd, f.wd, f.hh, f.mi, f.ss};
}

time_t board_seconds() {
    struct timespec now = {};
    EXPECT_EQ(board_time(&now), 0);
    return now.tv_sec;
}

class ClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_clock_reset();
        sim_devices_reset();
        sim_rtc_install();
    }
    void TearDown() override {
        sim_clock_reset();
        sim_devices_reset();
    }

    // Sets the board clock to a local time of the test's zone.
    static void set_board_local(int year, int month, int day, int hour, int minute, int second) {
        struct tm local = {};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        const struct timespec when = {mktime(&local), 0};
        ASSERT_EQ(board_set_time(&when), 0);
    }

    TempRoot root;
    ScopedTimeZone time_zone{"BRT3"};
};

TEST_F(ClockTest, ReadFieldsGivesLocalTime) {
    set_board_local(2023, 12, 31, 23, 59, 59); // a Sunday
    ClockFields fields = {};
    ASSERT_EQ(clock_read_fields(&fields), 1);
    EXPECT_EQ(as_vector(fields), (std::vector<int>{23, 12, 31, 0, 23, 59, 59}));
    // In UTC it is already 2024-01-01 02:59:59.
    EXPECT_NEAR(static_cast<double>(board_seconds()), 1704077999.0, 1.0);
    EXPECT_EQ(clock_read_fields(nullptr), 0);
}

TEST_F(ClockTest, SetLeapDayRecomputesTheWeekdayAndWritesTheRtc) {
    const ClockFields leap_day = {24, 2, 29, 0, 12, 0, 0};
    clock_set(&leap_day);
    // 12:00 three hours west of UTC is 15:00 UTC.
    EXPECT_NEAR(static_cast<double>(board_seconds()), 1709218800.0, 2.0);
    ClockFields fields = {};
    ASSERT_EQ(clock_read_fields(&fields), 1);
    EXPECT_EQ(fields.yy, 24);
    EXPECT_EQ(fields.mm, 2);
    EXPECT_EQ(fields.dd, 29);
    EXPECT_EQ(fields.wd, 4) << "the weekday given (0) is recomputed: a Thursday";
    EXPECT_EQ(fields.hh, 12);
    EXPECT_EQ(fields.mi, 0);
    EXPECT_LE(fields.ss, 2);

    const SimRtcState rtc = sim_rtc_state();
    ASSERT_TRUE(rtc.set);
    EXPECT_EQ(rtc.sets, 1u);
    EXPECT_EQ(rtc.last.tm_year, 124);
    EXPECT_EQ(rtc.last.tm_mon, 1);
    EXPECT_EQ(rtc.last.tm_mday, 29);
    EXPECT_EQ(rtc.last.tm_yday, 59);
    EXPECT_EQ(rtc.last.tm_wday, 4);
    EXPECT_EQ(rtc.last.tm_hour, 12) << "the RTC keeps local time";
    EXPECT_EQ(rtc.last.tm_min, 0);
    EXPECT_EQ(rtc.last.tm_sec, 0);
    EXPECT_EQ(rtc.last.tm_isdst, 0);

    // Only the board clock moved: the host's is where it was.
    EXPECT_GT(time(nullptr), 1735689600) << "host clock after 2025-01-01";
}

TEST_F(ClockTest, OutOfRangeFieldsAreNormalised) {
    struct Case {
        ClockFields set;
        std::vector<int> read; // yy mm dd wd hh mi
        int rtc_year, rtc_month, rtc_yday;
    };
    const Case cases[] = {
        {{24, 13, 1, 0, 8, 0, 0}, {25, 1, 1, 3, 8, 0}, 125, 0, 0},     // month 13: January of 2025
        {{24, 3, 0, 0, 8, 0, 0}, {24, 2, 29, 4, 8, 0}, 124, 1, 59},    // day 0: the last of February
        {{23, 2, 29, 0, 8, 0, 0}, {23, 3, 1, 3, 8, 0}, 123, 2, 59},    // no 29th in 2023
        {{23, 12, 31, 6, 23, 59, 60}, {24, 1, 1, 1, 0, 0}, 124, 0, 0}, // second 60
        {{23, 6, 30, 6, 24, 0, 0}, {23, 7, 1, 6, 0, 0}, 123, 6, 181},  // hour 24
        {{0, 0, 1, 0, 0, 0, 0}, {255, 12, 1, 3, 0, 0}, 99, 11, 334},   // month 0: December 1999, yy wraps
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(as_vector(c.set)));
        clock_set(&c.set);
        ClockFields fields = {};
        clock_read_fields(&fields);
        std::vector<int> read = as_vector(fields);
        read.pop_back(); // the seconds run on
        EXPECT_EQ(read, c.read);
        const SimRtcState rtc = sim_rtc_state();
        EXPECT_EQ(rtc.last.tm_year, c.rtc_year);
        EXPECT_EQ(rtc.last.tm_mon, c.rtc_month);
        EXPECT_EQ(rtc.last.tm_yday, c.rtc_yday);
        EXPECT_EQ(rtc.last.tm_wday, c.read[3]);
    }
}

TEST_F(ClockTest, WithoutTheRtcTheBoardClockIsStillSet) {
    sim_devices_reset();
    log_capture_begin();
    const ClockFields fields = {30, 6, 15, 0, 10, 30, 0};
    clock_set(&fields);
    EXPECT_EQ(log_capture_end().err, "open rtc0: No such file or directory\n");
    ClockFields read = {};
    clock_read_fields(&read);
    EXPECT_EQ(read.yy, 30);
    EXPECT_EQ(read.mm, 6);
    EXPECT_EQ(read.dd, 15);
    EXPECT_EQ(read.hh, 10);
    EXPECT_EQ(read.mi, 30);
    EXPECT_FALSE(sim_rtc_state().set);
}

TEST_F(ClockTest, ClockThatCannotBeSetLeavesTheRtcAlone) {
    // 2255 is past what Linux lets a clock be set to (2232): the board clock refuses it.
    const ClockFields far = {255, 12, 31, 0, 23, 59, 59};
    log_capture_begin();
    clock_set(&far);
    EXPECT_EQ(log_capture_end().err, "");
    EXPECT_EQ(sim_clock_offset_ns(), 0);
    EXPECT_FALSE(sim_rtc_state().set);
    // The furthest fields the registers can carry: 2255 plus 255 months.
    const ClockFields furthest = {255, 255, 255, 255, 255, 255, 255};
    clock_set(&furthest);
    EXPECT_EQ(sim_clock_offset_ns(), 0);
    EXPECT_FALSE(sim_rtc_state().set);
}

TEST_F(ClockTest, MillisAndSecondsFollowTheBoardClockIn32Bits) {
    set_board_local(2024, 2, 29, 12, 0, 0);
    const uint32_t seconds = clock_seconds();
    const uint32_t millis = clock_millis();
    // Within the time the test took since setting the clock (a generous bound for a loaded host).
    EXPECT_NEAR(static_cast<double>(seconds), 1709218800.0, 10.0);
    const auto expected_millis = static_cast<uint32_t>(uint64_t{1709218800} * 1000);
    EXPECT_LT(static_cast<uint32_t>(millis - expected_millis), 10000u) << millis;
}

TEST(ClockConversions, BcdDigits) {
    struct Case {
        uint16_t value, bcd;
    };
    for (const Case &c : {Case{0, 0x0000}, Case{7, 0x0007}, Case{59, 0x0059}, Case{1234, 0x1234},
                          Case{2024, 0x2024}, Case{9999, 0x9999}}) {
        EXPECT_EQ(bin_to_bcd(c.value), c.bcd) << c.value;
        EXPECT_EQ(bcd_to_bin(c.bcd), c.value) << c.value;
    }
}

TEST(ClockConversions, DaysInMonth) {
    struct Case {
        uint16_t year;
        uint8_t index, days;
    };
    for (const Case &c : {Case{0, 1, 29}, Case{24, 1, 29}, Case{23, 1, 28}, Case{100, 1, 28},
                          Case{400, 1, 29}, Case{2000, 1, 29}, Case{1900, 1, 28}, Case{23, 0, 31},
                          Case{23, 3, 30}, Case{23, 11, 31}, Case{23, 12, 0}, Case{23, 255, 0}})
        EXPECT_EQ(days_in_month(c.year, c.index), c.days) << c.year << "/" << int(c.index);
}

TEST(ClockConversions, SecondsSince2000MatchTheCalendar) {
    constexpr time_t EPOCH_2000 = 946684800;
    std::vector<uint32_t> samples = {0,        59,       86399,    86400,     59 * 86400, 60 * 86400,
                                     31535999, 31622399, 31622400, 760017600, 4102444799, 0xFFFFFFFF};
    for (uint64_t s = 12345; s < 0xFFFFFFFF; s += 7777777)
        samples.push_back(static_cast<uint32_t>(s));
    for (uint32_t seconds : samples) {
        ClockFields fields = {};
        fields.wd = 9;
        seconds_to_clock_fields(seconds, &fields);
        const time_t t = EPOCH_2000 + static_cast<time_t>(seconds);
        struct tm utc;
        gmtime_r(&t, &utc);
        EXPECT_EQ(as_vector(fields), (std::vector<int>{utc.tm_year - 100, utc.tm_mon + 1, utc.tm_mday, 9,
                                                       utc.tm_hour, utc.tm_min, utc.tm_sec}))
            << seconds;
    }
}

} // namespace
