// The metering step of the I/O scan: recalibration on request, acquisition, the printed lines and
// the published floats.
#include "metering/meter.h"

#include "core/regmap.h"
#include "app/startup.h"
#include "metering/meter_calibration.h"

#include <bit>
#include <cstdio>

namespace {

using R = MeasurementRecord;
// The published floats in the order of their register pairs from 40041 on.
constexpr float R::*PUBLISHED[] = {
    &R::voltage_a,        &R::voltage_b,        &R::voltage_c,      &R::current_a,      &R::current_b,
    &R::current_c,        &R::active_power_a,   &R::active_power_b, &R::active_power_c, &R::reactive_power_a,
    &R::reactive_power_b, &R::reactive_power_c, &R::power_factor_a, &R::power_factor_b, &R::power_factor_c,
};

} // namespace

void meter_publish_record(const MeasurementRecord &record) {
    RegmapLock lock(regmap_mutex());
    uint16_t ref = REF_METER_VALUES;
    for (const auto field : PUBLISHED) {
        ref_write32(ref, std::bit_cast<uint32_t>(record.*field), LOW_WORD_FIRST);
        ref = static_cast<uint16_t>(ref + 2);
    }
}

void meter_publish() {
    if (meter_recalibrate_pending.exchange(0) != 0) meter_apply_calibration(meter_fd);
    MeterReadings readings;
    meter_acquire(meter_fd, 1.0f, 1.0f, readings);
    meter_readings_keep(readings);
    const MeasurementRecord &r = readings.record;
    printf("IA:%.2f, IB:%.2f, IC:%.2f\n", static_cast<double>(r.current_a), static_cast<double>(r.current_b),
           static_cast<double>(r.current_c));
    printf("UA:%.2f, UB:%.2f, U:%.2f\n", static_cast<double>(r.voltage_a), static_cast<double>(r.voltage_b),
           static_cast<double>(r.voltage_c));
    meter_publish_record(r);
}
