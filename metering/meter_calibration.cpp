// The metering calibration: the working copy under its lock, its store in the FRAM image, and the
// calibration registers written from it.
#include "metering/meter_calibration.h"

#include "core/cal_store.h"
#include "core/log.h"
#include "metering/meter_spi.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>

static_assert(std::endian::native == std::endian::little, "the block's image is its memory, little-endian");

std::atomic<uint8_t> meter_recalibrate_pending{0};

namespace {

// The RTU service thread edits and saves the working copy while the main thread applies it; every
// access takes the lock for a copy or an edit, never across a transfer or the FRAM store.
std::mutex cal_mutex;
MeteringCalibrationBlock meter_cal = METER_CAL_DEFAULTS;

struct CalibrationRegister {
    uint16_t address;
    MeterCalField field;
};

// The 32-bit calibration registers in the order they are written, after the three phase registers.
constexpr CalibrationRegister CALIBRATION_REGISTERS[] = {
    {0x4380, &MeteringCalibrationBlock::current_gain_a},
    {0x4382, &MeteringCalibrationBlock::current_gain_b},
    {0x4384, &MeteringCalibrationBlock::current_gain_c},
    {0x4386, &MeteringCalibrationBlock::current_gain_n},
    {0x4381, &MeteringCalibrationBlock::voltage_gain_a},
    {0x4383, &MeteringCalibrationBlock::voltage_gain_b},
    {0x4385, &MeteringCalibrationBlock::voltage_gain_c},
    {0x4387, &MeteringCalibrationBlock::current_rms_offset_a},
    {0x4389, &MeteringCalibrationBlock::current_rms_offset_b},
    {0x438B, &MeteringCalibrationBlock::current_rms_offset_c},
    {0x438D, &MeteringCalibrationBlock::current_rms_offset_n},
    {0x4388, &MeteringCalibrationBlock::voltage_rms_offset_a},
    {0x438A, &MeteringCalibrationBlock::voltage_rms_offset_b},
    {0x438C, &MeteringCalibrationBlock::voltage_rms_offset_c},
    {0x4391, &MeteringCalibrationBlock::active_power_gain_a},
    {0x4393, &MeteringCalibrationBlock::active_power_gain_b},
    {0x4395, &MeteringCalibrationBlock::active_power_gain_c},
    {0x4392, &MeteringCalibrationBlock::active_power_offset_a},
    {0x4394, &MeteringCalibrationBlock::active_power_offset_b},
    {0x4396, &MeteringCalibrationBlock::active_power_offset_c},
    {0x4397, &MeteringCalibrationBlock::reactive_power_gain_a},
    {0x4399, &MeteringCalibrationBlock::reactive_power_gain_b},
    {0x439B, &MeteringCalibrationBlock::reactive_power_gain_c},
    {0x4398, &MeteringCalibrationBlock::reactive_power_offset_a},
    {0x439A, &MeteringCalibrationBlock::reactive_power_offset_b},
    {0x439C, &MeteringCalibrationBlock::reactive_power_offset_c},
    {0x438E, &MeteringCalibrationBlock::apparent_power_gain_a},
    {0x438F, &MeteringCalibrationBlock::apparent_power_gain_b},
    {0x4390, &MeteringCalibrationBlock::apparent_power_gain_c},
};

// Threshold registers, high word first within each pair: active, reactive, apparent power.
constexpr uint16_t THRESHOLD_REGISTERS[][2] = {{0x43AB, 0x43AC}, {0x43AD, 0x43AE}, {0x43A9, 0x43AA}};
constexpr uint16_t NO_LOAD_REGISTERS[] = {0x43B1, 0x43B0, 0x43B2};

// The whole image on one line, each byte as "%x ".
void print_image(const uint8_t *image) {
    char line[METER_CAL_SIZE * 3 + 2];
    size_t used = 0;
    for (size_t i = 0; i < METER_CAL_SIZE; ++i)
        used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "%x ", image[i]));
    line[used++] = '\n';
    line[used] = '\0';
    log_text(line);
}

} // namespace

uint16_t meter_cal_crc(const MeteringCalibrationBlock &block) {
    uint8_t image[METER_CAL_SIZE];
    std::memcpy(image, &block, sizeof image);
    return cal_store_crc(image, METER_CAL_SIZE);
}

MeteringCalibrationBlock meter_cal_get() {
    std::lock_guard lock(cal_mutex);
    return meter_cal;
}

void meter_cal_set(const MeteringCalibrationBlock &block) {
    std::lock_guard lock(cal_mutex);
    meter_cal = block;
}

void meter_cal_write_fields(const MeterCalField *fields, const int32_t *values, size_t count) {
    if (fields == nullptr || values == nullptr) return;
    std::lock_guard lock(cal_mutex);
    for (size_t i = 0; i < count; ++i)
        meter_cal.*fields[i] = values[i];
}

void meter_cal_clear() {
    std::lock_guard lock(cal_mutex);
    std::memset(&meter_cal, 0, sizeof meter_cal);
}

int meter_cal_save() {
    uint8_t image[METER_CAL_SIZE];
    uint16_t crc;
    {
        std::lock_guard lock(cal_mutex);
        std::memcpy(image, &meter_cal, sizeof image);
        crc = cal_store_seal(image, METER_CAL_SIZE);
        meter_cal.crc = crc;
    }
    log_out("write crc=%d, crc cal:%d\n", crc, cal_store_carried_crc(image));
    print_image(image);
    cal_store_save(&RegisterMap::meter_calibration, image, METER_CAL_SIZE);
    return 1;
}

int meter_cal_load() {
    uint8_t image[METER_CAL_SIZE];
    const bool intact = cal_store_load(&RegisterMap::meter_calibration, image, METER_CAL_SIZE);
    MeteringCalibrationBlock staged;
    std::memcpy(&staged, image, sizeof staged);
    log_out("read crc=%d, crc cal:%d\n", cal_store_crc(image, METER_CAL_SIZE), cal_store_carried_crc(image));
    print_image(image);
    if (!intact) return 0;
    std::lock_guard lock(cal_mutex);
    meter_cal = staged;
    return 1;
}

void meter_apply_calibration(int fd) {
    MeteringCalibrationBlock cal;
    {
        std::lock_guard lock(cal_mutex);
        for (MeterThresholdPair &pair : meter_cal.thresholds)
            pair = {METER_THRESHOLD_LOW, METER_THRESHOLD_HIGH};
        cal = meter_cal;
    }
    meter_write16(fd, 0xE614, static_cast<uint16_t>(cal.phase_cal_a));
    meter_write16(fd, 0xE615, static_cast<uint16_t>(cal.phase_cal_b));
    meter_write16(fd, 0xE616, static_cast<uint16_t>(cal.phase_cal_c));
    for (const CalibrationRegister &r : CALIBRATION_REGISTERS)
        meter_write32(fd, r.address, static_cast<uint32_t>(cal.*r.field));
    const MeterThresholdPair &pair = cal.thresholds[0];
    for (const auto &[high, low] : THRESHOLD_REGISTERS) {
        meter_write32(fd, high, static_cast<uint32_t>(pair.high));
        meter_write32(fd, low, static_cast<uint32_t>(pair.low));
    }
    for (const uint16_t address : NO_LOAD_REGISTERS)
        meter_write32(fd, address, METER_NO_LOAD_LEVEL);
}
