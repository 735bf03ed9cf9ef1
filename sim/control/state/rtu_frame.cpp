// Modbus RTU frames decoded for display.
#include "sim/control/state/rtu_frame.h"

#include "core/crc16.h"

#include <optional>

namespace {

using nlohmann::json;

// The length a frame of this function has in this direction, from its first bytes; none for a
// function whose frames this decoder does not know.
std::optional<size_t> rtu_length(const uint8_t *b, size_t length, bool from_board) {
    if (length < 2) return std::nullopt;
    const uint8_t fn = b[1];
    if (from_board) {
        if ((fn & 0x80) != 0) return 5;
        if (fn >= 1 && fn <= 4) return length >= 3 ? std::optional<size_t>(5 + b[2]) : std::nullopt;
        if (fn == 5 || fn == 6 || fn == 15 || fn == 16) return 8;
        return std::nullopt;
    }
    if (fn >= 1 && fn <= 6) return 8;
    if (fn == 15 || fn == 16) return length >= 7 ? std::optional<size_t>(9 + b[6]) : std::nullopt;
    return std::nullopt;
}

} // namespace

json rtu_frame_json(const uint8_t *b, size_t length, bool from_board) {
    const auto word = [b](size_t at) { return (b[at] << 8) | b[at + 1]; };
    const bool crc_good =
        length >= 4 && length <= UINT16_MAX && crc16_modbus(b, static_cast<uint16_t>(length)) == 0;
    json frame = {{"unit", length > 0 ? json(b[0]) : json(nullptr)},
                  {"function", length > 1 ? json(b[1]) : json(nullptr)},
                  {"address", nullptr},
                  {"count", nullptr},
                  {"value", nullptr},
                  {"byte_count", nullptr},
                  {"exception", nullptr},
                  {"crc_good", crc_good},
                  {"length", length}};
    const std::optional<size_t> whole = rtu_length(b, length, from_board);
    if (!whole || *whole != length) return frame;
    const uint8_t fn = b[1];
    if ((fn & 0x80) != 0) {
        frame["exception"] = b[2];
    } else if (fn == 5 || fn == 6) {
        frame["address"] = word(2);
        frame["value"] = word(4);
    } else if (fn == 15 || fn == 16 || !from_board) {
        frame["address"] = word(2);
        frame["count"] = word(4);
    } else {
        frame["byte_count"] = b[2];
    }
    return frame;
}
