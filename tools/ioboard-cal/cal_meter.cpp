// The metering commands of the calibration client.
#include "tools/ioboard-cal/cal_meter.h"

#include "core/register_table.h"
#include "modbus/service_function.h"
#include "tools/ioboard-cal/cal_args.h"
#include "tools/ioboard-cal/cal_registers.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t METER_CAL_BYTES = 4 * METER_CAL_WORDS;
// The raw readings and the measurements come as nineteen words each.
constexpr int METER_FRAME_WORDS = 19;
constexpr size_t METER_FRAME_BYTES = 4 * METER_FRAME_WORDS;

// The gain law of the metering IC: a gain register holds a signed 24-bit value g and scales the
// reading by 1 + g / 2^23.
constexpr double GAIN_ONE = 8388608.0;
constexpr int32_t GAIN_MIN = -8388608, GAIN_MAX = 8388607;

// The calibration words in frame order.
constexpr const char *METER_FIELDS[METER_CAL_WORDS] = {
    "voltage_gain_a",       "voltage_gain_b",        "voltage_gain_c",        "current_gain_a",
    "current_gain_b",       "current_gain_c",        "current_gain_n",        "active_power_gain_a",
    "active_power_gain_b",  "active_power_gain_c",   "voltage_rms_offset_a",  "voltage_rms_offset_b",
    "voltage_rms_offset_c", "current_rms_offset_a",  "current_rms_offset_b",  "current_rms_offset_c",
    "current_rms_offset_n", "active_power_offset_a", "active_power_offset_b", "active_power_offset_c",
};

// The raw-reading words in frame order; null for a word the board leaves 0.
constexpr const char *RAW_NAMES[METER_FRAME_WORDS] = {
    "AVRMS", "BVRMS", "CVRMS", "AIRMS", "BIRMS", "CIRMS", nullptr, "AWATT", "BWATT", "CWATT",
    "AVA",   "BVA",   "CVA",   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The measurement words in frame order, in hundredths (truncated); the first six are also the
// order of the published floats from REF_METER_VALUES on. `published` is the value's place among
// those floats, -1 for one the map does not publish.
struct Value {
    const char *name;
    const char *unit;
    int published;
};
// The map publishes no apparent power, and the service function's hundredths are cut, not
// rounded; the board computed the published power factor as active / apparent, so the apparent
// power comes back whole from the two published floats.
constexpr int APPARENT_FROM_POWER_FACTOR = -2;
constexpr int APPARENT_WORD_A = 13;
constexpr int PUBLISHED_ACTIVE_A = 6;
constexpr int PUBLISHED_POWER_FACTOR_A = 12;
constexpr Value VALUE_NAMES[METER_FRAME_WORDS] = {
    {"voltage_a", "V", 0},
    {"voltage_b", "V", 1},
    {"voltage_c", "V", 2},
    {"current_a", "A", 3},
    {"current_b", "A", 4},
    {"current_c", "A", 5},
    {nullptr, nullptr, -1},
    {"active_power_a", "kW", 6},
    {"active_power_b", "kW", 7},
    {"active_power_c", "kW", 8},
    {"reactive_power_a", "kvar", 9},
    {"reactive_power_b", "kvar", 10},
    {"reactive_power_c", "kvar", 11},
    {"apparent_power_a", "kVA", APPARENT_FROM_POWER_FACTOR},
    {"apparent_power_b", "kVA", APPARENT_FROM_POWER_FACTOR},
    {"apparent_power_c", "kVA", APPARENT_FROM_POWER_FACTOR},
    {"power_factor_a", "", 12},
    {"power_factor_b", "", 13},
    {"power_factor_c", "", 14},
};
constexpr uint16_t PUBLISHED_VALUES = 15;
// Every value is shown to the hundredth, the resolution the service function reports.
constexpr int VALUE_DECIMALS = 2;

// A value rounded to the shown resolution; a value that rounds to zero shows no minus sign.
void print_value(const char *name, double value, const char *unit) {
    const double scale = std::pow(10.0, VALUE_DECIMALS);
    double rounded = std::round(value * scale) / scale;
    if (rounded == 0) rounded = 0; // -0.0 as well
    printf("%s=%.*f %s\n", name, VALUE_DECIMALS, rounded, unit);
}

// The index of the calibration word named by the `length` characters at `name`, or -1.
int meter_field(const char *name, size_t length) {
    for (int i = 0; i < METER_CAL_WORDS; ++i)
        if (strlen(METER_FIELDS[i]) == length && strncmp(METER_FIELDS[i], name, length) == 0) return i;
    return -1;
}

bool read_words(const CalLink &link, std::vector<uint8_t> &words) {
    return cal_exchange(link, SERVICE_GROUP_METER, METER_CMD_READ_CAL, {}, METER_CAL_BYTES, words);
}

// Writes the twenty words, which the board saves and loads into the IC at its next scan.
bool write_words(const CalLink &link, const std::vector<uint8_t> &words) {
    std::vector<uint8_t> d;
    return cal_exchange(link, SERVICE_GROUP_METER, METER_CMD_WRITE_CAL, words, 0, d);
}

// The float of a published pair of registers, low word first.
float published_float(const uint16_t *pair) {
    const uint32_t bits = static_cast<uint32_t>(pair[0]) | static_cast<uint32_t>(pair[1]) << 16;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Phase `phase`'s apparent power from its published active power and power factor; `cut`, the
// service function's hundredths, when the factor is 0 (no load, or no active power).
double apparent_power(const uint16_t *published, int phase, double cut) {
    const float active = published_float(published + 2 * (PUBLISHED_ACTIVE_A + phase));
    const float factor = published_float(published + 2 * (PUBLISHED_POWER_FACTOR_A + phase));
    if (!std::isfinite(active) || !std::isfinite(factor) || factor == 0.0f) return cut;
    const double apparent = static_cast<double>(active) / static_cast<double>(factor);
    return std::isfinite(apparent) ? apparent : cut;
}

// The published measurement `index` of holding registers 40041.. (voltage_a first), a float.
bool read_measurement(const CalLink &link, int index, float &out) {
    uint16_t words[2];
    if (!cal_read_registers(link, RegisterTable::holding_register,
                            static_cast<uint16_t>(REF_METER_VALUES + 2 * index), 2, words))
        return false;
    out = published_float(words);
    return true;
}

// After a failed step: the calibration words read at the start go back to the board (saved and
// applied), and the user is told whether that worked.
int restore_words(const CalLink &link, const std::vector<uint8_t> &words) {
    if (write_words(link, words))
        fputs("ioboard-cal: the previous calibration words were written back\n", stderr);
    else
        fputs("ioboard-cal: the previous calibration words could not be written back; check them with "
              "meter-read\n",
              stderr);
    return CAL_EXIT_NO_REPLY;
}

// A command of no arguments and no reply data.
int simple_command(const CalLink &link, int argc, uint8_t command) {
    if (argc != 0) return cal_usage_error("no arguments expected");
    std::vector<uint8_t> d;
    return cal_exchange(link, SERVICE_GROUP_METER, command, {}, 0, d) ? 0 : CAL_EXIT_NO_REPLY;
}

} // namespace

int cal_meter_raw(const CalLink &link, int argc, char **) {
    if (argc != 0) return cal_usage_error("meter-raw takes no arguments");
    std::vector<uint8_t> d;
    if (!cal_exchange(link, SERVICE_GROUP_METER, METER_CMD_READ_RAW, {}, METER_FRAME_BYTES, d))
        return CAL_EXIT_NO_REPLY;
    for (int w = 0; w < METER_FRAME_WORDS; ++w)
        if (RAW_NAMES[w] != nullptr) printf("%s=0x%08x\n", RAW_NAMES[w], cal_get32(d.data() + 4 * w));
    return 0;
}

int cal_meter_read(const CalLink &link, int argc, char **) {
    if (argc != 0) return cal_usage_error("meter-read takes no arguments");
    std::vector<uint8_t> words;
    if (!read_words(link, words)) return CAL_EXIT_NO_REPLY;
    for (int w = 0; w < METER_CAL_WORDS; ++w)
        printf("%s=%d\n", METER_FIELDS[w], static_cast<int32_t>(cal_get32(words.data() + 4 * w)));
    return 0;
}

int cal_meter_write(const CalLink &link, int argc, char **argv) {
    if (argc == 0) return cal_usage_error("meter-write takes NAME=VALUE pairs");
    struct Change {
        int field;
        long value;
    };
    std::vector<Change> changes;
    for (int i = 0; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        const int field = eq == nullptr ? -1 : meter_field(argv[i], static_cast<size_t>(eq - argv[i]));
        long value = 0;
        if (field < 0) return cal_usage_error("unknown calibration word (see meter-read for the names)");
        if (!cal_parse_long(eq + 1, INT32_MIN, INT32_MAX, value))
            return cal_usage_error("a calibration word is a signed 32-bit number");
        changes.push_back({field, value});
    }
    std::vector<uint8_t> words;
    if (!read_words(link, words)) return CAL_EXIT_NO_REPLY;
    for (const Change &c : changes)
        cal_put32(words.data() + 4 * c.field, static_cast<uint32_t>(static_cast<int32_t>(c.value)));
    return write_words(link, words) ? 0 : CAL_EXIT_NO_REPLY;
}

int cal_meter_save(const CalLink &link, int argc, char **) {
    if (argc != 0) return cal_usage_error("meter-save takes no arguments");
    std::vector<uint8_t> words;
    if (!read_words(link, words)) return CAL_EXIT_NO_REPLY;
    return write_words(link, words) ? 0 : CAL_EXIT_NO_REPLY;
}

int cal_meter_clear(const CalLink &link, int argc, char **) {
    return simple_command(link, argc, METER_CMD_CLEAR);
}

int cal_meter_apply(const CalLink &link, int argc, char **) {
    return simple_command(link, argc, METER_CMD_RECALIBRATE);
}

int cal_meter_values(const CalLink &link, int argc, char **) {
    if (argc != 0) return cal_usage_error("values takes no arguments");
    std::vector<uint8_t> d;
    if (!cal_exchange(link, SERVICE_GROUP_METER, METER_CMD_READ_VALUES, {}, METER_FRAME_BYTES, d))
        return CAL_EXIT_NO_REPLY;
    // The published floats carry what the hundredths cut off; one read gives them whole.
    uint16_t words[2 * PUBLISHED_VALUES];
    if (!cal_read_registers(link, RegisterTable::holding_register, REF_METER_VALUES, 2 * PUBLISHED_VALUES,
                            words))
        return CAL_EXIT_NO_REPLY;
    for (int w = 0; w < METER_FRAME_WORDS; ++w) {
        const Value &v = VALUE_NAMES[w];
        if (v.name == nullptr) continue;
        double value = static_cast<int32_t>(cal_get32(d.data() + 4 * w)) / 100.0;
        if (v.published >= 0) {
            const float published = published_float(words + 2 * v.published);
            if (std::isfinite(published)) value = published;
        } else if (v.published == APPARENT_FROM_POWER_FACTOR) {
            value = apparent_power(words, w - APPARENT_WORD_A, value);
        }
        print_value(v.name, value, v.unit);
    }
    return 0;
}

int cal_meter_cal(const CalLink &link, int argc, char **argv) {
    if (argc != 3)
        return cal_usage_error("meter-cal takes voltage or current, a phase a, b or c, and a reference");
    const bool voltage = strcmp(argv[0], "voltage") == 0;
    if (!voltage && strcmp(argv[0], "current") != 0)
        return cal_usage_error("meter-cal calibrates voltage or current");
    if (strlen(argv[1]) != 1 || argv[1][0] < 'a' || argv[1][0] > 'c')
        return cal_usage_error("the phase is a, b or c");
    const int phase = argv[1][0] - 'a';
    double reference = 0;
    if (!cal_parse_number(argv[2], reference) || reference <= 0)
        return cal_usage_error("the reference is a positive number");
    const char *unit = voltage ? "V" : "A";
    const int value_index = (voltage ? 0 : 3) + phase;
    char field[24];
    snprintf(field, sizeof field, "%s_gain_%c", voltage ? "voltage" : "current", 'a' + phase);
    const int word_index = meter_field(field, strlen(field));

    std::vector<uint8_t> words;
    float measured = 0;
    if (!read_words(link, words)) return CAL_EXIT_NO_REPLY;
    // The words may have changed just before and reach the IC only at the board's next pass: the
    // reading to calibrate against is one the pass after that publishes.
    if (!cal_wait_for_scans(link, 2) || !read_measurement(link, value_index, measured))
        return CAL_EXIT_NO_REPLY;
    const char *name = VALUE_NAMES[value_index].name;
    if (!std::isfinite(measured) || measured <= 0) {
        fprintf(stderr, "ioboard-cal: the board measures %g %s on %s: nothing to calibrate against\n",
                static_cast<double>(measured), unit, name);
        return CAL_EXIT_NO_REPLY;
    }
    const int32_t stored = static_cast<int32_t>(cal_get32(words.data() + 4 * word_index));
    // The IC keeps the low 24 bits of the word, sign-extended.
    const int32_t old_gain = static_cast<int32_t>(static_cast<uint32_t>(stored) << 8) >> 8;
    const double wanted = ((1.0 + old_gain / GAIN_ONE) * reference / measured - 1.0) * GAIN_ONE;
    if (!(wanted >= GAIN_MIN - 0.5 && wanted < GAIN_MAX + 0.5)) {
        fprintf(stderr,
                "ioboard-cal: %g %s from the present %.3f %s needs %s=%.0f, outside the IC's %d..%d; "
                "nothing changed\n",
                reference, unit, static_cast<double>(measured), unit, field, wanted, GAIN_MIN, GAIN_MAX);
        return CAL_EXIT_USAGE;
    }
    const int32_t new_gain = static_cast<int32_t>(std::lround(wanted));

    std::vector<uint8_t> changed = words;
    cal_put32(changed.data() + 4 * word_index, static_cast<uint32_t>(new_gain));
    if (!write_words(link, changed)) return restore_words(link, words);
    // The board loads the saved block into the IC at its next pass; the one after measures with it.
    float after = 0;
    if (!cal_wait_for_scans(link, 2) || !read_measurement(link, value_index, after))
        return restore_words(link, words);
    if (!std::isfinite(after) || after <= 0) {
        fprintf(stderr, "ioboard-cal: with %s=%d the board measures %g %s on %s\n", field, new_gain,
                static_cast<double>(after), unit, name);
        return restore_words(link, words);
    }
    printf("%s: %d -> %d\n", field, stored, new_gain);
    printf("before: %s=%.3f %s\n", name, static_cast<double>(measured), unit);
    const double error_percent = (after - reference) / reference * 100.0;
    printf("after:  %s=%.3f %s (reference %g %s, %+.3f %%)\n", name, static_cast<double>(after), unit,
           reference, unit, std::fabs(error_percent) < 0.0005 ? 0.0 : error_percent);
    return 0;
}
