// Service function 0x89: the analog and metering calibration commands of the calibration tool.
#include "modbus/service_function.h"

#include "core/log.h"
#include "io/analog.h"
#include "metering/meter_acquire.h"
#include "metering/meter_calibration.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t METER_DATA_LENGTH = METER_CAL_WORDS * 4;
constexpr uint16_t METER_RESPONSE_LENGTH = SERVICE_HEADER_LENGTH + 76; // nineteen words
constexpr uint16_t METER_CAL_RESPONSE_LENGTH = SERVICE_HEADER_LENGTH + METER_DATA_LENGTH;

// The calibration fields in the order of the frame's twenty words.
constexpr MeterCalField CAL_FIELDS[METER_CAL_WORDS] = {
    &MeteringCalibrationBlock::voltage_gain_a,        &MeteringCalibrationBlock::voltage_gain_b,
    &MeteringCalibrationBlock::voltage_gain_c,        &MeteringCalibrationBlock::current_gain_a,
    &MeteringCalibrationBlock::current_gain_b,        &MeteringCalibrationBlock::current_gain_c,
    &MeteringCalibrationBlock::current_gain_n,        &MeteringCalibrationBlock::active_power_gain_a,
    &MeteringCalibrationBlock::active_power_gain_b,   &MeteringCalibrationBlock::active_power_gain_c,
    &MeteringCalibrationBlock::voltage_rms_offset_a,  &MeteringCalibrationBlock::voltage_rms_offset_b,
    &MeteringCalibrationBlock::voltage_rms_offset_c,  &MeteringCalibrationBlock::current_rms_offset_a,
    &MeteringCalibrationBlock::current_rms_offset_b,  &MeteringCalibrationBlock::current_rms_offset_c,
    &MeteringCalibrationBlock::current_rms_offset_n,  &MeteringCalibrationBlock::active_power_offset_a,
    &MeteringCalibrationBlock::active_power_offset_b, &MeteringCalibrationBlock::active_power_offset_c,
};

// The raw-reading words in frame order: an entry of the raw readings, or -1 for a word left 0.
constexpr int RAW_ENTRIES[19] = {0, 1, 2, 3, 4, 5, -1, 7, 8, 9, 13, 14, 15, -1, -1, -1, 16, 17, 18};

void put32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// value x 100 truncated toward zero, held to the 32-bit range, NaN as 0.
int32_t hundredths(float value) {
    const float scaled = value * 100.0f;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 2147483648.0f) return INT32_MAX;
    if (scaled <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(scaled);
}

int32_t low16(int32_t value) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value)));
}

uint16_t analog_command(const uint8_t *request, uint8_t *response, uint16_t length) {
    switch (request[4]) {
    case AI_CMD_SNAPSHOT: {
        uint16_t values[AI_CHANNELS];
        const int filled = ai_cal_snapshot(values);
        for (int c = 0; c < AI_CHANNELS; ++c) {
            response[SERVICE_HEADER_LENGTH + 2 * c] = static_cast<uint8_t>(values[c]);
            response[SERVICE_HEADER_LENGTH + 2 * c + 1] = static_cast<uint8_t>(values[c] >> 8);
        }
        const uint16_t n = static_cast<uint16_t>(SERVICE_HEADER_LENGTH + filled);
        log_out("ack_num:%d\n", n);
        return n;
    }
    case AI_CMD_READ_CAL: {
        const int copied = ai_cal_copy_out(response + SERVICE_HEADER_LENGTH);
        log_line("cfg_read flash com.");
        return static_cast<uint16_t>(SERVICE_HEADER_LENGTH + copied);
    }
    case AI_CMD_WRITE_CAL: {
        if (length < SERVICE_HEADER_LENGTH + AI_CAL_SIZE) return 0;
        ai_cal_copy_in(request + SERVICE_HEADER_LENGTH, AI_CAL_SIZE);
        const int saved = ai_cal_save();
        log_line("cfg_write flash com.");
        return saved != 0 ? SERVICE_HEADER_LENGTH : 0;
    }
    case AI_CMD_DEFAULTS:
        log_line("ai calib init.\r");
        ai_cal_defaults();
        ai_cal_save();
        return SERVICE_HEADER_LENGTH;
    default:
        return 0;
    }
}

void log_header(const uint8_t *request) {
    char line[SERVICE_HEADER_LENGTH * 3 + 2];
    size_t used = 0;
    for (uint16_t i = 0; i < SERVICE_HEADER_LENGTH; ++i)
        used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "%x ", request[i]));
    log_line("calic recv data:");
    log_line(line);
}

uint16_t meter_command(const uint8_t *request, uint8_t *response, uint16_t length) {
    uint8_t *data = response + SERVICE_HEADER_LENGTH;
    switch (request[4]) {
    case METER_CMD_CLEAR:
        meter_cal_clear();
        meter_recalibrate_pending = 1;
        log_line("cfg clear com.");
        return SERVICE_HEADER_LENGTH;
    case METER_CMD_READ_RAW: {
        log_line("cfg read com.");
        const MeterReadings readings = meter_readings();
        for (size_t w = 0; w < std::size(RAW_ENTRIES); ++w)
            put32(data + 4 * w, RAW_ENTRIES[w] < 0 ? 0 : readings.raw[RAW_ENTRIES[w]]);
        log_out("pta:%x ptb:%x ptc:%x\n", readings.raw[METER_RAW_WATT], readings.raw[METER_RAW_WATT + 1],
                readings.raw[METER_RAW_WATT + 2]);
        return METER_RESPONSE_LENGTH;
    }
    case METER_CMD_READ_CAL: {
        log_line("cfg read flash.");
        const MeteringCalibrationBlock cal = meter_cal_get();
        for (uint16_t w = 0; w < METER_CAL_WORDS; ++w)
            put32(data + 4 * w, static_cast<uint32_t>(cal.*CAL_FIELDS[w]));
        return METER_CAL_RESPONSE_LENGTH;
    }
    case METER_CMD_WRITE_CAL: {
        if (length < SERVICE_HEADER_LENGTH + METER_DATA_LENGTH) return 0;
        int32_t values[METER_CAL_WORDS];
        for (uint16_t w = 0; w < METER_CAL_WORDS; ++w)
            values[w] = static_cast<int32_t>(get32(request + SERVICE_HEADER_LENGTH + 4 * w));
        meter_cal_write_fields(CAL_FIELDS, values, METER_CAL_WORDS);
        meter_cal_save();
        meter_recalibrate_pending = 1;
        log_line("cfg write flash.");
        return SERVICE_HEADER_LENGTH;
    }
    case METER_CMD_RECALIBRATE:
        log_line("cfg init com.");
        meter_recalibrate_pending = 1;
        return SERVICE_HEADER_LENGTH;
    case METER_CMD_READ_VALUES: {
        const MeasurementRecord r = meter_readings().record;
        struct Value {
            float value;
            bool low16;
        };
        const Value values[19] = {
            {r.voltage_a, true},         {r.voltage_b, true},         {r.voltage_c, true},
            {r.current_a, true},         {r.current_b, true},         {r.current_c, true},
            {r.reserved_6, true},        {r.active_power_a, false},   {r.active_power_b, false},
            {r.active_power_c, false},   {r.reactive_power_a, false}, {r.reactive_power_b, false},
            {r.reactive_power_c, false}, {r.apparent_power_a, false}, {r.apparent_power_b, false},
            {r.apparent_power_c, false}, {r.power_factor_a, true},    {r.power_factor_b, true},
            {r.power_factor_c, true},
        };
        for (size_t w = 0; w < std::size(values); ++w) {
            const int32_t v = hundredths(values[w].value);
            put32(data + 4 * w, static_cast<uint32_t>(values[w].low16 ? low16(v) : v));
        }
        return METER_RESPONSE_LENGTH;
    }
    default:
        return 0;
    }
}

} // namespace

uint16_t service_respond(const uint8_t *request, uint8_t *response, uint16_t length) {
    if (request == nullptr || response == nullptr || length < SERVICE_HEADER_LENGTH) return 0;
    std::memcpy(response, request, SERVICE_HEADER_LENGTH);
    if (request[3] == SERVICE_GROUP_AI) return analog_command(request, response, length);
    if (request[3] == SERVICE_GROUP_METER) {
        log_header(request);
        return meter_command(request, response, length);
    }
    return 0;
}

bool service_changes_calibration(const uint8_t *request, uint16_t length) {
    if (request == nullptr || length < SERVICE_HEADER_LENGTH) return false;
    const uint8_t command = request[4];
    if (request[3] == SERVICE_GROUP_AI) return command == AI_CMD_WRITE_CAL || command == AI_CMD_DEFAULTS;
    if (request[3] == SERVICE_GROUP_METER)
        return command == METER_CMD_CLEAR || command == METER_CMD_WRITE_CAL ||
               command == METER_CMD_RECALIBRATE;
    return false;
}
