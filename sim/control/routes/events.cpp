// GET /api/events, the live stream of the front panel: Server-Sent Events, a "state" snapshot of
// the board on connect, then a "change" event with just what changed, made of the models' state as
// their routes give it (state.h) and of what the board publishes in the map.
#include "core/register_table.h"
#include "core/regmap.h"
#include "modbus/tcp_service.h"
#include "platform/board.h"
#include "sim/bus/leds.h"
#include "sim/chips/adc.h"
#include "sim/chips/ade7878.h"
#include "sim/chips/dido.h"
#include "sim/chips/lm75.h"
#include "sim/chips/ssd1306.h"
#include "sim/chips/watchdog.h"
#include "sim/control/http/http_server.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"
#include "sim/control/state/rtu_frame.h"
#include "sim/control/state/state.h"
#include "sim/control/state/writes.h"
#include "sim/expansion/can_nodes.h"
#include "sim/lines/serial_relay.h"
#include "sim/lines/serial_tap.h"
#include "sim/modules/xbee.h"
#include "sim/runtime/board_clock.h"
#include "sim/runtime/uptime.h"
#include "sim/runtime/write_log.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

using nlohmann::json;

constexpr auto CHECK_INTERVAL = std::chrono::milliseconds(50);
constexpr auto SLOW_INTERVAL = std::chrono::seconds(1);    // counters and traffic
constexpr auto COMMENT_INTERVAL = std::chrono::seconds(5); // finds a vanished client on a still board
constexpr size_t ZIGBEE_EVENTS_SHOWN = 8;
constexpr size_t LED_CHANGES_ON_CONNECT = 16;
// Serial frames per line and event, the newest of them.
constexpr size_t SERIAL_FRAMES_SHOWN = 64;
constexpr int CLOCK_FIELDS = 7; // 30101..30107, in the snapshot by themselves, out of its digest
constexpr size_t WRITE_EVENTS_PER_CHECK = 64; // a master writing faster is followed a check later

constexpr const char *EVENTS_GROUP = "events";
// Streams not yet ended: beyond the cap by those cut to make room that are still ending.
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
    return {{"digest", state_map_digest(REF_CLOCK_FIELDS, CLOCK_FIELDS)},
            {"coils", coils},
            {"digital_inputs", words_json(REF_DIGITAL_INPUTS, SIM_DIDO_INPUTS)},
            {"counter_rates", words_json(REF_COUNTER_INCREMENTS, SIM_DIDO_COUNTERS)},
            {"counter_totals", totals},
            {"analog_scaled", words_json(REF_AI_SCALED, SIM_ADC_CHANNELS)},
            {"analog_raw", words_json(REF_AI_RAW, SIM_ADC_CHANNELS)},
            {"temperature", state_float_json(REF_TEMPERATURE)},
            {"clock", words_json(REF_CLOCK_FIELDS, CLOCK_FIELDS)},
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
        if (!sim_can_node_get(node, s)) continue;
        json shown = state_can_node_json(node, s);
        shown.erase("last_request");
        nodes.push_back(std::move(shown));
    }
    return {{"nodes", nodes}};
}

// Each line's settings, the bytes relayed each way and the faults armed and injected.
json serial_json() {
    json lines = json::array();
    for (int i = 0; i < SIM_SERIAL_LINES; ++i) {
        const SimSerialStatus s = sim_serial_status(i);
        lines.push_back(
            {{"name", sim_serial_lines[i].name},
             {"settings", state_serial_settings_json(s)},
             {"to_board", s.to_board.bytes},
             {"from_board", s.from_board.bytes},
             {"faults", sim_serial_lines[i].terminal ? state_serial_faults_json(i) : json(nullptr)}});
        lines.back().update(state_serial_ends_json(s, sim_serial_lines[i].terminal != nullptr));
    }
    return lines;
}

// The watchdog with the time of its latest keep-alive.
json watchdog_json() {
    const SimWatchdogState s = sim_watchdog_state();
    json body = state_watchdog_json(s);
    body["last_ms"] = s.keepalive_times.recent.empty()
                          ? json(nullptr)
                          : json(std::round(sim_uptime_ms(s.keepalive_times.recent.back())));
    return body;
}

// The board's offset from UTC in seconds: the time zone of its own clock registers.
long utc_offset_s(const struct timespec &board_now) {
    struct tm local;
    localtime_r(&board_now.tv_sec, &local);
    return local.tm_gmtoff;
}

// The state of the board and its plant as the panel's cards show it, without the time stamp and
// the traffic. Members no card shows (conversion counters, open counts, the last CAN request) stay
// out, so that they make no event.
json state_json() {
    struct timespec board_now;
    board_time(&board_now);
    json adc = state_adc_json(sim_adc_state());
    adc.erase("device");
    for (json &channel : adc["channels"])
        channel.erase("conversions");
    json dido = state_dido_json(sim_dido_state());
    for (const char *unseen : {"open_files", "opens", "requests", "lines"})
        dido.erase(unseen);
    json zigbee = state_zigbee_settings_json(sim_xbee_state());
    json published = published_json();
    return {{"running", regmap_is_bound()},
            {"leds", state_leds_json()},
            {"dido", dido},
            {"adc", adc},
            {"mains", state_mains_json(sim_ade7878_mains())},
            {"temperature", state_temperature_json(sim_lm75_state())},
            {"clock", state_clock_json(board_now)["board_time"]},
            {"speed", static_cast<double>(sim_clock_speed_milli()) / SIM_CLOCK_MILLI},
            {"utc_offset_s", utc_offset_s(board_now)},
            {"oled", oled_json()},
            {"can", can_json()},
            {"zigbee", zigbee},
            {"serial", serial_json()},
            {"watchdog", watchdog_json()},
            {"modbus_tcp", tcp_service_counters().open},
            {"published", published}};
}

// Members that count what goes by on an idle board (polls, keep-alives, bytes relayed): sent at
// most once per SLOW_INTERVAL rather than at every check. "*" stands for each element of an array.
constexpr const char *SLOW_MEMBERS[][5] = {
    {"can", "nodes", "*", "requests"}, {"can", "nodes", "*", "responses"},
    {"can", "nodes", "*", "errors"},   {"serial", "*", "to_board"},
    {"serial", "*", "from_board"},     {"serial", "*", "faults", "frames"},
    {"zigbee", "bytes_received"},      {"zigbee", "bytes_sent"},
    {"watchdog", "keepalives"},        {"watchdog", "last_ms"},
};

// Moves the member at `path` (ending at a null entry) from `from` into the same place of `to`.
void move_member(json &from, json &to, const char *const *path, size_t depth) {
    if (depth == std::size(SLOW_MEMBERS[0]) || path[depth] == nullptr) return;
    const std::string key = path[depth];
    const bool last = depth + 1 == std::size(SLOW_MEMBERS[0]) || path[depth + 1] == nullptr;
    if (key == "*") {
        if (!from.is_array()) return;
        if (!to.is_array()) to = json::array();
        while (to.size() < from.size())
            to.push_back(json::object());
        for (size_t i = 0; i < from.size(); ++i)
            move_member(from[i], to[i], path, depth + 1);
        return;
    }
    if (!from.is_object() || !from.contains(key)) return;
    if (!to.is_object()) to = json::object();
    if (last) {
        to[key] = std::move(from[key]);
        from.erase(key);
    } else {
        move_member(from[key], to[key], path, depth + 1);
    }
}

// The snapshot in two parts: the slow members, and the rest.
struct SplitState {
    json fast;
    json slow = json::object();
};

SplitState split_state(json state) {
    SplitState out{std::move(state)};
    for (const auto &path : SLOW_MEMBERS)
        move_member(out.fast, out.slow, path, 0);
    return out;
}

// What changed from `before` to `after`, as the panel applies it: objects with the same members
// member by member, arrays of the same length element by element (an object keyed by index), any
// other value whole. False when nothing changed.
bool diff_json(const json &before, const json &after, json &patch) {
    if (before.is_object() && after.is_object() && before.size() == after.size()) {
        json changed = json::object();
        for (auto it = after.begin(); it != after.end(); ++it) {
            const auto old = before.find(it.key());
            if (old == before.end()) {
                patch = after;
                return true;
            }
            json member;
            if (diff_json(*old, it.value(), member)) changed[it.key()] = std::move(member);
        }
        if (changed.empty()) return false;
        patch = std::move(changed);
        return true;
    }
    if (before.is_array() && after.is_array() && before.size() == after.size()) {
        json changed = json::object();
        for (size_t i = 0; i < after.size(); ++i) {
            json element;
            if (diff_json(before[i], after[i], element)) changed[std::to_string(i)] = std::move(element);
        }
        if (changed.empty()) return false;
        patch = std::move(changed);
        return true;
    }
    if (before == after) return false;
    patch = after;
    return true;
}

// Puts `patch` into `into`: objects member by member, arrays of the same length element by element
// (the slow members into the rest of the snapshot, or two patches of the same state together).
void merge_patch(json &into, json patch) {
    if (into.is_object() && patch.is_object()) {
        for (auto it = patch.begin(); it != patch.end(); ++it)
            merge_patch(into[it.key()], std::move(it.value()));
    } else if (into.is_array() && patch.is_array() && into.size() == patch.size()) {
        for (size_t i = 0; i < patch.size(); ++i)
            merge_patch(into[i], std::move(patch[i]));
    } else {
        into = std::move(patch);
    }
}

// What one stream has sent so far: the state as the page holds it, and where its traffic records
// stand.
struct StreamCursor {
    SplitState sent;
    std::chrono::steady_clock::time_point slow_sent;
    uint64_t led_next = 0;
    uint64_t serial_last[SIM_SERIAL_LINES] = {};
    uint64_t zigbee_next = 0;
    uint64_t write_next = 0; // the write log's next record for this stream
    bool first = true;
};

// Milliseconds of the sim's uptime clock to the microsecond, as short as JSON writes them.
json milliseconds_json(double ms) {
    return std::round(ms * 1000.0) / 1000.0;
}

// The LED writes since the cursor (on connect, the latest few), each [t_ms, led, value].
json led_traffic_json(StreamCursor &cursor) {
    json leds = json::array();
    uint64_t next = 0;
    const std::vector<SimLedChange> changes = sim_led_history_since(cursor.led_next, &next);
    const size_t first =
        cursor.first && changes.size() > LED_CHANGES_ON_CONNECT ? changes.size() - LED_CHANGES_ON_CONNECT : 0;
    for (size_t i = first; i < changes.size(); ++i)
        leds.push_back(json::array(
            {milliseconds_json(sim_uptime_ms(changes[i].time_ns)), changes[i].led, changes[i].value}));
    cursor.led_next = next;
    return leds;
}

// The serial frames cut since the cursor, each as the monitors show it: line, t_ms (its first
// byte's start), from_board, hex (bytes apart), note (faults injected, or null) and its Modbus RTU
// fields (rtu_frame_json), at most SERIAL_FRAMES_SHOWN a line. The Zigbee line's frames come as the
// radio module's events instead, which carry the same bytes.
json serial_traffic_json(StreamCursor &cursor) {
    json frames = json::array();
    for (int line = 0; line < SIM_SERIAL_LINES; ++line) {
        if (line == SIM_SERIAL_ZIGBEE) continue;
        uint64_t last = 0;
        const std::vector<SimSerialFrame> cuts = sim_serial_frames(line, cursor.serial_last[line], &last);
        const size_t skipped = cuts.size() > SERIAL_FRAMES_SHOWN ? cuts.size() - SERIAL_FRAMES_SHOWN : 0;
        for (auto cut_at = cuts.begin() + static_cast<long>(skipped); cut_at != cuts.end(); ++cut_at) {
            const SimSerialFrame &cut = *cut_at;
            json frame = rtu_frame_json(cut.bytes.data(), cut.bytes.size(), cut.from_board);
            frame["line"] = line;
            frame["t_ms"] = milliseconds_json(sim_uptime_ms(cut.start_ns));
            frame["from_board"] = cut.from_board;
            frame["hex"] = http_hex(cut.bytes.data(), cut.bytes.size());
            frame["note"] = cut.note.empty() ? json(nullptr) : json(cut.note);
            frames.push_back(std::move(frame));
        }
        cursor.serial_last[line] = last;
    }
    return frames;
}

// The radio module's events since the cursor (at most the latest few), each [n, t_ms, event, hex].
json zigbee_traffic_json(StreamCursor &cursor) {
    const ControlLogQuery query = {.since = cursor.zigbee_next, .limit = ZIGBEE_EVENTS_SHOWN};
    const json body = state_zigbee_json(sim_xbee_state(), query);
    json events = json::array();
    for (const json &e : body["events"]) {
        std::string hex = e["hex"];
        std::erase(hex, ' ');
        events.push_back(json::array({e["n"], milliseconds_json(e["t_ms"].get<double>()), e["event"], hex}));
        cursor.zigbee_next = e["n"].get<uint64_t>() + 1;
    }
    return events;
}

// The state as built at the latest check, shared by every stream, so that open pages cost the
// board's models no more than one does.
std::shared_ptr<const SplitState> shared_state() {
    static std::mutex mutex;
    static std::shared_ptr<const SplitState> state;
    static auto built = std::chrono::steady_clock::time_point();
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!state || now - built >= CHECK_INTERVAL * 4 / 5) {
        state = std::make_shared<const SplitState>(split_state(state_json()));
        built = now;
    }
    return state;
}

// The event's time: the sim's uptime clock (as the traffic's t_ms) and the board's wall clock in
// milliseconds since 1970 at the same moment, so the page can put wall-clock times on the traffic.
void add_times(json &event) {
    struct timespec board_now;
    board_time(&board_now);
    event["t_ms"] = milliseconds_json(sim_uptime_ms(sim_now_ns()));
    event["clock_ms"] = static_cast<int64_t>(board_now.tv_sec) * 1000 + board_now.tv_nsec / 1'000'000;
}

// The next event for a stream, or "" when nothing it shows changed. The first is the whole state
// ("state"); each later one ("change") carries what changed since the one before, the slow members
// and the serial and radio traffic at most once per SLOW_INTERVAL.
std::string next_event(StreamCursor &cursor) {
    const std::shared_ptr<const SplitState> now = shared_state();
    const auto at = std::chrono::steady_clock::now();
    json event;
    json traffic = {{"leds", led_traffic_json(cursor)}};
    const char *name = "change";
    if (cursor.first) {
        name = "state";
        event = now->fast;
        merge_patch(event, now->slow);
        cursor.sent = *now;
    } else {
        json fast_patch;
        if (diff_json(cursor.sent.fast, now->fast, fast_patch)) {
            event = std::move(fast_patch);
            cursor.sent.fast = now->fast;
        }
    }
    if (cursor.first || at - cursor.slow_sent >= SLOW_INTERVAL) {
        json slow_patch;
        if (!cursor.first && diff_json(cursor.sent.slow, now->slow, slow_patch)) {
            merge_patch(event, std::move(slow_patch));
            cursor.sent.slow = now->slow;
        }
        json serial = serial_traffic_json(cursor);
        json zigbee = zigbee_traffic_json(cursor);
        if (cursor.first || !serial.empty() || !zigbee.empty()) {
            traffic["serial"] = std::move(serial);
            traffic["zigbee"] = std::move(zigbee);
        }
        cursor.slow_sent = at;
    }
    cursor.first = false;
    const bool moved = traffic.size() > 1 || !traffic["leds"].empty();
    if (event.is_null() && !moved) return "";
    if (event.is_null()) event = json::object();
    event["traffic"] = std::move(traffic);
    add_times(event);
    return std::string("event: ") + name + "\ndata: " + http_json_text(event) + "\n\n";
}

// The writes logged since the stream last looked, each a "write" event with the write log's record.
std::string write_events(StreamCursor &cursor) {
    uint64_t next = 0;
    const std::vector<SimWrite> writes =
        sim_write_log_since(cursor.write_next, WRITE_EVENTS_PER_CHECK, &next);
    std::string out;
    for (const SimWrite &write : writes) {
        out += "event: write\ndata: " + http_json_text(state_write_json(write)) + "\n\n";
        cursor.write_next = write.n + 1;
    }
    return out;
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
    std::string event = next_event(stream.cursor) + write_events(stream.cursor);
    const auto now = std::chrono::steady_clock::now();
    if (event.empty() && now - stream.last_write >= COMMENT_INTERVAL) event = ": still here\n\n";
    if (event.empty()) return true;
    out += event;
    stream.last_write = now;
    return true;
}

void get_events(const HttpRequest &req, HttpResponse &res) {
    http_set_header(res, "Cache-Control", "no-store");
    res.content_type = "text/event-stream";
    if (req.head_only) return; // the head alone: no stream, no place taken
    // At the cap, the stream blocked longest on its client (else the oldest) makes room: no set of
    // clients that do not read can keep a page out.
    if (open_streams.fetch_add(1) >= EVENTS_MAX_STREAMS && !http_server_make_room(EVENTS_GROUP)) {
        --open_streams;
        return http_error(res, 503,
                          "at most " + std::to_string(EVENTS_MAX_STREAMS) + " event streams at once");
    }
    auto stream = std::make_shared<Stream>();
    stream->cursor.write_next = sim_write_log_next(); // the writes from now on
    res.stream = [stream](std::string &out) { return stream_step(*stream, out); };
    res.stream_done = [] { --open_streams; };
    res.stream_group = EVENTS_GROUP;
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
