// The models' state as JSON, shared by the routes and the event stream.
#include "sim/control/state/state.h"

#include "core/regmap.h"
#include "platform/board.h"
#include "sim/bus/leds.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/uptime.h"
#include "sim/wiring.h"

#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using nlohmann::json;

json adc_channels(const SimAdcState &s) {
    json channels = json::array();
    for (size_t c = 0; c < SIM_ADC_CHANNELS; ++c)
        channels.push_back({{"channel", c + 1},
                            {"count", s.counts[c]},
                            {"milliamps", s.milliamps[c]},
                            {"gain_error_percent", s.errors[c].gain_percent},
                            {"offset_error_millivolts", s.errors[c].offset_millivolts},
                            {"conversions", s.conversions[c]}});
    return channels;
}

const char *zigbee_event_name(SimXbeeEvent::Kind kind) {
    switch (kind) {
    case SimXbeeEvent::FRAME:
        return "frame";
    case SimXbeeEvent::BAD_FRAME:
        return "bad_frame";
    case SimXbeeEvent::COMMAND:
        return "command";
    case SimXbeeEvent::DATA:
        return "data";
    case SimXbeeEvent::SENT:
        return "sent";
    case SimXbeeEvent::COMMAND_MODE:
        return "command_mode";
    case SimXbeeEvent::RESET:
        return "reset";
    }
    return "?";
}

bool is_text(const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes)
        if ((b < 0x20 || b > 0x7E) && b != '\r') return false;
    return true;
}

// What each kind's count in "injected" counts, in the order of SimSerialFaultKind.
constexpr const char *INJECTED_NAMES[SIM_FAULT_KINDS] = {
    "drop_replies", "corrupt_replies", "delayed_replies", "split_replies", "noise_bytes", "corrupt_requests",
};
json zigbee_parameters_json(const SimXbeeParameters &p) {
    json out = json::object();
    for (const SimXbeeParameter &parameter : SIM_XBEE_PARAMETERS)
        out[state_zigbee_parameter_key(parameter)] = p.*parameter.field;
    return out;
}

} // namespace

json state_clock_json(const struct timespec &board_now) {
    // The board keeps local time in the sim's TZ, as its clock registers show it.
    struct tm local, utc;
    localtime_r(&board_now.tv_sec, &local);
    gmtime_r(&board_now.tv_sec, &utc);
    // A zone's offset is within a day; the text is "+hh:mm" or "-hh:mm".
    const int offset_min = static_cast<int>(local.tm_gmtoff / 60 % (24 * 60));
    const int offset_abs = offset_min < 0 ? -offset_min : offset_min;
    char zone[16];
    snprintf(zone, sizeof zone, "%c%02d:%02d", offset_min < 0 ? '-' : '+', offset_abs / 60, offset_abs % 60);
    char local_text[40], utc_text[32];
    strftime(local_text, sizeof local_text, "%Y-%m-%dT%H:%M:%S", &local);
    strftime(utc_text, sizeof utc_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return {{"board_time", std::string(local_text) + zone},
            {"utc_offset", zone},
            {"utc", utc_text},
            {"unix", board_now.tv_sec},
            {"offset_s", static_cast<double>(sim_clock_offset_ns()) / 1e9}};
}

json state_float_json(uint16_t ref) {
    const float value = std::bit_cast<float>(ref_read32(ref, LOW_WORD_FIRST));
    return std::isfinite(value) ? json(value) : json(nullptr);
}

json state_watchdog_json(const SimWatchdogState &s) {
    return {{"open", s.open}, {"keepalives", s.keepalives}, {"timeout_s", s.timeout_s}, {"bites", s.bites}};
}

json state_leds_json() {
    return {
        {"red", sim_led_value("red")}, {"green", sim_led_value("green")}, {"blue", sim_led_value("blue")}};
}

json state_temperature_json(const SimTemperatureState &s) {
    return {{"celsius", s.celsius},
            {"answering", s.answering},
            {"configuration", {s.configuration[0], s.configuration[1]}}};
}

json state_spi_device_json(const char *path) {
    const SimSpiSettings s = sim_spidev_settings(path);
    return {{"path", path},
            {"mode", s.mode},
            {"bits_per_word", s.bits_per_word},
            {"max_speed_hz", s.max_speed_hz}};
}

json state_faults_json(const SimFaultLog &faults) {
    return {{"total", faults.total}, {"recent", faults.recent}};
}

json state_adc_json(const SimAdcState &s) {
    return {{"channels", adc_channels(s)},
            {"failing", s.failing},
            {"device", state_spi_device_json(SIM_ADC_PATH)}};
}

json state_mains_json(const SimMains &mains) {
    json phases = json::object();
    for (size_t k = 0; k < 3; ++k) {
        const SimMainsPhase &p = mains.phases[k];
        const SimPhasePower power = sim_mains_power(p);
        phases[STATE_PHASE_NAMES[k]] = {{"voltage", p.voltage},
                                        {"current", p.current},
                                        {"voltage_angle", p.voltage_angle},
                                        {"current_angle", p.current_angle},
                                        // kW, kvar and kVA, as the map publishes them
                                        {"active_power", power.active / 1000},
                                        {"reactive_power", power.reactive / 1000},
                                        {"apparent_power", power.apparent / 1000},
                                        {"power_factor", power.power_factor}};
    }
    return {{"frequency", mains.frequency}, {"phases", phases}};
}

json state_dido_level_json(const SimDidoLine &line) {
    return line.driven ? json(line.level) : json(nullptr);
}

json state_dido_json(const SimDidoState &s) {
    json outputs = json::array(), lines = json::object();
    for (const SimDidoLine &line : s.outputs)
        outputs.push_back(state_dido_level_json(line));
    for (size_t i = 0; i < SIM_DIDO_CONTROLS; ++i)
        lines[SIM_DIDO_CONTROL_NAMES[i]] = state_dido_level_json(s.controls[i]);
    return {
        {"open_files", s.open_files}, {"opens", s.opens},   {"requests", s.requests}, {"inputs", s.inputs},
        {"counters", s.counters},     {"outputs", outputs}, {"lines", lines}};
}

json state_bytes_json(const uint8_t *bytes, size_t count) {
    json out = json::array();
    for (size_t i = 0; i < count; ++i)
        out.push_back(bytes[i]);
    return out;
}

json state_can_node_json(uint8_t node, const SimCanNodeState &s) {
    json body = {{"node", node},
                 {"silent", s.silent},
                 {"delay_ms", s.delay_ms},
                 {"bad_crc", s.bad_crc},
                 {"requests", s.requests},
                 {"responses", s.responses},
                 {"errors", s.errors},
                 {"last_error", s.last_error},
                 {"last_request", state_bytes_json(s.last_request, s.last_request_length)}};
    for (size_t t = 0; t < SIM_CAN_TABLES; ++t)
        body[STATE_CAN_TABLE_NAMES[t]] =
            json(std::vector<uint16_t>(s.tables[t], s.tables[t] + SIM_CAN_POINTS));
    return body;
}

json state_serial_settings_json(const SimSerialStatus &s) {
    if (!s.attributes_ok) return nullptr;
    const struct termios &t = s.attributes;
    static constexpr const char *PARITY[] = {"none", "even", "odd"};
    return {{"speed", s.bit_rate},
            {"data_bits", s.board.data_bits},
            {"parity", PARITY[s.board.parity <= SIM_UART_PARITY_ODD ? s.board.parity : 0]},
            {"stop_bits", s.board.stop_bits},
            {"crtscts", (t.c_cflag & CRTSCTS) != 0},
            {"inpck", (t.c_iflag & INPCK) != 0},
            {"icanon", (t.c_lflag & ICANON) != 0},
            {"echo", (t.c_lflag & ECHO) != 0},
            {"isig", (t.c_lflag & ISIG) != 0},
            {"opost", (t.c_oflag & OPOST) != 0},
            {"vmin", t.c_cc[VMIN]},
            {"vtime", t.c_cc[VTIME]},
            {"char_us", static_cast<double>(s.char_ns) / 1000.0}};
}

json state_serial_ends_json(const SimSerialStatus &s, bool has_terminal) {
    if (!s.running)
        return {{"master", nullptr}, {"board", nullptr}, {"mismatch", false}, {"line_check", nullptr}};
    const std::string board = sim_uart_text(s.board);
    const std::string master = s.master_known ? sim_uart_text(s.master) : "";
    const char *UNKNOWN = "master settings unknown";
    return {{"master", s.master_known ? json(master) : json(nullptr)},
            {"board", board},
            {"mismatch", s.mismatch},
            {"line_check", !has_terminal     ? json(nullptr)
                           : !s.master_known ? json(UNKNOWN)
                           : s.mismatch      ? json("master " + master + " against board " + board +
                                                    ": each end receives garbled bytes or none")
                                             : json("master and board both at " + board)}};
}

const char *state_serial_terminal_name(const SimSerialLineInfo &info) {
    const char *slash = std::strrchr(info.terminal, '/');
    return slash ? slash + 1 : info.terminal;
}

json state_serial_faults_json(int line) {
    const SimSerialFaultStatus s = sim_serial_faults(line);
    const SimSerialFaults &f = s.faults;
    json armed = json::object(), injected = json::object(), kinds = json::array();
    for (int k = 0; k < SIM_FAULT_KINDS; ++k) {
        armed[SIM_SERIAL_FAULT_NAMES[k]] = f.armed[k];
        injected[INJECTED_NAMES[k]] = s.injected[k];
        if (f.random_kinds & (1u << k)) kinds.push_back(SIM_SERIAL_FAULT_NAMES[k]);
    }
    armed["split_gap_chars"] = f.split_gap_chars;
    armed["random"] =
        f.random ? json{{"probability", f.probability}, {"seed", f.seed}, {"kinds", kinds}} : json(nullptr);
    return {{"line", state_serial_terminal_name(sim_serial_lines[line])},
            {"armed", armed},
            {"injected", injected},
            {"frames", {{"requests", s.requests}, {"replies", s.replies}}}};
}

std::string state_zigbee_parameter_key(const SimXbeeParameter &parameter) {
    return {static_cast<char>(std::tolower(parameter.name[0])),
            static_cast<char>(std::tolower(parameter.name[1]))};
}

json state_zigbee_settings_json(const SimXbeeState &s) {
    return {{"reply", sim_xbee_reply_name(s.settings.reply)},
            {"reply_delay_ms", s.settings.reply_delay_ms},
            {"split_gap_ms", s.settings.split_gap_ms},
            {"parameters", zigbee_parameters_json(s.active)},
            {"stored", zigbee_parameters_json(s.stored)},
            {"command_mode", s.command_mode},
            {"in_reset", s.in_reset},
            {"resets", s.resets},
            {"bytes_received", s.bytes_received},
            {"bytes_sent", s.bytes_sent}};
}

json state_zigbee_json(const SimXbeeState &s, const ControlLogQuery &events) {
    json selected = json::array();
    control_log_select(
        s.events, events, [](size_t, const SimXbeeEvent &e) { return e.n; },
        [&](uint64_t n, const SimXbeeEvent &e) {
            json event = {{"n", n},
                          {"t_ms", sim_uptime_ms(e.time_ns)},
                          {"event", zigbee_event_name(e.kind)},
                          {"hex", http_hex(e.bytes.data(), e.bytes.size())}};
            if (is_text(e.bytes)) event["text"] = std::string(e.bytes.begin(), e.bytes.end());
            selected.push_back(std::move(event));
        });
    json body = state_zigbee_settings_json(s);
    body["events"] = selected;
    return body;
}

uint32_t state_map_digest() {
    return state_map_digest(0, 0);
}

uint32_t state_map_digest(uint16_t skip_first, size_t skip_count) {
    // The tables lie one after another from the coils on; the holding registers end the map.
    const size_t words = FRAM_HOLDING_OFFSET / 2 + HOLDING_COUNT;
    uint16_t *const base = regmap.coils;
    const uint16_t *const skipped =
        skip_count ? regmap.input_registers + (skip_first - REF_INPUT_FIRST) : nullptr;
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < words; ++i) {
        if (skipped && base + i >= skipped && base + i < skipped + skip_count) continue;
        hash = (hash ^ std::atomic_ref<uint16_t>(base[i]).load(std::memory_order_relaxed)) * 16777619u;
    }
    return hash;
}
