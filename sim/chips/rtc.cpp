// The RTC model: RTC_SET_TIME (checked as the kernel checks it) and RTC_RD_TIME.
#include "sim/chips/rtc.h"

#include "platform/board.h"
#include "sim/seam/devices.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <sys/ioctl.h>

namespace {

std::mutex state_mutex;
SimRtcState state;

bool valid_rtc_time(const struct rtc_time &t) {
    static constexpr int days_in_month[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1) return false;
    const int year = t.tm_year + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month_days = t.tm_mon == 1 && !leap ? 28 : days_in_month[t.tm_mon];
    return t.tm_mday <= month_days && t.tm_hour >= 0 && t.tm_hour < 24 && t.tm_min >= 0 && t.tm_min < 60 &&
           t.tm_sec >= 0 && t.tm_sec < 60;
}

int rtc_ioctl(SimOpenFile *, unsigned long request, void *arg) {
    if (request != RTC_SET_TIME && request != RTC_RD_TIME) return -ENOTTY;
    if (arg == nullptr) return -EFAULT;
    if (request == RTC_SET_TIME) {
        const auto &t = *static_cast<const struct rtc_time *>(arg);
        if (!valid_rtc_time(t)) return -EINVAL;
        std::lock_guard lock(state_mutex);
        state.set = true;
        state.last = t;
        ++state.sets;
        return 0;
    }
    if (request == RTC_RD_TIME) {
        struct timespec now;
        board_time(&now);
        struct tm fields;
        gmtime_r(&now.tv_sec, &fields);
        auto &t = *static_cast<struct rtc_time *>(arg);
        t = {};
        t.tm_sec = fields.tm_sec;
        t.tm_min = fields.tm_min;
        t.tm_hour = fields.tm_hour;
        t.tm_mday = fields.tm_mday;
        t.tm_mon = fields.tm_mon;
        t.tm_year = fields.tm_year;
        t.tm_wday = fields.tm_wday;
        t.tm_yday = fields.tm_yday;
    }
    return 0;
}

constexpr SimDevice rtc_device = {"/dev/rtc0", nullptr, nullptr, nullptr, rtc_ioctl, nullptr};

} // namespace

void sim_rtc_install() {
    {
        std::lock_guard lock(state_mutex);
        state = {};
    }
    sim_device_register(&rtc_device);
}

SimRtcState sim_rtc_state() {
    std::lock_guard lock(state_mutex);
    return state;
}
