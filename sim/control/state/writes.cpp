// A write log record decoded: the engine's own reading of a request (request_touch) says which
// addresses it reached, so the log and the board never disagree.
#include "sim/control/state/writes.h"

#include "core/register_table.h"
#include "core/regmap.h"
#include "modbus/engine.h"
#include "modbus/request_touch.h"
#include "modbus/service_function.h"
#include "modbus/tls_service.h"
#include "sim/runtime/uptime.h"

#include <cmath>

namespace {

using nlohmann::json;

constexpr uint16_t WRITE_DATA_OFFSET = 7; // functions 15 and 16: the data after the byte count
constexpr uint16_t COIL_ON = 0xFF00;

// What a record reached: a table's index range from `first` (wrapping at 65536 for a request).
struct Reach {
    ModbusTable table = ModbusTable::none;
    uint32_t first = 0; // the wire address (index) of the first
    uint32_t count = 0;
};

struct TableShape {
    const char *name;
    uint16_t first_ref;
    uint16_t size;
};

TableShape shape_of(ModbusTable table) {
    switch (table) {
    case ModbusTable::coils:
        return {"coils", REF_COIL_FIRST, COIL_COUNT};
    case ModbusTable::discrete_inputs:
        return {"discrete_inputs", REF_DISCRETE_FIRST, DISCRETE_COUNT};
    case ModbusTable::input_registers:
        return {"input_registers", REF_INPUT_FIRST, INPUT_COUNT};
    case ModbusTable::holding_registers:
        return {"holding_registers", REF_HOLDING_FIRST, HOLDING_COUNT};
    default:
        return {nullptr, 0, 0};
    }
}

ModbusTable table_of_ref(uint32_t ref) {
    for (ModbusTable table : {ModbusTable::coils, ModbusTable::discrete_inputs, ModbusTable::input_registers,
                              ModbusTable::holding_registers}) {
        const TableShape shape = shape_of(table);
        if (ref >= shape.first_ref && ref < uint32_t{shape.first_ref} + shape.size) return table;
    }
    return ModbusTable::none;
}

uint16_t be16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

bool is_service(const SimWrite &write) {
    return write.request.size() >= 2 && write.request[1] == SERVICE_FUNCTION;
}

// The stored image a calibration command rewrites, if any.
Reach service_reach(const SimWrite &write) {
    if (write.request.size() < SERVICE_HEADER_LENGTH) return {};
    const uint8_t group = write.request[3], command = write.request[4];
    const auto image = [](uint16_t ref, uint32_t count) {
        return Reach{ModbusTable::holding_registers, uint32_t{ref} - REF_HOLDING_FIRST, count};
    };
    if (group == SERVICE_GROUP_AI && (command == AI_CMD_WRITE_CAL || command == AI_CMD_DEFAULTS))
        return image(REF_AI_CAL_IMAGE, 128);
    if (group == SERVICE_GROUP_METER && command == METER_CMD_WRITE_CAL) return image(REF_METER_CAL_IMAGE, 84);
    return {};
}

Reach reach_of(const SimWrite &write) {
    if (write.request.empty()) {
        const ModbusTable table = table_of_ref(write.ref);
        if (table == ModbusTable::none) return {};
        return {table, uint32_t{write.ref} - shape_of(table).first_ref,
                static_cast<uint32_t>(write.values.size())};
    }
    if (is_service(write)) return service_reach(write);
    const ModbusTouch touch =
        modbus_request_touch(write.request.data(), static_cast<uint16_t>(write.request.size()));
    if (!touch.served) {
        // Not served: what it claimed, when its header is there.
        if (write.request.size() < 6) return {touch.table, 0, 0};
        const uint8_t function = write.request[1];
        const uint16_t claimed = function == FC_WRITE_SINGLE_COIL || function == FC_WRITE_SINGLE_REGISTER
                                     ? 1
                                     : be16(write.request.data() + 4);
        return {touch.table, be16(write.request.data() + 2), claimed};
    }
    return {touch.table, touch.start, touch.count};
}

// The values a request carried: bits as 0 or 1, registers as words; a calibration write's data as
// its 32-bit fields (metering) or its image's words (analog), low byte first.
json values_of(const SimWrite &write) {
    json values = json::array();
    if (write.request.empty()) {
        for (uint16_t v : write.values)
            values.push_back(v);
        return values;
    }
    const uint8_t *r = write.request.data();
    const size_t length = write.request.size();
    if (is_service(write)) {
        if (length < SERVICE_HEADER_LENGTH) return values;
        const size_t data = length - SERVICE_HEADER_LENGTH;
        const uint8_t *d = r + SERVICE_HEADER_LENGTH;
        if (r[3] == SERVICE_GROUP_METER && r[4] == METER_CMD_WRITE_CAL)
            for (size_t i = 0; i + 4 <= data && i < 4 * METER_CAL_WORDS; i += 4)
                values.push_back(static_cast<int32_t>(
                    static_cast<uint32_t>(d[i]) | static_cast<uint32_t>(d[i + 1]) << 8 |
                    static_cast<uint32_t>(d[i + 2]) << 16 | static_cast<uint32_t>(d[i + 3]) << 24));
        else if (r[3] == SERVICE_GROUP_AI && r[4] == AI_CMD_WRITE_CAL)
            for (size_t i = 0; i + 2 <= data && i < 256; i += 2)
                values.push_back(static_cast<uint16_t>(d[i] | d[i + 1] << 8));
        return values;
    }
    if (length < 6) return values;
    const uint8_t function = r[1];
    const uint16_t field = be16(r + 4);
    if (function == FC_WRITE_SINGLE_COIL) {
        if (field == COIL_ON || field == 0) values.push_back(field == COIL_ON ? 1 : 0);
    } else if (function == FC_WRITE_SINGLE_REGISTER) {
        values.push_back(field);
    } else if (function == FC_WRITE_MULTIPLE_COILS) {
        for (uint32_t i = 0; i < field && WRITE_DATA_OFFSET + i / 8 < length; ++i)
            values.push_back((r[WRITE_DATA_OFFSET + i / 8] >> (i % 8)) & 1);
    } else if (function == FC_WRITE_MULTIPLE_REGISTERS) {
        for (uint32_t i = 0; i < field && WRITE_DATA_OFFSET + 2 * i + 1 < length; ++i)
            values.push_back(be16(r + WRITE_DATA_OFFSET + 2 * i));
    }
    return values;
}

std::string hex2(unsigned value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[value >> 4 & 15], digits[value & 15]};
}

// Why a write did not reach the map, or the part of it that did not.
json reason_of(const SimWrite &write, const Reach &reach) {
    if (write.refusal != 0)
        return (write.role.empty() ? std::string("the master has no role that grants it")
                                   : "the role '" + write.role + "' does not grant it") +
               " (exception " + hex2(write.refusal) + ")";
    if (write.request.empty()) return nullptr;
    if (!write.answered) {
        if (is_service(write))
            return "no response: the request is shorter than its data, or the image was not saved";
        if (write.request.size() < 6) return "no response: the request is too short";
        if (write.request[1] == FC_WRITE_SINGLE_COIL) return "no response: a coil value is 0xFF00 or 0x0000";
        return "no response: the request carries less data than its quantity";
    }
    const TableShape shape = shape_of(reach.table);
    if (shape.name == nullptr || reach.count == 0) return nullptr;
    uint32_t beyond = 0;
    for (uint32_t i = 0; i < reach.count; ++i)
        if ((reach.first + i) % 65536 >= shape.size) ++beyond;
    if (beyond == 0) return nullptr;
    return std::to_string(beyond) + " of the " + std::to_string(reach.count) +
           " addresses lie beyond the table and were dropped";
}

} // namespace

json state_write_json(const SimWrite &write) {
    const Reach reach = reach_of(write);
    const TableShape shape = shape_of(reach.table);
    const bool request = !write.request.empty();
    json out = {
        {"n", write.n},
        {"t_ms", std::round(sim_uptime_ms(write.time_ns) * 1000.0) / 1000.0},
        {"clock_ms", write.clock_ms},
        {"port", write.local_port != 0 && write.local_port == tls_service_port() ? "tls" : write.port},
        {"peer", write.peer.empty() ? json(nullptr) : json(write.peer)},
        {"role", write.role.empty() ? json(nullptr) : json(write.role)},
        {"unit", request ? json(write.request[0]) : json(nullptr)},
        {"function", request && write.request.size() >= 2 ? json(write.request[1]) : json(nullptr)},
        {"table", shape.name != nullptr ? json(shape.name) : json(nullptr)},
        {"ref", shape.name != nullptr ? json(uint32_t{shape.first_ref} + reach.first) : json(nullptr)},
        {"address", shape.name != nullptr ? json(reach.first) : json(nullptr)},
        {"count", reach.count},
        {"values", values_of(write)},
        {"result", write.refusal != 0           ? "refused"
                   : !request || write.answered ? "written"
                                                : "ignored"},
        {"reason", reason_of(write, reach)},
    };
    if (is_service(write) && write.request.size() >= SERVICE_HEADER_LENGTH) {
        out["group"] = write.request[3];
        out["command"] = write.request[4];
    }
    return out;
}

bool state_write_touches(const SimWrite &write, uint32_t ref) {
    const Reach reach = reach_of(write);
    const TableShape shape = shape_of(reach.table);
    if (shape.name == nullptr || ref < shape.first_ref || ref >= uint32_t{shape.first_ref} + shape.size)
        return false;
    const uint32_t index = ref - shape.first_ref;
    const uint32_t offset = (index + 65536 - reach.first) % 65536;
    return offset < reach.count;
}
