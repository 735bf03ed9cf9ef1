// A board for the metering tests: the register map on a buffer, the digital I/O device with the
// metering IC's reset pin on control line 2, and the IC model on /dev/spidev0.0 measuring a plant
// of 230 V, 5 A, 50 Hz on a clock of the test's own.
#pragma once

#include "core/log.h"
#include "io/dido.h"
#include "metering/meter.h"
#include "metering/meter_acquire.h"
#include "metering/meter_calibration.h"
#include "metering/meter_spi.h"
#include "regmap_fixture.h"
#include "sim/chips/ade7878.h"
#include "sim/chips/dido.h"
#include "sim/seam/devices.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

inline int64_t meter_test_now_ns = 0;
inline int64_t meter_test_clock() {
    return meter_test_now_ns;
}

// The board's wiring of the IC's reset pin.
inline void meter_test_reset_pin(int index, uint32_t level) {
    if (index == meter_reset_line.index) sim_ade7878_reset_line(level != 0);
}

// A write the IC took: register, frame width, value.
struct MeterWrite {
    uint16_t address;
    uint8_t bits;
    uint32_t value;
    bool operator==(const MeterWrite &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const MeterWrite &w) {
    char text[48];
    snprintf(text, sizeof text, "{0x%04X, %u, 0x%X}", w.address, w.bits, w.value);
    return out << text;
}

class MeterTest : public RegmapTest {
  protected:
    void SetUp() override {
        RegmapTest::SetUp();
        sim_devices_reset();
        meter_test_now_ns = 1'000'000'000;
        sim_ade7878_set_clock(meter_test_clock);
        sim_dido_install();
        sim_dido_on_control(meter_test_reset_pin);
        sim_ade7878_install(METER_DEVICE_PATH, sim_mains_balanced(230.0, 5.0, 50.0));
        meter_cal_set(METER_CAL_DEFAULTS);
        meter_recalibrate_pending = 0;
        meter_readings_keep(MeterReadings{}); // no acquisition kept from an earlier test
    }
    void TearDown() override {
        while (dido_device_state().use_count > 0)
            dido_close();
        sim_devices_reset(); // closes the descriptors of the simulated devices
        sim_ade7878_set_clock(nullptr);
    }

    // meter_open with its output kept in `opened`.
    int open_meter() {
        log_capture_begin();
        fd = meter_open();
        opened = log_capture_end().out;
        return fd;
    }

    static void pass_seconds(double seconds) { meter_test_now_ns += static_cast<int64_t>(seconds * 1e9); }

    // The writes the IC took since the `from`th.
    static std::vector<MeterWrite> writes_since(uint64_t from) {
        const SimMeterState s = sim_ade7878_state();
        std::vector<MeterWrite> out;
        const uint64_t first = s.writes.total - s.writes.recent.size();
        for (size_t i = 0; i < s.writes.recent.size(); ++i)
            if (first + i >= from)
                out.push_back(
                    {s.writes.recent[i].address, s.writes.recent[i].bits, s.writes.recent[i].value});
        return out;
    }
    static uint64_t writes_total() { return sim_ade7878_state().writes.total; }
    static uint32_t ic_register(const char *name) {
        SimMeterRegister r{};
        EXPECT_TRUE(sim_ade7878_register(name, r)) << name;
        return r.value;
    }

    TempRoot root;
    int fd = -1;
    std::string opened;
};

// The calibration writes in the order of the apply, from a block whose thresholds are forced.
inline std::vector<MeterWrite> meter_calibration_writes(const MeteringCalibrationBlock &b) {
    std::vector<MeterWrite> w = {{0xE614, 16, static_cast<uint16_t>(b.phase_cal_a)},
                                 {0xE615, 16, static_cast<uint16_t>(b.phase_cal_b)},
                                 {0xE616, 16, static_cast<uint16_t>(b.phase_cal_c)}};
    const std::pair<uint16_t, int32_t> words[] = {
        {0x4380, b.current_gain_a},
        {0x4382, b.current_gain_b},
        {0x4384, b.current_gain_c},
        {0x4386, b.current_gain_n},
        {0x4381, b.voltage_gain_a},
        {0x4383, b.voltage_gain_b},
        {0x4385, b.voltage_gain_c},
        {0x4387, b.current_rms_offset_a},
        {0x4389, b.current_rms_offset_b},
        {0x438B, b.current_rms_offset_c},
        {0x438D, b.current_rms_offset_n},
        {0x4388, b.voltage_rms_offset_a},
        {0x438A, b.voltage_rms_offset_b},
        {0x438C, b.voltage_rms_offset_c},
        {0x4391, b.active_power_gain_a},
        {0x4393, b.active_power_gain_b},
        {0x4395, b.active_power_gain_c},
        {0x4392, b.active_power_offset_a},
        {0x4394, b.active_power_offset_b},
        {0x4396, b.active_power_offset_c},
        {0x4397, b.reactive_power_gain_a},
        {0x4399, b.reactive_power_gain_b},
        {0x439B, b.reactive_power_gain_c},
        {0x4398, b.reactive_power_offset_a},
        {0x439A, b.reactive_power_offset_b},
        {0x439C, b.reactive_power_offset_c},
        {0x438E, b.apparent_power_gain_a},
        {0x438F, b.apparent_power_gain_b},
        {0x4390, b.apparent_power_gain_c},
        {0x43AB, 13},
        {0x43AC, 1626123},
        {0x43AD, 13},
        {0x43AE, 1626123},
        {0x43A9, 13},
        {0x43AA, 1626123},
        {0x43B1, 15578},
        {0x43B0, 15578},
        {0x43B2, 15578},
    };
    for (const auto &[address, value] : words)
        w.push_back({address, 32, static_cast<uint32_t>(value)});
    return w;
}

// The whole start-up sequence with the calibration `b`.
inline std::vector<MeterWrite> meter_start_up_writes(const MeteringCalibrationBlock &b) {
    std::vector<MeterWrite> w = {{0xEC01, 8, 0x02}, {0xE618, 16, 0x0080}, {0xE503, 32, 0x8000},
                                 {0xE60F, 16, 0},   {0xE700, 16, 0},      {0xE701, 8, 0x80},
                                 {0x43B6, 32, 0},   {0xE611, 16, 0},      {0xE612, 16, 0},
                                 {0xE613, 16, 0},   {0xE610, 16, 0}};
    for (const MeterWrite &c : meter_calibration_writes(b))
        w.push_back(c);
    w.insert(w.end(), {{0xE60D, 16, 0x0280}, {0xE702, 8, 0}, {0xE503, 32, 0x00FFFFFF}, {0xE228, 16, 1}});
    return w;
}
