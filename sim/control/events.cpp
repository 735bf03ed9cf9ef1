// GET /api/events, the live stream of the front panel: Server-Sent Events, a state snapshot of the
// board on connect and whenever it changes, made of the models' state as their routes give it
// (state.h) and of what the board publishes in the map.
#include "core/register_table.h"
#include "core/regmap.h"
#include "modbus/tcp_service.h"
#include "platform/board.h"
#include "sim/chips/adc.h"
#include "sim/chips/ade7878.h"
#include "sim/chips/can_nodes.h"
#include "sim/chips/dido.h"
#include "sim/chips/leds.h"
#include "sim/chips/lm75.h"
#include "sim/chips/ssd1306.h"
#include "sim/chips/watchdog.h"
#include "sim/chips/xbee.h"
#include "sim/control/router.h"
#include "sim/control/routes.h"
#include "sim/control/state.h"
#include "sim/lines/can_bus.h"
#include "sim/lines/serial_relay.h"
#include "sim/seam/uptime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

using nlohmann::json;

constexpr auto CHECK_INTERVAL = std::chrono::milliseconds(50);
constexpr auto COMMENT_INTERVAL = std::chrono::seconds(5); // finds a vanished client on a still board
constexpr size_t ZIGBEE_EVENTS_SHOWN = 8;
constexpr size_t LED_CHANGES_ON_CONNECT = 16;

std::atomic<int> open_streams{0};
std::mutex stop_mutex;
std::condition_variable stop_signal;
bool stopping = false; // under stop_mutex

std::string base64_of(const uint8_t *bytes, size_t count) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < count; i += 3) {
        const uint32_t b = static_cast<uint32_t>(bytes[i]) << 16 |
                           (i + 1 < count ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < count ? bytes[i + 2] : 0);
        out += digits[b >> 18 & 63];
        out += digits[b >> 12 & 63];
        out += i + 1 < count ? digits[b >> 6 & 63] : '=';
        out += i + 2 < count ? digits[b & 63] : '=';
    }
    return out;
}

json words_json(uint16_t ref, int count) {
    json out = json::array();
    for (int i = 0; i < count; ++i)
        out.push_back(ref_read(static_cast<uint16_t>(ref + i)));
    return out;
}

json floats_json(uint16_t ref, int count) {
    json out = json::array();
    for (int i = 0; i < count; ++i)
        out.push_back(state_float_json(static_cast<uint16_t>(ref + 2 * i)));
    return out;
}

// What the board publishes, read under the map lock so that pairs and blocks are whole.
json published_json() {
    if (!regmap_is_bound()) return nullptr;
    RegmapLock lock(regmap_mutex());
    json coils = json::array();
    for (int i = 0; i < SIM_DIDO_OUTPUTS; ++i)
        coils.push_back(ref_read(static_cast<uint16_t>(REF_DIGITAL_OUTPUTS + i)));
    json totals = json::array();
    for (int i = 0; i < SIM_DIDO_COUNTERS; ++i)
        totals.push_back(ref_read32(static_cast<uint16_t>(REF_COUNTER_TOTALS + 2 * i), LOW_WORD_FIRST));
    json lines = json::array();
    for (int p = 0; p < 5; ++p)
        lines.push_back(words_json(static_cast<uint16_t>(REF_LINE_COMMAND_BASE + 10 * p), 5));
    return {{"digest", state_map_digest()},
            {"coils", coils},
            {"digital_inputs", words_json(REF_DIGITAL_INPUTS, SIM_DIDO_INPUTS)},
            {"counter_rates", words_json(REF_COUNTER_INCREMENTS, SIM_DIDO_COUNTERS)},
            {"counter_totals", totals},
            {"analog_scaled", words_json(REF_AI_SCALED, SIM_ADC_CHANNELS)},
            {"analog_raw", words_json(REF_AI_RAW, SIM_ADC_CHANNELS)},
            {"temperature", state_float_json(REF_TEMPERATURE)},
            {"clock", words_json(REF_CLOCK_FIELDS, 7)},
            {"meter", floats_json(REF_METER_VALUES, 15)},
            {"zigbee_state", ref_read(REF_ZIGBEE_STATE)},
            {"line_settings", lines},
            {"can_node1", words_json(REF_CAN_NODE1_INPUTS, 4)},
            {"can_node2", words_json(REF_CAN_NODE2_INPUTS, 4)},
            {"can_node3", words_json(REF_CAN_NODE3_INPUTS, 8)}};
}

// The panel as a person sees it, one bit per pixel (rows from the top, most significant bit on the
// left), with the brightness of its lit pixels.
json oled_json() {
    const SimOledState s = sim_ssd1306_state();
    const SimOledPicture picture = sim_ssd1306_picture(s);
    uint8_t bits[SIM_OLED_COLUMNS * SIM_OLED_ROWS / 8] = {};
    uint8_t level = 0;
    for (size_t i = 0; i < picture.size(); ++i) {
        if (picture[i] == 0) continue;
        level = picture[i];
        bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | 0x80 >> (i % 8));
    }
    return {{"display_on", s.display_on},
            {"inverse", s.inverse},
            {"contrast", s.contrast},
            {"in_reset", s.in_reset},
            {"width", SIM_OLED_COLUMNS},
            {"height", SIM_OLED_ROWS},
            {"level", level},
            {"bits", base64_of(bits, sizeof bits)}};
}

json can_json() {
    json nodes = json::array();
    for (uint8_t node = SIM_CAN_FIRST_NODE; node <= SIM_CAN_LAST_NODE; ++node) {
        SimCanNodeState s;
        if (sim_can_node_get(node, s)) nodes.push_back(state_can_node_json(node, s));
    }
    const SimCanBusStats bus = sim_can_bus_stats();
    return {{"members", bus.members}, {"frames", bus.frames}, {"nodes", nodes}};
}

// Each line's settings and the bytes relayed each way.
json serial_json() {
    json lines = json::array();
    for (int i = 0; i < SIM_SERIAL_LINES; ++i) {
        const SimSerialStatus s = sim_serial_status(i);
        lines.push_back({{"name", sim_serial_lines[i].name},
                         {"settings", state_serial_settings_json(s)},
                         {"to_board", s.to_board.bytes},
                         {"from_board", s.from_board.bytes}});
    }
    return lines;
}

// The watchdog with the time of its latest keep-alive.
json watchdog_json() {
    const SimWatchdogState s = sim_watchdog_state();
    json body = state_watchdog_json(s);
    body["last_ms"] = s.keepalive_times.recent.empty() ? json(nullptr)
                                                       : json(sim_uptime_ms(s.keepalive_times.recent.back()));
    return body;
}

// The state of the board and its plant, without the time stamp and the traffic.
json state_json() {
    struct timespec board_now;
    board_time(&board_now);
    const ControlLogQuery latest_events = {.limit = ZIGBEE_EVENTS_SHOWN};
    return {{"running", regmap_is_bound()},
            {"leds", state_leds_json()},
            {"dido", state_dido_json(sim_dido_state())},
            {"adc", state_adc_json(sim_adc_state())},
            {"mains", state_mains_json(sim_ade7878_mains())},
            {"temperature", state_temperature_json(sim_lm75_state())},
            {"clock", state_clock_json(board_now)["board_time"]},
            {"oled", oled_json()},
            {"can", can_json()},
            {"zigbee", state_zigbee_json(sim_xbee_state(), latest_events)},
            {"serial", serial_json()},
            {"watchdog", watchdog_json()},
            {"modbus_tcp", tcp_service_counters().open},
            {"published", published_json()}};
}

// What one stream has sent so far: the last state, and where its traffic records stand.
struct StreamCursor {
    std::string state;
    uint64_t led_next = 0;
    uint64_t serial_last[SIM_SERIAL_LINES] = {};
    bool first = true;
};

// The traffic since the cursor: LED writes and serial pieces (on connect, the latest few).
json traffic_json(StreamCursor &cursor) {
    json leds = json::array();
    uint64_t next = 0;
    const std::vector<SimLedChange> changes = sim_led_history_since(cursor.led_next, &next);
    const size_t first =
        cursor.first && changes.size() > LED_CHANGES_ON_CONNECT ? changes.size() - LED_CHANGES_ON_CONNECT : 0;
    for (size_t i = first; i < changes.size(); ++i)
        leds.push_back({{"t_ms", sim_uptime_ms(changes[i].time_ns)},
                        {"led", changes[i].led},
                        {"value", changes[i].value}});
    cursor.led_next = next;
    json pieces = json::array();
    SimSerialPiece kept[SIM_SERIAL_PIECES];
    for (int line = 0; line < SIM_SERIAL_LINES; ++line) {
        uint64_t last = 0;
        const size_t n = sim_serial_pieces(line, cursor.serial_last[line], kept, SIM_SERIAL_PIECES, &last);
        for (size_t i = 0; i < n; ++i)
            pieces.push_back({{"line", line},
                              {"t_ms", sim_uptime_ms(kept[i].time_ns)},
                              {"from_board", kept[i].from_board},
                              {"hex", http_hex(kept[i].bytes, kept[i].length)}});
        cursor.serial_last[line] = last;
    }
    cursor.first = false;
    return {{"leds", leds}, {"serial", pieces}};
}

// The state as text, built at most once per check interval whatever the number of streams, so
// that open pages cost the board's models no more than one does.
std::string shared_state() {
    static std::mutex mutex;
    static std::string text;
    static auto built = std::chrono::steady_clock::time_point();
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (text.empty() || now - built >= CHECK_INTERVAL * 4 / 5) {
        text = state_json().dump();
        built = now;
    }
    return text;
}

// The next event for a stream, or "" when nothing changed: the state with the time and the
// stream's new traffic added to it.
std::string next_event(StreamCursor &cursor) {
    std::string text = shared_state();
    const json traffic = traffic_json(cursor);
    if (text == cursor.state && traffic["leds"].empty() && traffic["serial"].empty()) return "";
    cursor.state = text;
    text.pop_back(); // the state's closing brace
    return "event: state\ndata: " + text + ",\"t_ms\":" + json(sim_uptime_ms(sim_now_ns())).dump() +
           ",\"traffic\":" + traffic.dump() + "}\n\n";
}

// Waits up to `interval` for the stop; true once the sim stops.
bool wait_stop(std::chrono::milliseconds interval) {
    std::unique_lock lock(stop_mutex);
    return stop_signal.wait_for(lock, interval, [] { return stopping; });
}

// The stream's state between its events: what it sent, and when it last wrote.
struct Stream {
    StreamCursor cursor;
    std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
};

// One step of a stream: waits for the next check (none before the first event), then appends the
// event, or a comment when the board has been still a while. Ends the stream at the stop.
bool stream_step(Stream &stream, std::string &out) {
    if (wait_stop(stream.cursor.first ? std::chrono::milliseconds(0) : CHECK_INTERVAL)) return false;
    std::string event = next_event(stream.cursor);
    const auto now = std::chrono::steady_clock::now();
    if (event.empty() && now - stream.last_write >= COMMENT_INTERVAL) event = ": still here\n\n";
    if (event.empty()) return true;
    out += event;
    stream.last_write = now;
    return true;
}

void get_events(const HttpRequest &, HttpResponse &res) {
    if (open_streams.fetch_add(1) >= EVENTS_MAX_STREAMS) {
        --open_streams;
        return http_error(res, 503,
                          "at most " + std::to_string(EVENTS_MAX_STREAMS) + " event streams at once");
    }
    http_set_header(res, "Cache-Control", "no-store");
    res.content_type = "text/event-stream";
    auto stream = std::make_shared<Stream>();
    res.stream = [stream](std::string &out) { return stream_step(*stream, out); };
    res.stream_done = [] { --open_streams; };
}

} // namespace

void events_stop() {
    std::lock_guard lock(stop_mutex);
    stopping = true;
    stop_signal.notify_all();
}

void routes_events() {
    router_add("GET", "/api/events", get_events);
}
