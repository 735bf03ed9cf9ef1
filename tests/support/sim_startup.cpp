#include "tests/support/sim_startup.h"

#include <charconv>

namespace {

constexpr std::string_view CONTROL_MARK = "control interface http://127.0.0.1:";
constexpr std::string_view MODBUS_MARK = "ioboard-sim: Modbus TCP on port ";

// The port whose digits follow `mark` in `line`, or 0.
uint16_t port_after(std::string_view line, std::string_view mark) {
    const size_t at = line.find(mark);
    if (at == std::string_view::npos) return 0;
    const char *first = line.data() + at + mark.size();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(first, line.data() + line.size(), value);
    if (error != std::errc() || end == first || value > 65535) return 0;
    return static_cast<uint16_t>(value);
}

} // namespace

void sim_startup_take(SimStartup &startup, std::string_view line) {
    if (line == "ioboard-sim: ready") startup.ready = true;
    if (const uint16_t port = port_after(line, CONTROL_MARK)) startup.control_port = port;
    if (const uint16_t port = port_after(line, MODBUS_MARK)) startup.modbus_port = port;
}
