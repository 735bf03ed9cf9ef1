// /api/registers/{ref}: any coil, discrete input or register of the map by its reference number,
// read or written as the board's Modbus masters see it.
#include "core/regmap.h"
#include "platform/board.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/state.h"
#include "sim/runtime/uptime.h"
#include "sim/runtime/write_log.h"

#include <bit>
#include <cfloat>
#include <cmath>

namespace {

using nlohmann::json;

// The four tables by reference number; every other number is refused.
struct RefTable {
    const char *name;
    uint16_t first;
    uint16_t count;
    bool bits;
};
constexpr RefTable REF_TABLES[] = {
    {"coils", REF_COIL_FIRST, COIL_COUNT, true},
    {"discrete inputs", REF_DISCRETE_FIRST, DISCRETE_COUNT, true},
    {"input registers", REF_INPUT_FIRST, INPUT_COUNT, false},
    {"holding registers", REF_HOLDING_FIRST, HOLDING_COUNT, false},
};
constexpr int MAX_COUNT = 2000;

constexpr uint32_t table_last(const RefTable &t) {
    return static_cast<uint32_t>(t.first) + t.count - 1;
}

std::string tables_text() {
    std::string text;
    for (const RefTable &t : REF_TABLES)
        text += (text.empty() ? "" : ", ") + std::string(t.name) + " " + std::to_string(t.first) + ".." +
                std::to_string(table_last(t));
    return text;
}

// Notes a write of the control interface (or a scenario's step) in the write log.
void log_write(const HttpRequest &req, uint16_t ref, std::vector<uint16_t> values) {
    SimWrite write;
    write.time_ns = sim_now_ns();
    struct timespec now;
    if (board_time(&now) == 0)
        write.clock_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    write.port = req.in_process ? "scenario" : "control";
    write.ref = ref;
    write.values = std::move(values);
    sim_write_log_add(std::move(write));
}

bool parse_ref(const HttpRequest &req, HttpResponse &res, uint16_t &ref, const RefTable *&table) {
    // A check alone reads no register: a scenario is checked before the board has started.
    if (!req.check_only && !regmap_is_bound()) {
        http_error(res, 503, "the board program has not mapped its FRAM yet");
        return false;
    }
    const std::string &text = req.matches[1];
    const bool digits =
        !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long number = digits ? std::stoul(text) : 0;
    for (const RefTable &t : REF_TABLES)
        if (number >= t.first && number <= table_last(t)) {
            ref = static_cast<uint16_t>(number);
            table = &t;
            return true;
        }
    http_error(res, 400, "'" + text + "' is not in a table: " + tables_text());
    return false;
}

// Whether `count` units of `width` registers from `ref` stay within `table`; otherwise answers 400.
bool within(HttpResponse &res, const RefTable &table, uint16_t ref, int64_t count, int width) {
    const int64_t last = ref + count * width - 1;
    if (last <= table_last(table)) return true;
    http_error(res, 400,
               std::to_string(count * width) + " from " + std::to_string(ref) + " run past the end of the " +
                   table.name + " at " + std::to_string(table_last(table)));
    return false;
}

json read_value(uint16_t ref, const std::string &as) {
    if (as == "u32") return ref_read32(ref, LOW_WORD_FIRST);
    if (as == "float") return state_float_json(ref);
    return ref_read(ref);
}

// `count` values read as `as` from `ref`, as GET answers them: one value, or a row of them.
json read_reply(uint16_t ref, const std::string &as, int64_t count, bool row) {
    if (!row) return {{"ref", ref}, {"value", read_value(ref, as)}};
    const int step = as == "u16" ? 1 : 2;
    json values = json::array();
    RegmapLock lock(regmap_mutex());
    for (int64_t i = 0; i < count; ++i)
        values.push_back(read_value(static_cast<uint16_t>(ref + i * step), as));
    return {{"ref", ref}, {"values", values}};
}

void get_registers(const HttpRequest &req, HttpResponse &res) {
    uint16_t ref;
    const RefTable *table;
    if (!parse_ref(req, res, ref, table)) return;
    const std::string as = http_has_param(req, "as") ? http_param(req, "as") : "u16";
    if (as != "u16" && as != "u32" && as != "float") return http_error(res, 400, "'as' is u16, u32 or float");
    if (as != "u16" && table->bits)
        return http_error(res, 400, std::string("the ") + table->name + " are bits, not 32-bit pairs");
    int64_t count = 1;
    if (http_has_param(req, "count")) {
        const std::string text = http_param(req, "count");
        count = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos
                    ? std::stoll(text)
                    : 0;
        if (count < 1 || count > MAX_COUNT)
            return http_error(res, 400, "'count' is 1.." + std::to_string(MAX_COUNT));
    }
    if (!within(res, *table, ref, count, as == "u16" ? 1 : 2)) return;
    http_reply(res, read_reply(ref, as, count, http_has_param(req, "count")));
}

// One of value, values, u32 or float; each checked against the table before anything is written.
void put_registers(const HttpRequest &req, HttpResponse &res) {
    uint16_t ref;
    const RefTable *table;
    json body;
    if (!parse_ref(req, res, ref, table) || !http_body(req, res, body) ||
        !http_only_known(res, body, {"value", "values", "u32", "float"}))
        return;
    if (body.size() != 1) return http_error(res, 400, "give one of 'value', 'values', 'u32' or 'float'");
    const int64_t high = table->bits ? 1 : 65535;
    const std::string range = table->bits ? "0 or 1" : "an integer from 0 to 65535";
    if ((body.contains("u32") || body.contains("float")) && table->bits)
        return http_error(res, 400, std::string("the ") + table->name + " are bits, not 32-bit pairs");
    int64_t value;
    if (body.contains("value")) {
        if (!http_int(res, body, "value", 0, high, value)) return;
        if (router_checked_only(req, res)) return;
        ref_write(ref, static_cast<uint16_t>(value));
        log_write(req, ref, {static_cast<uint16_t>(value)});
        return http_reply(res, read_reply(ref, "u16", 1, false));
    }
    if (body.contains("u32")) {
        if (!within(res, *table, ref, 1, 2) || !http_int(res, body, "u32", 0, 0xFFFFFFFF, value)) return;
        if (router_checked_only(req, res)) return;
        ref_write32(ref, static_cast<uint32_t>(value), LOW_WORD_FIRST);
        log_write(req, ref, {static_cast<uint16_t>(value), static_cast<uint16_t>(value >> 16)});
        return http_reply(res, read_reply(ref, "u32", 1, false));
    }
    if (body.contains("float")) {
        const json &number = body["float"];
        if (!number.is_number() || !(std::fabs(number.get<double>()) <= FLT_MAX))
            return http_error(res, 400, "'float' is a number a 32-bit float holds (magnitude up to 3.4e38)");
        if (!within(res, *table, ref, 1, 2)) return;
        if (router_checked_only(req, res)) return;
        const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(number.get<double>()));
        ref_write32(ref, bits, LOW_WORD_FIRST);
        log_write(req, ref, {static_cast<uint16_t>(bits), static_cast<uint16_t>(bits >> 16)});
        return http_reply(res, read_reply(ref, "float", 1, false));
    }
    const json &values = body["values"];
    if (!values.is_array() || values.empty() || values.size() > MAX_COUNT)
        return http_error(res, 400, "'values' is an array of 1.." + std::to_string(MAX_COUNT) + " values");
    if (!within(res, *table, ref, static_cast<int64_t>(values.size()), 1)) return;
    for (const json &v : values)
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > high ||
            (v.is_number_unsigned() && v.get<uint64_t>() > 65535))
            return http_error(res, 400, "each of 'values' is " + range);
    if (router_checked_only(req, res)) return;
    std::vector<uint16_t> written;
    for (const json &v : values)
        written.push_back(static_cast<uint16_t>(v.get<int64_t>()));
    {
        RegmapLock lock(regmap_mutex());
        for (size_t i = 0; i < written.size(); ++i)
            ref_write(static_cast<uint16_t>(ref + i), written[i]);
    }
    log_write(req, ref, std::move(written));
    http_reply(res, read_reply(ref, "u16", static_cast<int64_t>(values.size()), true));
}

} // namespace

void routes_registers() {
    router_add("GET", "/api/registers/{ref}", get_registers);
    router_add("PUT", "/api/registers/{ref}", put_registers);
}
