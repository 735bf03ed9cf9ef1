// The XBee radio module model: input decoding (API frames, "+++" with guard times, command lines),
// the AT commands it knows, and a thread that writes its replies when they are due.
#include "sim/modules/xbee.h"

#include "sim/runtime/board_clock.h"
#include "sim/runtime/thread.h"
#include "sim/runtime/uptime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Clock = SimBoardClock; // guard times and replies in board time
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t FRAME_DELIMITER = 0x7E;
constexpr uint8_t ESCAPE = 0x7D;
constexpr uint8_t TYPE_AT_COMMAND = 0x08;
constexpr uint8_t TYPE_AT_RESPONSE = 0x88;
constexpr uint8_t TYPE_MODEM_STATUS = 0x8A;
constexpr uint8_t MODEM_STATUS_HARDWARE_RESET = 0x00;
constexpr uint16_t MAX_FRAME_LENGTH = 256; // longer frames are dropped and the decoder resynchronises
constexpr size_t MAX_LINE = 32;            // command-mode line, "AT" included
constexpr size_t MAX_QUEUED_WRITES = 64;
constexpr size_t MAX_WRITE = 1024; // replies to one input go out in writes of about this size
constexpr size_t MAX_DATA_EVENT = 256;

enum AtStatus : uint8_t { AT_OK = 0, AT_ERROR = 1, AT_INVALID_COMMAND = 2, AT_INVALID_PARAMETER = 3 };

struct AtResult {
    uint8_t status;
    Bytes value; // the answer to a query, high byte first
};

struct Write {
    Clock::time_point due;
    Bytes bytes;
};

enum class Decode : uint8_t { IDLE, LENGTH_HIGH, LENGTH_LOW, BODY };

struct Module {
    std::mutex mutex;      // everything below
    std::mutex send_mutex; // held across each send, so a replaced link is never called again
    std::condition_variable wake;
    SimThread thread{};    // the reply thread
    bool stopping = false; // asks the reply thread to end
    SimXbeeLink link{};
    uint64_t link_generation = 0;
    SimXbeeState state{};
    std::deque<SimXbeeEvent> events;
    uint64_t events_recorded = 0;
    std::deque<Write> queue; // by due time

    // Input: the guard time before and after "+++".
    bool any_input = false;
    Clock::time_point last_input;
    int plus_count = 0;
    Clock::time_point first_plus;
    std::optional<Clock::time_point> guard_end; // "+++" seen: command mode then, if nothing follows
    Clock::time_point command_mode_end;

    // Input: a command-mode line, an API frame, a run of other bytes.
    std::string line;
    bool line_too_long = false;
    Decode decode = Decode::IDLE;
    bool escaped = false;
    uint16_t length = 0;
    Bytes frame;
    Bytes stray;
};

// Lives as long as the process: the reply thread may still wait on it while the process exits.
Module &module() {
    static Module *m = new Module;
    return *m;
}

milliseconds guard_time(const Module &m) {
    return milliseconds(m.state.active.gt);
}

void add_event(Module &m, SimXbeeEvent::Kind kind, Bytes bytes, Clock::time_point now) {
    if (m.events.size() >= SIM_XBEE_MAX_EVENTS) m.events.pop_front();
    // `now` on the model's clock, carried over to the sim's time stamps.
    const int64_t time_ns =
        sim_now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - now).count();
    m.events.push_back({m.events_recorded++, time_ns, kind, std::move(bytes)});
}

void add_event(Module &m, SimXbeeEvent::Kind kind, const char *text, Clock::time_point now) {
    add_event(m, kind, Bytes(text, text + std::strlen(text)), now);
}

void flush_stray(Module &m, Clock::time_point now) {
    if (m.stray.empty()) return;
    add_event(m, SimXbeeEvent::DATA, std::move(m.stray), now);
    m.stray.clear();
}

void add_stray(Module &m, uint8_t b, Clock::time_point now) {
    m.stray.push_back(b);
    if (m.stray.size() >= MAX_DATA_EVENT) flush_stray(m, now);
}

void enqueue(Module &m, Bytes bytes, Clock::time_point due) {
    if (m.queue.size() >= MAX_QUEUED_WRITES) return; // the module's transmit buffer is full
    const auto at = std::upper_bound(m.queue.begin(), m.queue.end(), due,
                                     [](Clock::time_point t, const Write &w) { return t < w.due; });
    m.queue.insert(at, {due, std::move(bytes)});
}

// One write of the module, as the reply settings make it.
void send_later(Module &m, Bytes bytes, Clock::time_point due) {
    const SimXbeeSettings &s = m.state.settings;
    if (bytes.empty() || s.reply == SimXbeeReply::SILENT) return;
    if (s.reply == SimXbeeReply::SPLIT && bytes.size() > 1) {
        const auto half = static_cast<std::ptrdiff_t>((bytes.size() + 1) / 2);
        enqueue(m, Bytes(bytes.begin(), bytes.begin() + half), due);
        enqueue(m, Bytes(bytes.begin() + half, bytes.end()), due + milliseconds(s.split_gap_ms));
    } else {
        enqueue(m, std::move(bytes), due);
    }
    m.wake.notify_one();
}

// An API frame around `body` (frame type first), escaped in API mode 2.
void append_frame(const Module &m, const Bytes &body, Bytes &out) {
    uint8_t sum = 0;
    for (uint8_t b : body)
        sum = static_cast<uint8_t>(sum + b);
    uint8_t checksum = static_cast<uint8_t>(0xFF - sum);
    if (m.state.settings.reply == SimXbeeReply::BAD_CHECKSUM) ++checksum;
    Bytes raw = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    raw.insert(raw.end(), body.begin(), body.end());
    raw.push_back(checksum);
    out.push_back(FRAME_DELIMITER);
    for (uint8_t b : raw) {
        const bool special = b == FRAME_DELIMITER || b == ESCAPE || b == 0x11 || b == 0x13;
        if (m.state.active.ap == 2 && special) {
            out.push_back(ESCAPE);
            out.push_back(b ^ 0x20);
        } else {
            out.push_back(b);
        }
    }
}

void leave_command_mode(Module &m, const char *why, Clock::time_point now) {
    m.state.command_mode = false;
    m.line.clear();
    m.line_too_long = false;
    add_event(m, SimXbeeEvent::COMMAND_MODE, why, now);
}

// The guard time after "+++" and the command-mode timeout.
void run_timers(Module &m, Clock::time_point now) {
    if (m.guard_end && now >= *m.guard_end) {
        m.guard_end.reset();
        m.state.command_mode = true;
        m.command_mode_end = now + milliseconds(m.state.active.ct * 100);
        add_event(m, SimXbeeEvent::COMMAND_MODE, "enter", now);
        send_later(m, {'O', 'K', '\r'}, now);
    }
    if (m.state.command_mode && now >= m.command_mode_end) leave_command_mode(m, "timeout", now);
}

// One AT command, from an API frame or a command-mode line; `value` is absent for a query.
AtResult run_at(Module &m, const char command[2], std::optional<uint32_t> value, Clock::time_point now) {
    const char name[3] = {static_cast<char>(std::toupper(static_cast<unsigned char>(command[0]))),
                          static_cast<char>(std::toupper(static_cast<unsigned char>(command[1]))), '\0'};
    if (m.state.settings.reply == SimXbeeReply::BAD_STATUS) return {AT_ERROR, {}};
    SimXbeeParameters &active = m.state.active;
    for (const SimXbeeParameter &p : SIM_XBEE_PARAMETERS) {
        if (std::strcmp(p.name, name) != 0) continue;
        const uint16_t v = active.*p.field;
        if (!value)
            return {AT_OK, p.width == 1 ? Bytes{static_cast<uint8_t>(v)}
                                        : Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}};
        if (*value < p.low || *value > p.high) return {AT_INVALID_PARAMETER, {}};
        active.*p.field = static_cast<uint16_t>(*value);
        return {AT_OK, {}};
    }
    if (std::strcmp(name, "WR") == 0) {
        m.state.stored = active;
    } else if (std::strcmp(name, "RE") == 0) {
        active = SIM_XBEE_FACTORY;
    } else if (std::strcmp(name, "CN") == 0) {
        if (m.state.command_mode) leave_command_mode(m, "leave", now);
    } else if (std::strcmp(name, "AC") != 0) {
        return {AT_INVALID_COMMAND, {}};
    }
    return {AT_OK, {}};
}

void run_frame(Module &m, const Bytes &frame, Bytes &replies, Clock::time_point now) {
    // frame: delimiter, length (2), type, data..., checksum
    const size_t length = frame.size() - 4;
    if (frame[3] != TYPE_AT_COMMAND || length < 4) return; // other frame types are not modelled
    const uint8_t frame_id = frame[4];
    const char command[2] = {static_cast<char>(frame[5]), static_cast<char>(frame[6])};
    std::optional<uint32_t> value;
    if (length > 4) {
        if (length > 8) { // a parameter wider than 32 bits fits none of the modelled commands
            if (frame_id != 0)
                append_frame(m, {TYPE_AT_RESPONSE, frame_id, frame[5], frame[6], AT_INVALID_PARAMETER},
                             replies);
            return;
        }
        value = 0;
        for (size_t i = 7; i < 3 + length; ++i)
            value = (*value << 8) | frame[i];
    }
    const AtResult result = run_at(m, command, value, now);
    if (frame_id == 0) return; // frame id 0 asks for no response
    Bytes body = {TYPE_AT_RESPONSE, frame_id, frame[5], frame[6], result.status};
    body.insert(body.end(), result.value.begin(), result.value.end());
    append_frame(m, body, replies);
}

// One byte of an API frame; stray bytes between frames are kept as data.
void decode_api(Module &m, uint8_t b, Bytes &replies, Clock::time_point now) {
    if (m.state.active.ap == 2) {
        if (b == FRAME_DELIMITER) { // never escaped: always a new frame
            if (m.decode != Decode::IDLE) add_event(m, SimXbeeEvent::BAD_FRAME, m.frame, now);
            m.decode = Decode::IDLE;
            m.escaped = false;
        } else if (m.decode != Decode::IDLE) {
            if (b == ESCAPE) {
                m.escaped = true;
                return;
            }
            if (m.escaped) b ^= 0x20;
            m.escaped = false;
        }
    }
    switch (m.decode) {
    case Decode::IDLE:
        if (b != FRAME_DELIMITER) {
            add_stray(m, b, now);
            return;
        }
        flush_stray(m, now);
        m.frame = {b};
        m.decode = Decode::LENGTH_HIGH;
        return;
    case Decode::LENGTH_HIGH:
        m.frame.push_back(b);
        m.length = static_cast<uint16_t>(b << 8);
        m.decode = Decode::LENGTH_LOW;
        return;
    case Decode::LENGTH_LOW:
        m.frame.push_back(b);
        m.length = static_cast<uint16_t>(m.length | b);
        if (m.length == 0 || m.length > MAX_FRAME_LENGTH) {
            add_event(m, SimXbeeEvent::BAD_FRAME, m.frame, now);
            m.decode = Decode::IDLE;
        } else {
            m.decode = Decode::BODY;
        }
        return;
    case Decode::BODY:
        m.frame.push_back(b);
        if (m.frame.size() < 4u + m.length) return;
        m.decode = Decode::IDLE;
        uint8_t sum = 0;
        for (size_t i = 3; i < m.frame.size(); ++i)
            sum = static_cast<uint8_t>(sum + m.frame[i]);
        if (sum != 0xFF) {
            add_event(m, SimXbeeEvent::BAD_FRAME, m.frame, now); // the module drops it without a word
            return;
        }
        add_event(m, SimXbeeEvent::FRAME, m.frame, now);
        run_frame(m, m.frame, replies, now);
        return;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

void append_text(Bytes &out, const std::string &text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A command-mode line without its carriage return: "AT", or "AT" + command + optional hex value.
void run_line(Module &m, Bytes &replies, Clock::time_point now) {
    add_event(m, SimXbeeEvent::COMMAND, Bytes(m.line.begin(), m.line.end()), now);
    const std::string line = std::move(m.line);
    const bool too_long = m.line_too_long;
    m.line.clear();
    m.line_too_long = false;
    const bool at = line.size() >= 2 && std::toupper(static_cast<unsigned char>(line[0])) == 'A' &&
                    std::toupper(static_cast<unsigned char>(line[1])) == 'T';
    if (too_long || !at || line.size() == 3) return append_text(replies, "ERROR\r");
    m.command_mode_end = now + milliseconds(m.state.active.ct * 100);
    if (line.size() == 2) {
        if (m.state.settings.reply == SimXbeeReply::BAD_STATUS) return append_text(replies, "ERROR\r");
        return append_text(replies, "OK\r");
    }
    std::optional<uint32_t> value;
    size_t i = 4;
    while (i < line.size() && line[i] == ' ')
        ++i;
    if (i < line.size()) {
        if (line.size() - i > 8) return append_text(replies, "ERROR\r");
        uint32_t v = 0;
        for (; i < line.size(); ++i) {
            const int digit = hex_digit(line[i]);
            if (digit < 0) return append_text(replies, "ERROR\r");
            v = v << 4 | static_cast<uint32_t>(digit);
        }
        value = v;
    }
    const AtResult result = run_at(m, &line[2], value, now);
    if (result.status != AT_OK) return append_text(replies, "ERROR\r");
    if (value || result.value.empty()) return append_text(replies, "OK\r");
    uint32_t v = 0;
    for (uint8_t b : result.value)
        v = v << 8 | b;
    char hex[12];
    std::snprintf(hex, sizeof hex, "%X\r", v);
    append_text(replies, hex);
}

void receive_byte(Module &m, uint8_t b, Bytes &replies, Clock::time_point now) {
    const bool quiet_before = !m.any_input || now - m.last_input >= guard_time(m);
    m.any_input = true;
    m.last_input = now;
    ++m.state.bytes_received;
    m.guard_end.reset(); // anything within the guard time after "+++" cancels it

    if (m.state.command_mode) {
        if (b != '\r') {
            if (m.line.size() < MAX_LINE)
                m.line.push_back(static_cast<char>(b));
            else
                m.line_too_long = true;
            return;
        }
        run_line(m, replies, now);
        return;
    }

    // "+++" counts only between frames, after the guard time of silence, all within the guard time.
    if (b == '+' && m.decode == Decode::IDLE) {
        if (m.plus_count > 0 && now - m.first_plus < guard_time(m)) {
            ++m.plus_count;
        } else if (quiet_before) {
            m.plus_count = 1;
            m.first_plus = now;
        } else {
            m.plus_count = 0;
        }
        if (m.plus_count == 3) {
            m.plus_count = 0;
            m.guard_end = now + guard_time(m);
            m.wake.notify_one();
        }
    } else {
        m.plus_count = 0;
    }

    if (m.state.active.ap == 0)
        add_stray(m, b, now); // transparent mode: radio data
    else
        decode_api(m, b, replies, now);
}

void reset_input(Module &m) {
    m.queue.clear();
    m.state.command_mode = false;
    m.guard_end.reset();
    m.plus_count = 0;
    m.any_input = false;
    m.line.clear();
    m.line_too_long = false;
    m.decode = Decode::IDLE;
    m.escaped = false;
    m.frame.clear();
    m.stray.clear();
}

// Writes each reply when it is due. The link is checked again under the send lock, so that a link
// replaced meanwhile is not called.
void *reply_thread(void *) {
    Module &m = module();
    std::unique_lock lock(m.mutex);
    while (!m.stopping) {
        const auto now = Clock::now();
        run_timers(m, now);
        if (!m.queue.empty() && m.queue.front().due <= now) {
            Write write = std::move(m.queue.front());
            m.queue.pop_front();
            const SimXbeeLink link = m.link;
            const uint64_t generation = m.link_generation;
            lock.unlock();
            {
                std::lock_guard send_lock(m.send_mutex);
                bool deliver;
                {
                    std::lock_guard check(m.mutex);
                    deliver = generation == m.link_generation && !m.state.in_reset && link.send != nullptr;
                    if (deliver) {
                        m.state.bytes_sent += write.bytes.size();
                        add_event(m, SimXbeeEvent::SENT, write.bytes, Clock::now());
                    }
                }
                if (deliver) link.send(link.context, write.bytes.data(), write.bytes.size());
            }
            lock.lock();
            continue;
        }
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        if (!m.queue.empty()) consider(m.queue.front().due);
        if (m.guard_end) consider(*m.guard_end);
        if (m.state.command_mode) consider(m.command_mode_end);
        if (next)
            m.wake.wait_for(lock,
                            std::chrono::nanoseconds(sim_clock_host_ns((*next - Clock::now()).count())));
        else
            m.wake.wait(lock);
    }
    return nullptr;
}

} // namespace

void sim_xbee_install(SimXbeeLink link, SimXbeeParameters stored) {
    Module &m = module();
    std::lock_guard send_lock(m.send_mutex);
    std::lock_guard lock(m.mutex);
    m.link = link;
    ++m.link_generation;
    reset_input(m);
    m.state = {};
    m.state.active = stored;
    m.state.stored = stored;
    m.events.clear();
    m.events_recorded = 0;
    if (!m.thread.running) {
        m.stopping = false;
        sim_thread_start(m.thread, "xbee", reply_thread, nullptr);
    }
    m.wake.notify_one();
}

void sim_xbee_stop() {
    Module &m = module();
    {
        std::lock_guard lock(m.mutex);
        if (!m.thread.running) return;
        m.stopping = true;
        m.wake.notify_one();
    }
    // Installs and stops come from one thread, so the record of the thread is not raced.
    sim_thread_join(m.thread);
}

void sim_xbee_receive(const uint8_t *bytes, size_t count) {
    Module &m = module();
    std::lock_guard lock(m.mutex);
    const auto now = Clock::now();
    run_timers(m, now);
    if (m.state.in_reset) return;
    const auto due = now + milliseconds(m.state.settings.reply_delay_ms);
    Bytes replies;
    for (size_t i = 0; i < count; ++i) {
        receive_byte(m, bytes[i], replies, now);
        if (replies.size() >= MAX_WRITE) {
            send_later(m, std::move(replies), due);
            replies.clear();
        }
    }
    flush_stray(m, now);
    send_later(m, std::move(replies), due);
}

void sim_xbee_reset_line(bool level) {
    Module &m = module();
    std::lock_guard lock(m.mutex);
    const auto now = Clock::now();
    if (!level) {
        if (m.state.in_reset) return;
        m.state.in_reset = true;
        reset_input(m);
        m.state.active = m.state.stored;
        return;
    }
    if (!m.state.in_reset) return;
    m.state.in_reset = false;
    ++m.state.resets;
    add_event(m, SimXbeeEvent::RESET, "", now);
    if (m.state.active.ap != 0) {
        Bytes status;
        append_frame(m, {TYPE_MODEM_STATUS, MODEM_STATUS_HARDWARE_RESET}, status);
        send_later(m, std::move(status), now + milliseconds(m.state.settings.reply_delay_ms));
    }
}

void sim_xbee_reset() {
    sim_xbee_reset_line(false);
    sim_xbee_reset_line(true);
}

void sim_xbee_configure(const SimXbeeSettings &settings) {
    Module &m = module();
    std::lock_guard lock(m.mutex);
    m.state.settings = settings;
}

void sim_xbee_set_parameters(const SimXbeeParameters &parameters) {
    Module &m = module();
    std::lock_guard lock(m.mutex);
    m.state.active = parameters;
    m.state.stored = parameters;
}

void sim_xbee_clear_log() {
    Module &m = module();
    std::lock_guard lock(m.mutex);
    m.events.clear();
}

SimXbeeState sim_xbee_state() {
    Module &m = module();
    std::lock_guard lock(m.mutex);
    SimXbeeState s = m.state;
    s.events.assign(m.events.begin(), m.events.end());
    return s;
}

namespace {
constexpr const char *REPLY_NAMES[] = {"answer", "silent", "bad_status", "bad_checksum", "split"};
}

const char *sim_xbee_reply_name(SimXbeeReply reply) {
    return REPLY_NAMES[static_cast<size_t>(reply)];
}

bool sim_xbee_reply_parse(const std::string &name, SimXbeeReply &reply) {
    for (size_t i = 0; i < std::size(REPLY_NAMES); ++i) {
        if (name == REPLY_NAMES[i]) {
            reply = static_cast<SimXbeeReply>(i);
            return true;
        }
    }
    return false;
}
