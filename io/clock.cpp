// The clock fields: local time from the board clock, and setting the board clock and the RTC.
#include "io/clock.h"

#include "core/log.h"
#include "platform/board.h"

#include <ctime>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/time.h>

static_assert(RTC_SET_TIME == 0x4024700A && sizeof(struct rtc_time) == 36);

namespace {

constexpr uint8_t MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint32_t SECONDS_PER_DAY = 86400;

bool is_leap(uint16_t year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

// The seconds of the board clock and the minutes west of the obsolete time-zone record (current
// glibc reports that record as zeros).
bool board_time_and_zone(struct timespec &now, int &minutes_west) {
    struct timeval unused;
    struct timezone zone = {};
    if (gettimeofday(&unused, &zone) != 0 || board_time(&now) != 0) return false;
    minutes_west = zone.tz_minuteswest;
    return true;
}

} // namespace

int clock_read_fields(ClockFields *fields) {
    if (fields == nullptr) return 0;
    struct timespec now = {};
    board_time(&now);
    struct tm local = {};
    localtime_r(&now.tv_sec, &local);
    fields->hh = static_cast<uint8_t>(local.tm_hour);
    fields->mi = static_cast<uint8_t>(local.tm_min);
    fields->ss = static_cast<uint8_t>(local.tm_sec);
    fields->yy = static_cast<uint8_t>(local.tm_year - 100);
    fields->mm = static_cast<uint8_t>(local.tm_mon + 1);
    fields->dd = static_cast<uint8_t>(local.tm_mday);
    fields->wd = static_cast<uint8_t>(local.tm_wday);
    return 1;
}

void clock_set(const ClockFields *fields) {
    if (fields == nullptr) return;
    struct tm local = {};
    local.tm_sec = fields->ss;
    local.tm_min = fields->mi;
    local.tm_hour = fields->hh;
    local.tm_mday = fields->dd;
    local.tm_mon = fields->mm - 1;
    local.tm_year = fields->yy + 100;
    local.tm_wday = fields->wd;
    local.tm_isdst = -1; // whether daylight saving applies follows from the date in the board's zone
    const time_t when = mktime(&local);
    if (when < 0) return;
    const struct timespec set_to = {when, 0};
    if (board_set_time(&set_to) != 0) return;

    const int fd = board_open("/dev/rtc0", O_RDWR);
    if (fd <= 0) {
        log_errno("open rtc0");
        return;
    }
    // The RTC keeps local time, as normalised by mktime.
    struct rtc_time rtc = {};
    rtc.tm_sec = local.tm_sec;
    rtc.tm_min = local.tm_min;
    rtc.tm_hour = local.tm_hour;
    rtc.tm_mday = local.tm_mday;
    rtc.tm_mon = local.tm_mon;
    rtc.tm_year = local.tm_year;
    rtc.tm_wday = local.tm_wday;
    rtc.tm_yday = local.tm_yday;
    rtc.tm_isdst = local.tm_isdst;
    board_ioctl(fd, RTC_SET_TIME, &rtc);
    board_close(fd);
}

uint32_t clock_millis() {
    struct timespec now;
    int minutes_west;
    if (!board_time_and_zone(now, minutes_west)) return 0;
    const int64_t seconds = static_cast<int64_t>(now.tv_sec) + 60 * static_cast<int64_t>(minutes_west);
    return static_cast<uint32_t>(seconds * 1000 + now.tv_nsec / 1000000);
}

uint32_t clock_seconds() {
    struct timespec now;
    int minutes_west;
    if (!board_time_and_zone(now, minutes_west)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(now.tv_sec) + 60 * static_cast<int64_t>(minutes_west));
}

uint16_t bin_to_bcd(uint16_t value) {
    return static_cast<uint16_t>((value / 1000 % 10) << 12 | (value / 100 % 10) << 8 |
                                 (value / 10 % 10) << 4 | value % 10);
}

uint16_t bcd_to_bin(uint16_t bcd) {
    return static_cast<uint16_t>(1000 * (bcd >> 12) + 100 * (bcd >> 8 & 0xF) + 10 * (bcd >> 4 & 0xF) +
                                 (bcd & 0xF));
}

uint8_t days_in_month(uint16_t year, uint8_t month_index) {
    if (month_index >= 12) return 0;
    if (month_index == 1) return is_leap(year) ? 29 : 28;
    return MONTH_DAYS[month_index];
}

void seconds_to_clock_fields(uint32_t seconds, ClockFields *fields) {
    if (fields == nullptr) return;
    const uint32_t in_day = seconds % SECONDS_PER_DAY;
    fields->hh = static_cast<uint8_t>(in_day / 3600);
    fields->mi = static_cast<uint8_t>(in_day / 60 % 60);
    fields->ss = static_cast<uint8_t>(in_day % 60);
    uint32_t day = seconds / SECONDS_PER_DAY + 1;
    uint16_t yy = 0;
    // 2000 is divisible by 400, so the leap rule gives the same years on yy as on the full year.
    for (uint32_t length = 366; day > length; length = is_leap(yy) ? 366 : 365) {
        day -= length;
        ++yy;
    }
    uint8_t month = 1;
    while (month < 12 && day > days_in_month(yy, static_cast<uint8_t>(month - 1))) {
        day -= days_in_month(yy, static_cast<uint8_t>(month - 1));
        ++month;
    }
    fields->yy = static_cast<uint8_t>(yy);
    fields->mm = month;
    fields->dd = static_cast<uint8_t>(day);
}
