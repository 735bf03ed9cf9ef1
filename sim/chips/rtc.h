// Model of the battery-backed clock /dev/rtc0: records the time set, reads the board clock.
#pragma once

#include <linux/rtc.h>

struct SimRtcState {
    bool set;             // RTC_SET_TIME has been received
    struct rtc_time last; // the record it carried
    unsigned long sets;   // how many were received
};

void sim_rtc_install();
SimRtcState sim_rtc_state();
